/*
 * Drives the account service with its task replaced by a probe, so that the test itself takes
 * requests from the channel and answers them. The service starts out restoring under generation 0.
 * A new operation raises the generation, and publish_state and finish_request take effect just
 * when they name the current one. finish_request also ends the pending request, while
 * publish_state leaves it open. Closing raises the generation, aborts the task and ends an open
 * browser attempt. Many tests finish the restoration first, because a pending request holds back a
 * new sign-in.
 */
#include "native-core/auth/account_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/recording_browser.hpp"

namespace auth {
namespace {
namespace account_service_test {

using namespace std::chrono_literals;

constexpr std::string_view pending_sentence =
    "Another account request is pending. Cancel it or wait.";

// Stands in for the account task: hands the request channel to the test
// and parks until it is aborted.
struct TaskProbe {
    // Kept here and not in the task, so the channel stays open after the task is aborted, until a
    // test resets it.
    std::optional<rt::Receiver<QueuedAccountRequest>> requests;
    int starts = 0;
    int ends = 0;
};

rt::Task<> parked_task(std::shared_ptr<TaskProbe> probe, AccountTaskStart start) {
    // The destructor runs when the coroutine's frame is destroyed, which is what an abort does; a
    // line behind the sleep would not be reached then. The frame holds the shared pointer, so the
    // probe outlives this count.
    struct CountEnd {
        TaskProbe& probe;
        ~CountEnd() { ++probe.ends; }
    } count_end{*probe};
    ++probe->starts;
    probe->requests = std::move(start.requests);
    // A year is longer than a test runs, so in practice the task ends by being aborted.
    co_await rt::sleep(24h * 365);
}

AccountState state_with(AccountStatus status, std::optional<std::string> message = {}) {
    return AccountState{status, {}, {}, std::move(message)};
}

class AccountServiceTest : public ::testing::Test {
  protected:
    // The order of the members matters: service comes last because its initialiser calls start(),
    // which reads the runtime, the browser and the probe.
    rt::TestRuntime runtime;
    std::shared_ptr<test_support::RecordingBrowser> browser =
        std::make_shared<test_support::RecordingBrowser>();
    std::shared_ptr<TaskProbe> probe = std::make_shared<TaskProbe>();
    AccountService service = start({.callback_support = true});

    AccountService start(AccountServiceSettings settings) {
        auto service_handle = start_account_service(runtime, settings, browser,
                                                    [probe = probe](AccountTaskStart start) {
                                                        return parked_task(probe, std::move(start));
                                                    });
        // Lets the task run up to its sleep. Until then probe->requests is empty, and drain()
        // would reach through an empty optional. A second call of start() puts the new service's
        // channel in the same probe and drops the former receiver.
        runtime.run_until_idle();
        return service_handle;
    }

    // The messages queued so far, oldest first.
    std::vector<QueuedAccountRequest> drain() {
        // try_recv does not wait, so the loop ends as soon as the channel is empty and can be run
        // when nothing is expected.
        std::vector<QueuedAccountRequest> messages;
        while (auto message = probe->requests->try_recv()) messages.push_back(std::move(*message));
        return messages;
    }

    // Finishes the queued restoration as the account task would.
    void finish_restore(AccountStatus status = AccountStatus::SignedOut) {
        // Finishing alone would leave the message in the channel, where it would take a place and
        // turn up in a later drain().
        drain();
        ASSERT_TRUE(service.finish_request(0, state_with(status)));
    }

    // Runs a browser sign-in start up to "oauth_pending"; gives its generation.
    std::uint64_t open_attempt() {
        // begin_request gives out a generation but puts no message in the channel, so a later
        // drain() shows just what the test sends itself.
        const auto generation = service.begin_request(request::StartBrowserSignIn{1});
        EXPECT_TRUE(generation.has_value());
        // Published and not finished: the status is "oauth_pending" while the request still counts
        // as pending.
        service.publish_state(*generation, state_with(AccountStatus::OauthPending));
        return *generation;
    }
};

TEST(AccountStatusText, EachStatusReadsBackFromItsTextAndUnknownTextIsNoStatus) {
    const std::pair<const char*, AccountStatus> statuses[] = {
        {"restoring", AccountStatus::Restoring},
        {"signed_out", AccountStatus::SignedOut},
        {"otp_sent", AccountStatus::OtpSent},
        {"oauth_pending", AccountStatus::OauthPending},
        {"authenticated", AccountStatus::Authenticated},
        {"error", AccountStatus::Error},
        {"offline", AccountStatus::Offline},
    };
    // Both directions are checked against the same text, so a name changed on one side alone is
    // caught.
    for (const auto& [text, status] : statuses) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_text(status), text);
        EXPECT_EQ(parse_account_status(text), status);
    }
    // The match is exact: a capital letter or an empty text gives no status.
    for (const char* unknown : {"something_new", "Authenticated", "signed_in", ""})
        EXPECT_EQ(parse_account_status(unknown), std::nullopt) << unknown;
}

TEST_F(AccountServiceTest, StartsRestoringWithTheRestorationQueued) {
    // The fixture has already started the service, so this is its state before a request is made.
    EXPECT_EQ(probe->starts, 1);
    EXPECT_EQ(service.snapshot()->status, AccountStatus::Restoring);
    EXPECT_FALSE(service.is_idle());
    EXPECT_TRUE(service.has_pending_request());
    auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<request::RestoreSession>(messages[0].request));
    EXPECT_EQ(messages[0].generation, 0u);
    // The restoration was not asked for by a caller, so there is no reply channel to answer on.
    EXPECT_FALSE(messages[0].reply);
}

TEST_F(AccountServiceTest, SignInWaitsForTheRestorationButSignOutDoesNot) {
    auto changes = service.subscribe_changes();
    EXPECT_EQ(service.begin_request(request::StartBrowserSignIn{0}).error(), pending_sentence);
    // A refused request must not use up a generation, or the restoration's result under 0 would
    // become stale.
    EXPECT_EQ(service.generation(), 0u);

    auto reply = service.try_submit(request::SignOut{});
    ASSERT_TRUE(reply.has_value());
    // The account reads as signed out at once, before the task has taken the request from the
    // channel.
    EXPECT_EQ(service.snapshot()->status, AccountStatus::SignedOut);
    EXPECT_EQ(service.generation(), 1u);
    EXPECT_TRUE(changes.has_changed());
    auto messages = drain();
    // The restoration is overtaken but not removed: its message still comes first, with the
    // sign-out behind it.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<request::SignOut>(messages[1].request));
    EXPECT_EQ(messages[1].generation, 1u);

    // The restoration's late result is stale and changes nothing.
    EXPECT_FALSE(service.finish_request(0, state_with(AccountStatus::Authenticated)));
    EXPECT_EQ(service.snapshot()->status, AccountStatus::SignedOut);
    // The pending request is now the sign-out, and a stale result must not end it.
    EXPECT_TRUE(service.has_pending_request());

    // The reply channel reaches the caller.
    messages[1].reply.send(signed_out_state());
    EXPECT_EQ(reply->try_recv()->value(), signed_out_state());
}

TEST_F(AccountServiceTest, GenerationsGrowAndArePublished) {
    finish_restore();
    auto generations = service.subscribe_generation();
    const auto first = service.begin_request(request::SendEmailCode{"a@b"});
    ASSERT_EQ(first, 1u);
    // The watch carries the number itself, so whoever holds an older one can tell that it has been
    // overtaken.
    EXPECT_EQ(generations.read(), 1u);
    ASSERT_TRUE(service.finish_request(1, state_with(AccountStatus::OtpSent)));
    EXPECT_EQ(service.begin_request(request::VerifyEmailCode{"a@b", "123456"}), 2u);
    EXPECT_EQ(generations.read(), 2u);
    // A code being verified is not yet an account: no id and not authenticated, though the
    // generation has moved on to 2.
    EXPECT_EQ(service.current_identity(), (AccountIdentity{std::nullopt, 2, false}));
}

TEST_F(AccountServiceTest, SignOutSupersedesAnOpenBrowserAttempt) {
    finish_restore();
    const std::uint64_t attempt = open_attempt();
    EXPECT_TRUE(service.is_pending_attempt(attempt));
    ASSERT_TRUE(service.try_submit(request::SignOut{}).has_value());
    // The browser is told the attempt's own generation, not the new one that the sign-out took.
    EXPECT_EQ(browser->ended_attempts(), std::vector<std::uint64_t>{attempt});
    EXPECT_FALSE(service.is_pending_attempt(attempt));
}

TEST_F(AccountServiceTest, BrowserContinuationKeepsTheAttemptsGenerationAndWakesNobody) {
    finish_restore();
    const std::uint64_t attempt = open_attempt();
    // This ends the request but leaves the status at "oauth_pending", so the attempt stays open
    // for the code that follows.
    ASSERT_TRUE(service.finish_request(attempt, state_with(AccountStatus::OauthPending)));
    auto changes = service.subscribe_changes();
    // The attempt's number comes back unchanged. A new generation would make the attempt's own
    // later results stale, and would count as the end of the attempt.
    EXPECT_EQ(service.begin_request(request::RedeemBrowserCode{"code"}), attempt);
    EXPECT_TRUE(service.has_pending_request());
    EXPECT_FALSE(changes.has_changed());
    EXPECT_TRUE(browser->ended_attempts().empty());
}

TEST_F(AccountServiceTest, CallbacksReachOnlyAnOpenAttempt) {
    // "otp_sent" belongs to an e-mail sign-in, so there is no browser attempt for the callback to
    // go to.
    finish_restore(AccountStatus::OtpSent);
    service.deliver_callback("com.walkora.desktop://auth/callback#token=x");
    EXPECT_TRUE(drain().empty());

    const std::uint64_t attempt = open_attempt();
    // One character above the limit of 2,048: the callback is dropped, and the attempt stays open
    // for the next one.
    service.deliver_callback(std::string(2049, 'c'));
    EXPECT_TRUE(drain().empty());

    const std::string longest(2048, 'c');
    service.deliver_callback(longest);
    auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<request::CompleteBrowserCallback>(messages[0].request).callback, longest);
    // The message carries the attempt's generation, and delivering it does not start a new one.
    EXPECT_EQ(messages[0].generation, attempt);
    EXPECT_EQ(service.generation(), attempt);
}

TEST_F(AccountServiceTest, BrowserReturnsOfAnOlderAttemptAreDropped) {
    finish_restore();
    const std::uint64_t older = open_attempt();
    ASSERT_TRUE(service.try_submit(request::CancelSignIn{}).has_value());
    drain();
    // The cancel took a generation of its own, so it is finished under the current number; older
    // would already be stale here.
    ASSERT_TRUE(service.finish_request(service.generation(), signed_out_state()));
    const std::uint64_t newer = open_attempt();

    service.deliver_browser_return(older, BrowserCanceled{});
    // A browser return is handed over by work on the runtime, so without this run an empty channel
    // would prove nothing.
    runtime.run_until_idle();
    EXPECT_TRUE(drain().empty());

    service.deliver_browser_return(newer, std::string("callback"));
    runtime.run_until_idle();
    auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<request::BrowserReturn>(messages[0].request).outcome,
              BrowserOutcome(std::string("callback")));
    EXPECT_EQ(messages[0].generation, newer);
}

TEST_F(AccountServiceTest, FullChannelRefusesWithoutChangingTheState) {
    // The restoration holds one place; sign-outs fill the rest.
    for (std::size_t i = 1; i < request_channel_capacity; ++i)
        ASSERT_TRUE(service.try_submit(request::SignOut{}).has_value()) << i;
    const std::uint64_t generation = service.generation();
    // Ends the last sign-out, so that the full channel is the one reason left to refuse the next
    // request.
    ASSERT_TRUE(service.finish_request(generation, state_with(AccountStatus::Authenticated)));

    EXPECT_EQ(service.try_submit(request::SignOut{}).error(),
              "Account service is busy. Retry later.");
    // Room is secured before the state is touched. The other way round the account would read as
    // signed out with no request on its way to the task.
    EXPECT_EQ(service.generation(), generation);
    EXPECT_EQ(service.snapshot()->status, AccountStatus::Authenticated);
    EXPECT_FALSE(service.has_pending_request());
}

TEST_F(AccountServiceTest, AFullChannelIsBusyBeforeAnyOtherRefusal) {
    // The restoration is still pending and holds one place; sign-outs, which
    // pass a pending request, fill the rest.
    for (std::size_t i = 1; i < request_channel_capacity; ++i)
        ASSERT_TRUE(service.try_submit(request::SignOut{}).has_value()) << i;
    const std::uint64_t generation = service.generation();
    auto changes = service.subscribe_changes();
    // A request that waits for the pending one, on a closed service and on
    // an unreadable state: the channel's lack of room is said first.
    EXPECT_EQ(service.try_submit(request::VerifyAccount{}).error(),
              "Account service is busy. Retry later.");
    EXPECT_EQ(service.generation(), generation);
    EXPECT_FALSE(changes.has_changed());

    // The probe still holds the receiver and its messages, so closing frees no place.
    service.close();
    EXPECT_EQ(service.try_submit(request::SignOut{}).error(),
              "Account service is busy. Retry later.");
    service.poison_state_for_test();
    EXPECT_EQ(service.try_submit(request::SignOut{}).error(),
              "Account service is busy. Retry later.");
}

TEST_F(AccountServiceTest, WithRoomTheStateDecides) {
    // The refusal now names the pending restoration, as the channel has places left.
    EXPECT_EQ(service.try_submit(request::VerifyAccount{}).error(),
              "Another account request is pending. Cancel it or wait.");
    service.close();
    EXPECT_EQ(service.try_submit(request::SignOut{}).error(),
              "Native account service is unavailable.");
    // The refused requests took no place: the restoration is alone.
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(AccountServiceTest, BrowserReturnWaitsForRoom) {
    finish_restore();
    const std::uint64_t attempt = open_attempt();
    // Callbacks are dropped when the channel is full; returns wait.
    for (std::size_t i = 0; i < request_channel_capacity; ++i) service.deliver_callback("c");
    // No place is left, so this callback is lost, while the return that follows waits on the
    // runtime.
    service.deliver_callback("dropped");
    service.deliver_browser_return(attempt, BrowserFailed{});
    runtime.run_until_idle();
    // Taking one message frees one place, and the next run lets the waiting return into it.
    ASSERT_TRUE(probe->requests->try_recv().has_value());
    runtime.run_until_idle();
    auto messages = drain();
    // One message was taken and the return came in, so the channel is full again with the return
    // at its end.
    ASSERT_EQ(messages.size(), request_channel_capacity);
    EXPECT_TRUE(std::holds_alternative<request::BrowserReturn>(messages.back().request));
}

TEST_F(AccountServiceTest, PublishingStoresOnlyCurrentStatesAndWakesOnChange) {
    finish_restore();
    const auto generation = *service.begin_request(request::VerifyAccount{});
    auto changes = service.subscribe_changes();

    // This is the restoration's number. Its state is ignored without an error, because
    // publish_state reports nothing back.
    service.publish_state(generation - 1, state_with(AccountStatus::Error));
    EXPECT_EQ(service.snapshot()->status, AccountStatus::SignedOut);
    EXPECT_FALSE(changes.has_changed());

    service.publish_state(generation, state_with(AccountStatus::OauthPending));
    EXPECT_TRUE(changes.has_changed());
    // Clears the mark, so that the next check speaks of the next change alone.
    changes.mark_seen();
    EXPECT_TRUE(service.has_pending_request());

    // An equal final value ends the request but wakes nobody.
    EXPECT_TRUE(service.finish_request(generation, state_with(AccountStatus::OauthPending)));
    EXPECT_FALSE(service.has_pending_request());
    EXPECT_FALSE(changes.has_changed());
    EXPECT_FALSE(service.is_idle());  // "oauth_pending" is not idle

    // The request has already ended, yet the result is taken: the generation decides, not whether
    // something is pending.
    EXPECT_TRUE(service.finish_request(generation, state_with(AccountStatus::Authenticated)));
    EXPECT_TRUE(changes.has_changed());
    EXPECT_TRUE(service.is_idle());
}

TEST_F(AccountServiceTest, IdentityNamesTheAccount) {
    drain();
    SavedSession session{SessionCredential{SessionCookie{"v", 1}},
                         AccountUser{"user-7", "Ana", "ana@x", std::nullopt},
                         "2030-01-01T00:00:00Z"};
    // The restoration is finished under 0, so the identity below carries the account's id together
    // with generation 0.
    ASSERT_TRUE(
        service.finish_request(0, account_state(AccountStatus::Authenticated, session, {})));
    EXPECT_EQ(service.current_identity(), (AccountIdentity{"user-7", 0, true}));
    EXPECT_EQ(service.snapshot()->expires_at, "2030-01-01T00:00:00Z");
}

// A write guarded by the account (a walking-pad interval, say) keeps the
// account from changing until its commit ends, yet whoever only reads the
// account meanwhile (the window's snapshot) does not wait for that commit:
// here the reads come from inside the guarded work itself.
TEST_F(AccountServiceTest, AGuardedWriteLetsReadersThrough) {
    // Ends the restoration first, since is_idle() below would be false while it is pending.
    ASSERT_TRUE(service.finish_request(0, state_with(AccountStatus::SignedOut)));
    bool ran = false;
    ASSERT_TRUE(service.with_state_locked([&](bool closed, const AccountIdentity& held) {
        ran = true;
        EXPECT_FALSE(closed);
        // The same thread already holds the guard here, so a read that needed the lock for itself
        // would hang instead of failing.
        auto read = service.current_identity();
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, held);
        EXPECT_EQ(service.generation(), held.generation);
        EXPECT_TRUE(service.snapshot());
        EXPECT_TRUE(service.is_idle());
    }));
    EXPECT_TRUE(ran);
}

// A walking-pad interval is stored under the account the guarded work read:
// an account change that comes while the write runs waits for it, so the
// account is still the one the interval names when it is stored.
TEST_F(AccountServiceTest, AnAccountChangeWaitsForAGuardedWriteToEnd) {
    const auto session_of = [](const char* id) {
        return SavedSession{SessionCredential{SessionCookie{"v", 1}},
                            AccountUser{id, "Ana", "ana@x", std::nullopt}, "2030-01-01T00:00:00Z"};
    };
    drain();
    ASSERT_TRUE(service.finish_request(
        0, account_state(AccountStatus::Authenticated, session_of("user-1"), {})));
    // Takes generation 1, under which the result for the other account will be accepted. Without
    // it that result would have no request to belong to.
    const auto generation = service.begin_request(request::VerifyAccount{});
    ASSERT_TRUE(generation);

    // Whichever comes first: the change waits for the lock, or it is done.
    std::mutex mutex;
    // The mutex guards the two flags below and has nothing to do with the service's own lock; the
    // condition variable reports whichever flag is set first.
    std::condition_variable moved;
    bool change_waits = false;
    bool change_done = false;
    // Called when an identity change finds the state held, which lets the test see the waiting
    // itself instead of guessing at it with a delay.
    service.on_identity_change_wait_for_test([&] {
        std::lock_guard lock(mutex);
        change_waits = true;
        moved.notify_all();
    });
    // Declared outside the guarded work, because joining inside it would wait for a thread that is
    // itself waiting for that work to end.
    std::thread changer;
    ASSERT_TRUE(service.with_state_locked([&](bool, const AccountIdentity& held) {
        changer = std::thread([&] {
            // Another account signs in.
            EXPECT_TRUE(service.finish_request(
                *generation,
                account_state(AccountStatus::Authenticated, session_of("user-2"), {})));
            std::lock_guard lock(mutex);
            change_done = true;
            moved.notify_all();
        });
        std::unique_lock lock(mutex);
        // Bounded: a change that neither waits nor ends fails the test.
        ASSERT_TRUE(moved.wait_for(lock, 30s, [&] { return change_waits || change_done; }));
        // Released before the reads, so that the other thread can set its flag without waiting for
        // the rest of this work.
        lock.unlock();
        // The interval is written now, under the account read above, which
        // is still the signed-in one.
        EXPECT_EQ(held.account_id, "user-1");
        // If the change had slipped through, this second read would give user-2 while held still
        // says user-1.
        auto now = service.current_identity();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->account_id, held.account_id);
    }));
    if (changer.joinable())
        changer.join();
    // Once the guarded work is over the waiting change goes through; it was put off and not lost.
    EXPECT_EQ(service.current_identity()->account_id, "user-2");
}

TEST_F(AccountServiceTest, CloseAbortsTheTaskOnceAndKeepsTheLastState) {
    finish_restore(AccountStatus::Authenticated);
    auto generations = service.subscribe_generation();
    service.close();
    runtime.run_until_idle();
    EXPECT_EQ(probe->ends, 1);
    // Closing raises the generation from 0 to 1, so results under the old number become stale.
    EXPECT_EQ(generations.read(), 1u);
    service.close();
    runtime.run_until_idle();
    EXPECT_EQ(probe->ends, 1);
    // The second close takes no further generation and finds no task to abort.
    EXPECT_EQ(service.generation(), 1u);

    EXPECT_EQ(service.current_identity().error(), "Native account service is unavailable.");
    // The last state can still be read for display, while the identity is refused so that nothing
    // more is done in the account's name.
    EXPECT_EQ(service.snapshot()->status, AccountStatus::Authenticated);
    EXPECT_FALSE(service.is_idle());
    EXPECT_EQ(service.begin_request(request::SignOut{}).error(),
              "Native account service is unavailable.");
    // The receiving end went with the account task.
    probe->requests.reset();
    // The channel is tried before the closed state is looked at, and a channel without a receiver
    // counts as having no room.
    EXPECT_EQ(service.try_submit(request::SignOut{}).error(),
              "Account service is busy. Retry later.");
}

TEST_F(AccountServiceTest, CloseWakesTheChangeWatch) {
    finish_restore(AccountStatus::Authenticated);
    auto changes = service.subscribe_changes();
    service.close();
    // The host re-reads the state and finds the service gone.
    EXPECT_TRUE(changes.has_changed());
    // The mark is cleared to show that a second close, which changes nothing, wakes nobody.
    changes.mark_seen();
    service.close();
    EXPECT_FALSE(changes.has_changed());
}

TEST_F(AccountServiceTest, CloseEndsAnOpenAttempt) {
    finish_restore();
    const std::uint64_t attempt = open_attempt();
    service.close();
    // The browser is told once, and the pending request goes with the attempt, although no result
    // came for it.
    EXPECT_EQ(browser->ended_attempts(), std::vector<std::uint64_t>{attempt});
    EXPECT_FALSE(service.has_pending_request());
}

TEST_F(AccountServiceTest, InstallCloseRefusesUnsettledAccountsAndClosesOnPermission) {
    const std::string wait = "Installation will wait until the account operation finishes.";
    int permits = 0;
    // Counts how often permission is asked, so that a refusal can be told apart from a permission
    // that was asked for nothing.
    const auto permit = [&]() -> base::Status {
        ++permits;
        return base::ok();
    };
    // Still restoring (the restoration is pending).
    EXPECT_EQ(service.close_for_install(permit).error(), wait);
    // The request is finished in both rounds, so nothing is pending: it is the half-done sign-in
    // itself that holds up the installation.
    for (AccountStatus status : {AccountStatus::OtpSent, AccountStatus::OauthPending}) {
        SCOPED_TRACE(to_text(status));
        ASSERT_TRUE(service.finish_request(service.generation(), state_with(status)));
        EXPECT_EQ(service.close_for_install(permit).error(), wait);
    }
    ASSERT_TRUE(service.finish_request(service.generation(), signed_out_state()));
    // A request in flight.
    ASSERT_TRUE(service.begin_request(request::SignOut{}));
    EXPECT_EQ(service.close_for_install(permit).error(), wait);
    ASSERT_TRUE(service.finish_request(service.generation(), signed_out_state()));
    // Permission is asked last, once the account is found settled, so the refusals above have not
    // used it.
    EXPECT_EQ(permits, 0);

    // The permission fails: the service stays open.
    const std::uint64_t before = service.generation();
    // The error of the permission is passed on as it is, and the generation shows that nothing was
    // closed.
    EXPECT_EQ(service.close_for_install([] { return base::fail("stopped"); }).error(), "stopped");
    EXPECT_EQ(service.generation(), before);
    EXPECT_TRUE(service.is_idle());

    auto changes = service.subscribe_changes();
    changes.mark_seen();
    ASSERT_TRUE(service.close_for_install(permit));
    runtime.run_until_idle();
    EXPECT_EQ(permits, 1);
    // From here on this is an ordinary close: one generation more, the watch woken and the task
    // aborted.
    EXPECT_EQ(service.generation(), before + 1);
    EXPECT_TRUE(changes.has_changed());
    EXPECT_EQ(probe->ends, 1);
    EXPECT_EQ(service.begin_request(request::SignOut{}).error(),
              "Native account service is unavailable.");
    // A closed service is not idle, so a second try gets the waiting sentence and not the one for
    // an unavailable service.
    EXPECT_EQ(service.close_for_install(permit).error(), wait);

    // A second service is needed because the first is closed and would answer with the waiting
    // sentence.
    AccountService poisoned = start({});
    poisoned.poison_state_for_test();
    EXPECT_EQ(poisoned.close_for_install(permit).error(), "Native account state is unavailable.");
}

TEST_F(AccountServiceTest, PoisonedStateReadsAsUnavailable) {
    // A holder that failed inside the lock poisons it; every reader answers
    // with its sentence instead of crashing.
    service.poison_state_for_test();
    // The snapshot and the identity answer with two different sentences, so a caller that compares
    // texts must not mix them up.
    EXPECT_EQ(service.snapshot().error(), "Native account state is unavailable.");
    EXPECT_EQ(service.current_identity().error(), "Account state is unavailable.");
    // generation() returns a plain number with no room for an error, so one value is set aside to
    // mean unreadable.
    EXPECT_EQ(service.generation(), unreadable_generation);
    EXPECT_EQ(service.begin_request(request::SignOut{}).error(),
              "Native account state is unavailable.");
    // The yes-or-no questions have no error to give either, and answer no: not idle, no attempt,
    // nothing pending.
    EXPECT_FALSE(service.is_idle());
    EXPECT_FALSE(service.is_pending_attempt(0));
    EXPECT_FALSE(service.has_pending_request());
    EXPECT_FALSE(service.finish_request(0, signed_out_state()));
    // Aborting the task does not depend on a readable state, so it is ended here as well.
    service.close();
    runtime.run_until_idle();
    EXPECT_EQ(probe->ends, 1);
}

TEST_F(AccountServiceTest, CallbackSupportCheck) {
    EXPECT_TRUE(require_callback_support(service));
    // Support is fixed by the settings at the start, so the refusal needs a second service.
    EXPECT_EQ(require_callback_support(start({.callback_support = false})).error(),
              "Browser sign-in is unavailable because this native artifact cannot receive the "
              "registered companion callback.");
}

}  // namespace account_service_test
}  // namespace
}  // namespace auth
