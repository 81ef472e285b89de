/*
 * Saves the theme, onboarding and language choices through a shared local store. Each save first
 * hands back the error the store argument carries, if there is one, and otherwise writes through a
 * local handle.
 */
#include "native-app/host/preference_commands.hpp"

#include <utility>

#include "native-app/host/localization.hpp"

namespace host {

base::Result<launch_at_login::StartupRecord> startup_change_refused(
    const std::optional<launch_at_login::StartupRecord>& identity) {
    // Both an absent optional and a null record are refused, so a successful result holds a usable
    // record.
    if (!identity || !*identity)
        return base::fail(std::string(kStartupChangeRefused));
    return *identity;
}

base::Status save_theme_preference(SharedStore store, std::uint8_t choice) {
    if (!store)
        return base::fail(std::move(store.error()));
    const auto held = std::move(*store);
    using local_store::setting_keys::kThemeLight;
    // Choice 0 deletes the row, 1 stores true, and any other number stores false.
    if (choice == 0)
        return held->delete_setting(kThemeLight);
    return held->write_setting(kThemeLight, choice == 1);
}

base::Status save_onboarding_complete(SharedStore store) {
    if (!store)
        return base::fail(std::move(store.error()));
    const auto held = std::move(*store);
    return held->write_setting(local_store::setting_keys::kOnboardingComplete, true);
}

base::Status save_language_preference(SharedStore store, std::uint8_t language) {
    if (!store)
        return base::fail(std::move(store.error()));
    const auto held = std::move(*store);
    return localization::save_language(*held, language);
}

}  // namespace host
