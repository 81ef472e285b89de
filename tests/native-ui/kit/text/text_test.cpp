// Shaped lines: byte indices of UTF-8 text (Vietnamese and Portuguese marks
// included) map to caret positions and back, as the text field needs.
#include "native-ui/kit/text/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "native-ui/kit/tree/element.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace text_test {

class TextTest : public ::testing::Test {
  protected:
    void SetUp() override { test_support::ensure_qt_app(); }
    const ui::Font font{std::string(ui::kSystemUiFont), 13, 400};
};

TEST_F(TextTest, CaretPositionsFollowCharactersNotBytes) {
    // "Tiếng Việt": ế and ệ are three bytes each.
    const std::string text = "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t";
    const ui::ShapedLine line = ui::shape_line(text, font, {});
    ASSERT_EQ(line.len(), text.size());
    const std::size_t boundaries[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 13, 14};
    float previous = -1;
    for (std::size_t i : boundaries) {
        SCOPED_TRACE(i);
        const float x = line.x_for_index(i);
        EXPECT_GT(x, previous);
        previous = x;
        // The caret position maps back to the same index.
        EXPECT_EQ(line.closest_index_for_x(x), i);
    }
    EXPECT_FLOAT_EQ(line.x_for_index(text.size()), line.width());
    // A byte inside ế answers the character's start.
    EXPECT_EQ(line.x_for_index(3), line.x_for_index(2));
    EXPECT_EQ(line.x_for_index(4), line.x_for_index(2));
}

TEST_F(TextTest, ClosestAndExactIndexAtAPoint) {
    const std::string text = "S\xC3\xA3o Paulo";  // São Paulo
    const ui::ShapedLine line = ui::shape_line(text, font, {});
    const float a_start = line.x_for_index(1), a_end = line.x_for_index(3);
    EXPECT_EQ(line.index_for_x((a_start + a_end) / 2), std::optional<std::size_t>(1));
    EXPECT_EQ(line.closest_index_for_x(a_start + (a_end - a_start) * 0.2f), 1u);
    EXPECT_EQ(line.closest_index_for_x(a_start + (a_end - a_start) * 0.8f), 3u);
    // Outside the glyphs: start and end for the closest index, nothing exact.
    EXPECT_EQ(line.closest_index_for_x(-20), 0u);
    EXPECT_EQ(line.closest_index_for_x(line.width() + 20), text.size());
    EXPECT_EQ(line.index_for_x(-1), std::nullopt);
    EXPECT_EQ(line.index_for_x(line.width() + 1), std::nullopt);
}

// Hebrew letters are two bytes each.
const std::string kShalom = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // שלום
const std::string kMixed = "abc " + kShalom + " 123";            // shown as "abc 123 םולש"

TEST_F(TextTest, RightToLeftTextFollowsItsVisualOrder) {
    const ui::ShapedLine line = ui::shape_line(kShalom, font, {});
    const float w = line.width();
    ASSERT_GT(w, 0);
    // The start is on the right, the end on the left.
    EXPECT_FLOAT_EQ(line.x_for_index(0), w);
    EXPECT_FLOAT_EQ(line.x_for_index(kShalom.size()), 0);
    EXPECT_GT(line.x_for_index(2), line.x_for_index(4));
    EXPECT_GT(line.x_for_index(4), line.x_for_index(6));
    struct Hit {
        float x;
        std::size_t index;
    };
    for (const Hit h : {Hit{-20, 8}, Hit{1, 8}, Hit{w - 1, 0}, Hit{w + 20, 0}})
        EXPECT_EQ(line.closest_index_for_x(h.x), h.index) << h.x;
    for (const std::size_t i : {2u, 4u, 6u})
        EXPECT_EQ(line.closest_index_for_x(line.x_for_index(i)), i) << i;
    EXPECT_EQ(line.spans_for_range(0, kShalom.size()), (std::vector<ui::LineSpan>{{0, w}}));
    // The first letter is the rightmost.
    EXPECT_EQ(line.spans_for_range(0, 2), (std::vector<ui::LineSpan>{{line.x_for_index(2), w}}));
    EXPECT_TRUE(line.spans_for_range(4, 4).empty());
}

TEST_F(TextTest, MixedDirectionsSplitTheSelection) {
    const ui::ShapedLine line = ui::shape_line(kMixed, font, {});
    const float w = line.width();
    const float x_digits = line.x_for_index(13);  // the "1" follows "abc " on the left
    const float x_end = line.x_for_index(kMixed.size());
    EXPECT_GT(line.x_for_index(14), x_digits);
    // The end is right after the "3", in the middle of the line.
    EXPECT_GT(x_end, line.x_for_index(15));
    EXPECT_LT(x_end, w);
    EXPECT_FLOAT_EQ(line.x_for_index(4), x_digits);  // where the two runs meet
    EXPECT_GT(line.x_for_index(6), line.x_for_index(8));

    struct Case {
        const char* name;
        std::size_t start, end;
        std::vector<ui::LineSpan> spans;
    };
    const Case cases[] = {
        {"everything", 0, kMixed.size(), {{0, w}}},
        {"the Latin letters", 0, 3, {{0, line.x_for_index(3)}}},
        {"into the Hebrew word", 0, 8, {{0, x_digits}, {line.x_for_index(8), w}}},
        {"the Hebrew word", 4, 12, {{line.x_for_index(12), w}}},
        {"across the digits",
         10,
         15,
         {{x_digits, line.x_for_index(15)}, {x_end, line.x_for_index(10)}}},
    };
    for (const Case& c : cases) EXPECT_EQ(line.spans_for_range(c.start, c.end), c.spans) << c.name;
    for (const std::size_t i : {1u, 2u, 3u, 6u, 8u, 10u, 14u, 15u})
        EXPECT_EQ(line.closest_index_for_x(line.x_for_index(i)), i) << i;
    EXPECT_EQ(line.closest_index_for_x(-5), 0u);
    EXPECT_EQ(line.closest_index_for_x(w + 5), kMixed.size());
}

TEST_F(TextTest, SeparatorsDoNotEndTheLine) {
    const std::string abc = "abc";
    const ui::ShapedLine spaced = ui::shape_line("abc def", font, {});
    for (const std::string separator : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        const std::string text = "abc" + separator + "def";
        const ui::ShapedLine line = ui::shape_line(text, font, {});
        EXPECT_FLOAT_EQ(line.width(), spaced.width());
        EXPECT_FLOAT_EQ(line.x_for_index(text.size()), spaced.width());
        EXPECT_FLOAT_EQ(line.x_for_index(6), spaced.x_for_index(4));
    }
}

TEST_F(TextTest, CombiningMarksShapeLikeThePrecomposedLetter) {
    const ui::ShapedLine precomposed = ui::shape_line("Vi\xE1\xBB\x87t", font, {});
    // e + U+0323 dot below + U+0302 circumflex.
    const ui::ShapedLine decomposed = ui::shape_line("Vie\xCC\xA3\xCC\x82t", font, {});
    EXPECT_NEAR(precomposed.width(), decomposed.width(), 0.5);
    // The marks sit on the e: no caret stop between the e and its marks
    // widens the line.
    EXPECT_NEAR(decomposed.x_for_index(decomposed.len() - 1), precomposed.x_for_index(5), 0.5);
}

TEST_F(TextTest, MalformedBytesStillMapOneToOne) {
    const std::string text =
        "a\xFF"
        "b";
    const ui::ShapedLine line = ui::shape_line(text, font, {});
    EXPECT_EQ(line.len(), 3u);
    EXPECT_LT(line.x_for_index(1), line.x_for_index(2));
}

TEST_F(TextTest, FontRegistrationRefusesGarbage) {
    static const std::array<std::uint8_t, 16> garbage{1, 2,  3,  4,  5,  6,  7,  8,
                                                      9, 10, 11, 12, 13, 14, 15, 16};
    const std::span<const std::uint8_t> files[] = {garbage};
    EXPECT_FALSE(ui::register_fonts(files));
}

TEST_F(TextTest, SystemUiAliasAndGlyphText) {
    EXPECT_EQ(ui::resolve_family(".SystemUIFont"), test_support::kPinnedFontFamily);
    EXPECT_EQ(ui::resolve_family("Bebas Neue"), "Bebas Neue");
    EXPECT_EQ(ui::glyph_text(62634), "\xEF\x92\xAA");  // the icon font's "account" glyph
    EXPECT_EQ(ui::glyph_text(0x1F600), "\xF0\x9F\x98\x80");
    EXPECT_EQ(ui::glyph_text(0xD800), "");
}

}  // namespace text_test
}  // namespace
