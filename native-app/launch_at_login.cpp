#include "launch_at_login.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace launch_at_login {
namespace {

constexpr std::string_view kServiceSession =
    "Walkora requires an interactive Windows desktop. This process is in Services session 0; "
    "launch it from Explorer or a terminal in the signed-in desktop session, not a service or "
    "non-interactive runner.";
constexpr std::string_view kUnknownSession =
    "Could not determine the Windows session for desktop startup.";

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

}  // namespace

DesktopSession desktop_session_from(const std::optional<std::string>& display,
                                    const std::optional<std::string>& wayland_display,
                                    const std::optional<std::string>& qt_platform) {
    if (non_empty(display) || non_empty(wayland_display))
        return DesktopSession::Interactive;
    // Qt takes "name:option=value,..."; only the name matters here.
    if (qt_platform) {
        const std::string_view spec(*qt_platform);
        if (spec.substr(0, spec.find(':')) == "offscreen")
            return DesktopSession::Interactive;
    }
    return DesktopSession::Service;
}

DesktopSession probe_desktop_session() {
    return desktop_session_from(read_variable("DISPLAY"), read_variable("WAYLAND_DISPLAY"),
                                read_variable("QT_QPA_PLATFORM"));
}

base::Status require_interactive_session(const SessionProbe& probe) {
    switch (probe()) {
        case DesktopSession::Interactive:
            return base::ok();
        case DesktopSession::Service:
            return base::fail(std::string(kServiceSession));
        case DesktopSession::Unknown:
            break;
    }
    return base::fail(std::string(kUnknownSession));
}

base::Status check_session_stub() {
    return require_interactive_session(probe_desktop_session);
}

base::Result<StartupRecord> read_startup_initialized(
    const std::shared_ptr<services::Services>& /*shared*/) {
    StartupRecord record;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n > 0)
        record.executable.assign(buffer.data(), static_cast<std::size_t>(n));
    return record;
}

}  // namespace launch_at_login
