/*
 * Checks how JSON from the auth server and from the vault becomes account records, and when such a
 * record may still be used. A server reply passes through parse_session_response, which limits the
 * expiry text's length but does not judge its date. A saved session goes through
 * encode_saved_session and decode_saved_session in the same way. Time enters later, when
 * is_future_timestamp and is_usable compare an expiry with a fake clock, so the results do not
 * depend on the day the tests run.
 */
#include "native-core/auth/credentials/account_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace auth {
namespace {
namespace account_records_test {

// 2023-11-14T22:13:20Z
constexpr std::uint64_t now_ms = 1'700'000'000'000ULL;

const std::string user_json = R"({"id":"u1","name":"Ana","email":"ana@example.com"})";

// Both arguments go in as raw text: user must already be a JSON object, and expires must need no
// escaping, or the reply breaks for a reason the case did not intend.
std::string wire(const std::string& user, const std::string& expires = "2030-01-01T00:00:00Z") {
    return R"({"user":)" + user + R"(,"session":{"expiresAt":")" + expires + R"("}})";
}

TEST(SessionResponse, NullMeansNoSession) {
    // Two layers are told apart here: the outer value says the reply was understood, the inner one
    // whether it holds a session. JSON whitespace on either side of null is accepted.
    for (const char* body : {"null", " \r\n\tnull", "null \n"}) {
        const auto result = parse_session_response(body);
        ASSERT_TRUE(result.has_value()) << body;
        EXPECT_FALSE(result->has_value());
    }
}

TEST(SessionResponse, ReadsTheAccountAndExpiry) {
    // The session comes before the user, and "extra", "image" and the session's "id" are unknown
    // keys, so neither key order nor additions to the reply may matter.
    const auto result = parse_session_response(
        R"({"session":{"expiresAt":"2030-01-01T00:00:00Z","id":"s"},"extra":[1],)"
        R"("user":{"id":"u1","name":"","email":"","puuid":"p-1","image":null}})");
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    // An empty name or email is kept as it is; an empty id is refused, as the length cases below
    // show.
    EXPECT_EQ((*result)->user, (AccountUser{"u1", "", "", "p-1"}));
    EXPECT_EQ((*result)->session.expires_at, "2030-01-01T00:00:00Z");
}

TEST(SessionResponse, RefusesMalformedReplies) {
    // Each body breaks the shape rather than a limit: no text, missing members, a trailing byte, a
    // repeated key, a wrong type, or an array around null. They share one sentence, different from
    // the one for values out of range.
    const std::vector<std::string> bodies = {
        "",
        "{}",
        wire(user_json) + "x",
        R"({"user":)" + user_json + R"(,"user":)" + user_json + R"(,"session":{"expiresAt":"x"}})",
        wire(R"({"id":"u1","name":"Ana"})"),
        wire(R"({"id":1,"name":"Ana","email":"e"})"),
        wire(R"({"id":"u1","name":"Ana","email":"e","puuid":5})"),
        R"({"user":)" + user_json + R"(,"session":{"expiresAt":7}})",
        "[null]",
    };
    for (const auto& body : bodies)
        EXPECT_EQ(parse_session_response(body).error(),
                  "The server returned an invalid session response.")
            << body;
}

TEST(SessionResponse, EnforcesLengthLimits) {
    const auto user = [](const std::string& id, const std::string& name = "n",
                         const std::string& puuid = "p") {
        return R"({"id":")" + id + R"(","name":")" + name + R"(","email":"e","puuid":")" + puuid +
               R"("})";
    };
    struct Case {
        std::string body;
        bool accepted;
    };
    // Pairs around each edge: an id of 128 bytes passes and 129 fails, a name of 256 passes and
    // 257 fails, an expiry text of 64 passes and 65 fails. The id must also not be empty. The
    // expiry may be empty or no date at all, because only its length is looked at here.
    const Case cases[] = {
        {wire(user("")), false},
        {wire(user(std::string(128, 'i'))), true},
        {wire(user(std::string(129, 'i'))), false},
        {wire(user("i", std::string(256, 'n'))), true},
        {wire(user("i", std::string(257, 'n'))), false},
        {wire(user("i", "n", std::string(129, 'p'))), false},
        {wire(user("i"), std::string(64, 'x')), true},
        {wire(user("i"), std::string(65, 'x')), false},
        {wire(user("i"), ""), true},
    };
    for (const auto& c : cases) {
        const auto result = parse_session_response(c.body);
        if (c.accepted) {
            EXPECT_TRUE(result.has_value()) << c.body;
        } else {
            EXPECT_EQ(result.error(), "The server returned an invalid or expired account profile.")
                << c.body;
        }
    }
}

TEST(FutureTimestamp, ComparesWholeSeconds) {
    // The extra 999 ms must be dropped: 1,700,000,000,999 ms counts as second 1,700,000,000, so a
    // text for 22:13:20 is not ahead and one for 22:13:21 is, though it is 1 ms away.
    base::FakeClock clock(now_ms + 999);
    struct Case {
        const char* text;
        bool future;
    };
    // Text that cannot be read as a full date, time and offset gives false, so an unreadable
    // expiry counts as expired. The offset is subtracted: 23:13:21+01:00 and 21:43:21-00:30 both
    // mean 22:13:21Z.
    const Case cases[] = {
        {"2023-11-14T22:13:20Z", false},        // the current second
        {"2023-11-14T22:13:21Z", true},         // one second ahead
        {"2023-11-14T22:13:21.000001z", true},  // fraction dropped
        {"2023-11-14t23:13:21+01:00", true},    // the same instant with offsets
        {"2023-11-14T21:43:21-00:30", true},
        {"2023-11-14T22:13:20.999Z", false},
        {"2023-13-14T22:13:21Z", false},  // month 13
        {"2030-01-01", false},            // a date without a time
        {"2030-02-30T00:00:00Z", false},
        {"2030-01-01T24:00:00Z", false},
        {"2030-01-01T00:00:00", false},  // no offset
        {"2030-01-01T00:00:00.Z", false},
        {"2030-01-01 00:00:00Z", false},
        {"2030-01-01T00:00:00+0100", false},
        {"2030-01-01T00:00:00Z ", false},
        {"garbage", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_future_timestamp(c.text, clock), c.future) << c.text;
}

TEST(FutureTimestamp, KnownInstants) {
    EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
    // Noon at +02:00 is 10:00Z on the leap day.
    EXPECT_EQ(parse_rfc3339_seconds("2024-02-29T12:00:00+02:00"), 1709200800);
    // A leap second has no number of its own in Unix time; here it gets the one of 23:59:59, a
    // second before 1483228800.
    EXPECT_EQ(parse_rfc3339_seconds("2016-12-31T23:59:60Z"), 1483228799);
    EXPECT_EQ(parse_rfc3339_seconds("1969-12-31T23:59:59Z"), -1);
}

TEST(SavedSessionJson, WritesCompactInFixedOrderAndReadsBack) {
    const SavedSession session{SessionCredential{SessionCookie{"abc", 1900000000}},
                               AccountUser{"u1", "Ana \"A\"", "ana@example.com", std::nullopt},
                               "2030-01-01T00:00:00Z"};
    // The missing puuid is written as null rather than left out, and the quotes in the name are
    // escaped. The cookie's expiry is a number of seconds while the session's stays text.
    const auto json = encode_saved_session(session);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json,
              R"({"cookie":{"value":"abc","expires_at":1900000000},)"
              R"("user":{"id":"u1","name":"Ana \"A\"","email":"ana@example.com","puuid":null},)"
              R"("expires_at":"2030-01-01T00:00:00Z"})");
    EXPECT_EQ(decode_saved_session(*json), session);
}

TEST(SavedSessionJson, ReadsBothCredentialFormsAndTheArrayForm) {
    // The "token" key selects the bearer form. An expiry of -5 and a session expiry of "x" still
    // decode, since reading does not ask whether they have passed.
    const auto bearer = decode_saved_session(
        R"({"user":["u1","Ana","e",null],"cookie":{"token":"t","expires_at":-5},"expires_at":"x"})");
    ASSERT_TRUE(bearer.has_value());
    EXPECT_EQ(bearer->cookie, (SessionCredential{Bearer{"t", -5}}));
    EXPECT_FALSE(bearer->user.puuid.has_value());

    // In array form the position replaces the key: cookie, user, expiry, and inside the cookie
    // value then expiry. The user is an object here, so the two forms may be mixed, and its puuid
    // may be absent.
    const auto array = decode_saved_session(R"([["v",1],{"id":"u","name":"n","email":"e"},"x"])");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->cookie, (SessionCredential{SessionCookie{"v", 1}}));
}

TEST(SavedSessionJson, RefusesWhatIsNotASavedSession) {
    // In turn: no cookie expiry, a fractional number even though it is whole, 2^63 which is one
    // past the signed 64-bit range, no session expiry, a repeated key, a trailing comma, and an
    // array without elements.
    for (
        const char* json : {
            R"({"cookie":{"value":"v"},"user":{"id":"u","name":"n","email":"e"},"expires_at":"x"})",
            R"({"cookie":{"value":"v","expires_at":1.0},"user":{"id":"u","name":"n","email":"e"},"expires_at":"x"})",
            R"({"cookie":{"value":"v","expires_at":9223372036854775808},"user":{"id":"u","name":"n","email":"e"},"expires_at":"x"})",
            R"({"cookie":{"value":"v","expires_at":1},"user":{"id":"u","name":"n","email":"e"}})",
            R"({"cookie":{"value":"v","expires_at":1,"expires_at":2},"user":{"id":"u","name":"n","email":"e"},"expires_at":"x"})",
            R"({"cookie":{"value":"v","expires_at":1},"user":{"id":"u","name":"n","email":"e"},"expires_at":"x"},)",
            "[]",
        })
        EXPECT_FALSE(decode_saved_session(json).has_value()) << json;
}

TEST(SavedSessionUsable, NeedsBothTheCredentialAndTheSessionUnexpired) {
    base::FakeClock clock(now_ms);
    const std::int64_t now = 1'700'000'000;
    const auto session = [](std::int64_t credential_expiry, const char* expires_at) {
        return SavedSession{SessionCredential{SessionCookie{"abc", credential_expiry}},
                            AccountUser{"u1", "n", "e", std::nullopt}, expires_at};
    };
    EXPECT_TRUE(session(now + 1, "2030-01-01T00:00:00Z").is_usable(clock));
    // The limit is strict: a credential that expires in the current second is already expired.
    EXPECT_FALSE(session(now, "2030-01-01T00:00:00Z").is_usable(clock));
    EXPECT_FALSE(session(now + 100, "2023-11-14T22:13:20Z").is_usable(clock));
    // Both expiries are ahead here, but a space may not appear in a cookie value, so no header
    // could be built and the session is of no use.
    SavedSession unsendable = session(now + 100, "2030-01-01T00:00:00Z");
    std::get<SessionCookie>(unsendable.cookie.form).value = "a b";
    EXPECT_FALSE(unsendable.is_usable(clock));
}

TEST(SignInAcknowledgements, ReadWholeBodies) {
    // Trailing whitespace and unknown keys are allowed, but the token must be a string.
    EXPECT_TRUE(is_sign_in_acknowledgement(R"({"token":"x","other":1} )"));
    EXPECT_FALSE(is_sign_in_acknowledgement(R"({"token":1})"));
    EXPECT_FALSE(is_sign_in_acknowledgement(""));
    // There are three outcomes: true, false, and no value for a body that cannot be read. A
    // refusal by the server must not be confused with an unreadable reply.
    EXPECT_EQ(read_otp_acknowledgement(R"({"success":true})"), true);
    EXPECT_EQ(read_otp_acknowledgement(R"([false])"), false);
    EXPECT_FALSE(read_otp_acknowledgement(R"({"success":"true"})").has_value());
    EXPECT_FALSE(read_otp_acknowledgement(R"({"success":true}x)").has_value());
}

}  // namespace account_records_test
}  // namespace
}  // namespace auth
