// The single-instance lock of the data folder.
//
// This is the minimal form start-up calls: it refuses a data folder that is
// a symbolic link, creates the folder and "instance.lock", and takes the
// lock (`flock`, exclusive, without waiting). With the lock held elsewhere
// it cannot hand the launch over yet and reports the launch as not
// accepted. The single-instance subsystem replaces it with the launch
// server and the hand-over. Called once on the main thread; no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>

#include "app_channels.hpp"
#include "base/result.hpp"
#include "lib.hpp"

namespace instance {

// The flavour as the hand-over names it.
enum class InstanceKind : std::uint8_t { OfflinePreview = 1, LocalOAuth = 2, Installed = 3 };

// Held by the running instance: the open, locked "instance.lock" and the
// `launch_requests` sender. Dropping it releases the lock.
class InstanceGuard {
public:
    InstanceGuard(int lock_fd, app_channels::LaunchRequestSender sender)
        : lock_fd_(lock_fd), sender_(std::move(sender)) {}
    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&&) = delete;
    InstanceGuard(const InstanceGuard&) = delete;
    ~InstanceGuard();

private:
    int lock_fd_;
    app_channels::LaunchRequestSender sender_;
};

struct Primary {
    InstanceGuard guard;
};
struct Forwarded {};
using Acquisition = std::variant<Primary, Forwarded>;

inline constexpr std::string_view kLockFileName = "instance.lock";

base::Result<Acquisition> acquire_single_instance(const rt::Handle& runtime,
                                                  const std::filesystem::path& data_folder,
                                                  lib::LaunchRequest request,
                                                  app_channels::LaunchRequestSender sender,
                                                  InstanceKind kind,
                                                  std::uint8_t callbacks_allowed);

}  // namespace instance
