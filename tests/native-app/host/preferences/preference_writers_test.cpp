// The preferences' writers on a live host whose worker stands idle: the
// theme sequence.
#include "native-app/host/preferences/preference_writers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native-app/host/writers_fixture.hpp"

namespace {
namespace preference_writers_test {

using host::HostViewState;
using host_fixture::HostFixture;
using writers_fixture::Writers;

TEST_F(Writers, ThemeSequenceNeverGoesBackAndOldFailuresAreDropped) {
    host::apply_theme_result(f.cells(), std::nullopt, host::Theme::Light, 5);
    EXPECT_EQ(f.stored().preferences.theme_sequence, 5u);
    EXPECT_FALSE(f.stored().preferences.explicit_dark);

    // An older success still applies its choice and keeps the larger sequence.
    host::apply_theme_result(f.cells(), std::nullopt, host::Theme::Dark, 3);
    EXPECT_EQ(f.stored().preferences.theme, host::Theme::Dark);
    EXPECT_TRUE(f.stored().preferences.explicit_dark);
    EXPECT_EQ(f.stored().preferences.theme_sequence, 5u);
    f.wakes();

    host::apply_theme_result(f.cells(), "Theme not saved.", host::Theme::Light, 4);
    host::theme_not_queued(f.cells(), 4);
    EXPECT_EQ(f.wakes(), 0);
    EXPECT_FALSE(f.stored().notice);

    host::apply_theme_result(f.cells(), "Theme not saved.", host::Theme::Light, 5);
    EXPECT_EQ(f.stored().notice, "Theme not saved.");
    EXPECT_EQ(f.stored().preferences.theme, host::Theme::Dark);  // a failure chooses nothing
    host::theme_not_queued(f.cells(), 7);
    EXPECT_EQ(f.stored().notice,
              "The theme request was not queued. Retry when the native host is available.");
    EXPECT_EQ(f.stored().preferences.theme_sequence, 7u);

    // The system choice keeps the last explicit appearance.
    host::load_preferences(f.cells(), host::Theme::System, true, true);
    EXPECT_TRUE(f.stored().preferences.explicit_dark);
    EXPECT_EQ(f.stored().preferences.language, resources::Language::Portuguese);
}

}  // namespace preference_writers_test
}  // namespace
