/*
 * Judges from two environment variables and one stat call whether a session bus exists, and
 * manages the marker address: set in this process when no bus is found, left out of the
 * environment built for children.
 */
#include "native-core/platform/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {

bool session_bus_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A non-empty address decides alone; the runtime folder is looked at only when the variable is
    // unset or empty.
    if (address != nullptr && *address != '\0')
        return std::string_view(address) != kNoSessionBusAddress;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/')
        return false;
    struct stat status {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &status) == 0 &&
           S_ISSOCK(status.st_mode);
}

std::vector<char*> child_environment(char** environment) {
    const std::string ours = std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBusAddress;
    std::vector<char*> kept;
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        // Compares the text of the whole entry, so a real bus address stays.
        if (*entry != ours)
            kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

void keep_session_bus_unstarted() {
    if (!session_bus_available())
        ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1);
}

}  // namespace platform
