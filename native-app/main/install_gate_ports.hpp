// The install gate's view of the running program: the session tracker and
// the account service of the core services, their shutdown and idle
// verdict, and the host's two busy markers.
//
// The gate calls these from the install job on the blocking pool, with the
// updater lock held; the tracker lock and then the account state lock are
// taken here, in that order, as everywhere in the core.
#pragma once

#include <memory>

#include "native-app/host/native_host.hpp"
#include "native-app/updates/install.hpp"
#include "native-core/services/services.hpp"

namespace main {

// The program's gate ports over `services` and `host` (a null host counts
// as one whose markers are clear).
std::shared_ptr<updates::InstallGatePorts> make_install_gate_ports(
    services::Handle services, std::shared_ptr<host::NativeHost> host);

}  // namespace main
