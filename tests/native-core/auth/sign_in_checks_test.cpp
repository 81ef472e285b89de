/*
 * These tests cover the sign-in steps that need no network: whether a method is open, whether a
 * code or callback is well formed and belongs to the current attempt, what the request bodies look
 * like, and how a reply becomes a credential or an error sentence. They call the functions
 * directly with literal input and a fake clock, so deadlines can be tested to the nanosecond. The
 * exact sentences are compared because they are the only thing that tells one refusal from
 * another.
 */
#include "native-core/auth/sign_in_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-core/auth/account_task.hpp"
#include "native-core/auth/sign_in_completion.hpp"
#include "native-core/base/bytes.hpp"

namespace auth {
namespace {
namespace sign_in_checks_test {

using namespace std::chrono_literals;

// The identity is built from the address of this cell. The attempt in the fixture and the later
// checks must be given the same identity.
const int service_cell = 0;
const ServiceIdentity service{&service_cell};

constexpr std::string_view rollout =
    "Desktop sign-in needs a server rollout. Local tracking is still available.";
constexpr std::string_view disabled = "That sign-in method is not enabled for desktop.";

TEST(SignInMethodAllowed, ReadsTheFlagOfTheChosenMethodInAVersionOneSection) {
    // After the version come the flags for methods 0, 1 and 2 and then the one for the email code.
    // Here methods 1 and 255 are open, while 0 and 2 are closed.
    const backend::DesktopAuth only_riot_and_email{1, false, true, false, true};
    struct Case {
        std::optional<backend::DesktopAuth> section;
        std::uint8_t method;
        std::optional<std::string_view> refusal;
    };
    // Versions 0 and 2 are refused with the rollout sentence even though all their flags are set,
    // so the version is judged before any flag. An empty refusal means the method is allowed.
    const std::vector<Case> cases = {
        {std::nullopt, 255, rollout},
        {backend::DesktopAuth{2, true, true, true, true}, 0, rollout},
        {backend::DesktopAuth{0, true, true, true, true}, 255, rollout},
        {only_riot_and_email, 0, disabled},
        {only_riot_and_email, 1, std::nullopt},
        {only_riot_and_email, 2, disabled},
        {only_riot_and_email, 255, std::nullopt},
        // Any byte beyond the providers means the e-mail code.
        {only_riot_and_email, 3, std::nullopt},
        {backend::DesktopAuth{1, true, false, true, false}, 255, disabled},
        {backend::DesktopAuth{1, true, false, true, false}, 0, std::nullopt},
        {backend::DesktopAuth{1, true, false, true, false}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = sign_in_method_allowed(c.section, c.method);
        if (c.refusal) {
            // The cast makes the method print as a number, where a std::uint8_t would print as a
            // character.
            ASSERT_FALSE(result) << int(c.method);
            EXPECT_EQ(result.error(), *c.refusal) << int(c.method);
        } else {
            EXPECT_TRUE(result) << int(c.method);
        }
    }
}

// The code is judged as text, so leading zeros count and surrounding spaces are not trimmed.
TEST(CheckEmailCode, AcceptsExactlySixAsciiDigits) {
    EXPECT_TRUE(check_email_code("000000"));
    EXPECT_TRUE(check_email_code("123456"));
    // The full-width digits are six characters but 18 bytes, three for each, so they fail both as
    // a byte count and as ASCII.
    for (const std::string_view bad :
         {"12345", "1234567", "123 56", " 12345", "12345 ", "12345a", "",
          // six full-width digits
          "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"}) {
        const auto result = check_email_code(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), "Enter the six-digit email code.");
    }
}

// The dumped text is compared, since a comparison of parsed values could let a changed key order
// through.
TEST(SignInBodies, KeepTheServicesKeyOrder) {
    EXPECT_EQ(send_code_body("ana@example.com").dump(),
              R"({"email":"ana@example.com","type":"sign-in"})");
    EXPECT_EQ(verify_code_body("ana@example.com", "012345").dump(),
              R"({"email":"ana@example.com","otp":"012345"})");
    EXPECT_EQ(sign_out_body().dump(), "{}");
    oauth::OAuthAttempt attempt;
    attempt.state = "the-state";
    attempt.code_verifier = "the-verifier";
    EXPECT_EQ(redemption_body("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", attempt).dump(),
              R"({"token":"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345","state":"the-state",)"
              R"("code_verifier":"the-verifier"})");
}

class PendingAttemptTest : public ::testing::Test {
  protected:
    // The clock must be declared before pending, because members are initialized in that order and
    // new_attempt reads the clock. The 7 is the request generation that the checks must be given
    // for the attempt to count as live.
    base::FakeClock clock;
    PendingAttempt pending{oauth::new_attempt(service, clock), 7};

    // Builds a callback as the browser would deliver it: the prefix, then the JSON in base64url
    // without padding. The JSON is joined by hand, so the arguments must not contain characters
    // that need escaping.
    std::string callback(std::string_view identifier, std::string_view state) const {
        const std::string json = R"({"identifier":")" + std::string(identifier) + R"(","state":")" +
                                 std::string(state) + R"("})";
        return std::string(oauth::callback_prefix) +
               base::base64url_encode_unpadded(base::as_bytes(json));
    }
};

TEST_F(PendingAttemptTest, AnEmptySlotHasNoAttempt) {
    EXPECT_EQ(auth::pending_attempt(std::nullopt).error(),
              "No active browser sign-in. Start again.");
    std::optional<PendingAttempt> slot = pending;
    ASSERT_TRUE(auth::pending_attempt(slot));
    // Compares addresses to show that the result refers to the attempt inside the slot and is not
    // a copy of it.
    EXPECT_EQ(&auth::pending_attempt(slot)->get(), &*slot);
}

TEST_F(PendingAttemptTest, TheDeadlineItselfCountsAsExpired) {
    EXPECT_TRUE(attempt_is_live(pending, 7, clock.mono()));
    // Time is left, but the generation differs, and that alone ends the attempt.
    EXPECT_FALSE(attempt_is_live(pending, 8, clock.mono()));
    // This stops one nanosecond short of 300 seconds, where the attempt is still live. The next
    // nanosecond reaches the deadline, and the attempt is over.
    clock.advance(299s + 999'999'999ns);
    EXPECT_TRUE(attempt_is_live(pending, 7, clock.mono()));
    clock.advance(1ns);
    EXPECT_FALSE(attempt_is_live(pending, 7, clock.mono()));
}

TEST_F(PendingAttemptTest, CallbacksAreCheckedAgainstTheAttempt) {
    const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    EXPECT_EQ(
        *parse_attempt_callback(pending, callback(code, pending.attempt.state), 7, service, clock),
        code);
    EXPECT_EQ(
        parse_attempt_callback(pending, callback(code, "someone-else"), 7, service, clock).error(),
        "The callback does not belong to this sign-in attempt.");
    // Percent signs are not in the base64url alphabet, so the token cannot be decoded and the
    // state is never compared.
    EXPECT_EQ(parse_attempt_callback(pending, "com.walkora.desktop://auth/callback#token=%%", 7,
                                     service, clock)
                  .error(),
              "Invalid sign-in callback.");
    // Another request generation: the attempt is gone, whatever the text.
    EXPECT_EQ(
        parse_attempt_callback(pending, callback(code, pending.attempt.state), 8, service, clock)
            .error(),
        "That sign-in attempt expired or was canceled. Start again.");
}

TEST_F(PendingAttemptTest, TypedCodesLoseSurroundingWhiteSpaceOnly) {
    const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    EXPECT_EQ(*accept_attempt_code(pending, "  " + code + "\n", 7, service, clock), code);
    // U+3000 IDEOGRAPHIC SPACE and U+00A0 are white space too.
    EXPECT_EQ(*accept_attempt_code(pending, "\xE3\x80\x80" + code + "\xC2\xA0", 7, service, clock),
              code);
    // The space in the middle stays, which makes 33 characters instead of 32.
    EXPECT_EQ(
        accept_attempt_code(pending, code.substr(0, 16) + " " + code.substr(16), 7, service, clock)
            .error(),
        "Enter the 32-character code shown by the sign-in page.");
    // The code is valid, so at exactly 300 seconds only the deadline can refuse it.
    clock.advance(300s);
    EXPECT_EQ(accept_attempt_code(pending, code, 7, service, clock).error(),
              "That sign-in attempt expired or was canceled. Start again.");
}

// The body of a response can also hold a failure in place of text. This helper fills in the text
// form, and the not_json reply below overwrites it.
transport::TransportResponse reply(std::uint16_t status, std::string body,
                                   std::vector<std::string> cookies = {}) {
    transport::TransportResponse response;
    response.status = status;
    response.body = std::move(body);
    response.set_cookies = std::move(cookies);
    return response;
}

// The time is passed in, so Max-Age=3600 becomes the absolute expiry 1800003600.
TEST(ReadSignInReply, TurnsTheSessionCookieIntoTheCredential) {
    constexpr std::int64_t now = 1'800'000'000;
    const std::string good =
        "__Secure-better-auth.session_token=abc123; Max-Age=3600; Path=/; Secure; HttpOnly";
    const auto credential = read_sign_in_reply(reply(200, R"({"token":"t"})", {good}), now);
    ASSERT_TRUE(credential) << credential.error();
    EXPECT_EQ(*credential, (SessionCredential{SessionCookie{"abc123", now + 3600}}));

    // An error already found while reading the body must come through with its sentence unchanged.
    transport::TransportResponse not_json = reply(200, "");
    not_json.body = base::fail(
        "Sign-in returned an unexpected response. The desktop rollout may not be ready.");
    struct Case {
        transport::TransportResponse response;
        std::string_view sentence;
    };
    // The rows show which problem wins. A good cookie does not help when the confirmation is empty
    // or followed by stray text, or when the status is 401. Max-Age=0 deletes a cookie, so it
    // counts as no cookie at all, while one without Secure gets the sentence about scope.
    const std::vector<Case> cases = {
        {reply(200, R"({"token":"t"})"),
         "Sign-in did not return a secure session cookie. Start again."},
        {reply(200, "", {good}), "Sign-in returned an invalid confirmation. Start again."},
        {reply(200, R"({"token":"t"} x)", {good}),
         "Sign-in returned an invalid confirmation. Start again."},
        {reply(200, R"({"token":"t"})",
               {"__Secure-better-auth.session_token=abc123; Max-Age=0; Secure; HttpOnly"}),
         "Sign-in did not return a secure session cookie. Start again."},
        {reply(200, R"({"token":"t"})",
               {"__Secure-better-auth.session_token=abc123; Max-Age=60; HttpOnly"}),
         "The server returned an incorrectly scoped auth cookie."},
        {reply(401, R"({"code":"INVALID_OTP"})", {good}), "That code is incorrect. Try again."},
        {reply(401, R"({"code":"OTP_EXPIRED"})"), "That code expired. Request a new code."},
        {reply(429, "{}"), "Too many requests. Wait before trying again."},
        {not_json,
         "Sign-in returned an unexpected response. The desktop rollout may not be ready."},
    };
    for (const auto& c : cases) {
        const auto result = read_sign_in_reply(c.response, now);
        ASSERT_FALSE(result) << c.sentence;
        EXPECT_EQ(result.error(), c.sentence);
    }
}

}  // namespace sign_in_checks_test
}  // namespace
}  // namespace auth
