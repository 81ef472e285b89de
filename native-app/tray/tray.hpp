// The notification-area icon and its menu: Open, the Updates submenu (only
// when the updater is configured: Check for Updates and the four policy
// check items) and Quit. Clicks become `AppCommand` codes on `app_commands`;
// the tray itself does no update work. Afterwards it follows the language
// of the host's snapshots and the updater's status and policy.
//
// Threads: `build_tray`, `set_language` and `set_update_state` run on the
// UI thread, where the `Tray` lives. The event handlers only send on the
// channel (safe from any thread). No locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-app/app_channels.hpp"
#include "native-app/host/preferences/locale_tables.hpp"
#include "native-app/tray/platform/tray_icon.hpp"
#include "native-app/updates/updater.hpp"
#include "native-core/base/result.hpp"

namespace tray {

inline constexpr std::string_view kOpenId = "native-open";
inline constexpr std::string_view kUpdateCheckId = "native-update-check";
inline constexpr std::string_view kPolicyManualId = "native-update-manual";
inline constexpr std::string_view kPolicyAskId = "native-update-ask";
inline constexpr std::string_view kPolicyAutoId = "native-update-auto";
inline constexpr std::string_view kPolicyNeverId = "native-update-never";
inline constexpr std::string_view kQuitId = "native-quit";
// In policy order: manual, ask first, automatic, never.
inline constexpr std::string_view kPolicyIds[] = {kPolicyManualId, kPolicyAskId, kPolicyAutoId,
                                                  kPolicyNeverId};

inline constexpr std::string_view kInvalidIconSize = "Invalid icon size";
inline constexpr std::string_view kIconNotRgb = "The bundled tray icon must contain RGB pixels.";
// After the display name and a blank.
inline constexpr std::string_view kRefusingToRunInvisibly =
    "could not create its tray icon; refusing to run invisibly.";

// "walkora-desktop", "walkora-native-local" or "walkora-native-preview".
std::string_view icon_identifier(std::string_view application_id);

// The Open and Quit labels for a display name and a language.
std::pair<std::string, std::string> menu_item_text(std::string_view display_name,
                                                   resources::Language language);

// The update item's text and enabled state.
struct UpdateItem {
    std::string text;
    bool enabled = true;
    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};
UpdateItem update_item_text(const updates::UpdateStatus& status, updates::UpdatePolicy policy,
                            resources::Language language);

// RGB triples to RGBA quadruples, alpha 255.
std::vector<std::uint8_t> rgb_to_rgba(const std::vector<std::uint8_t>& rgb);

// Decodes the icon's PNG to RGBA: RGB is expanded, RGBA copied, anything
// else refused with kIconNotRgb; an image whose buffer size overflows is
// kInvalidIconSize; the decoder may use at most 64 MiB.
base::Result<tray_icon::IconImage> decode_tray_icon(std::span<const std::uint8_t> png);

// The two event handlers: menu items and the icon's left click.
void on_menu_event(const app_channels::AppCommandSender& sender, std::string_view item_id);
void on_icon_event(const app_channels::AppCommandSender& sender, tray_icon::IconClick click);

class Tray {
  public:
    Tray(std::unique_ptr<tray_icon::TrayIcon> icon, std::string display_name, bool has_updates,
         resources::Language language, updates::UpdatePolicy policy);

    void set_language(resources::Language language);
    void set_update_state(const updates::UpdateStatus& status, updates::UpdatePolicy policy);

    resources::Language language() const { return language_; }
    updates::UpdatePolicy policy() const { return policy_; }
    const updates::UpdateStatus& status() const { return status_; }

  private:
    void apply_update_item();

    std::unique_ptr<tray_icon::TrayIcon> icon_;
    std::string display_name_;
    bool has_updates_;
    resources::Language language_;
    updates::UpdatePolicy policy_;
    updates::UpdateStatus status_ = updates::UpdateStatus::idle();
    std::optional<UpdateItem> shown_item_;
    std::optional<updates::UpdatePolicy> shown_policy_;
};

struct TrayRequest {
    app_channels::AppCommandSender sender;
    std::string application_id;
    std::string display_name;
    resources::Language language = resources::Language::English;
    bool updater_configured = false;
    updates::UpdatePolicy policy = updates::UpdatePolicy::Manual;
    // The embedded 32 x 32 picture when empty.
    std::vector<std::uint8_t> icon_png;
};

// Builds the menu and shows the icon. Fails with the library's sentence,
// or the icon's (kInvalidIconSize, kIconNotRgb).
base::Result<std::unique_ptr<Tray>> build_tray(tray_icon::TrayLibrary& library,
                                               TrayRequest request);

}  // namespace tray
