// Xlib's header defines macros such as Status and Bool, so it stays in this
// file alone.
#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "native-app/platform/display_probe.hpp"

namespace platform {

bool x11_display_reachable(const std::string& display) {
    // Xlib prints nothing when it cannot connect.
    Display* connection = ::XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    ::XCloseDisplay(connection);
    return true;
}

bool wayland_display_reachable(const std::string& name, const std::string& runtime_folder) {
    std::string path = name;
    if (path.empty() || path[0] != '/') {
        if (runtime_folder.empty())
            return false;
        path = runtime_folder + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace platform
