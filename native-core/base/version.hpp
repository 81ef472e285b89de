// The application's version, one text for the whole program: crash markers,
// the service's version header, the operations telemetry and the updater's
// running version and user agent all read it. It comes from the project
// version of the build.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kAppVersion = WALKORA_APP_VERSION;

}  // namespace base
