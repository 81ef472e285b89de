/*
 * These tests drive confirm_session against a local server that plays the session endpoint, and
 * check what each reply does to three places: the returned state, the session held in memory, and
 * the item in the vault. A test sets the memory and vault contents it needs, installs a reply,
 * runs one confirmation to its end, and then compares the three. A session that is still good must
 * end up the same in memory and in the vault, while one that has ended must be gone from both.
 */
#include "native-core/auth/session_confirmation.hpp"

#include <gtest/gtest.h>

#include "account_task_fixture.hpp"
#include "native-core/auth/credentials/account_records.hpp"

namespace account_task_test {
namespace {
namespace session_confirmation_test {

constexpr std::string_view known_session =
    R"({"user":{"id":"u1","name":"Ana","email":"ana@example.com","puuid":"puuid-1"},)"
    R"("session":{"expiresAt":"2030-01-01T00:00:00Z"}})";

// The service handle and the credential are taken by value, so they stay in the coroutine frame
// while the confirmation is suspended. The state is a reference and must outlive the task. The
// generation is the service's current one, so the confirmation counts as belonging to the present
// request.
rt::Task<base::Result<AccountState>> confirm(AccountService service, AccountTaskState& state,
                                             SessionCredential credential) {
    auto confirming = confirm_session(std::move(credential), state, service, service.generation());
    co_return co_await std::move(confirming);
}

class SessionConfirmationTest : public AccountTaskTest {
  protected:
    AccountTaskState state;

    // start comes first because run dereferences the service. The host is built on the fixture's
    // vault, so a test can break or inspect the same storage that the confirmation writes to.
    void SetUp() override {
        start(std::nullopt);
        state.host = make_account_host(runtime, true, vault::VaultProfile::installed,
                                       {.vault = vault, .api_client = client()});
    }

    // Blocks until the confirmation has finished, so a test can read state and the vault straight
    // afterwards. The default credential is the cookie of sample_session, which matters to tests
    // that expect nothing to change.
    base::Result<AccountState> run(SessionCredential credential = sample_session().cookie) {
        return runtime.block_on(confirm(*service, state, std::move(credential)));
    }

    // The handler copies its arguments because it runs after this function has returned. A later
    // call for the same path takes the place of the earlier reply, which lets one test go from an
    // unchanged cookie to a refreshed one.
    void reply_with(int status, std::string body, bool refresh = false) {
        server.handle("GET", "/api/auth/get-session", [=](const HttpRequest&) {
            return refresh ? refreshed_cookie_reply(status, body) : json_reply(status, body);
        });
    }
};

// Memory starts without a saved session here, so both the session in state and the item in the
// vault must come from the confirmation itself.
TEST_F(SessionConfirmationTest, AConfirmedSessionIsKeptStoredAndAuthenticated) {
    reply_with(200, std::string(known_session));
    const auto confirmed = run();
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ(confirmed->status, AccountStatus::Authenticated);
    EXPECT_EQ(confirmed->account, sample_session().user);
    EXPECT_EQ(confirmed->expires_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(state.saved_session, sample_session());
    EXPECT_TRUE(state.last_verified);
    const auto item = stored();
    ASSERT_TRUE(item);
    EXPECT_EQ(decode_saved_session(item->secret), sample_session());
    EXPECT_EQ(server.requests().at(0).header("Cookie"), std::string(cookie_header));

    // An unchanged session is not written again.
    vault->fail_stores(true);
    // With stores failing, an attempted write would turn the result into an error, so success
    // shows that the write was skipped.
    EXPECT_TRUE(run());
}

TEST_F(SessionConfirmationTest, ASessionTheServiceNoLongerKnowsIsForgotten) {
    struct Case {
        int status;
        std::string body;
    };
    // Two kinds of ending are covered: a refusing status, and a 200 whose body holds no session or
    // one whose expiresAt has passed.
    const Case cases[] = {
        {401, "{}"},
        {403, "{}"},
        {200, "null"},
        {200,
         R"({"user":{"id":"u1","name":"Ana","email":"a@b.c"},"session":{"expiresAt":"2020-01-01T00:00:00Z"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each round empties memory and vault, so both are filled again. The vault secret is a
        // mere placeholder, since only its removal is checked.
        state.saved_session = sample_session();
        vault->put(std::string(vault_service), std::string(vault_user), {"label", "{}"});
        reply_with(c.status, c.body);
        const auto outcome = run();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, signed_out_state());
        EXPECT_EQ(state.saved_session, std::nullopt);
        EXPECT_FALSE(stored());
    }
}

// The old cookie is no use once a new one has been issued, and the new one could not be saved, so
// the result is an error and memory keeps neither.
TEST_F(SessionConfirmationTest, ARefreshedCookieThatCannotBeStoredDropsTheSession) {
    state.saved_session = sample_session();
    reply_with(200, std::string(known_session), true);
    vault->fail_stores(true);
    const auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().empty());
    EXPECT_EQ(state.saved_session, std::nullopt);
}

TEST_F(SessionConfirmationTest, ARefreshedCookieIsWrittenOnceAndAnUnchangedOneNever) {
    // The counter wraps the host from SetUp, so saves still reach the fixture's vault, which the
    // last check reads.
    auto counting = std::make_shared<SaveCountingHost>(state.host);
    state.host = counting;
    state.saved_session = sample_session();
    reply_with(200, std::string(known_session));
    ASSERT_TRUE(run());
    // The cookie, user and expiry all equal the saved session, so there is nothing to write.
    EXPECT_EQ(counting->saves, 0);

    reply_with(200, std::string(known_session), true);
    const auto refreshed = run();
    ASSERT_TRUE(refreshed) << refreshed.error();
    // The counter runs on across both confirmations: 0 after the first and 1 now means exactly one
    // write for the refreshed cookie.
    EXPECT_EQ(counting->saves, 1);
    ASSERT_TRUE(state.saved_session);
    EXPECT_EQ(std::get<SessionCookie>(state.saved_session->cookie.form).value, "fresh-value");
    const auto item = stored();
    ASSERT_TRUE(item);
    EXPECT_EQ(decode_saved_session(item->secret), state.saved_session);
}

// A refreshed cookie is the only one the service still takes: whatever the
// rest of the reply says, it replaces the saved one in memory and in the
// vault, unless the reply ends the session.
TEST_F(SessionConfirmationTest, ARefreshedCookieIsKeptWhateverTheReplySays) {
    const std::string expired =
        R"({"user":{"id":"u1","name":"Ana","email":"a@b.c"},"session":{"expiresAt":"2020-01-01T00:00:00Z"}})";
    const std::string invalid = "The server returned an invalid session response.";
    struct Case {
        int status;
        std::string body;
        std::string outcome;  // "authenticated", "signed out" or the sentence
        std::string content_type = "application/json";
    };
    // Every reply here also carries a new cookie. The error rows must keep that cookie although
    // the confirmation fails, and the large body is 131073 bytes, one more than 128 KiB.
    const Case cases[] = {
        {200, std::string(known_session), "authenticated"},
        {500, "{}", "Sign-in was not accepted. Retry or request a new code."},
        {429, "{}", "Too many requests. Wait before trying again."},
        {200, "<html></html>",
         "Sign-in returned an unexpected response. The desktop rollout may not be ready.",
         "text/html"},
        {200, std::string(131073, ' '), "Sign-in response exceeded the size limit."},
        {200, "not json", invalid},
        {200, R"({"user":1})", invalid},
        {200, "null", "signed out"},
        {200, expired, "signed out"},
        {401, "{}", "signed out"},
    };
    for (const Case& c : cases) {
        // The trace is cut to 40 characters so that the oversized body does not flood the output.
        SCOPED_TRACE(testing::Message() << c.status << " " << c.body.substr(0, 40));
        state.saved_session = sample_session();
        // The vault starts with the old cookie, so finding the new one there later proves a write.
        vault->put(std::string(vault_service), std::string(vault_user),
                   {"label", *encode_saved_session(sample_session())});
        server.handle("GET", "/api/auth/get-session", [&c](const HttpRequest&) {
            HttpResponse reply = refreshed_cookie_reply(c.status, c.body);
            // Swaps the content type only, leaving the Set-Cookie header in place. This relies on
            // the content type being the first header of the reply.
            reply.headers.at(0).second = c.content_type;
            return reply;
        });
        const auto outcome = run();
        // Folds the result into one string to compare: the error text, or a word for the state.
        // "other" matches no row, so an unexpected state fails the check.
        const std::string got = !outcome                                          ? outcome.error()
                                : outcome->status == AccountStatus::Authenticated ? "authenticated"
                                : *outcome == signed_out_state()                  ? "signed out"
                                                                                  : "other";
        EXPECT_EQ(got, c.outcome);
        if (c.outcome == "signed out") {
            EXPECT_EQ(state.saved_session, std::nullopt);
            EXPECT_FALSE(stored());
            continue;
        }
        ASSERT_TRUE(state.saved_session);
        const auto* cookie = std::get_if<SessionCookie>(&state.saved_session->cookie.form);
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->value, "fresh-value");
        const auto item = stored();
        ASSERT_TRUE(item);
        EXPECT_EQ(decode_saved_session(item->secret), state.saved_session);
    }
}

TEST_F(SessionConfirmationTest, ACredentialWithoutAHeaderValueIsForgottenWithoutAsking) {
    state.saved_session = sample_session();
    // The second value is the cookie's expiry in seconds, so 1 is long past and the cookie yields
    // no header to send. The session is given up without a request.
    const auto outcome = run(SessionCredential{SessionCookie{"value", 1}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, signed_out_state());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace session_confirmation_test
}  // namespace
}  // namespace account_task_test
