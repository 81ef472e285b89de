// Xlib's header defines macros such as Status and Bool, so it stays in this
// file alone.
#include "native-app/platform/x_tray_selection.hpp"

#include <X11/Xlib.h>

#include <string>

namespace platform {
namespace {

class Connection {
  public:
    // Opens the display named by DISPLAY, or yields null; callers must test get() before
    // selection(), which dereferences it.
    Connection() : display_(::XOpenDisplay(nullptr)) {}
    ~Connection() {
        if (display_ != nullptr)
            ::XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }

    Atom selection() const {
        // Each screen has its own tray selection: screen 0 gives _NET_SYSTEM_TRAY_S0.
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
        // False creates a missing atom, so the result is usable before any tray has run.
        return ::XInternAtom(display_, name.c_str(), False);
    }

  private:
    Display* display_;
};

}  // namespace

std::optional<TraySelectionAtoms> x_tray_selection_atoms() {
    const Connection connection;
    if (connection.get() == nullptr)
        return std::nullopt;
    // Atoms belong to the server, not the connection, so these numbers also match events on Qt's
    // connection after this one closes.
    return TraySelectionAtoms{
        static_cast<std::uint32_t>(::XInternAtom(connection.get(), "MANAGER", False)),
        static_cast<std::uint32_t>(connection.selection())};
}

bool x_tray_selection_owned() {
    const Connection connection;
    if (connection.get() == nullptr)
        return false;
    return ::XGetSelectionOwner(connection.get(), connection.selection()) != None;
}

}  // namespace platform
