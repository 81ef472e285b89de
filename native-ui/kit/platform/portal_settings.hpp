// The desktop portal's Settings interface as Qt's D-Bus client reaches it:
// its names, and a value taken out of the variants that carry it (Read
// wraps the value in one variant more than ReadOne and SettingChanged do).
#pragma once

#include <QVariant>

namespace ui::platform::portal_settings {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kInterface = "org.freedesktop.portal.Settings";
inline constexpr const char* kChangedSignal = "SettingChanged";

// The value inside however many variants wrap it.
QVariant unwrap(QVariant value);

}  // namespace ui::platform::portal_settings
