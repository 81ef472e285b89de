/*
 * Checks which sign-in callback strings are accepted and how an accepted one is stored. A table
 * drives the validator through token alphabet, length and prefix cases, comparing the stored text
 * or the error message. A second test pins the size of the stored type and shows that copies keep
 * the text and compare equal.
 */
#include "native-app/lib.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace lib_test {

const std::string kPrefix(lib::kCallbackPrefix);

struct CallbackCase {
    const char* name;
    // A std::string rather than a C string, so that a row can carry a NUL byte inside its text.
    std::string text;
    bool valid;
};

TEST(SignInCallback, ValidationFollowsTheCallbackSyntax) {
    // The token must have 1 to 1024 bytes from letters, digits, "-", "_" and "=". Padding is not
    // checked as base64, so "=" alone passes. The prefix must match exactly, including case.
    const CallbackCase cases[] = {
        {"prefix alone", kPrefix, false},
        {"empty text", "", false},
        {"one-byte token", kPrefix + "a", true},
        {"every allowed byte", kPrefix + "AZaz09-_=", true},
        {"1024-byte token", kPrefix + std::string(1024, 'x'), true},
        {"1025-byte token", kPrefix + std::string(1025, 'x'), false},
        {"url-safe base64 with padding", kPrefix + "ab-_cd==", true},
        {"equals sign only", kPrefix + "=", true},
        {"plus", kPrefix + "ab+c", false},
        {"slash", kPrefix + "ab/c", false},
        {"percent", kPrefix + "ab%41", false},
        {"full stop", kPrefix + "ab.c", false},
        {"blank", kPrefix + "ab c", false},
        {"trailing line feed", kPrefix + "abc\n", false},
        {"NUL byte", kPrefix + std::string("ab\0c", 4), false},
        {"non-ASCII letter", kPrefix + "caf\xc3\xa9", false},
        {"invalid UTF-8", kPrefix + "ab\xff", false},
        {"scheme in upper case", "COM.WALKORA.DESKTOP://auth/callback#token=abc", false},
        {"path in another case", "com.walkora.desktop://Auth/callback#token=abc", false},
        {"text before the prefix", " " + kPrefix + "abc", false},
        {"query instead of fragment", "com.walkora.desktop://auth/callback?token=abc", false},
        {"longer than 2048 bytes", kPrefix + std::string(2049 - kPrefix.size(), 'a'), false},
        {"2049 bytes without the prefix", std::string(2049, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = lib::validate_sign_in_callback(c.text);
        // Stops at the first mismatch, since reading the value or the error below is valid only
        // for the matching outcome; the trace names the row.
        ASSERT_EQ(result.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(result->as_text(), c.text);
            EXPECT_EQ(result->to_owned_text(), c.text);
        } else {
            EXPECT_EQ(result.error(), "Invalid sign-in callback.");
        }
    }
}

TEST(SignInCallback, IsAFixedBufferAndLength) {
    // 2048 text bytes followed by the 16-bit length, with no pointer.
    EXPECT_EQ(sizeof(lib::SignInCallback), 2050U);
    // The longest accepted token, so the copy is tested with the largest text that validation lets
    // through.
    const std::string longest = kPrefix + std::string(1024, 'Z');
    auto callback = lib::validate_sign_in_callback(longest);
    ASSERT_TRUE(callback);
    const lib::SignInCallback copy = *callback;
    EXPECT_EQ(copy.as_text(), longest);
    EXPECT_EQ(copy, *callback);
}

}  // namespace lib_test
}  // namespace
