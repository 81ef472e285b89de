// The Unicode character properties and the UTF-8 conversions of base/text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-core/base/text.hpp"

namespace {
namespace text_characters_test {

TEST(TextCharacters, PropertiesFollowTheUnicodeTables) {
    EXPECT_TRUE(base::is_alphabetic(U'a'));
    EXPECT_TRUE(base::is_alphabetic(U'\u00AA'));  // feminine ordinal: a letter
    EXPECT_TRUE(base::is_alphabetic(U'\u4E2D'));
    EXPECT_FALSE(base::is_alphabetic(U'7'));
    EXPECT_FALSE(base::is_alphabetic(U'\u00A9'));
    EXPECT_FALSE(base::is_alphabetic(0x110000));

    EXPECT_TRUE(base::is_lowercase(U'\u00AA'));
    EXPECT_TRUE(base::is_lowercase(U'\u00DF'));
    EXPECT_FALSE(base::is_lowercase(U'\u00C9'));
    EXPECT_TRUE(base::is_uppercase(U'\u00C9'));
    EXPECT_TRUE(base::is_uppercase(U'\u03A3'));
    EXPECT_FALSE(base::is_uppercase(U'\u4E2D'));
    EXPECT_FALSE(base::is_uppercase(0xFFFFFFFF));

    EXPECT_TRUE(base::is_numeric(U'7'));
    EXPECT_TRUE(base::is_numeric(U'\u0661'));  // Arabic-Indic one
    EXPECT_TRUE(base::is_numeric(U'\u2167'));  // Roman numeral eight: a letter number
    EXPECT_TRUE(base::is_numeric(U'\u00BD'));  // one half: another number
    EXPECT_FALSE(base::is_numeric(U'a'));
    EXPECT_FALSE(base::is_numeric(0x110000));
}

TEST(TextCharacters, DecodeAndEncodeReplaceWhatIsNotText) {
    EXPECT_EQ(base::decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), U"a\u00E9\U0001F600");
    EXPECT_EQ(base::decode_utf8("a\xFF"
                                "b\xC3"),
              U"a\uFFFDb\uFFFD");
    EXPECT_EQ(base::decode_utf8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");  // a surrogate
    EXPECT_EQ(base::encode_utf8(U"a\u00E9\u4E2D\U0001F600"),
              "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(base::encode_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextCharacters, NumbersAreTheThreeNumberCategories) {
    EXPECT_TRUE(base::is_numeric(U'7'));
    EXPECT_TRUE(base::is_numeric(U'\u0663'));  // Arabic-Indic three (Nd)
    EXPECT_TRUE(base::is_numeric(U'\u2163'));  // Roman numeral four (Nl)
    EXPECT_TRUE(base::is_numeric(U'\u00BD'));  // one half (No)
    EXPECT_FALSE(base::is_numeric(U'a'));
    EXPECT_FALSE(base::is_numeric(U'_'));
    EXPECT_FALSE(base::is_numeric(0x110000));
}

TEST(TextCharacters, GraphemeBoundariesKeepClustersWhole) {
    struct Case {
        std::string text;
        std::vector<std::size_t> boundaries;
    };
    const Case cases[] = {
        {"", {0}},
        {"ab", {0, 1, 2}},
        {"e\xCC\x81x", {0, 3, 4}},  // e + combining acute, x
        {"\xF0\x9F\x98\x80"
         "a",
         {0, 4, 5}},                                   // an emoji outside the BMP
        {"\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7", {0, 8}},  // a flag: two regional indicators
        {"\r\n", {0, 2}},
        {"a\xFF"
         "b",
         {0, 1, 2, 3}},  // a malformed byte stands alone
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::grapheme_boundaries(c.text), c.boundaries) << c.text;
}

}  // namespace text_characters_test
}  // namespace
