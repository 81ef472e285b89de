/*
 * Checks two text validators, each of which turns raw input into either the cleaned text or one
 * sentence for the user. Both trim first, Unicode spaces included, and judge what is left. The
 * address is lower-cased and limited in bytes, while feedback keeps its case and is limited in
 * UTF-16 units.
 */
#include "native-core/auth/account_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace account_checks_test {

using auth::validate_email;
using auth::validate_feedback_text;

constexpr std::string_view bad_email = "Enter a valid email address.";

TEST(ValidateEmail, TrimsAndLowerCases) {
    struct Case {
        std::string input;
        std::string normalized;
    };
    // Beyond trimming and case, little is asked of an address: "@" alone passes, and so does a
    // second at sign.
    const Case cases[] = {
        {"  Ana@Example.COM \t\n", "ana@example.com"},
        {"\xE2\x80\x83"
         "Bob@x\xC2\xA0",
         "bob@x"},                             // em space and no-break space
        {"\xC3\x89MILE@X", "\xC3\xA9mile@x"},  // É
        {"\xC4\xB0@X", "i\xCC\x87@x"},         // İ lower-cases to two characters
        {"@", "@"},
        {"a@b@c", "a@b@c"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_email(c.input), c.normalized) << c.input;
}

TEST(ValidateEmail, Refusals) {
    // The NUL case needs its explicit length of 6, since the string would otherwise end at the
    // NUL.
    const std::string cases[] = {
        "ana smith@example.com",
        "ana.example.com",
        "",
        " \t ",
        std::string("ana\0@x", 6),
        "ana\x01@x",
        "ana\x7F@x",
        "ana\xFF@x",
        "ana\n@x.com\r\nBcc: other@x",
        std::string(251, 'a') + "@x.y",  // 255 bytes
    };
    for (const auto& input : cases) EXPECT_EQ(validate_email(input).error(), bad_email) << input;
    EXPECT_TRUE(validate_email(std::string(250, 'a') + "@x.y").has_value());  // 254 bytes
}

TEST(ValidateFeedback, CountsUtf16UnitsAfterTrimming) {
    const std::string bmp(2000, 'a');
    EXPECT_EQ(validate_feedback_text("  " + bmp + "\n"), bmp);
    std::string euro;
    // The euro sign is three bytes but one unit, so 6,000 bytes pass as 2,000 units.
    for (int i = 0; i < 2000; ++i) euro += "\xE2\x82\xAC";
    EXPECT_EQ(validate_feedback_text(euro), euro);
    EXPECT_EQ(validate_feedback_text(bmp + "b").error(),
              "Feedback must be 2,000 characters or fewer.");
    std::string astral;
    for (int i = 0; i < 1001; ++i) astral += "\xF0\x9F\x98\x80";  // 2002 units
    EXPECT_EQ(validate_feedback_text(astral).error(),
              "Feedback must be 2,000 characters or fewer.");
    // Takes off one emoji, which is four bytes and two units.
    astral.resize(astral.size() - 4);  // 2000 units
    EXPECT_EQ(validate_feedback_text(astral), astral);
}

TEST(ValidateFeedback, KeepsInnerTextAndRefusesBlankMessages) {
    EXPECT_EQ(validate_feedback_text("\t It  Broke \n\n"), "It  Broke");
    for (const char* blank : {"", "   ", "\n\t\r", "\xE3\x80\x80\xE2\x80\xA8"})
        EXPECT_EQ(validate_feedback_text(blank).error(), "Write a message before sending feedback.")
            << blank;
}

}  // namespace account_checks_test
}  // namespace
