// Measured and laid-out text agree: a text laid out at its own one-line
// width stays on one line at that width, whichever of measuring and laying
// out sees a text first (a new one-line text is shaped once and shared).
#include "native-ui/kit/text/text_engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native-ui/kit/text/text.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace text_engine_test {

struct Case {
    const char* name;
    std::string text;
    bool wrap;
    bool truncate;
};

class TextEngineTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        test_support::ensure_qt_app();
        ui::text_engine::clear_caches();
    }
    void TearDown() override { ui::text_engine::clear_caches(); }

    static ui::ResolvedTextStyle style(const Case& c) {
        ui::ResolvedTextStyle s;
        s.family = std::string(ui::kSystemUiFont);
        s.size = 13;
        s.wrap = c.wrap;
        s.truncate = c.truncate;
        return s;
    }
};

TEST_P(TextEngineTest, MeasuringFirstOrLayingOutFirstGivesTheSameText) {
    const Case& c = GetParam();
    const ui::ResolvedTextStyle s = style(c);

    const ui::text_engine::Intrinsic measured = ui::text_engine::intrinsic(c.text, s);
    const auto at_width = ui::text_engine::layout(c.text, s, measured.max_width);
    EXPECT_NEAR(ui::text_engine::block_width(*at_width), measured.max_width, 0.01f);

    // The other order: a layout that first has to learn the text's width.
    ui::text_engine::clear_caches();
    const auto laid_first = ui::text_engine::layout(c.text, s, measured.max_width);
    const ui::text_engine::Intrinsic after = ui::text_engine::intrinsic(c.text, s);
    EXPECT_FLOAT_EQ(after.max_width, measured.max_width);
    EXPECT_FLOAT_EQ(after.min_width, measured.min_width);
    EXPECT_EQ(ui::text_engine::block_lines(*laid_first), ui::text_engine::block_lines(*at_width));
    EXPECT_NEAR(ui::text_engine::block_width(*laid_first), measured.max_width, 0.01f);

    // Narrower than the text: a wrapping style breaks it, the others keep
    // one line (truncated or not).
    const float narrow = measured.max_width / 2;
    const auto squeezed = ui::text_engine::layout(c.text, s, narrow);
    if (c.wrap && !c.truncate && measured.min_width < narrow) {
        EXPECT_GT(ui::text_engine::block_lines(*squeezed), 1);
    }
    if (!c.wrap) {
        EXPECT_EQ(ui::text_engine::block_lines(*squeezed), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextEngineTest,
    ::testing::Values(Case{"Clock", "0:12:34", true, false},
                      Case{"ClockNoWrap", "12:34:56", false, false},
                      Case{"Words", "Walking while you play counts", true, false},
                      Case{"WordsTruncated", "Walking while you play counts", true, true},
                      Case{"WordsNoWrap", "Walking while you play counts", false, false},
                      Case{"RightToLeft",
                           "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd9\x83", true,
                           false},
                      Case{"CombiningMarks", "Tie\xcc\x82\xcc\x81ng Vie\xcc\xa3t", true, false},
                      Case{"HardBreak", "First line\nand a longer second line", true, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace text_engine_test
}  // namespace
