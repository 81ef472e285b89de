// A notification area for tests: it records the menu the program built and
// every later change of a label, an enabled state or a check mark, simulates
// clicks on items and on the icon, and can refuse to create the icon or
// report a desktop without a tray host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/tray/platform/tray_icon.hpp"

namespace test_support {

class FakeTrayLibrary final : public tray_icon::TrayLibrary {
  public:
    struct Shown {
        tray_icon::IconSpec spec;
        tray_icon::MenuHandler on_menu;
        tray_icon::IconHandler on_icon;
        std::vector<std::string>
            changes;  // "label <id> <text>", "enabled <id> 0|1", "checked <id> 0|1"
        bool removed = false;
    };

    void set_host_available(bool available) { available_ = available; }
    // A desktop where nothing could announce a tray host later.
    void set_watchable(bool watchable) { watchable_ = watchable; }
    // A tray host appears, told to the watch when one is set.
    void host_appears();
    bool watching() const { return *watch_ != nullptr; }
    void fail_creation(std::string sentence) { failure_ = std::move(sentence); }

    bool host_available() override { return available_; }
    std::unique_ptr<tray_icon::HostWatch> watch_host(std::function<void()> on_change) override;
    base::Result<std::unique_ptr<tray_icon::TrayIcon>> create(
        tray_icon::IconSpec spec, tray_icon::MenuHandler on_menu,
        tray_icon::IconHandler on_icon) override;

    // The icon shown last (fails the test when none was).
    Shown& shown();
    bool has_icon() const { return shown_ != nullptr && !shown_->removed; }
    int creations() const { return creations_; }

    // The entry with `id`, searched through submenus; null when absent.
    tray_icon::MenuEntry* entry(std::string_view id);
    void click_item(std::string_view id);
    void click_icon(tray_icon::IconClick click);

  private:
    bool available_ = true;
    bool watchable_ = true;
    // The watch's callback while a watch lives; shared with the watch.
    std::shared_ptr<std::function<void()>*> watch_ = std::make_shared<std::function<void()>*>();
    std::optional<std::string> failure_;
    std::shared_ptr<Shown> shown_;
    int creations_ = 0;
};

}  // namespace test_support
