// The stage's texts (durations, grouped counts, short dates) and the
// sections' enter animation, frame by frame and under reduced motion.
#include "native-ui/views/stage/blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "native-ui/views/stage/stage_fixture.hpp"

namespace {
namespace blocks_test {

constexpr resources::Language kEn = resources::Language::English;
constexpr resources::Language kPt = resources::Language::Portuguese;
constexpr resources::Language kVi = resources::Language::Vietnamese;

// Minutes are split into hours and a rest, and a part that is zero is left out, except that zero
// minutes in all still reads "0 min".
TEST(StageTexts, DurationsPickTheirKeyByHoursAndMinutes) {
    struct Case {
        std::uint32_t minutes;
        resources::Language language;
        std::string text;
    };
    // 95 is 60 + 35, so "1 h 35 min". Hours do not roll over into days: 1440 stays "24 h". The
    // largest 32-bit value, 4294967295, is 71582788 × 60 + 15. The Vietnamese texts are spelled as
    // UTF-8 bytes.
    const Case cases[] = {
        {0, kEn, "0 min"},
        {59, kEn, "59 min"},
        {60, kEn, "1 h"},
        {61, kEn, "1 h 1 min"},
        {95, kEn, "1 h 35 min"},
        {1440, kEn, "24 h"},
        {std::numeric_limits<std::uint32_t>::max(), kEn, "71582788 h 15 min"},
        {0, kVi, "0 ph\xC3\xBAt"},
        {61, kVi, "1 gi\xE1\xBB\x9D 1 ph\xC3\xBAt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stage::format_duration(c.minutes, c.language), c.text) << c.minutes;
    }
}

TEST(StageTexts, CountsGroupThreeDigitsWithANarrowNoBreakSpace) {
    struct Case {
        std::uint64_t count;
        std::string text;
    };
    // The literals are split after each separator because a hex escape swallows the hex digits
    // that follow it: "\xAF" and "000" in one literal would be read as a single escape. The
    // largest 64-bit value checks that a short first group of two digits works.
    const Case cases[] = {
        {0, "0"},
        {999, "999"},
        {1000,
         "1\xE2\x80\xAF"
         "000"},
        {1234567,
         "1\xE2\x80\xAF"
         "234\xE2\x80\xAF"
         "567"},
        {std::numeric_limits<std::uint64_t>::max(),
         "18\xE2\x80\xAF"
         "446\xE2\x80\xAF"
         "744\xE2\x80\xAF"
         "073\xE2\x80\xAF"
         "709\xE2\x80\xAF"
         "551\xE2\x80\xAF"
         "615"},
    };
    for (const Case& c : cases) EXPECT_EQ(stage::format_count(c.count), c.text) << c.count;
}

TEST(StageTexts, ShortDatesFollowTheLanguageAndPassOddTextsThrough) {
    struct Case {
        std::string date;
        resources::Language language;
        std::string text;
    };
    // A date is rearranged only if it has exactly three parts between dashes: English puts the
    // month first, Portuguese and Vietnamese the day. Four parts, two or one come back unchanged.
    // "--" does have three parts, all empty, so only the slash remains.
    const Case cases[] = {
        {"2025-03-07", kEn, "03/07"},
        {"2025-03-07", kPt, "07/03"},
        {"2025-03-07", kVi, "07/03"},
        {"2025-3-7", kEn, "3/7"},   // copied as they are
        {"x-yy-zz", kEn, "yy/zz"},  // no numeric check
        {"2025-03-07-1", kEn, "2025-03-07-1"},
        {"2025-03", kEn, "2025-03"},
        {"20250307", kPt, "20250307"},
        {"", kEn, ""},
        {"--", kEn, "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stage::parse_date_parts(c.date, c.language), c.text) << c.date;
    }
}

TEST(StageEnterAnimation, SectionsStartStaggeredAndEaseOut) {
    // The total of 400 ms includes the 100 ms delay, so the movement itself has 300 ms.
    const stage::EnterTiming week = stage::enter_timing(2);
    EXPECT_EQ(week.delay.count(), 100);
    EXPECT_EQ(week.total.count(), 400);
    // The time t is a fraction of the section's total, delay included, and not of the moving part
    // alone.
    struct Case {
        int index;
        float t;
        float opacity;
        float offset;
    };
    // For index 2, t = 0.625 is 250 ms; less the delay that is 150 of 300 ms, or half way. Easing
    // out gives 1 - 0.5^4 = 0.9375 opacity, and the offset left is 10 × 0.0625 = 0.625. The
    // undelayed hero reaches the same values at t = 0.5.
    const Case cases[] = {
        {2, 0.0f, 0.0f, 10.0f},       {2, 0.2f, 0.0f, 10.0f},  // still within its 100 ms delay
        {2, 0.625f, 0.9375f, 0.625f}, {2, 1.0f, 1.0f, 0.0f},
        {0, 0.5f, 0.9375f, 0.625f},  // the hero has no delay
        {1, 1.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const stage::EnterFrame frame = stage::enter_frame(stage::enter_timing(c.index), c.t);
        EXPECT_NEAR(frame.opacity, c.opacity, 1e-5) << c.index << " at " << c.t;
        EXPECT_NEAR(frame.offset, c.offset, 1e-4) << c.index << " at " << c.t;
    }
}

using StageEnterAnimationTest = stage_fixture::StageTest;

TEST_F(StageEnterAnimationTest, AnimatesOnceByIdAndReducedMotionLeavesTheElementAlone) {
    const ui::Element animated =
        stage::with_enter_animation(ui::div().set_id("x"), "stage-enter-week", 2, false);
    // Stops the test here if no animation was attached, because the following lines go through the
    // pointer.
    ASSERT_NE(animated.animation, nullptr);
    EXPECT_EQ(animated.animation->id, "stage-enter-week");
    EXPECT_EQ(animated.animation->timing.duration.count(), 400);
    EXPECT_FALSE(animated.animation->timing.repeat);
    // The frame moves the section through its top inset, which shifts it from its normal place
    // only while it is positioned relatively.
    EXPECT_EQ(animated.style.position, ui::Position::Relative);
    // The frame callback writes into the style it is given, so it gets a copy and the element's
    // own style stays as built.
    ui::Style style = animated.style;
    animated.animation->frame(style, 0.625f);
    EXPECT_NEAR(style.opacity, 0.9375f, 1e-5);
    EXPECT_NEAR(style.inset.top.value, 0.625f, 1e-4);

    // The opacity is set beforehand so that there is a value to find untouched once reduced motion
    // skips the animation.
    const ui::Element still =
        stage::with_enter_animation(ui::div().set_id("x").opacity(1), "stage-enter-week", 2, true);
    EXPECT_EQ(still.animation, nullptr);
    EXPECT_EQ(still.style.opacity, 1);
    EXPECT_TRUE(still.style.inset.top.is_auto() || still.style.inset.top.value == 0);
}

TEST_F(StageEnterAnimationTest, LaidOutFramesFollowTheKitsClock) {
    // The week's section (index 2): still hidden below its place at
    // t = 0.2 of its 400 ms, nearly in place at t = 0.625, then at rest.
    ui::Element tree = ui::div().size_full().child(
        stage::with_enter_animation(ui::div().set_id("s").h(ui::px(20)), "enter-s", 2, false));
    auto surface = lay_out(std::move(tree));
    struct Step {
        int advance_ms;
        float opacity;
        float y;
    };
    // The advances add up: 80 ms is 0.2 of 400, then 250 ms is 0.625, then 400 ms is the end. The
    // expected values are those of enter_frame for index 2.
    const Step steps[] = {{80, 0.0f, 10.0f}, {170, 0.9375f, 0.625f}, {150, 1.0f, 0.0f}};
    for (const Step& step : steps) {
        // The clock moves first, then the animation takes its frame, then the surface is prepared.
        // Reading the layout before that would show the previous step.
        clock_.advance(std::chrono::milliseconds(step.advance_ms));
        surface->animation_frame();
        surface->prepare();
        const ui::LayoutNode& node = *surface->layout().find("s");
        EXPECT_NEAR(node.opacity, step.opacity, 1e-4) << step.advance_ms;
        // The section is the first thing in a full-size parent, so its y is the animation's offset
        // itself.
        EXPECT_NEAR(node.bounds.y, step.y, 0.5f) << step.advance_ms;
    }
}

}  // namespace blocks_test
}  // namespace
