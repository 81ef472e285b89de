/*
 * Decides whether start-up may go on, from the display variables and from whether a named display
 * answers. The decision on the variables is a pure function; the probe feeds it the real
 * environment and then tries the displays. The final check turns the outcome into success or a
 * sentence, and takes its probe as an argument, so a caller can supply another.
 */
#include "native-app/launch_at_login.hpp"

#include <cstdlib>
#include <string_view>

#include "native-app/platform/display_probe.hpp"

namespace launch_at_login {
namespace {

constexpr std::string_view kServiceSession =
    "Walkora requires an interactive graphical desktop. This process has no display (neither "
    "DISPLAY nor WAYLAND_DISPLAY names one); launch it from the desktop or a terminal in the "
    "signed-in desktop session, not a service or non-interactive runner.";
constexpr std::string_view kUnknownSession =
    "Could not reach the display named by DISPLAY or WAYLAND_DISPLAY for desktop startup.";

// An unset variable gives nullopt and an empty one an empty string; `non_empty` treats both as no
// display.
std::optional<std::string> read_variable(const char* name) {
    // Read during start-up, before the runtime's threads exist.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

bool non_empty(const std::optional<std::string>& value) {
    return value && !value->empty();
}

bool is_offscreen(const std::optional<std::string>& qt_platform) {
    // Qt takes "name:option=value,..."; only the name matters here.
    if (!qt_platform)
        return false;
    const std::string_view spec(*qt_platform);
    // Without a colon, find returns npos and substr keeps the whole text, so "offscreen" and
    // "offscreen:a=b" both match while "offscreen2" does not.
    return spec.substr(0, spec.find(':')) == "offscreen";
}

}  // namespace

DesktopSession desktop_session_from(const std::optional<std::string>& display,
                                    const std::optional<std::string>& wayland_display,
                                    const std::optional<std::string>& qt_platform) {
    if (non_empty(display) || non_empty(wayland_display) || is_offscreen(qt_platform))
        return DesktopSession::Interactive;
    return DesktopSession::Service;
}

DesktopSession probe_desktop_session() {
    const auto display = read_variable("DISPLAY");
    const auto wayland_display = read_variable("WAYLAND_DISPLAY");
    const auto qt_platform = read_variable("QT_QPA_PLATFORM");
    const DesktopSession session = desktop_session_from(display, wayland_display, qt_platform);
    // Offscreen drawing needs no display, so it returns before the reachability tests, even when
    // DISPLAY names a dead server.
    if (session != DesktopSession::Interactive || is_offscreen(qt_platform))
        return session;
    // A display that is named but does not answer would make the window
    // system abort the process halfway through start-up; finding out here
    // keeps that to one line, with nothing created yet.
    if (non_empty(display) && platform::x11_display_reachable(*display))
        return DesktopSession::Interactive;
    // Tried only when X11 is not named or does not answer; one reachable display is enough. An
    // unset XDG_RUNTIME_DIR is passed on as an empty string.
    if (non_empty(wayland_display) &&
        platform::wayland_display_reachable(*wayland_display,
                                            read_variable("XDG_RUNTIME_DIR").value_or("")))
        return DesktopSession::Interactive;
    // Reached only when at least one display is named and none answered.
    return DesktopSession::Unknown;
}

base::Status require_interactive_session(const SessionProbe& probe) {
    switch (probe()) {
        case DesktopSession::Interactive:
            return base::ok();
        case DesktopSession::Service:
            return base::fail(std::string(kServiceSession));
        case DesktopSession::Unknown:
            // Leaves the switch, so Unknown and a value outside the enumerators are both refused.
            break;
    }
    return base::fail(std::string(kUnknownSession));
}

base::Status check_session_stub() {
    return require_interactive_session(probe_desktop_session);
}

}  // namespace launch_at_login
