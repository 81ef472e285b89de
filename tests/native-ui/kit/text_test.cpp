// Shaped lines: byte indices of UTF-8 text (Vietnamese and Portuguese marks
// included) map to caret positions and back, as the text field needs.
#include "kit/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "kit/element.hpp"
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
