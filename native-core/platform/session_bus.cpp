#include "native-core/platform/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {

namespace {

// A value inside a D-Bus address: bytes other than the few that may stand
// as they are become %XX.
std::string escape_address_value(std::string_view value) {
    constexpr std::string_view kPlain = "-_/.\\*";
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            kPlain.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xf]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> session_bus_address() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        if (std::string_view(address) == kNoSessionBusAddress)
            return std::nullopt;
        return std::string(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/')
        return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat status {};
    if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode))
        return std::nullopt;
    return "unix:path=" + escape_address_value(socket);
}

bool session_bus_available() {
    return session_bus_address().has_value();
}

std::vector<char*> child_environment(char** environment) {
    const std::string ours = std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBusAddress;
    std::vector<char*> kept;
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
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
