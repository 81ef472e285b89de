// What start-up hands the host for launch at login: the shared context of
// the installed identity (launch_at_login.hpp), present only when the
// program runs as that identity. The host keeps it without looking into it
// and gives it to its worker, its only user.
#pragma once

#include <memory>

namespace launch_at_login {

class LaunchAtLogin;

using StartupRecord = std::shared_ptr<LaunchAtLogin>;

}  // namespace launch_at_login
