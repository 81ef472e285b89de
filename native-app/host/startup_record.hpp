// The start-at-login record that start-up reads for the installed identity
// and hands to the host. The host keeps it without looking into it and
// gives it to its worker, its only reader. The shell's launch-at-login
// module builds it (launch_at_login.hpp).
#pragma once

#include <string>

namespace launch_at_login {

struct StartupRecord {
    bool startup_initialized = false;  // whether the start-at-login default was applied once
    std::string executable;            // the running program, as an autostart entry names it
};

}  // namespace launch_at_login
