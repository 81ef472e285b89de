/*
 * Checks a sign-in attempt from its creation to the code it yields. A code comes in either typed
 * by the user or inside a callback address, as a base64url token around a small JSON envelope.
 * Both ways need the right owner and an unexpired deadline, and the callback must also carry the
 * attempt's state. The fixture holds one attempt and a fake clock, so deadlines are reached by
 * advancing the clock and not by waiting.
 */
#include "native-core/auth/oauth/oauth.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "native-core/base/bytes.hpp"

namespace oauth {
namespace {
namespace oauth_test {

using auth::ServiceIdentity;
using namespace std::chrono_literals;

// Both cells hold 0, so the two identities can differ only by address.
const int owner_cell = 0;
const int other_cell = 0;
const ServiceIdentity owner{&owner_cell};
const ServiceIdentity other{&other_cell};

// Exactly 32 characters, 26 letters and 6 digits; the tests on length depend on this.
constexpr std::string_view code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr std::string_view expired = "That sign-in attempt expired or was canceled. Start again.";
constexpr std::string_view invalid = "Invalid sign-in callback.";

std::string token_unpadded(std::string_view json) {
    return base::base64url_encode_unpadded(base::as_bytes(json));
}

// Base64 works in groups of four: a token of 138 characters gets two padding characters, one of
// 139 gets one, and one of 140 none.
std::string token_padded(std::string_view json) {
    std::string token = token_unpadded(json);
    while (token.size() % 4 != 0) token += '=';
    return token;
}

// Nothing is escaped here, so the arguments must not contain quotes or backslashes.
std::string envelope_json(std::string_view identifier, std::string_view state) {
    return R"({"identifier":")" + std::string(identifier) + R"(","state":")" + std::string(state) +
           R"("})";
}

class OAuthTest : public ::testing::Test {
  protected:
    // Must stay above the attempt, whose initializer reads this clock; members are initialized in
    // the order they are declared.
    base::FakeClock clock;
    OAuthAttempt attempt = new_attempt(owner, clock);

    std::string callback(std::string_view token) const {
        return std::string(callback_prefix) + std::string(token);
    }
    base::Result<std::string> parse(std::string_view text) const {
        return parse_callback(attempt, text, owner, clock);
    }
};

TEST(OAuthChallenge, MatchesTheRfc7636Example) {
    // A fixed pair is needed here, because the test of the authorize URL calls code_challenge for
    // its own expected text and would not notice a wrong hash or alphabet.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(OAuthTest, NewAttemptHasFreshUrlSafeTextsAndAFiveMinuteDeadline) {
    const OAuthAttempt second = new_attempt(owner, clock);
    for (const std::string* text :
         std::vector<const std::string*>{&attempt.state, &attempt.code_verifier, &second.state}) {
        // 43 is the unpadded base64url length of 32 bytes: 256 bits at 6 bits a character, rounded
        // up.
        EXPECT_EQ(text->size(), 43u);
        EXPECT_FALSE(has_disallowed_character(*text));
        // Needs its own check, since has_disallowed_character lets '=' pass.
        EXPECT_EQ(text->find('='), std::string::npos);
    }
    // The state travels openly in the authorize URL, while the verifier appears there only as its
    // challenge; equal values would give the verifier away.
    EXPECT_NE(attempt.state, attempt.code_verifier);
    EXPECT_NE(attempt.state, second.state);
    EXPECT_EQ(attempt.deadline, clock.mono() + 300s);
}

TEST_F(OAuthTest, AuthorizeUrlCarriesExactlyTheFourQueryKeysInOrder) {
    const std::string url = authorize_url(attempt, Provider::riot);
    // Comparing the whole text fixes the order of the keys and rules out extra ones.
    EXPECT_EQ(url, std::string(WALKORA_SIGN_IN_ORIGIN) +
                       "/desktop/auth?client_id=walkora-desktop&state=" + attempt.state +
                       "&code_challenge=" + code_challenge(attempt.code_verifier) +
                       "&provider=riot");
    EXPECT_EQ(provider_text(*provider_from_byte(0)), "google");
    EXPECT_EQ(provider_text(*provider_from_byte(2)), "apple");
    EXPECT_FALSE(provider_from_byte(3).has_value());
}

TEST_F(OAuthTest, TypedCodeIsAcceptedUntilTheDeadline) {
    clock.advance(299s);
    EXPECT_EQ(accept_code(attempt, code, owner, clock), std::string(code));
    // Now exactly 300 seconds have passed. The deadline itself is already too late, for the typed
    // code and for the callback alike.
    clock.advance(1s);
    EXPECT_EQ(accept_code(attempt, code, owner, clock).error(), expired);
    EXPECT_EQ(parse(callback(token_unpadded(envelope_json(code, attempt.state)))).error(), expired);
}

TEST_F(OAuthTest, AnotherServiceCannotUseTheAttempt) {
    // Code, state and time are all good here; only the owner differs, and the answer is the same
    // sentence as for an expired attempt.
    EXPECT_EQ(accept_code(attempt, code, other, clock).error(), expired);
    EXPECT_EQ(parse_callback(attempt, callback(token_unpadded(envelope_json(code, attempt.state))),
                             other, clock)
                  .error(),
              expired);
}

TEST_F(OAuthTest, TypedCodeMustBeThirtyTwoLettersOrDigits) {
    // One character short, one too long, a hyphen, nothing, and a blank. The hyphen is legal in a
    // token but not in a code.
    const std::vector<std::string> bad_codes = {
        std::string(code.substr(0, 31)), std::string(code) + "6",
        "ABCDEFGHIJKLMNOP-RSTUVWXYZ012345", "", "ABCDEFGHIJKLMNOP RSTUVWXYZ012345"};
    for (const auto& bad : bad_codes) {
        EXPECT_EQ(accept_code(attempt, bad, owner, clock).error(),
                  "Enter the 32-character code shown by the sign-in page.")
            << bad;
    }
}

TEST_F(OAuthTest, EnvelopeRoundTripsWithAndWithoutPadding) {
    // Lengths chosen so that the encoding needs one and two padding characters.
    const std::string json0 = envelope_json(code, attempt.state);
    // The envelope is 15 + 32 + 11 + 43 + 2 = 103 bytes, which leaves one byte over a multiple of
    // three and needs "==". One blank makes 104 bytes and "=", two make 105 and no padding. JSON
    // permits the trailing blanks.
    for (const std::string& json : std::vector<std::string>{json0, json0 + " ", json0 + "  "}) {
        EXPECT_EQ(parse(callback(token_unpadded(json))), std::string(code));
        EXPECT_EQ(parse(callback(token_padded(json))), std::string(code));
    }
}

TEST_F(OAuthTest, EnvelopeMayArriveAsArrayAndIgnoresUnknownKeys) {
    // In the array form position replaces the keys: first the code, then the state.
    EXPECT_EQ(parse(callback(token_unpadded(R"([")" + std::string(code) + R"(",")" + attempt.state +
                                            R"("])"))),
              std::string(code));
    EXPECT_EQ(parse(callback(token_unpadded(R"({"x":1,"state":")" + attempt.state +
                                            R"(","identifier":")" + std::string(code) + R"("})"))),
              std::string(code));
}

TEST_F(OAuthTest, ForeignStateIsRefused) {
    // Same owner and same clock, so the state is all that separates the two attempts.
    const OAuthAttempt newer = new_attempt(owner, clock);
    EXPECT_EQ(parse(callback(token_unpadded(envelope_json(code, newer.state)))).error(),
              "The callback does not belong to this sign-in attempt.");
}

TEST_F(OAuthTest, EnvelopeWithABadCodeGivesTheCodeSentence) {
    // The state matches, so the refusal is about the code and uses the same sentence as a badly
    // typed one.
    EXPECT_EQ(parse(callback(token_unpadded(envelope_json("short", attempt.state)))).error(),
              "Enter the 32-character code shown by the sign-in page.");
}

TEST_F(OAuthTest, MalformedCallbacksAreInvalid) {
    const std::string good = token_unpadded(envelope_json(code, attempt.state));
    const std::string padded = token_padded(envelope_json(code, attempt.state) + " ");
    // Two of the cases below depend on exactly one padding character: one adds a second, the other
    // fills the last group and then adds a needless one.
    ASSERT_TRUE(padded.ends_with("=") && !padded.ends_with("=="));
    // The cases go from the outside in: a wrong prefix, where even the scheme's letter case
    // counts, then token length, characters and padding, and last the envelope. There a repeated
    // key, a missing state and text after the JSON are all refused, with one sentence for
    // everything.
    const std::string cases[] = {
        "",
        "com.walkora.desktop://auth/callback#tok=" + good,
        "COM.walkora.desktop://auth/callback#token=" + good,
        "com.walkora.desktop://auth/callback?x#token=" + good,
        callback(""),
        callback(std::string(1025, 'A')),
        callback(good.substr(0, 10) + "+" + good.substr(11)),
        callback(good.substr(0, 10) + "/" + good.substr(11)),
        callback(good.substr(0, 8) + "=" + good.substr(8)),
        callback(padded + "="),
        callback(padded.substr(0, padded.size() - 1) + "A="),
        callback(good + "%41"),
        callback(token_unpadded(R"({"identifier":"a","identifier":"b","state":"c"})")),
        callback(token_unpadded(R"({"identifier":")" + std::string(code) + R"("})")),
        callback(token_unpadded(R"([")" + std::string(code) + R"("])")),
        callback(token_unpadded(envelope_json(code, attempt.state) + "x")),
        callback(token_unpadded("not json")),
    };
    for (const auto& text : cases) EXPECT_EQ(parse(text).error(), invalid) << text;
}

TEST_F(OAuthTest, CallbackLengthLimits) {
    // An envelope padded with blanks to an exact token length of 1024.
    std::string json = envelope_json(code, attempt.state);
    // 768 bytes are 256 groups of three, which encode to 256 * 4 = 1024 characters without
    // padding.
    json.resize(768, ' ');
    const std::string longest = token_unpadded(json);
    ASSERT_EQ(longest.size(), 1024u);
    EXPECT_EQ(parse(callback(longest)), std::string(code));

    std::string at_limit = callback(token_unpadded(envelope_json(code, attempt.state)));
    // The URL parser would drop these trailing blanks and leave a good callback, so the refusal
    // shows that the length is checked on the text as it arrived. The limit is 2048, one below the
    // size asserted next.
    const std::string over = at_limit + std::string(max_callback_bytes + 1 - at_limit.size(), ' ');
    ASSERT_EQ(over.size(), 2049u);
    EXPECT_EQ(parse(over).error(), invalid);
}

TEST_F(OAuthTest, UrlParserDropsTrailingBlanksAndLineBreaks) {
    const std::string token = token_unpadded(envelope_json(code, attempt.state));
    EXPECT_EQ(parse(callback(token) + " \n"), std::string(code));
    // A tab is dropped even inside the token, whereas the blank above goes only because it is at
    // the end.
    EXPECT_EQ(parse(callback(token.substr(0, 5) + "\t" + token.substr(5))), std::string(code));
}

TEST(OAuthToken, DisallowedCharacters) {
    EXPECT_FALSE(has_disallowed_character(""));
    // '=' passes, so this function does not judge padding; misplaced padding has to be refused
    // separately.
    EXPECT_FALSE(has_disallowed_character("Az09-_="));
    // The last entry is one non-ASCII letter in UTF-8, two bytes that are both outside the
    // alphabet.
    for (const char* bad : {"a+b", "a/b", "a b", "a.b", "a%20", "\xc3\xa9"})
        EXPECT_TRUE(has_disallowed_character(bad)) << bad;
}

}  // namespace oauth_test
}  // namespace
}  // namespace oauth
