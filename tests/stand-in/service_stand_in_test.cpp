// The stand-in answers the program's own requests as the service does: the
// program's transport, cookie reader, session reader, callback parser and
// feed verifier are the clients here.
#include "support/service_stand_in.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "native-app/updates/feed.hpp"
#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/oauth/oauth.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/version.hpp"
#include "native-core/https/client.hpp"
#include "support/api_client.hpp"
#include "support/paths.hpp"

namespace service_stand_in_test {
namespace {

using test_support::ServiceStandIn;
using transport::ApiRoute;
using transport::JsonBody;
using transport::TransportResponse;
using Json = nlohmann::json;

constexpr std::string_view kCookieName = "__Secure-better-auth.session_token";

struct Fixture {
    ServiceStandIn stand_in;
    std::shared_ptr<https::Client> client = https::Client::build(
        test_support::pointed_at(stand_in, {.connect_timeout = std::chrono::seconds(10),
                                            .request_timeout = std::chrono::seconds(30)}));

    // Sends one request and waits for its reply. A refusal such as 401 is still a reply, so tests
    // check the status themselves. A request that yields no reply records a failure without
    // stopping the test, and the caller gets a default TransportResponse.
    TransportResponse send(ApiRoute route, std::optional<std::string> credential = std::nullopt,
                           std::optional<JsonBody> body = std::nullopt) {
        auto response =
            transport::send_request_blocking(client.get(), std::move(route), std::move(credential),
                                             std::move(body), https::Cancellation{});
        EXPECT_TRUE(response) << (response ? "" : response.error());
        return response ? *response : TransportResponse{};
    }

    // The session cookie of a reply as the program reads it, as a Cookie
    // header value; none when the reply set none.
    static std::optional<std::string> cookie_of(const TransportResponse& response) {
        // The slot starts empty, so a value in it afterwards can only have come from this reply.
        // The reader takes the present time in seconds, hence the division of the clock's
        // milliseconds.
        transport::CookieSlot slot;
        const auto found = transport::read_session_cookie(
            response.set_cookies, slot,
            static_cast<std::int64_t>(base::system_clock().wall_ms() / 1000), "127.0.0.1");
        EXPECT_TRUE(found) << (found ? "" : found.error());
        // A failed read, a reply that set no session cookie and one that cleared it all end as
        // none; a test that must tell the last two apart reads the slot itself.
        if (!found || !*found || slot.value.empty())
            return std::nullopt;
        return std::string(kCookieName) + "=" + slot.value;
    }

    std::optional<std::string> sign_in_by_email(const std::string& email) {
        send(ApiRoute::SendVerificationOtp{}, std::nullopt,
             Json{{"email", email}, {"type", "sign-in"}});
        const auto code = stand_in.email_code(email);
        if (!code)
            return std::nullopt;
        return cookie_of(
            send(ApiRoute::SignInEmailOtp{}, std::nullopt, Json{{"email", email}, {"otp", *code}}));
    }

    // The absence of a session is an answer in the body, not a refusal, so an unknown or ended
    // cookie must give status 200 too. The outer layer of the parse result tells whether the body
    // could be read, the inner one whether it holds a session. A cookie set by the reply is
    // dropped.
    std::optional<auth::SessionWire> session(const std::string& cookie) {
        const auto response = send(ApiRoute::GetSession{}, cookie);
        EXPECT_EQ(response.status, 200);
        const auto parsed = auth::parse_session_response(response.body.value_or(""));
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
        return parsed ? *parsed : std::nullopt;
    }
};

Json upload(std::vector<Json> sessions) {
    return Json{{"schemaVersion", 1},
                {"source", "desktop"},
                {"deviceId", "0123456789abcdef0123456789abcdef"},
                {"sessions", std::move(sessions)}};
}

// A session of ten minutes (600,000 ms). Its times are the same for every id, so two sessions with
// the same end reason differ in their id alone. The step uploads below name the same start and
// end.
Json played(const std::string& id, const std::string& end_reason = "process_exited") {
    return Json{{"id", id},
                {"title", "Stand-in Quest"},
                {"titleSource", "catalog"},
                {"startedAtMs", 1'700'000'000'000ULL},
                {"endedAtMs", 1'700'000'600'000ULL},
                {"endReason", end_reason}};
}

TEST(ServiceStandIn, EmailCodeFlowRefusesAsTheServiceDoes) {
    struct Case {
        std::string name;
        std::vector<std::string> wrong_codes;  // tried before the right one
        std::string sentence;                  // of the last wrong try; empty: none
        bool right_code_signs_in;
    };
    const std::vector<Case> cases{
        {"right code at once", {}, "", true},
        {"one wrong code", {"000000"}, "That code is incorrect. Try again.", true},
        {"third wrong code ends the code",
         {"000000", "111111", "222222"},
         "Too many attempts. Request a new code.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string email = "walker@walkora.test";
        const auto sent = f.send(ApiRoute::SendVerificationOtp{}, std::nullopt,
                                 Json{{"email", email}, {"type", "sign-in"}});
        EXPECT_EQ(sent.status, 200);
        EXPECT_EQ(transport::read_acknowledgement(sent.body.value_or(""))->success, true);
        const auto code = f.stand_in.email_code(email);
        ASSERT_TRUE(code);
        EXPECT_EQ(f.stand_in.current_sign_in_code(), code);
        for (const auto& wrong : c.wrong_codes) {
            // A fixed wrong code could happen to be the issued one. If the issued code were
            // 111111, the second try would send 999999 instead, which then is certainly wrong.
            const auto refused =
                f.send(ApiRoute::SignInEmailOtp{}, std::nullopt,
                       Json{{"email", email}, {"otp", wrong == *code ? "999999" : wrong}});
            EXPECT_NE(refused.status, 200);
            EXPECT_TRUE(refused.set_cookies.empty());
            // Compares addresses, not text, to find the last try: in the three-code case only the
            // reply to 222222 is checked for its sentence.
            if (&wrong == &c.wrong_codes.back()) {
                EXPECT_EQ(transport::describe_otp_failure(refused), c.sentence);
            }
        }
        const auto verified = f.send(ApiRoute::SignInEmailOtp{}, std::nullopt,
                                     Json{{"email", email}, {"otp", *code}});
        const auto cookie = verified.status == 200 ? Fixture::cookie_of(verified) : std::nullopt;
        EXPECT_EQ(cookie.has_value(), c.right_code_signs_in);
        if (!cookie)
            continue;
        // A code signs in once.
        const auto again = f.send(ApiRoute::SignInEmailOtp{}, std::nullopt,
                                  Json{{"email", email}, {"otp", *code}});
        EXPECT_EQ(again.status, 401);
        EXPECT_FALSE(f.stand_in.email_code(email));
        const auto session = f.session(*cookie);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->user.email, email);
        // Wrong tries must not leave accounts of their own: one sign-in, one account. The
        // assertion also guards the index on the next line.
        ASSERT_EQ(f.stand_in.accounts().size(), 1u);
        EXPECT_EQ(session->user.id, f.stand_in.accounts()[0].id);
    }
}

TEST(ServiceStandIn, GetSessionRotatesTheCookieAndSignOutEndsEveryToken) {
    Fixture f;
    const auto first = f.sign_in_by_email("walker@walkora.test");
    ASSERT_TRUE(first);

    // Sent directly rather than through session(), which would drop the rotated cookie this test
    // is after.
    const auto confirmed = f.send(ApiRoute::GetSession{}, *first);
    const auto second = Fixture::cookie_of(confirmed);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // Both count until the old one's grace ends: a reply lost before the
    // program stored the new cookie does not sign it out.
    EXPECT_TRUE(f.session(*first));
    EXPECT_TRUE(f.session(*second));
    // Without a cookie, or with one the stand-in never issued: no session.
    EXPECT_FALSE(f.session(std::string(kCookieName) + "=unknown"));

    // Only the newer cookie is sent, yet both must stop working below: signing out ends the
    // session behind them, not just the token presented.
    const auto signed_out = f.send(ApiRoute::SignOut{}, *second, Json::object());
    EXPECT_EQ(signed_out.status, 200);
    // The slot starts with a value so that its emptying proves the reply cleared the cookie.
    // cookie_of could not show this, since it gives none for a reply without a cookie as well.
    transport::CookieSlot slot{"kept", 1};
    ASSERT_TRUE(transport::read_session_cookie(signed_out.set_cookies, slot, 100, "127.0.0.1"));
    EXPECT_TRUE(slot.value.empty());  // the program drops its cookie
    EXPECT_FALSE(f.session(*first));
    EXPECT_FALSE(f.session(*second));
}

TEST(ServiceStandIn, BrowserCodeIsExchangedOnceWithItsVerifier) {
    Fixture f;
    const base::Clock& clock = base::system_clock();
    // The attempt holds the state and the verifier. The page's address carries only the verifier's
    // challenge; the verifier itself first travels in the exchange, which ties the code to whoever
    // began the attempt.
    const auto attempt = oauth::new_attempt(auth::ServiceIdentity{}, clock);
    // The page the browser opens redirects to the program's callback.
    const std::string authorize =
        f.stand_in.origin() + "/desktop/auth?client_id=walkora-desktop&state=" + attempt.state +
        "&code_challenge=" + oauth::code_challenge(attempt.code_verifier) + "&provider=google";
    https::Request page{.method = https::Method::Get, .url = authorize};
    // Only the head matters here, so the body is declined with a callback that returns false and a
    // limit of 0. The client returns the 302 itself instead of following it, which leaves the
    // Location to be read.
    const auto exchange = f.client->perform(page, [](const auto&) { return false; }, 0, {});
    ASSERT_EQ(exchange.head.status, 302);
    const auto location = exchange.head.first("Location");
    ASSERT_TRUE(location);
    const auto code = oauth::parse_callback(attempt, *location, auth::ServiceIdentity{}, clock);
    ASSERT_TRUE(code) << code.error();

    const auto redeem = [&](const std::string& verifier) {
        return f.send(
            ApiRoute::ExchangeBrowserToken{}, std::nullopt,
            Json{{"token", *code}, {"state", attempt.state}, {"code_verifier", verifier}});
    };
    const auto wrong = redeem(attempt.code_verifier + "x");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_TRUE(wrong.set_cookies.empty());
    // The code was spent by the wrong try, as a stolen code would be.
    EXPECT_EQ(redeem(attempt.code_verifier).status, 400);

    // Opening the same page again issues another code. State and challenge are unchanged, so the
    // same attempt parses the callback and its verifier still fits.
    const auto retry_exchange = f.client->perform(page, [](const auto&) { return false; }, 0, {});
    const auto retry_code = oauth::parse_callback(attempt, *retry_exchange.head.first("Location"),
                                                  auth::ServiceIdentity{}, clock);
    ASSERT_TRUE(retry_code);
    const auto accepted = f.send(ApiRoute::ExchangeBrowserToken{}, std::nullopt,
                                 Json{{"token", *retry_code},
                                      {"state", attempt.state},
                                      {"code_verifier", attempt.code_verifier}});
    EXPECT_EQ(accepted.status, 200);
    const auto cookie = Fixture::cookie_of(accepted);
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(f.session(*cookie));
}

TEST(ServiceStandIn, SessionUploadsAreStoredOnceAndStepsCountedOnce) {
    Fixture f;
    const auto cookie = f.sign_in_by_email("walker@walkora.test");
    ASSERT_TRUE(cookie);
    const std::string account = f.stand_in.accounts().at(0).id;

    // Without a session, nothing is taken.
    EXPECT_EQ(f.send(ApiRoute::PlaySessions{}, std::nullopt, upload({played("a")})).status, 401);

    // Each session is judged by itself: the end reason of b rejects b alone, and a from the same
    // batch is stored.
    const auto first =
        f.send(ApiRoute::PlaySessions{}, cookie, upload({played("a"), played("b", "exploded")}));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(Json::parse(first.body.value()),
              (Json{{"accepted", {"a"}}, {"known", Json::array()}, {"rejected", {"b"}}}));
    // The same session again, as after a reply lost to a crash: known, not
    // stored twice.
    const auto repeated =
        f.send(ApiRoute::PlaySessions{}, cookie, upload({played("a"), played("c")}));
    EXPECT_EQ(Json::parse(repeated.body.value()),
              (Json{{"accepted", {"c"}}, {"known", {"a"}}, {"rejected", Json::array()}}));
    ASSERT_EQ(f.stand_in.sessions().size(), 2u);
    const auto stored = f.stand_in.session("a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->end_reason, "process_exited");
    EXPECT_EQ(stored->account_id, account);
    EXPECT_EQ(stored->repeated_uploads, 1u);
    EXPECT_FALSE(f.stand_in.session("b"));

    // expected_account goes into the route rather than the JSON, so a test can name another
    // account while the cookie stays the same.
    const auto steps = [&](const std::string& session, std::string expected_account,
                           std::vector<Json> intervals) {
        return f.send(ApiRoute::DesktopMovementSteps{std::move(expected_account)}, cookie,
                      Json{{"schemaVersion", 1},
                           {"id", session},
                           {"startedAtMs", 1'700'000'000'000ULL},
                           {"endedAtMs", 1'700'000'600'000ULL},
                           {"intervals", intervals}});
    };
    // Two adjoining intervals of two seconds, the second starting where the first ends: 4 + 3 = 7
    // steps in 2 intervals.
    const Json one{
        {"startedAtMs", 1'700'000'000'000ULL}, {"endedAtMs", 1'700'000'002'000ULL}, {"steps", 4}};
    const Json two{
        {"startedAtMs", 1'700'000'002'000ULL}, {"endedAtMs", 1'700'000'004'000ULL}, {"steps", 3}};
    const auto sent = steps("a", account, {one, two});
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(Json::parse(sent.body.value()),
              (Json{{"schemaVersion", 1}, {"id", "a"}, {"accepted", 2}}));
    // A batch sent again is accepted whole but counted once.
    EXPECT_EQ(Json::parse(steps("a", account, {one, two}).body.value())["accepted"], 2);
    // Still 7 after two identical batches; counting the repeat would give 14 steps in 4 intervals.
    EXPECT_EQ(f.stand_in.session("a")->steps, 7u);
    EXPECT_EQ(f.stand_in.session("a")->step_intervals, 2u);
    // Another account expected, or a session the service lacks: refused.
    EXPECT_EQ(steps("a", "someone-else", {one}).status, 409);
    EXPECT_EQ(steps("b", account, {one}).status, 409);
}

TEST(ServiceStandIn, ReleaseFeedVerifiesWithTheStandInKeyAndOffersNothingNewer) {
    Fixture f;
    https::Request request{.method = https::Method::Get,
                           .url = f.stand_in.origin() + std::string(updates::kFeedPath)};
    const auto exchange =
        f.client->perform(request, [](const auto&) { return true; }, updates::kMaxFeedBytes, {});
    ASSERT_EQ(exchange.head.status, 200);
    updates::UpdaterConfig config;
    std::ifstream file(test_support::test_data_dir() + "/stand_in/update_key.pub");
    std::string text;
    std::getline(file, text);
    const auto key = base::base64_decode(text);
    ASSERT_TRUE(key);
    // verification_key has a fixed size: a longer key would make the copy run past its end, and a
    // shorter one would leave old bytes in it.
    ASSERT_EQ(key->size(), config.verification_key.size());
    std::copy(key->begin(), key->end(), config.verification_key.begin());
    const auto verified =
        updates::verify_feed(exchange.body, config, base::system_clock().wall_ms());
    ASSERT_TRUE(verified) << verified.error();
    // The feed starts out with the running version, so there is nothing newer to install until
    // publish_release.
    EXPECT_EQ(verified->manifest.version, base::kAppVersion);

    // The length and the hash both describe the five bytes 12345. Only the feed is fetched, so
    // nothing needs to exist at the artifact's address.
    f.stand_in.publish_release("99.0.0", f.stand_in.origin() + "/artifacts/walkora-99.0.0", 5,
                               base::base64_encode(base::sha256(std::string_view("12345"))));
    const auto newer =
        f.client->perform(request, [](const auto&) { return true; }, updates::kMaxFeedBytes, {});
    const auto release = updates::verify_feed(newer.body, config, base::system_clock().wall_ms());
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->manifest.version, "99.0.0");
    EXPECT_GT(release->manifest.sequence, verified->manifest.sequence);
}

}  // namespace
}  // namespace service_stand_in_test
