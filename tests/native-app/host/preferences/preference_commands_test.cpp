/*
 * Checks the functions that save theme, onboarding and language choices as boolean rows in a local
 * store, and the gate in front of startup changes. Each fixture test gets its own store in a
 * temporary directory, writes through a `host::save_` function and reads the row straight from the
 * store. Failures come back as results carrying a sentence, which the tests compare word for word.
 */
#include "native-app/host/preferences/preference_commands.hpp"

#include <gtest/gtest.h>

#include "native-app/host/preferences/launch_at_login.hpp"
#include "support/memory_startup_registry.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace preference_commands_test {

using local_store::setting_keys::kOnboardingComplete;
using local_store::setting_keys::kThemeLight;

class PreferenceRows : public ::testing::Test {
  protected:
    // Unwraps the read result unchecked, so it suits only a store that can read. The optional left
    // over tells true, false and no row apart.
    std::optional<bool> row(std::string_view key) { return *store->read_setting(key); }

    // Must stay declared before `store`, which is opened from its path and, by reverse destruction
    // order, released before it.
    test_support::TempDir dir;
    std::shared_ptr<local_store::LocalStore> store =
        local_store::open_local_store(dir.path(), 1'700'000'000'000);
};

TEST_F(PreferenceRows, ThemeChoicesWriteOrDeleteTheLightRow) {
    // The repeated System row deletes a row that is already gone, which must succeed as well; the
    // last Dark shows that a deleted row can be written again.
    const struct {
        host::Theme choice;
        std::optional<bool> row;
    } cases[] = {{host::Theme::Light, true},
                 {host::Theme::Dark, false},
                 {host::Theme::System, std::nullopt},
                 {host::Theme::System, std::nullopt},
                 {host::Theme::Dark, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(host::save_theme_preference(store, c.choice)) << int(c.choice);
        EXPECT_EQ(row(kThemeLight), c.row) << int(c.choice);
    }
    // The store's reference is given back after the write.
    EXPECT_EQ(store.use_count(), 1);
}

TEST_F(PreferenceRows, OnboardingAndLanguageRowsAndFailures) {
    ASSERT_TRUE(host::save_onboarding_complete(store));
    // Saving completion a second time is a success, not a conflict.
    ASSERT_TRUE(host::save_onboarding_complete(store));
    EXPECT_EQ(row(kOnboardingComplete), true);
    ASSERT_TRUE(host::save_language_preference(store, resources::Language::Vietnamese));
    EXPECT_EQ(row(local_store::setting_keys::kLanguageVi), true);

    // A missing store, or one that cannot write, leaves its sentence.
    const host::SharedStore missing = base::fail("Native session state is unavailable.");
    EXPECT_EQ(host::save_theme_preference(missing, host::Theme::Light).error(),
              "Native session state is unavailable.");
    EXPECT_EQ(host::save_onboarding_complete(missing).error(),
              "Native session state is unavailable.");
    // This store is built directly with its failure text. The System choice below shows that a
    // delete reports the text just as a write does.
    auto broken =
        std::make_shared<local_store::LocalStore>(dir.path(), "Local data is unavailable.");
    EXPECT_EQ(host::save_theme_preference(broken, host::Theme::System).error(),
              "Local data is unavailable.");
    EXPECT_EQ(host::save_language_preference(broken, resources::Language::Portuguese).error(),
              "Local data is unavailable.");
}

TEST(StartupChange, OnlyTheInstalledIdentityMayChangeIt) {
    EXPECT_EQ(host::startup_change_refused(std::nullopt).error(), host::kStartupChangeRefused);
    // A default-constructed record is refused exactly like no record at all.
    EXPECT_EQ(host::startup_change_refused(launch_at_login::StartupRecord()).error(),
              host::kStartupChangeRefused);
    const auto context =
        launch_at_login::make_context("\"/opt/walkora\" --installed-identity --autostart", nullptr,
                                      std::make_shared<test_support::MemoryStartupRegistry>());
    // An accepted record is handed back unchanged for the caller to use.
    EXPECT_EQ(host::startup_change_refused(context).value(), context);
}

}  // namespace preference_commands_test
}  // namespace
