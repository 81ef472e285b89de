// The single-instance lock of the data folder and the launch hand-over.
//
// At most one instance runs per data folder. Start-up calls
// `acquire_single_instance` once, on the main thread, before the crash
// markers, the updater or any service start. The process that takes the
// exclusive `flock` on "instance.lock" becomes the running instance: it
// listens on the launch pipe and keeps the lock for as long as its launch
// server runs (`InstanceGuard`). A later launch finds the lock held, hands
// its request to the running instance over the pipe within 2 seconds and
// exits with code 0.
//
// The launch server runs on a thread of its own ("launch-server"): it waits
// for a client, serves one exchange at a time (at most 250 ms each) and
// hands accepted requests to a `LaunchHandler`, which never waits. The
// acquisition and the client run on the calling thread, bounded by their
// time limits. The guard stops the server and joins its thread; the lock is
// released once the server has closed the listener, so a new instance can
// take both at once. No locks of ours besides the file lock.
//
// The wire format and the server's side of one exchange are in
// instance_protocol.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>

#include "native-app/app_channels.hpp"
#include "native-app/instance_protocol.hpp"
#include "native-app/lib.hpp"
#include "native-core/base/result.hpp"

namespace instance {

inline constexpr std::string_view kLockFileName = "instance.lock";

// What a later launch asks for, as it travels: 'O' open, 'Q' probe, or 'C'
// with the callback text.
struct LaunchWireRequest {
    std::uint8_t tag = kOpenTag;
    std::string_view callback_text;  // 'C' only: 1 to 2048 bytes
};

// Held by the running instance: the launch server, which owns the listener
// and the locked "instance.lock". Dropping it stops the server and releases
// the lock.
class InstanceGuard {
  public:
    struct Server;
    explicit InstanceGuard(std::unique_ptr<Server> server);
    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();

    // False once the server has ended by itself (waiting for a client
    // failed), which also released the lock.
    bool serving() const;

  private:
    std::unique_ptr<Server> server_;
};

struct Primary {
    InstanceGuard guard;
};
struct Forwarded {};
using Acquisition = std::variant<Primary, Forwarded>;

// Takes the lock of `data_folder` and starts the launch server, which puts
// what later launches hand over into `launch_requests`; or, when another
// process holds the lock, hands `request` over to it. Fails with "Native app
// data must not redirect to another installation." for a data folder that
// is a symbolic link, the hand-over's sentence, or the system's error text.
// This launch's own request is start-up's to handle when it becomes the
// running instance.
base::Result<Acquisition> acquire_single_instance(const std::filesystem::path& data_folder,
                                                  lib::LaunchRequest request,
                                                  app_channels::LaunchRequestSender sender,
                                                  InstanceKind kind,
                                                  std::uint8_t callbacks_allowed);

// The same with any `handler` in place of the channel and the request in its
// wire form.
base::Result<Acquisition> acquire_single_instance(const std::filesystem::path& data_folder,
                                                  LaunchWireRequest request,
                                                  std::shared_ptr<LaunchHandler> handler,
                                                  InstanceKind kind,
                                                  std::uint8_t callbacks_allowed);

// Pushes an accepted request into `launch_requests` without waiting: a
// callback (`callback` set) displaces the oldest waiting entry when the
// channel is full; an open request (`callback` null) is dropped then, as
// one already waiting shows the window just as well. False only when the
// receiving end is gone.
bool deliver_launch_request(const app_channels::LaunchRequestSender& sender,
                            app_channels::LaunchEntry callback);

// The wire form of a `lib::LaunchRequest`; a callback's text stays in the
// request, which must outlive the result.
LaunchWireRequest to_wire(const lib::LaunchRequest& request);

// The client: hands `request` to the running instance listening at `pipe`,
// and gives up with "The existing Walkora process did not accept the launch
// request." when `limit` passes first.
base::Status send_launch_request(const platform::LaunchPipeAddress& pipe, LaunchWireRequest request,
                                 InstanceKind kind, std::uint8_t callbacks_allowed,
                                 platform::Deadline limit);
// The same for the abstract pipe name `pipe_name`.
base::Status send_launch_request(std::string_view pipe_name, LaunchWireRequest request,
                                 InstanceKind kind, std::uint8_t callbacks_allowed,
                                 platform::Deadline limit);

}  // namespace instance
