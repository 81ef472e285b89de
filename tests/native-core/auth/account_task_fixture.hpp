// A running account task for tests: the account service with its real loop,
// the working host port over a local HTTPS test server and an in-memory
// vault, on virtual time. Sign-in requests go to a recording stand-in, so the
// loop and the service requests are tested on their own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/auth/account_service.hpp"
#include "native-core/auth/account_task.hpp"
#include "native-core/backend.hpp"
#include "support/api_client.hpp"
#include "support/http_server.hpp"
#include "support/memory_credential_vault.hpp"
#include "support/recording_browser.hpp"

namespace account_task_test {

using namespace auth;
using namespace std::chrono_literals;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// The Cookie header that a request made with `sample_session` must carry: the cookie's name, an
// equals sign and the value "cookie-value". Change the two together, or the header checks in the
// tests fail.
inline constexpr std::string_view cookie_header = "__Secure-better-auth.session_token=cookie-value";
// Together with `vault_user` this is the key under which the session item is found. `stored` looks
// it up and tests seed the vault with it, so both must match what the host writes and deletes.
inline constexpr std::string_view vault_service = "com.walkora.desktop.auth";
inline constexpr std::string_view vault_user = "production-betterauth-session";

// The cookie's expiry, 1'900'000'000, is 17 March 2030 17:46:40 UTC in Unix seconds. The
// unchanged-cookie test sends that same moment as an Expires date, so changing one side alone
// makes the cookie count as refreshed. Pass `std::nullopt` for an account without a `puuid`.
inline SavedSession sample_session(std::optional<std::string> puuid = "puuid-1") {
    return SavedSession{SessionCredential{SessionCookie{"cookie-value", 1'900'000'000}},
                        AccountUser{"u1", "Ana", "ana@example.com", std::move(puuid)},
                        "2030-01-01T00:00:00Z"};
}

inline HttpResponse json_reply(int status, std::string body,
                               std::vector<std::pair<std::string, std::string>> extra = {}) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    // Extra headers are appended rather than replacing earlier ones, so a caller can send the same
    // name more than once.
    for (auto& header : extra) response.headers.push_back(std::move(header));
    response.body = std::move(body);
    return response;
}

// Differs from the sample cookie in both value and expiry: "fresh-value" lasts 86400 seconds, one
// day, from its receipt. That makes the client side treat the credential as changed and write it
// to the vault.
inline HttpResponse refreshed_cookie_reply(int status, std::string body) {
    return json_reply(status, std::move(body),
                      {{"Set-Cookie",
                        "__Secure-better-auth.session_token=fresh-value; Path=/; Secure; HttpOnly; "
                        "Max-Age=86400"}});
}

// What the sign-in stand-in saw and answers.
struct SignInLog {
    // The tags of the requests that reached sign-in, in order of arrival. After `start` it holds
    // just the restore's tag, 0, so a test can prove that a message was turned away by finding no
    // further entry.
    std::vector<std::uint8_t> tags;
    // The outcome of every request but a restore or a refresh, which confirm
    // the session in memory.
    base::Result<AccountState> outcome =
        base::fail("Could not reach sign-in. Check your connection and retry.");
    // How often the task has ended, by returning or by being aborted.
    int task_ends = 0;
    int refreshes() const {
        int count = 0;
        for (auto tag : tags) count += tag == request_tag(request::Refresh{}) ? 1 : 0;
        return count;
    }
};

// Answers in place of the real sign-in without touching the network. The tag is logged first, so a
// request counts even when its outcome is a failure. `state` is a reference held across the
// coroutine and must outlive it; the callers keep it in the frame that awaits the loop.
inline rt::Task<base::Result<AccountState>> recording_sign_in(std::shared_ptr<SignInLog> log,
                                                              AccountRequest request,
                                                              AccountTaskState& state) {
    log->tags.push_back(request_tag(request));
    const bool confirms = std::holds_alternative<request::RestoreSession>(request) ||
                          std::holds_alternative<request::Refresh>(request);
    if (!confirms)
        co_return log->outcome;
    // Looks at the session as it is now, not as it was at the start. Once a rejected reply has
    // cleared it, a later refresh reports signed out instead of bringing the account back.
    if (!state.saved_session)
        co_return signed_out_state();
    co_return account_state(AccountStatus::Authenticated, *state.saved_session, std::nullopt);
}

// The body of the account task. The start data, the state and the log all live in this coroutine's
// frame, so the references handed to the loop stay valid until it ends.
inline rt::Task<> test_task(AccountTaskStart start, std::optional<SavedSession> saved,
                            std::shared_ptr<SignInLog> log) {
    // Counts in a destructor because an aborted coroutine runs no further statements, but its
    // frame is still destroyed. Being the first local, it is destroyed last, after the loop and
    // the state.
    struct CountEnd {
        SignInLog& log;
        ~CountEnd() { ++log.task_ends; }
    } count_end{*log};
    AccountTaskState state;
    state.host = make_account_host(start.service.runtime(), start.network_enabled, start.profile,
                                   start.host_ports);
    // The session goes straight into memory and bypasses the vault. The vault therefore stays
    // empty until something is saved, unless a test seeds it.
    state.saved_session = std::move(saved);
    // A plain lambda that returns a coroutine, not a coroutine itself: `log` is copied into the
    // parameters of `recording_sign_in`, so the running task does not depend on the lambda's
    // captures.
    SignInOperation sign_in = [log](AccountRequest request, AccountTaskState& task_state,
                                    AccountService, std::uint64_t) {
        return recording_sign_in(log, std::move(request), task_state);
    };
    auto serving = serve_account_requests(state, start.requests, start.service, std::move(sign_in));
    co_await std::move(serving);
}

// The working host, counting the vault writes.
class SaveCountingHost final : public AccountHost {
  public:
    explicit SaveCountingHost(std::shared_ptr<AccountHost> inner) : inner_(std::move(inner)) {}
    rt::Task<base::Result<transport::TransportResponse>> send_request(
        transport::ApiRoute route, std::optional<std::string> credential,
        std::optional<transport::JsonBody> body) override {
        return inner_->send_request(std::move(route), std::move(credential), std::move(body));
    }
    rt::Task<base::Result<std::optional<SavedSession>>> load_session() override {
        return inner_->load_session();
    }
    rt::Task<base::Status> save_session(SavedSession session) override {
        // Counted before the call is passed on, so a write that then fails in the vault is
        // included. Loads and deletes are not counted.
        ++saves;
        return inner_->save_session(std::move(session));
    }
    rt::Task<base::Status> delete_session() override { return inner_->delete_session(); }
    rt::Task<base::Result<std::optional<backend::DesktopAuth>>> check_production() override {
        return inner_->check_production();
    }
    std::atomic<int> saves{0};

  private:
    std::shared_ptr<AccountHost> inner_;
};

// Lets a stalled reply go once it has reached the server.
inline rt::Task<bool> release_when_reached(test_support::Stall stall) {
    auto reached = [stall] { return stall.wait_reached(); };
    // The wait blocks its thread, so it runs outside the runtime, which must stay free to send the
    // very request being waited for.
    auto arrived = co_await rt::spawn_blocking(std::move(reached));
    // Releases even when the request did not arrive, so the server is not left holding a reply;
    // the return value tells the two cases apart.
    stall.release();
    co_return arrived.value_or(false);
}

// Turns a receiver into a task that `block_on` can run. The receiver is taken by value so that it
// lives in the frame for the whole wait. The result is empty when the sender was dropped without
// an answer.
template <class T>
rt::Task<std::optional<T>> receive(rt::OneshotReceiver<T> receiver) {
    co_return co_await receiver.recv();
}

class AccountTaskTest : public ::testing::Test {
  protected:
    HttpServer server{HttpServer::Scheme::https};
    rt::TestRuntime runtime;
    std::shared_ptr<test_support::MemoryCredentialVault> vault =
        std::make_shared<test_support::MemoryCredentialVault>();
    std::shared_ptr<SignInLog> log = std::make_shared<SignInLog>();
    std::optional<AccountService> service;

    // Ends the task while the runtime, vault, log and server it uses still exist. A test may have
    // reset `service` already, and the last run then lets a task that lost its handles finish.
    ~AccountTaskTest() override {
        if (service)
            service->close();
        runtime.run_until_idle();
    }

    std::shared_ptr<const https::Client> client() const {
        const https::ClientSettings settings = test_support::api_client_settings(server);
        auto built = https::Client::build(settings);
        EXPECT_TRUE(built);
        return built;
    }

    // Starts the service; the restore confirms `saved` (or signs out).
    void start(std::optional<SavedSession> saved = sample_session()) {
        // Tests may start more than once; the earlier service is closed first so that two loops do
        // not run side by side.
        if (service)
            service->close();
        AccountServiceSettings settings;
        settings.network_enabled = true;
        settings.host_ports = {.vault = vault, .api_client = client()};
        // The lambda copies the shared log pointer, so each task keeps the log it was started
        // with. A test that wants a fresh log must replace `log` before calling `start`.
        service = start_account_service(runtime, settings,
                                        std::make_shared<test_support::RecordingBrowser>(),
                                        [saved, log = log](AccountTaskStart start) {
                                            return test_task(std::move(start), saved, log);
                                        });
        // Lets the restore finish, so a test begins with a settled account state and one logged
        // tag.
        runtime.run_until_idle();
    }

    // Queues a service request and waits for its answer (none: the reply
    // channel closed).
    template <class T>
    std::optional<T> serve(AccountRequest request, rt::OneshotReceiver<T> receiver) {
        EXPECT_TRUE(service->try_queue_service_request(std::move(request)));
        return runtime.block_on(receive(std::move(receiver)));
    }

    // "delivered", the sentence, or "closed" when no answer came.
    std::string feedback(std::string text = "It crashed.") {
        auto [reply, receiver] = rt::oneshot<base::Status>();
        const auto answer =
            serve(request::SendFeedback{std::move(text), std::move(reply)}, std::move(receiver));
        if (!answer)
            return "closed";
        return answer->has_value() ? "delivered" : answer->error();
    }

    // The outer optional is empty when the reply channel closed; the inner result holds the text
    // or the error sentence. Mind the order of the three flags, which the compiler cannot tell
    // apart.
    std::optional<base::Result<std::string>> classify(std::string document, bool ai_fallback,
                                                      bool background = false,
                                                      bool lookup = false) {
        auto [reply, receiver] = rt::oneshot<base::Result<std::string>>();
        return serve(request::Classify{ai_fallback, background, lookup, std::move(document),
                                       std::move(reply)},
                     std::move(receiver));
    }

    std::optional<base::Result<WorkoutsPage>> workouts(
        std::optional<std::uint64_t> cursor = std::nullopt) {
        auto [reply, receiver] = rt::oneshot<base::Result<WorkoutsPage>>();
        return serve(request::LoadValidatedWorkouts{cursor, std::move(reply)}, std::move(receiver));
    }

    std::optional<test_support::MemoryCredentialVault::Item> stored() const {
        return vault->item(std::string(vault_service), std::string(vault_user));
    }
};

}  // namespace account_task_test
