// Whether the desktop session has a D-Bus session bus. Without one, libdbus
// and GLib would each start a bus of their own with dbus-launch when first
// asked for it (a daemon that outlives the program and that no other
// program of the session knows); the parts that use the session bus ask
// this first and take their "no session bus" path at once instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// DBUS_SESSION_BUS_ADDRESS is set (to other than the address below), or
// $XDG_RUNTIME_DIR/bus exists (the per-user bus that systemd and the
// desktop start).
bool session_bus_available();

// The address of that bus: the variable's, else the runtime folder's socket
// as a "unix:path=" address; nothing without a bus. Read at each call, so a
// connection opened with it goes where the environment says now.
std::optional<std::string> session_bus_address();

// Without a session bus, sets DBUS_SESSION_BUS_ADDRESS to an address with
// no transport, which libdbus and GLib refuse at once instead of starting a
// bus: the toolkit asks for the session bus on its own (accessibility,
// theme, tray), out of our reach. Called once at start, before the toolkit
// and before any thread; programs started later inherit the address.
void keep_session_bus_unstarted();
inline constexpr const char* kNoSessionBusAddress = "disabled:";

// The environment for a program this one starts (the browser opener, the
// installer, the install check): `environment` without the address above,
// so that the child looks for its session's bus itself, which may have
// come up since. Null-terminated; the entries stay those of `environment`.
std::vector<char*> child_environment(char** environment);

}  // namespace platform
