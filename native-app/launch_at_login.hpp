// Start at login and the interactive-session check of start-up.
//
// The session check refuses a process that no user can see: on this
// desktop, a process is interactive when it has a display (X11 or Wayland)
// or Qt draws offscreen. The start-at-login context that start-up builds
// for the installed identity (`read_startup_initialized`) is the host's
// (native-app/host/launch_at_login.hpp). Called on the UI thread during
// start-up; no locks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "native-app/host/preferences/launch_at_login.hpp"
#include "native-core/base/result.hpp"

namespace launch_at_login {

// What the platform says about the desktop session of this process.
enum class DesktopSession : unsigned char {
    Interactive,  // a signed-in user's desktop
    Service,      // no desktop: a service or a non-interactive runner
    Unknown,      // the session could not be determined
};

using SessionProbe = std::function<DesktopSession()>;

// The session as the process environment shows it: a non-empty DISPLAY or
// WAYLAND_DISPLAY, or QT_QPA_PLATFORM naming the offscreen platform.
DesktopSession desktop_session_from(const std::optional<std::string>& display,
                                    const std::optional<std::string>& wayland_display,
                                    const std::optional<std::string>& qt_platform);

// Reads the three variables of the running process; unless Qt draws
// offscreen, a named display must also answer (an X server, or a Wayland
// compositor's socket), else the session is Unknown.
DesktopSession probe_desktop_session();

// Refuses a process outside an interactive session, or one whose session is
// unknown, with the sentence start-up prints.
base::Status require_interactive_session(const SessionProbe& probe);

// Start-up's check: `require_interactive_session` with the process's probe.
base::Status check_session_stub();

}  // namespace launch_at_login
