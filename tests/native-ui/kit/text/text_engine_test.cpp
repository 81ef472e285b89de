// Measured and laid-out text agree: a text laid out at its own one-line
// width stays on one line at that width, whichever of measuring and laying
// out sees a text first (a new one-line text is shaped once and shared).
// Digit strings laid out from a font's table look exactly as shaped ones.
#include "native-ui/kit/text/text_engine.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <string>
#include <vector>

#include "native-ui/kit/text/text.hpp"
#include "native-ui/resources/resources.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace text_engine_test {

// Checks the text engine by reaching the same result along two paths and comparing them. The
// parameterized test measures and then lays out a text, clears the caches and does it in the
// opposite order. The digit test draws each string with digit tables switched off and then on, and
// requires identical pixels. Caches and the table switch are state of the engine that outlives a
// single call, so the order of calls within each test matters.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters, digits or underscores.
    const char* name;
    std::string text;
    bool wrap;
    bool truncate;
};

class TextEngineTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        test_support::ensure_qt_app();
        // Empties the caches so that the test's first call really is the first sight of the text,
        // whatever ran before.
        ui::text_engine::clear_caches();
    }
    void TearDown() override { ui::text_engine::clear_caches(); }

    // Only wrapping and truncation vary between cases; family and size stay fixed so that widths
    // can be compared.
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
    // Lays out at exactly the measured width, the tightest that should still fit. If measuring
    // came out even slightly short, a wrapping style could push the last word to a new line.
    const auto at_width = ui::text_engine::layout(c.text, s, measured.max_width);
    EXPECT_NEAR(ui::text_engine::block_width(*at_width), measured.max_width, 0.01f);

    // The other order: a layout that first has to learn the text's width.
    ui::text_engine::clear_caches();
    // Reuses the width from the first pass, because calling intrinsic() again here would measure
    // first and defeat the reversed order.
    const auto laid_first = ui::text_engine::layout(c.text, s, measured.max_width);
    const ui::text_engine::Intrinsic after = ui::text_engine::intrinsic(c.text, s);
    EXPECT_FLOAT_EQ(after.max_width, measured.max_width);
    EXPECT_FLOAT_EQ(after.min_width, measured.min_width);
    // The line counts are compared with each other and not with 1, because the HardBreak text
    // contains a newline.
    EXPECT_EQ(ui::text_engine::block_lines(*laid_first), ui::text_engine::block_lines(*at_width));
    EXPECT_NEAR(ui::text_engine::block_width(*laid_first), measured.max_width, 0.01f);

    // Narrower than the text: a wrapping style breaks it, the others keep
    // one line (truncated or not).
    const float narrow = measured.max_width / 2;
    const auto squeezed = ui::text_engine::layout(c.text, s, narrow);
    // A break is only expected if the text can become narrower than half its width; one whose
    // min_width is larger has nowhere to break. Styles that both wrap and truncate get no check of
    // their line count.
    if (c.wrap && !c.truncate && measured.min_width < narrow) {
        EXPECT_GT(ui::text_engine::block_lines(*squeezed), 1);
    }
    if (!c.wrap) {
        EXPECT_EQ(ui::text_engine::block_lines(*squeezed), 1);
    }
}

// The two flags in each case are wrap, then truncate. The lambda at the end names the tests after
// the cases, so a failure shows "Clock" rather than an index.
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

// ----- digit strings from a table -----

struct Drawn {
    // What one drawing yields: the block's own width and line count, and its pixels.
    float width = 0;
    int lines = 0;
    QImage image;
};

Drawn draw(const std::string& text, const ui::ResolvedTextStyle& style, float width) {
    // Takes size and pixels from the same block, so they describe one layout.
    const auto block = ui::text_engine::layout(text, style, width);
    Drawn out;
    out.width = ui::text_engine::block_width(*block);
    out.lines = ui::text_engine::block_lines(*block);
    const float height = ui::text_engine::block_height(*block);
    // The 8 extra pixels hold the paint offset and leave room for ink past the block's edge. A
    // width of 50.3 gives 51 + 8 = 59 pixels, and the text box ends at 52.55.
    out.image = QImage(static_cast<int>(std::ceil(width)) + 8,
                       static_cast<int>(std::ceil(height)) + 8, QImage::Format_ARGB32);
    // A new QImage has undefined contents; without the fill, two equal drawings could compare as
    // different.
    out.image.fill(Qt::white);
    QPainter painter(&out.image);
    // The fractional origin puts glyphs between whole pixels, so differences in subpixel placement
    // show up as well.
    ui::text_engine::paint(painter, *block, ui::Rect{2.25f, 3.5f, width, height},
                           ui::rgba(0x202830ffu), ui::TextAlign::Left);
    return out;
}

TEST(DigitTables, DigitStringsFromATableLookExactlyAsShaped) {
    test_support::ensure_qt_app();
    // The list below asks for fonts by family name, so registration comes first, and a failure
    // ends the test before the table switch is touched.
    ASSERT_TRUE(resources::register_embedded_fonts());
    struct Font {
        std::string family;
        float size;
        int weight;
        bool table;  // its figures neither kern nor join
    };
    // The last value is what digits_from_table() must answer. A font marked false still goes
    // through all the comparisons.
    const std::vector<Font> fonts = {
        {std::string(ui::kSystemUiFont), 26, 500, true},
        {std::string(ui::kSystemUiFont), 13, 400, true},
        {"Outfit", 18, 600, false},  // kerns between figures: shaped
        {"Bebas Neue", 96, 400, true},
    };
    // Covers clock times, grouped and decimal numbers, a repeated digit, single characters and
    // separators in a row.
    const std::vector<std::string> texts = {"0:00:07", "12:34:56", "100:00:00", "1,234.5",
                                            "11",      "7",        ":",         "0.,:9"};
    for (const Font& font : fonts) {
        ui::ResolvedTextStyle style;
        style.family = font.family;
        style.size = font.size;
        style.weight = font.weight;
        style.wrap = false;
        EXPECT_EQ(ui::text_engine::digits_from_table(style), font.table) << font.family;
        for (const std::string& text : texts) {
            SCOPED_TRACE(font.family + " " + std::to_string(font.size) + " \"" + text + "\"");
            ui::text_engine::use_digit_tables(false);
            // The shaped width is the yardstick: both drawings use it, so their images have equal
            // size and can be compared pixel by pixel.
            const float natural = ui::text_engine::intrinsic(text, style).max_width;
            const Drawn shaped = draw(text, style, natural);
            ui::text_engine::use_digit_tables(true);
            // Exact equality, with no tolerance: a tiny difference in width could change where
            // text is cut or broken.
            EXPECT_EQ(ui::text_engine::intrinsic(text, style).max_width, natural);
            const Drawn table = draw(text, style, natural);
            EXPECT_EQ(table.width, shaped.width);
            EXPECT_EQ(table.lines, shaped.lines);
            EXPECT_TRUE(table.image == shaped.image);

            // Too narrow for a truncating style: it is elided as shaped.
            ui::ResolvedTextStyle cut = style;
            // Works on a copy, so that the next text starts from the style that does not truncate.
            cut.truncate = true;
            ui::text_engine::use_digit_tables(false);
            // Half the natural width cannot hold the whole string, so both paths have to shorten
            // it.
            const Drawn shaped_cut = draw(text, cut, natural / 2);
            ui::text_engine::use_digit_tables(true);
            const Drawn table_cut = draw(text, cut, natural / 2);
            EXPECT_EQ(table_cut.width, shaped_cut.width);
            EXPECT_TRUE(table_cut.image == shaped_cut.image);
        }
    }
    // The switch outlives this test, so it is left on for whatever runs next.
    ui::text_engine::use_digit_tables(true);
}

}  // namespace text_engine_test
}  // namespace
