/*
 * Checks how commands of the interface become account requests, and what a request run against an
 * account service yields. The first test calls the mapping directly. The others start a service
 * whose task is a scripted coroutine; an AccountScript shared with the test decides whether a
 * request is answered, dropped or held. The restoration under generation 0 has to be finished
 * before a test sends its own request, which the fixture's set-up does.
 */
#include "native-app/host/account/account_commands.hpp"

#include <gtest/gtest.h>

#include "native-core/runtime/channels.hpp"
#include "support/recording_browser.hpp"

namespace {
namespace account_commands_test {

using namespace std::chrono_literals;
namespace request = auth::request;

TEST(SignInRequests, OnlyTheCodeRequestNormalisesTheAddress) {
    // The outer space, the no-break space U+00A0 and the newline are trimmed. Only ASCII letters
    // are lowered: "ÉLAN" becomes "Élan", with its first letter untouched.
    const auto sent =
        host::sign_in_request(host::UiCommand::SendEmailCode{" \u00a0Walker.ÉLAN@Example.COM\n"});
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<request::SendEmailCode>(*sent).email, "walker.Élan@example.com");

    // The same kind of input passes through unchanged here, outer spaces and capitals included.
    const auto verified =
        host::sign_in_request(host::UiCommand::VerifyEmailCode{" Walker@Example.com ", "123456"});
    ASSERT_TRUE(verified);
    EXPECT_EQ(std::get<request::VerifyEmailCode>(*verified).email, " Walker@Example.com ");
    EXPECT_EQ(std::get<request::VerifyEmailCode>(*verified).code, "123456");

    // The request carries the provider as a plain number, so this pins the value 2 for apple.
    EXPECT_EQ(
        std::get<request::StartBrowserSignIn>(
            *host::sign_in_request(host::UiCommand::SignInWithProvider{oauth::Provider::apple}))
            .provider,
        2);
    EXPECT_EQ(std::get<request::RedeemBrowserCode>(
                  *host::sign_in_request(host::UiCommand::RedeemBrowserCode{" ab-12 "}))
                  .code,
              " ab-12 ");
    EXPECT_TRUE(std::holds_alternative<request::VerifyAccount>(
        *host::sign_in_request(host::UiCommand::ReconnectAccount{})));
    // Commands that are not sign-in requests give an empty result instead of a request.
    EXPECT_FALSE(host::sign_in_request(host::UiCommand::SignOut{}));
    EXPECT_FALSE(host::sign_in_request(host::UiCommand::ScanWalkingPad{}));
}

// An account task that answers or drops what it is sent, as told.
struct AccountScript {
    // Read for each message, so a test may change it after the task has started. It counts only
    // while `keep` is false.
    bool answer = false;
    std::vector<auth::QueuedAccountRequest> kept;  // requests neither answered nor dropped
    bool keep = false;
};

// Loops until the request channel closes, which recv reports as an empty message. The script is
// taken as a shared pointer by value, so the coroutine's frame keeps it alive across suspensions.
rt::Task<> scripted_task(std::shared_ptr<AccountScript> script, auth::AccountTaskStart start) {
    for (;;) {
        auto message = co_await start.requests.recv();
        if (!message)
            co_return;
        // The fixture finishes generation 0 itself, so this message needs no answer from here.
        if (message->generation == 0)
            continue;  // the restoration at start
        if (script->keep) {
            // Moving the message out keeps its reply slot alive, and with it the request pending.
            // Left in `message`, the slot would be destroyed at the end of this pass.
            script->kept.push_back(std::move(*message));
            continue;
        }
        if (script->answer) {
            auth::AccountState state{auth::AccountStatus::OtpSent, {}, {}, {}};
            // The service takes the new state before the reply is sent, so whoever resumes on the
            // reply finds the request already finished.
            start.service.finish_request(message->generation, state);
            message->reply.send(state);
        }
        // Otherwise the reply slot goes unanswered.
    }
}

class AuthRequest : public ::testing::Test {
  protected:
    // Members are initialised in this order, and the service's initialiser uses both the runtime
    // and the script, so they must stay above it.
    rt::TestRuntime runtime;
    std::shared_ptr<AccountScript> script = std::make_shared<AccountScript>();
    auth::AccountService service =
        auth::start_account_service(runtime, {}, std::make_shared<test_support::RecordingBrowser>(),
                                    [script = script](auth::AccountTaskStart start) {
                                        return scripted_task(script, std::move(start));
                                    });

    void SetUp() override {
        // Lets the task take the restoration message first; then generation 0 is ended as signed
        // out, leaving the service free for a test's request.
        runtime.run_until_idle();
        auth::AccountState signed_out{auth::AccountStatus::SignedOut, {}, {}, {}};
        ASSERT_TRUE(service.finish_request(0, signed_out));
    }
    auth::AccountReply run(auth::AccountRequest request) {
        return runtime.block_on(host::run_auth_request(std::move(request), service));
    }
};

TEST_F(AuthRequest, GivesTheTaskAnswer) {
    script->answer = true;
    const auto reply = run(request::SendEmailCode{"walker@example.com"});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, auth::AccountStatus::OtpSent);
}

TEST_F(AuthRequest, ADroppedReplyOrAnEndedTaskIsUnavailable) {
    // With both switches of the script at their default false, the task destroys the reply slot
    // unanswered.
    EXPECT_EQ(run(request::VerifyAccount{}).error(), host::kAccountServiceUnavailable);

    // A second runtime hosts a service whose task returns at once, so the request finds no
    // receiver at all. The outcome is the same error as for a dropped reply.
    rt::TestRuntime other;
    auto ended = auth::start_account_service(
        other, {}, std::make_shared<test_support::RecordingBrowser>(),
        [](auth::AccountTaskStart start) -> rt::Task<> {
            auth::AccountState signed_out{auth::AccountStatus::SignedOut, {}, {}, {}};
            start.service.finish_request(0, signed_out);
            co_return;  // the channel's receiving end goes with the task
        });
    other.run_until_idle();
    EXPECT_EQ(other.block_on(host::run_auth_request(request::VerifyAccount{}, ended)).error(),
              host::kAccountServiceUnavailable);
}

TEST_F(AuthRequest, ARequestWhileAnotherIsPendingIsRefused) {
    script->keep = true;
    // Spawned rather than blocked on, since it cannot finish while its message is kept; the second
    // request is then run beside it.
    auto first = runtime.handle().spawn(host::run_auth_request(request::VerifyAccount{}, service));
    runtime.run_until_idle();
    ASSERT_EQ(script->kept.size(), 1u);
    EXPECT_EQ(run(request::RedeemBrowserCode{"abc"}).error(),
              "Another account request is pending. Cancel it or wait.");
    script->kept.clear();  // drops the first reply
    runtime.run_until_idle();
    EXPECT_EQ(runtime.block_on(first.join()).value().error(), host::kAccountServiceUnavailable);
}

}  // namespace account_commands_test
}  // namespace
