/*
 * Drives the account task through its service handle and checks what it answers, stores and sends.
 * The first group covers the loop: idle refreshes on virtual time, messages overtaken by a newer
 * generation, and the ways the task ends. The second calls the cancellable send directly, using
 * stalled server replies to fix the moment at which a newer request arrives. The last follows
 * authorized requests through rejected, refreshed and expired sessions. Most tests call `start`
 * first, which leaves one restore in the log, and then compare the log, the server's request list,
 * the vault and the snapshot.
 */
#include "native-core/auth/account_task.hpp"

#include <gtest/gtest.h>

#include "account_task_fixture.hpp"
#include "native-core/auth/authorized_request.hpp"
#include "native-core/auth/session_confirmation.hpp"

namespace account_task_test {
namespace {

constexpr std::string_view canceled = "Sign-in request canceled.";

// `reply` is called anew for each request, so a lambda that reads a variable of the test can
// change the answer between two sends.
void route_feedback(HttpServer& server, std::function<HttpResponse()> reply) {
    server.handle("POST", "/feedback", [reply](const HttpRequest&) { return reply(); });
}

// --- the loop ---------------------------------------------------------------------

TEST_F(AccountTaskTest, RefreshesOnceAfterThirtyIdleSeconds) {
    start();
    ASSERT_EQ(log->tags, std::vector<std::uint8_t>{0});  // the restore
    // Stops one second short of the limit, so that the next second alone decides. The refreshes
    // are expected at 30 and 60 seconds: nothing at 29 or 59.
    runtime.advance(29s);
    EXPECT_EQ(log->refreshes(), 0);
    runtime.advance(1s);
    EXPECT_EQ(log->refreshes(), 1);
    // The next one needs another full idle period.
    runtime.advance(29s);
    EXPECT_EQ(log->refreshes(), 1);
    runtime.advance(1s);
    EXPECT_EQ(log->refreshes(), 2);
}

TEST_F(AccountTaskTest, ARequestEveryTwentySecondsKeepsRefreshesAway) {
    route_feedback(server, [] { return json_reply(200, R"({"success":true})"); });
    start();
    // Six rounds of 20 seconds make 120 seconds, enough for four refreshes if requests did not
    // restart the idle time. With the restart, no gap exceeds 20 seconds and the 30 second limit
    // is not reached.
    for (int i = 0; i < 6; ++i) {
        runtime.advance(20s);
        ASSERT_EQ(feedback(), "delivered");
    }
    EXPECT_EQ(log->refreshes(), 0);
}

TEST_F(AccountTaskTest, ARefreshWhileASignInIsPendingIsDropped) {
    start();
    // A registered sign-in that the task has not reached yet keeps the
    // pending flag up.
    service->mark_pending();
    // The idle limit is reached in full, so it is the pending flag and not the clock that keeps
    // the refresh from sign-in.
    runtime.advance(30s);
    EXPECT_EQ(log->refreshes(), 0);
}

TEST_F(AccountTaskTest, AStaleSignInMessageIsAnsweredCanceledAndNeverServed) {
    start();
    // Taken before `begin_request` moves the service on to a newer generation. Queuing with this
    // number by hand recreates a message that was overtaken while it waited in the channel.
    const auto before = service->generation();
    auto [reply, receiver] = rt::oneshot<AccountReply>();
    // Submitted under the old generation, received after a newer request.
    ASSERT_TRUE(service->begin_request(request::VerifyAccount{}));
    auto queued = service->queue(
        QueuedAccountRequest{std::move(reply), request::SendEmailCode{"a@b.c"}, before});
    ASSERT_TRUE(runtime.block_on(std::move(queued)));
    const auto answer = runtime.block_on(receive(std::move(receiver)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), canceled);
    // The restore is still the only entry: the stale message was answered by the loop itself and
    // did not reach sign-in.
    EXPECT_EQ(log->tags, std::vector<std::uint8_t>{0});
}

TEST_F(AccountTaskTest, AStaleServiceRequestClosesItsReplyAndSendsNothing) {
    start();
    const auto before = service->generation();
    ASSERT_TRUE(service->begin_request(request::VerifyAccount{}));
    auto [reply, receiver] = rt::oneshot<base::Status>();
    // A service request carries its reply channel inside the request, so the outer reply stays
    // empty. When stale it gets no sentence, unlike a stale sign-in message; its channel just
    // closes, and the receiver reads that as no value.
    auto queued = service->queue(
        QueuedAccountRequest{{}, request::SendFeedback{"late", std::move(reply)}, before});
    ASSERT_TRUE(runtime.block_on(std::move(queued)));
    EXPECT_EQ(runtime.block_on(receive(std::move(receiver))), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountTaskTest, AFailedSignInBecomesOfflineWithAValidSessionAndErrorWithout) {
    struct Case {
        std::optional<SavedSession> saved;
        AccountStatus status;
    };
    const Case cases[] = {{sample_session(), AccountStatus::Offline},
                          {std::nullopt, AccountStatus::Error}};
    for (const auto& c : cases) {
        SCOPED_TRACE(to_text(c.status));
        // Replaced before `start`, which hands the current log to the new task; the previous
        // case's task keeps its own.
        log = std::make_shared<SignInLog>();
        start(c.saved);
        auto receiver = service->try_submit(request::VerifyAccount{});
        ASSERT_TRUE(receiver);
        const auto answer = runtime.block_on(receive(std::move(*receiver)));
        // The answer holds a state although sign-in failed: the failure travels as the state's
        // status and message, not as an error result.
        ASSERT_TRUE(answer && answer->has_value());
        EXPECT_EQ((*answer)->status, c.status);
        EXPECT_EQ((*answer)->message, "Could not reach sign-in. Check your connection and retry.");
        EXPECT_EQ(service->snapshot()->status, c.status);
        // A flag left up after a failure would keep later idle refreshes away.
        EXPECT_FALSE(service->has_pending_request());
        service->close();
    }
}

TEST_F(AccountTaskTest, ABrowserCallbackWithoutAnOpenAttemptIsDroppedSilently) {
    start();
    const auto state_before = service->snapshot();
    auto [reply, receiver] = rt::oneshot<AccountReply>();
    // Queued under the current generation, so the stale-message path does not apply. The message
    // is dropped because no browser attempt is open: its reply closes without a sentence, the
    // snapshot stays equal, and the log holds only the restore.
    auto queued = service->queue(QueuedAccountRequest{
        std::move(reply),
        request::CompleteBrowserCallback{"com.walkora.desktop://auth/callback#token=x"},
        service->generation()});
    ASSERT_TRUE(runtime.block_on(std::move(queued)));
    EXPECT_EQ(runtime.block_on(receive(std::move(receiver))), std::nullopt);
    EXPECT_EQ(service->snapshot(), state_before);
    EXPECT_EQ(log->tags.size(), 1u);
}

// Runs a second loop on a channel the test owns, with the network off and no saved session.
// Holding a service handle does not keep this loop alive, because its requests come from the other
// channel. The result is the number of requests that reached sign-in.
rt::Task<int> serve_until_closed(AccountService service,
                                 rt::Receiver<QueuedAccountRequest> requests,
                                 std::shared_ptr<SignInLog> log) {
    AccountTaskState state;
    state.host = make_account_host(service.runtime(), false, vault::VaultProfile::installed);
    SignInOperation sign_in = [log](AccountRequest request, AccountTaskState& task_state,
                                    AccountService, std::uint64_t) {
        return recording_sign_in(log, std::move(request), task_state);
    };
    auto serving = serve_account_requests(state, requests, service, std::move(sign_in));
    co_await std::move(serving);
    co_return static_cast<int>(log->tags.size());
}

TEST_F(AccountTaskTest, TheLoopEndsWhenEverySenderIsGoneAfterServingWhatWasQueued) {
    start();
    auto [sender, receiver] = rt::channel<QueuedAccountRequest>(request_channel_capacity);
    auto own_log = std::make_shared<SignInLog>();
    // Queued before the sender goes away and under the current generation, so the loop has to
    // serve it rather than cancel it.
    ASSERT_EQ(
        sender.try_send(QueuedAccountRequest{{}, request::VerifyAccount{}, service->generation()}),
        rt::SendStatus::Sent);
    { auto gone = std::move(sender); }
    // Expects 1, the queued request. A loop that stopped as soon as the channel closed would give
    // 0, and one that missed the closing would keep this call waiting.
    EXPECT_EQ(runtime.block_on(serve_until_closed(*service, std::move(receiver), own_log)), 1);
}

TEST_F(AccountTaskTest, TheTaskEndsWhenEveryHandleIsDropped) {
    start();
    // A second handle to the same service. Resetting the first must not end the task while this
    // one remains, and the request sent through it below proves that the loop still serves.
    std::optional<AccountService> copy = *service;
    service.reset();
    runtime.run_until_idle();
    // A handle is left: the task goes on serving.
    EXPECT_EQ(log->task_ends, 0);
    ASSERT_TRUE(copy->try_submit(request::VerifyAccount{}));
    runtime.run_until_idle();
    EXPECT_EQ(log->tags.back(), request_tag(request::VerifyAccount{}));

    // The last handle goes without a call to `close`, so the ending comes from the dropped handles
    // alone.
    copy.reset();
    runtime.run_until_idle();
    EXPECT_EQ(log->task_ends, 1);
}

TEST_F(AccountTaskTest, TheTaskFinishesTheMessageInProgressBeforeEnding) {
    test_support::Stall stall;
    server.handle("POST", "/feedback", [&](const HttpRequest&) {
        auto response = json_reply(200, R"({"success":true})");
        // Holds the reply back before its first header, which keeps the request in progress until
        // the stall is released.
        response.stall_before_headers = stall;
        return response;
    });
    start();
    auto [reply, receiver] = rt::oneshot<base::Status>();
    ASSERT_TRUE(service->try_queue_service_request(request::SendFeedback{"x", std::move(reply)}));
    // Drops the test's only handle while the feedback is unanswered. The reply can still arrive
    // only if the loop finishes that message before it ends.
    service.reset();
    // Must be spawned before waiting for the answer: the server replies only after the release, so
    // doing these in turn would block for good.
    auto releasing = runtime.spawn(release_when_reached(stall));
    const auto answer = runtime.block_on(receive(std::move(receiver)));
    EXPECT_TRUE(runtime.block_on(releasing.join()).value_or(false));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->has_value());
    runtime.run_until_idle();
    EXPECT_EQ(log->task_ends, 1);
}

TEST_F(AccountTaskTest, CloseEndsTheTask) {
    start();
    // The handle is still held here, so it is `close` that ends the task and not a lost sender.
    service->close();
    runtime.run_until_idle();
    EXPECT_EQ(log->task_ends, 1);
}

// --- the cancellable send -------------------------------------------------------------

rt::Task<base::Result<transport::ServiceResponse>> send_feedback_route(
    AccountService service, std::shared_ptr<AccountHost> host, std::uint64_t generation) {
    // Calls the send without going through the loop. The caller supplies the generation, so a test
    // can pass an outdated one, and `service` is a parameter held in this frame for as long as the
    // send runs.
    auto sent = await_unless_canceled(transport::ApiRoute::Feedback{}, std::string(cookie_header),
                                      std::nullopt, std::move(host), service, generation);
    co_return co_await std::move(sent);
}

TEST_F(AccountTaskTest, ASendUnderAnOldGenerationNeverLeaves) {
    start();
    auto host = make_account_host(runtime, true, vault::VaultProfile::installed,
                                  {.vault = vault, .api_client = client()});
    // Read before the newer request begins, so the send is outdated from its first step. It must
    // fail before reaching the host: the server's list stays empty.
    const auto old = service->generation();
    ASSERT_TRUE(service->begin_request(request::VerifyAccount{}));
    const auto result = runtime.block_on(send_feedback_route(*service, host, old));
    EXPECT_EQ(result.error(), canceled);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountTaskTest, ANewerGenerationAbandonsASendInFlight) {
    test_support::Stall stall;
    server.handle("POST", "/feedback", [&](const HttpRequest&) {
        auto response = json_reply(200, "{}");
        response.stall_before_headers = stall;
        return response;
    });
    start();
    auto host = make_account_host(runtime, true, vault::VaultProfile::installed,
                                  {.vault = vault, .api_client = client()});
    // Spawned rather than awaited, because the newer request has to arrive while this send is
    // under way.
    auto sending = runtime.spawn(send_feedback_route(*service, host, service->generation()));
    // A newer request arrives while the reply is awaited.
    auto bump = [](AccountService bumped, test_support::Stall reached) -> rt::Task<bool> {
        auto wait = [reached] { return reached.wait_reached(); };
        auto arrived = co_await rt::spawn_blocking(std::move(wait));
        co_return arrived.value_or(false) &&
            bumped.begin_request(request::VerifyAccount{}).has_value();
    };
    auto bumping = runtime.spawn(bump(*service, stall));
    const auto result = runtime.block_on(sending.join());
    EXPECT_TRUE(runtime.block_on(bumping.join()).value_or(false));
    // Two layers: the outer value says that the spawned task finished, the inner result is the
    // outcome of the send.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error(), canceled);
    // The dropped send stops its transfer instead of running to its time-out.
    runtime.run_until_idle();
    // Checked before the release below. Otherwise the transfer could end because the reply came
    // through, and the check would say nothing about the cancellation.
    EXPECT_TRUE(stall.wait_abandoned(1, std::chrono::seconds(5)));
    stall.release();
}

TEST_F(AccountTaskTest, AServiceRequestOvertakenInFlightGetsNoAnswer) {
    test_support::Stall stall;
    server.handle("POST", "/feedback", [&](const HttpRequest&) {
        auto response = json_reply(200, R"({"success":true})");
        response.stall_before_headers = stall;
        return response;
    });
    start();
    auto [reply, receiver] = rt::oneshot<base::Status>();
    ASSERT_TRUE(
        service->try_queue_service_request(request::SendFeedback{"slow", std::move(reply)}));
    auto bump = [](AccountService bumped, test_support::Stall reached) -> rt::Task<bool> {
        auto wait = [reached] { return reached.wait_reached(); };
        auto arrived = co_await rt::spawn_blocking(std::move(wait));
        co_return arrived.value_or(false) &&
            bumped.begin_request(request::VerifyAccount{}).has_value();
    };
    auto bumping = runtime.spawn(bump(*service, stall));
    const auto answer = runtime.block_on(receive(std::move(receiver)));
    // The sender of a service request sees a closed channel here, not the canceled sentence that
    // the direct send returns.
    EXPECT_EQ(answer.has_value(), false);
    EXPECT_TRUE(runtime.block_on(bumping.join()).value_or(false));
    // Released only after the channel has closed, so the reply cannot have been the cause of that
    // result.
    stall.release();
}

TEST_F(AccountTaskTest, AReplyThatWinsIsReturnedWhateverItsStatus) {
    route_feedback(server, [] { return json_reply(418, "{}"); });
    start();
    auto host = make_account_host(runtime, true, vault::VaultProfile::installed,
                                  {.vault = vault, .api_client = client()});
    const auto result =
        runtime.block_on(send_feedback_route(*service, host, service->generation()));
    // A 418 still counts as a successful send. The status is handed on as it came, and judging it
    // is left to the caller.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 418);
    EXPECT_EQ(server.requests().at(0).header("Cookie"), std::string(cookie_header));
}

// --- authorized requests -----------------------------------------------------------------

TEST_F(AccountTaskTest, ARejectedSessionIsForgottenAndSignedOut) {
    route_feedback(server, [] { return json_reply(401, "{}"); });
    // `start` puts the session in memory only. Without this item the vault would be empty from the
    // outset, and the later check that nothing is stored would pass even if the session were not
    // deleted.
    vault->put(std::string(vault_service), std::string(vault_user),
               {"label", *encode_saved_session(sample_session())});
    start();
    // This sentence, "Sign in again", belongs to a session the server rejected with 401. The
    // second attempt gets "Sign in", the one for having no session, which shows that the session
    // in memory is gone too.
    EXPECT_EQ(feedback(), "Sign in again to send feedback.");
    const auto state = service->snapshot();
    EXPECT_EQ(state->status, AccountStatus::SignedOut);
    EXPECT_EQ(state->account, std::nullopt);
    EXPECT_FALSE(stored());
    // Nothing is sent without a session.
    EXPECT_EQ(feedback(), "Sign in to send feedback.");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AccountTaskTest, ARefreshedCookieIsStoredBeforeTheReplyAndSentNext) {
    route_feedback(server, [] { return refreshed_cookie_reply(200, R"({"success":true})"); });
    start();
    ASSERT_EQ(feedback(), "delivered");
    // Read straight after the answer, without running the runtime again, so a write that was
    // merely scheduled behind the reply would be missing here.
    const auto item = stored();
    ASSERT_TRUE(item);
    const auto saved = decode_saved_session(item->secret);
    ASSERT_TRUE(saved);
    EXPECT_EQ(std::get<SessionCookie>(saved->cookie.form).value, "fresh-value");
    ASSERT_EQ(feedback(), "delivered");
    // Index 1 is the second request. It has to carry "fresh-value", so the refresh must have
    // replaced the cookie in memory as well as in the vault.
    EXPECT_EQ(server.requests().at(1).header("Cookie"),
              "__Secure-better-auth.session_token=fresh-value");
}

TEST_F(AccountTaskTest, AnUnchangedCookieIsNotWrittenAgain) {
    // No Set-Cookie, another cookie, and the same session cookie with the
    // same expiry all leave the credential as it was.
    const std::vector<std::pair<std::string, std::string>> replies[] = {
        {},
        {{"Set-Cookie", "theme=dark; Path=/"}},
        {{"Set-Cookie",
          "__Secure-better-auth.session_token=cookie-value; Path=/; Secure; HttpOnly; "
          "Expires=Sun, 17 Mar 2030 17:46:40 GMT"}},
    };
    // The handler reads this pointer at each request, so it must be set before the first feedback
    // is sent and again for each case.
    const std::vector<std::pair<std::string, std::string>>* current = nullptr;
    route_feedback(server, [&] { return json_reply(200, R"({"success":true})", *current); });
    start();
    // Any write now fails and would sign the account out.
    vault->fail_stores(true);
    for (const auto& extra : replies) {
        SCOPED_TRACE(extra.empty() ? "" : extra[0].second);
        current = &extra;
        EXPECT_EQ(feedback(), "delivered");
    }
    EXPECT_EQ(service->snapshot()->status, AccountStatus::Authenticated);
}

TEST_F(AccountTaskTest, ARefreshedCookieThatCannotBeStoredSignsOut) {
    server.handle("POST", "/desktop/classification/evidence",
                  [](const HttpRequest&) { return refreshed_cookie_reply(200, "{}"); });
    start();
    vault->fail_stores(true);
    const auto answer = classify(R"({"metadata":{}})", false);
    // The server said 200, yet the caller gets an error: a session that cannot be saved is given
    // up, and the request fails with it.
    ASSERT_TRUE(answer && !answer->has_value());
    // The window learns that the session is gone, with the reason.
    const auto state = service->snapshot();
    EXPECT_EQ(state->status, AccountStatus::SignedOut);
    EXPECT_EQ(state->account, std::nullopt);
    EXPECT_EQ(state->message, answer->error());
    EXPECT_FALSE(stored());
    // The old cookie must not be used as a fallback; with the session gone from memory, feedback
    // stops before sending.
    EXPECT_EQ(feedback(), "Sign in to send feedback.");
}

TEST_F(AccountTaskTest, AnExpiredSessionSendsNothing) {
    auto expired = sample_session();
    expired.expires_at = "2023-11-14T22:13:19Z";  // one second before the virtual start
    start(expired);
    EXPECT_EQ(feedback(), "Sign in to send feedback.");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace account_task_test
