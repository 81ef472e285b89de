// The sign-in operations against a local HTTPS server playing the service,
// with the in-memory vault and the recording browser, on virtual time. The
// flows run through the real account task; the time edges and the checks
// that leave the task state behind are run as single operations.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account_task_fixture.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/auth/account_task.hpp"
#include "native-core/auth/sign_in.hpp"
#include "native-core/backend.hpp"
#include "native-core/base/bytes.hpp"
#include "support/api_client.hpp"
#include "support/http_server.hpp"
#include "support/memory_credential_vault.hpp"
#include "support/recording_browser.hpp"

namespace auth {
namespace {
namespace sign_in_operations_test {

using namespace std::chrono_literals;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// Method 2 is the one closed here, which gives the refusal test a disabled method without changing
// the configuration.
constexpr std::string_view full_config =
    R"({"minVersion":"0.1.0","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
    R"("ddragonVersion":"14.1.1","desktopAuth":{"version":1,"google":true,"riot":true,)"
    R"("apple":false,"emailOtp":true}})";
constexpr std::string_view session_reply =
    R"({"user":{"id":"u1","name":"Ana","email":"ana@example.com"},)"
    R"("session":{"expiresAt":"2099-01-01T00:00:00Z"}})";
// The value signed-in-value marks a session made by one of the sign-in endpoints. The vault check
// and the Cookie header checks look for it.
constexpr std::string_view signed_in_cookie =
    "__Secure-better-auth.session_token=signed-in-value; Path=/; Secure; HttpOnly; Max-Age=86400";
constexpr std::string_view code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr std::string_view finish_in_browser =
    "Finish sign-in in your browser. This attempt expires in five minutes.";

HttpResponse json_reply(int status, std::string_view body,
                        std::optional<std::string_view> cookie = {}) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    if (cookie)
        response.headers.emplace_back("Set-Cookie", std::string(*cookie));
    response.body = std::string(body);
    return response;
}

using CountingHost = account_task_test::SaveCountingHost;

// The state lives in this coroutine's frame, so it exists for as long as the request loop that
// refers to it. The host is passed in so that the loop works on the test's vault and client.
rt::Task<> serve_with(AccountTaskStart start, std::shared_ptr<AccountHost> host) {
    AccountTaskState state;
    state.host = std::move(host);
    auto serving = serve_account_requests(state, start.requests, start.service);
    co_await std::move(serving);
}

// Ends at once and reads no requests, which leaves the test free to run operations itself.
rt::Task<> no_task(AccountTaskStart) {
    co_return;
}

// A browser that never comes back from opening.
class HangingBrowser final : public BrowserLauncher {
  public:
    // The sender stays in the same member as the receiver and is never used, so the wait can
    // neither finish nor see a closed channel while the launcher exists.
    rt::Task<base::Status> open(BrowserLaunch) override {
        auto never = opened_.second.recv();
        co_await std::move(never);
        co_return base::ok();
    }
    void end_attempt(std::uint64_t) override {}

  private:
    std::pair<rt::OneshotSender<rt::Unit>, rt::OneshotReceiver<rt::Unit>> opened_ =
        rt::oneshot<rt::Unit>();
};

// Takes the receiver by value so that it lives in the coroutine frame during the wait. An empty
// result means that the sender went away without a reply.
rt::Task<std::optional<AccountReply>> receive(ReplyReceiver receiver) {
    co_return co_await receiver.recv();
}

// The value of a query parameter of the authorize URL.
std::string query_value(const std::string& url, std::string_view name) {
    // The separator is part of the key, so a name is not found at the end of a longer one. The
    // first parameter follows a question mark instead, hence the second search.
    const std::string key = "&" + std::string(name) + "=";
    auto at = url.find(key);
    if (at == std::string::npos)
        at = url.find("?" + std::string(name) + "=");
    if (at == std::string::npos)
        return {};
    // Both searches match a text of the same length, so one step fits either: for "state" it is 7
    // characters. The value is returned as it stands, without percent-decoding.
    at += key.size();
    // For the last parameter find returns npos, and substr then simply stops at the end of the
    // URL.
    return url.substr(at, url.find('&', at) - at);
}

// An ordered object keeps the identifier ahead of the state. Passing another state makes a
// callback that is well formed but belongs to a different attempt.
std::string callback_for(std::string_view identifier, std::string_view state) {
    nlohmann::ordered_json envelope;
    envelope["identifier"] = identifier;
    envelope["state"] = state;
    return std::string(oauth::callback_prefix) +
           base::base64url_encode_unpadded(base::as_bytes(envelope.dump()));
}

// Offers two ways to test. After start_task, submit sends a request through the service to the
// real task. After start_alone, run calls a single operation on the fixture's own state, which the
// test can then read or change between calls.
class SignInTest : public ::testing::Test {
  protected:
    HttpServer server{HttpServer::Scheme::https};
    // Declared before the host, the service and the state, so that it is destroyed after them.
    rt::TestRuntime runtime;
    std::shared_ptr<test_support::MemoryCredentialVault> vault =
        std::make_shared<test_support::MemoryCredentialVault>();
    std::shared_ptr<test_support::RecordingBrowser> browser =
        std::make_shared<test_support::RecordingBrowser>();
    std::shared_ptr<CountingHost> host;
    std::optional<AccountService> service;
    AccountTaskState state;  // the single-operation runs

    // Guards config and sign_out_status, which the server's handlers read while a test may change
    // them.
    std::mutex mutex;
    std::string config{full_config};
    int sign_out_status = 200;

    // The handlers installed here answer as a service where all goes well. The configuration and
    // the sign-out status are read on each request, so a test changes the next reply by changing
    // the member.
    SignInTest() {
        server.handle("GET", "/app/config", [this](const HttpRequest&) {
            const std::lock_guard lock(mutex);
            return json_reply(200, config);
        });
        server.handle("POST", "/api/auth/email-otp/send-verification-otp",
                      [](const HttpRequest&) { return json_reply(200, R"({"success":true})"); });
        server.handle("POST", "/api/auth/sign-in/email-otp", [](const HttpRequest&) {
            return json_reply(200, R"({"token":"t"})", signed_in_cookie);
        });
        server.handle("POST", "/api/auth/electron/token", [](const HttpRequest&) {
            return json_reply(200, R"({"token":"t"})", signed_in_cookie);
        });
        // Any cookie is accepted, whatever its value. A test that cares which cookie was sent has
        // to look at the recorded request.
        server.handle("GET", "/api/auth/get-session", [](const HttpRequest& request) {
            if (!request.header("Cookie"))
                return json_reply(401, "{}");
            return json_reply(200, session_reply);
        });
        server.handle("POST", "/api/auth/sign-out", [this](const HttpRequest&) {
            const std::lock_guard lock(mutex);
            return json_reply(sign_out_status, "{}");
        });

        const https::ClientSettings settings = test_support::api_client_settings(server);
        auto client = https::Client::build(settings);
        EXPECT_TRUE(client);
        // The same counting host serves the task and the single operations, so saves counts the
        // vault writes of either.
        host = std::make_shared<CountingHost>(make_account_host(
            runtime, true, vault::VaultProfile::installed, {.vault = vault, .api_client = client}));
        state.host = host;
    }

    // The order matters: the service is closed first, then the runtime runs until its tasks have
    // wound down while the members they use still exist, and only then are the recorded launches
    // dropped.
    ~SignInTest() override {
        if (service)
            service->close();
        runtime.run_until_idle();
        browser->forget_launches();
    }

    void set_config(std::string body) {
        const std::lock_guard lock(mutex);
        config = std::move(body);
    }

    AccountServiceSettings settings() const {
        AccountServiceSettings settings;
        settings.network_enabled = true;
        settings.callback_support = true;
        return settings;
    }

    // The real account task; waits until the restore has run.
    void start_task() {
        // The callable holds its own share of the host, so it does not depend on the fixture's
        // member.
        auto task_host = host;
        service = start_account_service(runtime, settings(), browser,
                                        [task_host](AccountTaskStart start) {
                                            return serve_with(std::move(start), task_host);
                                        });
        runtime.run_until_idle();
    }

    // A service without a task: operations are run one by one on `state`.
    void start_alone(std::shared_ptr<BrowserLauncher> launcher = nullptr) {
        if (!launcher)
            launcher = browser;
        service = start_account_service(runtime, settings(), std::move(launcher), no_task);
        runtime.run_until_idle();
        // No task is there to report a first state, so the service is told by hand that it is
        // signed out.
        service->finish_request(0, signed_out_state());
    }

    // Goes through the service's queue and needs start_task, because no_task never reads a
    // request. A refused submission and a lost reply become errors with their own text, so a
    // failing test shows which one happened.
    AccountReply submit(AccountRequest request) {
        auto receiver = service->try_submit(std::move(request));
        if (!receiver)
            return base::fail("refused: " + receiver.error());
        auto reply = runtime.block_on(receive(std::move(*receiver)));
        if (!reply)
            return base::fail("no reply");
        return std::move(*reply);
    }

    // Bypasses the queue and takes the service's current generation on each call. What an
    // operation leaves in state is there for the next one, which is how a test walks through an
    // attempt step by step.
    AccountReply run(AccountRequest request) {
        return runtime.block_on(
            run_sign_in_operation(std::move(request), state, *service, service->generation()));
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> seen;
        for (const auto& request : server.requests()) seen.push_back(request.path);
        return seen;
    }

    // Searches the stored secret for the cookie value, so it does not depend on how the session is
    // encoded. A session from usable_session would not match, because its value is different.
    bool vault_holds_session() const {
        const auto item = vault->item("com.walkora.desktop.auth", "production-betterauth-session");
        return item && item->secret.find("signed-in-value") != std::string::npos;
    }

    // Both the cookie's own expiry and the session's date lie far ahead, so advancing the clock by
    // minutes does not make it unusable.
    SavedSession usable_session() const {
        return SavedSession{SessionCredential{SessionCookie{"saved-value", 4'000'000'000}},
                            AccountUser{"u1", "Ana", "ana@example.com", std::nullopt},
                            "2099-01-01T00:00:00Z"};
    }
};

TEST_F(SignInTest, EmailCodeFlowEndsAuthenticatedWithOneVaultWrite) {
    start_task();
    ASSERT_EQ(service->snapshot()->status, AccountStatus::SignedOut);

    // Spaces and capitals are given on purpose: the recorded body below shows that the address was
    // trimmed and put in lower case before it was sent.
    const auto sent = submit(request::SendEmailCode{"  Ana@Example.com "});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, (AccountState{AccountStatus::OtpSent, {}, {}, {}}));

    const auto verified = submit(request::VerifyEmailCode{"ana@example.com", "012345"});
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->status, AccountStatus::Authenticated);
    ASSERT_TRUE(verified->account);
    EXPECT_EQ(verified->account->id, "u1");
    EXPECT_EQ(verified->expires_at, "2099-01-01T00:00:00Z");
    // The sign-in and the confirmation that follows it share one write. A second one would mean
    // that the unchanged session was stored again.
    EXPECT_EQ(host->saves.load(), 1);
    EXPECT_TRUE(vault_holds_session());

    const auto requests = server.requests();
    std::vector<std::string> bodies;
    // Keeps the two bodies the flow posts and leaves out the GET requests for the configuration
    // and the session.
    for (const auto& request : requests)
        if (request.method == "POST")
            bodies.push_back(request.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"email":"ana@example.com","type":"sign-in"})",
                                                R"({"email":"ana@example.com","otp":"012345"})"}));
    EXPECT_EQ(requests.back().path, "/api/auth/get-session");
    // Only the name and value go back to the server. The attributes of the Set-Cookie header must
    // not appear here.
    EXPECT_EQ(requests.back().header("Cookie"),
              "__Secure-better-auth.session_token=signed-in-value");
}

TEST_F(SignInTest, EachRefusalGivesItsSentenceWithoutAskingTheService) {
    start_alone();
    struct Case {
        AccountRequest request;
        std::string_view sentence;
    };
    const std::string full_width =
        "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96";
    // The cases are added one at a time because push_back can move a request in, while an
    // initializer list would have to copy it.
    std::vector<Case> cases;
    cases.push_back({request::SendEmailCode{"not-an-address"}, "Enter a valid email address."});
    cases.push_back({request::VerifyEmailCode{"", "123456"}, "Enter a valid email address."});
    for (const std::string& bad :
         {std::string("12345"), std::string("1234567"), std::string("123 56"), full_width})
        cases.push_back(
            {request::VerifyEmailCode{"ana@example.com", bad}, "Enter the six-digit email code."});
    cases.push_back(
        {request::StartBrowserSignIn{2}, "That sign-in method is not enabled for desktop."});
    for (auto& c : cases) {
        // Each request is moved out of its case, so a case can be run only once.
        const auto result = run(std::move(c.request));
        ASSERT_FALSE(result) << c.sentence;
        EXPECT_EQ(result.error(), c.sentence);
    }
    // Reading the configuration is allowed before a refusal, but none of the sign-in endpoints may
    // have been reached.
    for (const auto& path : paths()) EXPECT_EQ(path, "/app/config");
}

TEST_F(SignInTest, TheServiceConfigurationDecidesWhichMethodsAreOpen) {
    start_alone();
    struct Case {
        std::string config;
        AccountRequest request;
        std::string_view sentence;
    };
    // The older flags at the top level are on, yet without the desktopAuth section they open
    // nothing.
    const std::string no_section =
        R"({"minVersion":"0.1.0","emailOtpEnabled":true,"riotOauthSignInEnabled":true,"ddragonVersion":"14.1.1"})";
    // All methods are on here, so only the version can be the cause of the refusal.
    const std::string version_two =
        R"({"minVersion":"0.1.0","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
        R"("ddragonVersion":"14.1.1","desktopAuth":{"version":2,"google":true,"riot":true,"apple":true,"emailOtp":true}})";
    const std::string email_off =
        R"({"minVersion":"0.1.0","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
        R"("ddragonVersion":"14.1.1","desktopAuth":{"version":1,"google":true,"riot":true,"apple":true,"emailOtp":false}})";
    constexpr std::string_view rollout =
        "Desktop sign-in needs a server rollout. Local tracking is still available.";
    std::vector<Case> cases;
    cases.push_back({no_section, request::SendEmailCode{"ana@example.com"}, rollout});
    cases.push_back({version_two, request::StartBrowserSignIn{0}, rollout});
    cases.push_back({email_off, request::VerifyEmailCode{"ana@example.com", "123456"},
                     "That sign-in method is not enabled for desktop."});
    for (auto& c : cases) {
        // Must come before run: each operation has to see the configuration of its own case, not
        // that of the case before.
        set_config(c.config);
        const auto result = run(std::move(c.request));
        ASSERT_FALSE(result) << c.sentence;
        EXPECT_EQ(result.error(), c.sentence);
    }
    EXPECT_TRUE(browser->launches().empty());
}

TEST_F(SignInTest, AUsableSavedSessionMustBeSignedOutBeforeAnotherSignIn) {
    start_alone();
    state.saved_session = usable_session();
    // Covers the three requests that begin or finish a sign-in from scratch: sending a code,
    // verifying one and starting the browser.
    for (int tag = 1; tag <= 3; ++tag) {
        AccountRequest request = request::SendEmailCode{"ana@example.com"};
        if (tag == 2)
            request = request::VerifyEmailCode{"ana@example.com", "123456"};
        if (tag == 3)
            request = request::StartBrowserSignIn{0};
        const auto result = run(std::move(request));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Sign out of the saved account before starting another sign-in.");
    }
    // The refusal comes before even the configuration is fetched.
    EXPECT_TRUE(server.requests().empty());
    // A typed code continues an attempt and is not refused by that check.
    EXPECT_EQ(run(request::RedeemBrowserCode{std::string(code)}).error(),
              "No active browser sign-in. Start again.");
}

TEST_F(SignInTest, BrowserFlowRedeemsTheMatchingCallbackOnce) {
    start_task();
    const auto started = submit(request::StartBrowserSignIn{1});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started,
              (AccountState{AccountStatus::OauthPending, {}, {}, std::string(finish_in_browser)}));

    // This copy is kept for the whole test. still_pending is asked again after the redemption and
    // must answer differently then, so it reports the present state of the attempt and not the one
    // at launch.
    const auto launches = browser->launches();
    ASSERT_EQ(launches.size(), 1u);
    const std::string url = launches[0].url;
    EXPECT_TRUE(url.starts_with(WALKORA_SIGN_IN_ORIGIN "/desktop/auth?")) << url;
    EXPECT_EQ(query_value(url, "provider"), "riot");
    EXPECT_EQ(launches[0].application_id, "com.walkora.desktop");
    EXPECT_TRUE(launches[0].still_pending());
    // The state is made for this attempt, so the test has to read it from the URL to build a
    // callback that matches.
    const std::string attempt_state = query_value(url, "state");
    ASSERT_EQ(attempt_state.size(), 43u);

    // Two deliveries back to back: the first redeems, the second finds no
    // attempt and is dropped.
    service->deliver_callback(callback_for(code, attempt_state));
    service->deliver_callback(callback_for(code, attempt_state));
    runtime.run_until_idle();

    const auto now = service->snapshot();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, AccountStatus::Authenticated);
    EXPECT_FALSE(launches[0].still_pending());
    EXPECT_EQ(host->saves.load(), 1);
    EXPECT_TRUE(vault_holds_session());

    std::vector<HttpRequest> redemptions;
    for (const auto& request : server.requests())
        if (request.path == "/api/auth/electron/token")
            redemptions.push_back(request);
    // One request for two deliveries shows that the second was dropped before it reached the
    // server.
    ASSERT_EQ(redemptions.size(), 1u);
    const auto body = nlohmann::ordered_json::parse(redemptions[0].body);
    // Parsed into an ordered object, so the first key is the first one in the text that was sent.
    EXPECT_EQ(body.begin().key(), "token");
    EXPECT_EQ(body["token"], code);
    EXPECT_EQ(body["state"], attempt_state);
    // The URL carried only the challenge. Deriving it again from the verifier in the body proves
    // that both belong to the same attempt.
    EXPECT_EQ(oauth::code_challenge(body["code_verifier"].get<std::string>()),
              query_value(url, "code_challenge"));
    EXPECT_FALSE(redemptions[0].header("Cookie"));
}

TEST_F(SignInTest, CallbacksThatDoNotCheckOutLeaveTheAttemptOpen) {
    start_alone();
    ASSERT_TRUE(run(request::StartBrowserSignIn{0}));
    const std::string attempt_state = query_value(browser->launches().at(0).url, "state");

    // Exclamation marks are not in the base64url alphabet, so this one fails on decoding. The next
    // one decodes well but carries the wrong state.
    EXPECT_EQ(run(request::CompleteBrowserCallback{"com.walkora.desktop://auth/callback#token=!!"})
                  .error(),
              "Invalid sign-in callback.");
    EXPECT_EQ(run(request::CompleteBrowserCallback{callback_for(code, "another-attempt")}).error(),
              "The callback does not belong to this sign-in attempt.");
    // A stray callback must not cost the user the attempt, so the right one can still be redeemed
    // below.
    ASSERT_TRUE(state.pending_attempt);

    const auto redeemed = run(request::CompleteBrowserCallback{callback_for(code, attempt_state)});
    ASSERT_TRUE(redeemed) << redeemed.error();
    EXPECT_EQ(redeemed->status, AccountStatus::Authenticated);
    // A single entry means that the browser was told once, by the redemption, and not by the two
    // refused callbacks.
    EXPECT_EQ(browser->ended_attempts(), (std::vector<std::uint64_t>{0}));

    // The redemption used up the attempt, so even the right callback finds nothing the second
    // time.
    EXPECT_EQ(run(request::CompleteBrowserCallback{callback_for(code, attempt_state)}).error(),
              "No active browser sign-in. Start again.");
}

TEST_F(SignInTest, ATypedCodeIsAcceptedUntilTheAttemptsLastInstant) {
    start_alone();
    ASSERT_TRUE(run(request::StartBrowserSignIn{0}));
    // Exactly 300 seconds is already too late, although the code itself is well formed.
    runtime.advance(300s);
    EXPECT_EQ(run(request::RedeemBrowserCode{" " + std::string(code) + "\n"}).error(),
              "That sign-in attempt expired or was canceled. Start again.");
    // The refusal leaves the expired attempt where it is. Clearing it is the work of a refresh or
    // of a new start.
    EXPECT_TRUE(state.pending_attempt);
    // Only the start asked the server for anything, so the late code was not sent.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/app/config"}));

    // Starting again replaces the expired attempt and counts its time from now. The clock stands
    // at 300 seconds here and reaches 599 below, which is 299 into the new attempt.
    ASSERT_TRUE(run(request::StartBrowserSignIn{0}));
    runtime.advance(299s);
    const auto redeemed = run(request::RedeemBrowserCode{" " + std::string(code) + "\n"});
    ASSERT_TRUE(redeemed) << redeemed.error();
    EXPECT_EQ(redeemed->status, AccountStatus::Authenticated);
}

TEST_F(SignInTest, RefreshExpiresTheAttemptAtItsDeadline) {
    start_alone();
    ASSERT_TRUE(run(request::StartBrowserSignIn{0}));
    // One second before the deadline a refresh still reports the attempt as open. The step to 300
    // seconds below ends it.
    runtime.advance(299s);
    EXPECT_EQ(run(request::Refresh{})->status, AccountStatus::OauthPending);
    runtime.advance(1s);
    const auto refreshed = run(request::Refresh{});
    ASSERT_TRUE(refreshed);
    // The expiry comes back as a state with a message, not as a failed reply, so the caller can
    // show it like any other state.
    EXPECT_EQ(
        *refreshed,
        (AccountState{AccountStatus::Error, {}, {}, "Browser sign-in expired. Start again."}));
    EXPECT_FALSE(state.pending_attempt);
    EXPECT_EQ(browser->ended_attempts(), (std::vector<std::uint64_t>{0}));
}

TEST_F(SignInTest, RefreshAsksTheServiceAgainOnlyAfterFiveMinutes) {
    start_alone();
    // This session has not been confirmed in this run, so the first refresh asks at once, whatever
    // its dates say.
    state.saved_session = usable_session();
    const auto count_confirmations = [&] {
        int count = 0;
        for (const auto& path : paths()) count += path == "/api/auth/get-session" ? 1 : 0;
        return count;
    };
    ASSERT_EQ(run(request::Refresh{})->status, AccountStatus::Authenticated);
    ASSERT_EQ(count_confirmations(), 1);
    // At 299 seconds the last confirmation still counts. One second later it is 300 seconds old,
    // and the refresh asks again.
    runtime.advance(299s);
    run(request::Refresh{});
    EXPECT_EQ(count_confirmations(), 1);
    runtime.advance(1s);
    run(request::Refresh{});
    EXPECT_EQ(count_confirmations(), 2);
}

TEST_F(SignInTest, BrowserOutcomesOtherThanACallbackEndTheAttempt) {
    start_alone();
    ASSERT_TRUE(run(request::StartBrowserSignIn{0}));
    // Canceling is a normal outcome and gives the signed-out state, while a failed browser below
    // gives an error. Both clear the attempt.
    EXPECT_EQ(*run(request::BrowserReturn{BrowserCanceled{}}), signed_out_state());
    EXPECT_FALSE(state.pending_attempt);

    ASSERT_TRUE(run(request::StartBrowserSignIn{0}));
    EXPECT_EQ(run(request::BrowserReturn{BrowserFailed{}}).error(),
              "Browser sign-in failed. Start again.");
    EXPECT_FALSE(state.pending_attempt);

    // A returned callback that does not check out ends the attempt too.
    ASSERT_TRUE(run(request::StartBrowserSignIn{0}));
    // The same kind of text sent as CompleteBrowserCallback would leave the attempt open. As the
    // browser's own return it is final, because nothing more will come from that browser.
    EXPECT_EQ(run(request::BrowserReturn{std::string("com.walkora.desktop://elsewhere")}).error(),
              "Invalid sign-in callback.");
    EXPECT_FALSE(state.pending_attempt);

    // Sets how the browser answers the next launch. The attempt has been recorded by the time a
    // browser opens, so a failed launch has to remove it again.
    browser->answer(base::fail("Could not open the system browser."));
    EXPECT_EQ(run(request::StartBrowserSignIn{0}).error(),
              "Could not open the system browser. Cancel and retry.");
    EXPECT_FALSE(state.pending_attempt);
    EXPECT_EQ(run(request::RedeemBrowserCode{std::string(code)}).error(),
              "No active browser sign-in. Start again.");
}

TEST_F(SignInTest, ASignOutOvertakesABrowserThatDoesNotOpen) {
    start_alone(std::make_shared<HangingBrowser>());
    // Spawned, not run through the blocking helper, because the start cannot finish while the
    // browser hangs and the test has to act in the meantime.
    auto starting = runtime.spawn(run_sign_in_operation(request::StartBrowserSignIn{0}, state,
                                                        *service, service->generation()));
    runtime.run_until_idle();
    // The pending state is visible before the browser has opened, so the user can cancel at this
    // point.
    EXPECT_EQ(service->snapshot()->status, AccountStatus::OauthPending);
    ASSERT_TRUE(state.pending_attempt);

    // The sign-out is only begun here and its operation is not run. Beginning a newer request is
    // enough to release the waiting start.
    ASSERT_TRUE(service->begin_request(request::SignOut{}));
    const auto started = runtime.block_on(starting.join());
    // There are two results to unpack: whether the spawned task was joined, and the reply of the
    // operation inside it.
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error(), "Could not open the system browser. Cancel and retry.");
    EXPECT_FALSE(state.pending_attempt);
}

TEST_F(SignInTest, SignOutRevokesTheSessionOrSaysItCouldNot) {
    start_task();
    ASSERT_EQ(submit(request::VerifyEmailCode{"ana@example.com", "012345"})->status,
              AccountStatus::Authenticated);
    const auto signed_out = submit(request::SignOut{});
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(*signed_out, signed_out_state());
    EXPECT_EQ(vault->item_count(), 0u);
    // The session is revoked with its own cookie, so the credential must be kept at hand until the
    // request is made, even though the vault ends up empty.
    const auto last = server.requests().back();
    EXPECT_EQ(last.path, "/api/auth/sign-out");
    EXPECT_EQ(last.body, "{}");
    EXPECT_EQ(last.header("Cookie"), "__Secure-better-auth.session_token=signed-in-value");

    ASSERT_EQ(submit(request::VerifyEmailCode{"ana@example.com", "012345"})->status,
              AccountStatus::Authenticated);
    {
        // The lock is held in its own block because the sign-out handler takes the same mutex.
        // Holding it during submit would leave both waiting for each other.
        const std::lock_guard lock(mutex);
        sign_out_status = 500;
    }
    // With a session present, canceling takes the same path as signing out. The server answers
    // 500, yet the local sign-out stands and only the message tells of the unconfirmed part.
    const auto unconfirmed = submit(request::CancelSignIn{});
    ASSERT_TRUE(unconfirmed);
    EXPECT_EQ(unconfirmed->status, AccountStatus::SignedOut);
    EXPECT_EQ(unconfirmed->message,
              "Signed out on this computer. Server revocation was not confirmed; the saved "
              "credential was "
              "removed.");
    EXPECT_EQ(vault->item_count(), 0u);
}

TEST_F(SignInTest, SignOutWithALockedVaultKeepsTheServerOutOfIt) {
    start_alone();
    state.saved_session = usable_session();
    // Removal from the vault comes before the request to the server, so when it fails the
    // operation stops with an error and sends nothing. The copy in memory is gone all the same.
    vault->fail_removals(true);
    const auto result = run(request::SignOut{});
    ASSERT_FALSE(result);
    EXPECT_FALSE(state.saved_session);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignInTest, SignOutThatCannotReadTheVaultSaysRevocationIsUnconfirmed) {
    start_alone();
    // Nothing in memory, and the vault cannot be read: a session there
    // cannot be revoked.
    vault->fail_reads(true);
    // An unreadable vault does not fail the sign-out. Without a credential there is nothing to
    // send, so the reply succeeds and carries the warning.
    const auto result = run(request::SignOut{});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, AccountStatus::SignedOut);
    EXPECT_EQ(result->message,
              "Signed out on this computer. Server revocation was not confirmed; the saved "
              "credential was removed.");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignInTest, RestoreConfirmsTheSavedSessionAndVerifyForgetsAnUnusableOne) {
    start_alone();
    // Written through the host and not placed in state, so the restore has to find the session in
    // the vault.
    ASSERT_TRUE(runtime.block_on(state.host->save_session(usable_session())));
    const auto restored = run(request::RestoreSession{});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->status, AccountStatus::Authenticated);
    EXPECT_EQ(server.requests().at(0).header("Cookie"),
              "__Secure-better-auth.session_token=saved-value");

    // Only the copy in memory is changed, and it is there because the restore put it there. The
    // past date makes it unusable, and the verification must clear the vault as well.
    state.saved_session->expires_at = "2000-01-01T00:00:00Z";
    EXPECT_EQ(*run(request::VerifyAccount{}), signed_out_state());
    EXPECT_FALSE(state.saved_session);
    EXPECT_EQ(vault->item_count(), 0u);
}

TEST_F(SignInTest, ServiceRequestsAreNotSignInOperations) {
    start_alone();
    // Feedback carries a sender for its own reply, so one has to be made although the operation
    // turns the request down.
    auto [reply, receiver] = rt::oneshot<base::Status>();
    EXPECT_EQ(run(request::SendFeedback{"text", std::move(reply)}).error(),
              "Invalid account operation.");
}

}  // namespace sign_in_operations_test
}  // namespace
}  // namespace auth
