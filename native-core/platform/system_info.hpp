// The system facts that the service's platform headers describe: the kernel
// version text and the machine's manufacturer and product names. On this
// system they come from uname(2) and /sys/class/dmi/id.
//
// Called once per process by the lazy header values of `backend`, on
// whichever thread sends the first request; no locks.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The kernel's version text, or nothing when the system does not give one.
std::optional<std::string> kernel_version_text();

struct BiosNames {
    std::optional<std::string> manufacturer;  // nothing when it cannot be read
    std::optional<std::string> product;       // nothing when it cannot be read
};

// The firmware's manufacturer and product names, or nothing when the
// firmware description cannot be reached at all.
std::optional<BiosNames> read_bios_names();

}  // namespace platform
