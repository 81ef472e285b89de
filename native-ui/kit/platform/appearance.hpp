// Where the system's dark or light appearance comes from. The Linux form
// reads the desktop portal's "org.freedesktop.appearance" "color-scheme"
// setting over the session bus and follows its SettingChanged signal; with
// no bus or no portal the appearance is light. Tests hand the kit their own
// source. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace ui::platform {

class AppearanceSource {
  public:
    virtual ~AppearanceSource() = default;
    virtual bool dark() const = 0;
    // Called on the UI thread whenever the system appearance changes.
    virtual void set_listener(std::function<void(bool dark)> listener) = 0;
};

// The portal's color-scheme values: 1 prefers dark; 0 (no preference) and
// 2 (prefers light), and anything else, are light.
bool color_scheme_is_dark(std::uint32_t value);

// The Linux form. Its first answer arrives asynchronously; until then, and
// whenever the portal cannot be asked, the appearance is light.
std::shared_ptr<AppearanceSource> make_portal_appearance_source();

}  // namespace ui::platform
