// Launch at login for the installed identity: the registration that opens
// the program when the user signs in, and its first-run default.
//
// Blocking (files and the settings row): run on the blocking pool.
#pragma once

#include "base/result.hpp"
#include "native-app/host/startup_record.hpp"
#include "services/services.hpp"

namespace launch_at_login {

// Brings the registration in line at start-up (`at_startup` true from the
// worker), including its first-run bookkeeping.
base::Status sync_on_startup(const StartupRecord& identity, const services::Handle& services,
                             bool at_startup);

// Whether the program is registered to open at login.
base::Result<bool> read_state(const StartupRecord& identity);

// Registers or unregisters; the resulting value.
base::Result<bool> set_from_command(const StartupRecord& identity, bool enabled);

}  // namespace launch_at_login
