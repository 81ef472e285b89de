// The core services: start and stop of the account service, the local store
// and the core loops, and the session tracker.
//
// This is the minimal form the application shell starts against: it keeps
// the start flags and the data folder, takes sign-in callbacks (and drops
// them: no account service exists yet) and shuts down once. The session
// sync subsystem replaces it with the real core.
// Start-up and shutdown call it on the UI thread; the handle and `Services`
// are shared across threads. One lock: the services' state mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace services {

// The four one-byte flags that start-up hands to `services::start`, in this
// order.
struct CoreStartFlags {
    std::uint8_t online = 0;             // whether the core may talk to the service
    std::uint8_t callbacks_allowed = 0;  // whether browser sign-in callbacks may arrive
    std::uint8_t installed = 0;          // the installed identity
    std::uint8_t account_mode = 0;       // 0 installed, 2 otherwise (the vault profile)

    friend bool operator==(const CoreStartFlags&, const CoreStartFlags&) = default;
};

struct Handle;

// The core's shared state, as other modules reach it.
class Services {
  public:
    Services(std::filesystem::path data_folder, CoreStartFlags flags)
        : data_folder_(std::move(data_folder)), flags_(flags) {}

    const std::filesystem::path& data_folder() const { return data_folder_; }
    CoreStartFlags flags() const { return flags_; }
    bool shutting_down() const { return shutting_down_.load(); }
    // How many sign-in callbacks arrived (their text is never kept here).
    std::size_t callbacks_received() const { return callbacks_received_.load(); }

  private:
    friend void shutdown(const Handle& handle);
    friend void submit_sign_in_callback(const Handle& handle, std::string text);

    std::filesystem::path data_folder_;
    CoreStartFlags flags_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<std::size_t> callbacks_received_{0};
};

// The services handle that start-up keeps and hands to the host.
struct Handle {
    struct Core;
    std::shared_ptr<Core> core;
};

// Starts the core (`start_core`); the error is fatal for the caller.
base::Result<Handle> start(const std::filesystem::path& data_folder, const rt::Handle& runtime,
                           CoreStartFlags flags);
base::Result<Handle> start_core(const std::filesystem::path& data_folder, const rt::Handle& runtime,
                                CoreStartFlags flags);

// The shared state, or "Native session state is unavailable." when its lock
// is poisoned.
base::Result<std::shared_ptr<Services>> shared_handle(const Handle& handle);

// Acts once: later calls return at once.
void shutdown(const Handle& handle);

// Hands a validated callback's text to the account service.
void submit_sign_in_callback(const Handle& handle, std::string text);

// True when nothing the core runs would be cut short by an update.
bool is_idle_for_update(const Handle& handle);

// Test hook: poisons the services' state lock.
void poison_for_test(const Handle& handle);

}  // namespace services
