// Theme colours reach views through the lookup the resources module
// installs; a token the theme lacks stops the program with a fixed message.
#include "native-ui/kit/tree/color.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {
namespace color_test {

// A stand-in for the embedded theme.
std::optional<ui::Rgba> stand_in_theme(bool dark, std::string_view token) {
    // The transparent std::less<> lets find take the string_view as it is, without building a
    // std::string. Each pair holds the light colour first and the dark one second.
    static const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>> table =
        {
            {"text", {0x0D0F11FF, 0xF2F4F6FF}},
            {"textDim", {0x5C6670FF, 0x8E99A4FF}},
        };
    const auto it = table.find(token);
    // An empty result is how a lookup reports an unknown token; theme_color turns it into the
    // fatal message.
    if (it == table.end())
        return std::nullopt;
    return ui::rgba(dark ? it->second.second : it->second.first);
}

class ThemeColorTest : public ::testing::Test {
  protected:
    // Installing a lookup hands back the one it replaces, which TearDown puts back so that later
    // tests in the process don't see this table.
    void SetUp() override { previous_ = ui::set_theme_lookup(stand_in_theme); }
    void TearDown() override { ui::set_theme_lookup(std::move(previous_)); }
    ui::ThemeLookup previous_;
};

TEST_F(ThemeColorTest, LooksTokensUpInThePaletteTheDarkFlagPicks) {
    EXPECT_EQ(ui::theme_color(false, "text"), ui::rgba(0x0D0F11FF));
    EXPECT_EQ(ui::theme_color(true, "textDim"), ui::rgba(0x8E99A4FF));
}

TEST_F(ThemeColorTest, MissingTokenStopsWithTheFixedMessage) {
    // The death runs in a child process, so the test itself carries on afterwards.
    EXPECT_DEATH(ui::theme_color(true, "tintSecondary"),
                 "Walkora: canonical theme token tintSecondary is missing");
}

TEST(ThemeColorWithoutLookup, EveryTokenIsMissing) {
    const ui::ThemeLookup previous = ui::set_theme_lookup(nullptr);
    EXPECT_DEATH(ui::theme_color(false, "text"), "canonical theme token text is missing");
    ui::set_theme_lookup(previous);
}

TEST(Rgba, AlphaScaling) {
    struct Case {
        std::uint32_t in;
        float factor;
        std::uint32_t out;
    };
    // Alpha is the low byte. A factor of 2 counts as 1 and leaves 0x80 alone, while -1 counts as
    // 0.
    const Case cases[] = {
        {0x00BCD4FF, 0.16f, 0x00BCD429},  // 255 × 0.16 = 40.8 → 41
        {0x00BCD4FF, 0.0f, 0x00BCD400},
        {0x00BCD480, 2.0f, 0x00BCD480},  // clamped to 1
        {0x00BCD4FF, -1.0f, 0x00BCD400},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::rgba(c.in).alpha_scaled(c.factor), ui::rgba(c.out));
}

}  // namespace color_test
}  // namespace
