#include "native-core/base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace {
namespace text_test {

TEST(Text, Utf8Validity) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},          // é
        {"\xE2\x82\xAC", true},      // €
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\x80", false},             // continuation without a lead
        {"\xC3", false},             // cut short
        {"\xE2\x82", false},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xF0\x80\x80\xAF", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xFF", false},
        {"ok\xC3\xA9ok\xC3(", false},
        {std::string_view("a\0b", 3), true},  // NUL is a character
    };
    for (const auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, Utf16Length) {
    EXPECT_EQ(base::utf16_length(""), 0u);
    EXPECT_EQ(base::utf16_length("abc"), 3u);
    EXPECT_EQ(base::utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);  // é€
    EXPECT_EQ(base::utf16_length("a\xF0\x9F\x98\x80"
                                 "b"),
              4u);  // a😀b
    EXPECT_EQ(base::utf16_length(std::string(2000, 'x')), 2000u);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\xC2\x85"
         "x"
         "\xC2\xA0",
         "x"},  // U+0085, U+00A0
        {"\xE3\x80\x80"
         "x"
         "\xE2\x80\xA8\xE2\x80\xAF",
         "x"},  // U+3000, U+2028, U+202F
        {"\xE1\x9A\x80\xE2\x80\x8A"
         "x"
         "\xE2\x81\x9F",
         "x"},  // U+1680, U+200A, U+205F
        {"\xE2\x80\x8B"
         "x"
         "\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "x"
         "\xE2\x80\x8B"},  // U+200B is not White_Space
        {"\xEF\xBB\xBF"
         "x",
         "\xEF\xBB\xBF"
         "x"},  // nor is U+FEFF
        {"\x1C"
         "x",
         "\x1C"
         "x"},  // nor the separators U+001C..U+001F
    };
    for (const auto& c : cases) EXPECT_EQ(base::trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Text, FullLowerCasing) {
    EXPECT_EQ(base::to_lower_full("Example GAME 1.0"), "example game 1.0");
    EXPECT_EQ(base::to_lower_full("\xC3\x80"
                                  "B"),
              "\xC3\xA0"
              "b");  // ÀB -> àb
    // A capital sigma that ends a word becomes the final small sigma.
    EXPECT_EQ(base::to_lower_full("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91"),
              "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1");  // ΟΔΟΣ ΣΑ -> οδος σα
    // One character may become two: U+0130 -> "i" + U+0307 (not Turkish rules).
    EXPECT_EQ(base::to_lower_full("\xC4\xB0"), "i\xCC\x87");
    EXPECT_EQ(base::to_lower_full(""), "");
}

// ASCII text takes a path of its own; it must answer as the Unicode tables
// do. A non-ASCII neighbour sends the same character through the tables.
TEST(Text, AsciiCharactersCaseAndClassAsTheUnicodeTablesSay) {
    const std::string small_a_grave = "\xC3\xA0";    // à
    const std::string capital_a_grave = "\xC3\x80";  // À
    for (char32_t c = 0; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        SCOPED_TRACE(static_cast<int>(c));
        EXPECT_EQ(base::to_lower_full(one) + small_a_grave,
                  base::to_lower_full(one + small_a_grave));
        EXPECT_EQ(base::to_upper_full(one) + capital_a_grave,
                  base::to_upper_full(one + small_a_grave));
        EXPECT_EQ(base::is_white_space(c), u_isUWhiteSpace(static_cast<UChar32>(c)) != 0);
    }
    EXPECT_EQ(base::to_upper_full("Game 1.0 ok"), "GAME 1.0 OK");
    EXPECT_EQ(base::trim_white_space(" \t\v\f\r\n game \x1F"), "game \x1F");
}

TEST(Text, AsciiHelpersLeaveOtherBytesAlone) {
    EXPECT_EQ(base::ascii_lower("GaMe\xC3\x80Z"), "game\xC3\x80z");
    EXPECT_TRUE(base::ascii_equal_ignore_case("GAME", "game"));
    EXPECT_FALSE(base::ascii_equal_ignore_case("\xC3\x80", "\xC3\xA0"));
    EXPECT_FALSE(base::ascii_equal_ignore_case("game", "games"));
}

}  // namespace text_test
}  // namespace
