// The Unicode character properties and the UTF-8 conversions of base/text.
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace {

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

}  // namespace
