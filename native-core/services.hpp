// The core services: start and stop of the account service, the local store
// and the core loops, and the session tracker.
//
// This is the minimal form the application shell starts against: it keeps
// the start flags and the data folder, counts the sign-in callbacks handed to
// it and shuts down once. The session-sync subsystem replaces it.
// Called on the UI thread by start-up and shutdown; `Services` is shared
// across threads behind its own mutex (the only lock here).
#pragma once

#include <cstdint>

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

}  // namespace services
