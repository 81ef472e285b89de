// The desktop's accessibility settings that the window honours: whether
// client-area animations are on, and high contrast. The Linux form reads
// "org.gnome.desktop.interface" "enable-animations" through the desktop
// portal's Settings interface, which the portals of other desktops answer
// too, and otherwise, like "org.gnome.desktop.a11y.interface"
// "high-contrast", GNOME's settings through GSettings where their schemas
// are installed; a desktop without either has animations on and high
// contrast off. Tests use test_support::FakeDesktopSettings.
//
// Threads: the reads run on any thread. `open_watch`, `run_watch` and
// `close_watch` run on the one watching thread, in that order; `stop` runs
// on any thread, before or during `run_watch`.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "native-core/base/result.hpp"

namespace desktop_settings {

class DesktopSettings {
  public:
    virtual ~DesktopSettings() = default;

    // Whether client-area animations are on; nothing when the setting
    // exists but could not be read.
    virtual std::optional<bool> client_area_animation() = 0;
    // Whether high contrast is on; nothing when it could not be read.
    virtual std::optional<bool> high_contrast() = 0;

    // Prepares to follow changes on the calling thread; a sentence when
    // changes cannot be followed.
    virtual base::Status open_watch() = 0;
    // Calls `changed` on this thread after any change of the settings, until
    // `stop`. Returns at once when `stop` came first.
    virtual void run_watch(const std::function<void()>& changed) = 0;
    // Drops what `open_watch` made.
    virtual void close_watch() = 0;
    // Makes `run_watch` return; any thread, any number of times.
    virtual void stop() = 0;
};

// The Linux form.
std::shared_ptr<DesktopSettings> make_desktop_settings();

}  // namespace desktop_settings
