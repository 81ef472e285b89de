// The notification-area icon with its context menu. The Linux form is Qt's
// QSystemTrayIcon (a StatusNotifierItem, or an XEmbed icon in a tray host
// such as trayer), and the watch for a tray host that comes late; tests use
// test_support::FakeTrayLibrary, which records the menu, simulates clicks and can fail the
// creation.
//
// Threads: creation and the item setters run on the UI thread, where the
// icon lives; the two handlers are called on the UI thread too, and must
// only send on channels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/result.hpp"

namespace tray_icon {

// One entry of the menu: a plain item, a check item or a submenu.
struct MenuEntry {
    enum class Kind : std::uint8_t { Item, Check, Submenu };
    Kind kind = Kind::Item;
    std::string id;  // empty for a submenu
    std::string label;
    bool enabled = true;
    bool checked = false;
    std::vector<MenuEntry> children;  // a submenu's entries, in order

    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // straight alpha, row by row
};

struct IconSpec {
    std::string identifier;
    std::string tooltip;
    IconImage image;
    std::vector<MenuEntry> menu;
};

// What happened on the icon itself.
enum class IconClick : std::uint8_t {
    LeftRelease,  // a single click of the left button, on its release
    DoubleClick,
    RightRelease,  // opens the menu
    Middle,
    Other,  // presses, movement
};

using MenuHandler = std::function<void(std::string_view item_id)>;
using IconHandler = std::function<void(IconClick click)>;

// A shown icon; dropping it removes the icon. The setters report nothing:
// an item that cannot be changed stays as it was.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual void set_label(std::string_view item_id, const std::string& label) = 0;
    virtual void set_enabled(std::string_view item_id, bool enabled) = 0;
    virtual void set_checked(std::string_view item_id, bool checked) = 0;
};

// Follows the desktop for a tray host while it lives.
class HostWatch {
  public:
    virtual ~HostWatch() = default;
};

class TrayLibrary {
  public:
    virtual ~TrayLibrary() = default;
    // Whether the desktop has somewhere to show an icon at all.
    virtual bool host_available() = 0;
    // Calls `on_change` on the UI thread whenever a tray host may have come
    // (a StatusNotifierWatcher or host on the session bus, a new owner of
    // the X system tray selection), for as long as the answer lives; nothing
    // is polled. Null when this desktop has nothing to follow.
    virtual std::unique_ptr<HostWatch> watch_host(std::function<void()> on_change) = 0;
    // Shows the icon with its menu (opened by the right button only). The
    // error is the library's sentence.
    virtual base::Result<std::unique_ptr<TrayIcon>> create(IconSpec spec, MenuHandler on_menu,
                                                           IconHandler on_icon) = 0;
};

// The Linux form.
std::shared_ptr<TrayLibrary> make_tray_library();

}  // namespace tray_icon
