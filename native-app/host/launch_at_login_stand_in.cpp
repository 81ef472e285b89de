// Stand-in, replaced by launch at login: nothing is registered and the
// program is never registered to open at login.
#include "native-app/host/launch_at_login.hpp"

namespace launch_at_login {

base::Status sync_on_startup(const StartupRecord& /*identity*/,
                             const services::Handle& /*services*/, bool /*at_startup*/) {
    return base::ok();
}

base::Result<bool> read_state(const StartupRecord& /*identity*/) {
    return false;
}

base::Result<bool> set_from_command(const StartupRecord& /*identity*/, bool /*enabled*/) {
    return false;
}

}  // namespace launch_at_login
