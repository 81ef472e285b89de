// The transport and the production check against a local HTTPS server with
// a throwaway authority: what arrives on the wire, and what comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "native-core/auth/transport/transport.hpp"
#include "native-core/auth/transport/transport_async.hpp"
#include "native-core/backend.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/api_client.hpp"
#include "support/http_server.hpp"

namespace {
namespace transport_send_test {

using test_support::HttpResponse;
using test_support::HttpServer;
using test_support::Stall;
using transport::ApiRoute;

// Time-outs short enough for a stalled server to trip quickly; a stall holds
// until released, so the time-out always fires first.
constexpr std::chrono::milliseconds kShortTimeout{400};
// Longer than any wait of the stall, so only a cancellation can end the
// transfer before the stall gives up.
constexpr std::chrono::milliseconds kLongTimeout{120'000};

// Shared fixture for the tests below. GoogleTest builds a new instance for each test, so every
// test starts with its own HTTPS server, no handlers and an empty request log; that is why tests
// can compare absolute request counts. A test registers handlers on `server`, makes a client bound
// to it, sends, and then checks both the reply and what the server recorded.
class TransportSend : public ::testing::Test {
  protected:
    HttpServer server{HttpServer::Scheme::https};

    // The settings come from the fixture's server, which is how the client gets to know its
    // throwaway authority. The check is EXPECT and not ASSERT because ASSERT can only be used in a
    // function returning void; a failed build is therefore reported here and a null pointer goes
    // back to the test.
    std::shared_ptr<https::Client> client(
        std::chrono::milliseconds request_timeout = std::chrono::seconds(10)) {
        const https::ClientSettings settings =
            test_support::api_client_settings(server, request_timeout);
        auto built = https::Client::build(settings);
        EXPECT_TRUE(built);
        return built;
    }

    // Static so that the handlers, mostly lambdas that do not capture `this`, can call it. The
    // extra headers are appended after Content-Type with their order and repeats kept, which the
    // Set-Cookie test relies on.
    static HttpResponse json(int status, std::string body, test_support::HttpHeaders extra = {}) {
        HttpResponse response;
        response.status = status;
        response.headers = {{"Content-Type", "application/json"}};
        response.headers.insert(response.headers.end(), extra.begin(), extra.end());
        response.body = std::move(body);
        return response;
    }

    // The result has two layers. The outer one fails when no response head was obtained
    // (connection, TLS, time-out, cancellation, unsendable request); once a head has arrived it
    // succeeds whatever the status, and `body` is a result of its own that fails if the content
    // was refused or cut short. The Cancellation passed here is a fresh one that nobody triggers,
    // so tests of cancelling must call the transport directly.
    base::Result<transport::TransportResponse> send(
        const std::shared_ptr<https::Client>& c, ApiRoute route,
        std::optional<std::string> credential = std::nullopt,
        std::optional<transport::JsonBody> body = std::nullopt) {
        return transport::send_request_blocking(c.get(), std::move(route), std::move(credential),
                                                std::move(body), https::Cancellation{});
    }
};

// Repeated headers stay repeated, so comparing the list also catches a field that was sent twice.
std::vector<std::string> names(const test_support::HttpRequest& request) {
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers) out.push_back(name);
    return out;
}

// The names of `request` that appear in `wanted`, in wire order.
std::vector<std::string> names_among(const test_support::HttpRequest& request,
                                     const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& name : names(request)) {
        if (std::find(wanted.begin(), wanted.end(), name) != wanted.end())
            out.push_back(name);
    }
    return out;
}

// One POST and one GET together cover both ways of carrying a credential: the same `credential`
// argument leaves as Authorization on the first route and as Cookie on the second, so the route
// decides which header it becomes.
TEST_F(TransportSend, HeadersArriveInTheirOrder) {
    server.handle("POST", "/play-sessions/desktop-movement-steps",
                  [](const auto&) { return json(200, "{}"); });
    server.handle("GET", "/api/auth/get-session", [](const auto&) { return json(200, "null"); });
    const auto c = client();

    ASSERT_TRUE(send(c, ApiRoute::DesktopMovementSteps{"acct-7"},
                     std::string("Bearer " + std::string(20, 't')),
                     nlohmann::json{{"schemaVersion", 1}}));
    ASSERT_TRUE(
        send(c, ApiRoute::GetSession{}, std::string("__Secure-better-auth.session_token=abc")));
    const auto requests = server.wait_for_requests(2);

    // The fixed part of the expected order. The two fields below are sent only when the machine
    // running the test yields a text for them, so the expectation asks the same functions instead
    // of assuming either outcome.
    std::vector<std::string> ours = {"Accept", "Origin", "X-App-Version", "X-App-Platform"};
    if (transport::os_version_text())
        ours.push_back("X-OS-Version");
    if (transport::device_model_text())
        ours.push_back("X-Device-Model");
    auto post_expected = ours;
    post_expected.insert(post_expected.end(),
                         {"X-Expected-Account-Id", "Authorization", "Content-Type"});
    // Cookie is added to the filter though the POST must not have one: a name outside the filter
    // would be dropped silently, while one inside it shows up as an extra entry and breaks the
    // comparison. In the same way Authorization in this list guards the GET below.
    auto all = post_expected;
    all.push_back("Cookie");
    EXPECT_EQ(names_among(requests[0], all), post_expected);

    const auto& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/play-sessions/desktop-movement-steps");
    EXPECT_EQ(post.header("User-Agent"), "Walkora-Companion/0.1.0");
    EXPECT_EQ(post.header("X-App-Platform"), "windows");
    EXPECT_EQ(post.header("X-App-Version"), "0.1.11");
    EXPECT_EQ(post.header("Origin"), "com.walkora.desktop:/");
    EXPECT_EQ(post.header("X-Expected-Account-Id"), "acct-7");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.body, R"({"schemaVersion":1})");
    // An "Expect: 100-continue" header would have the client hold the body back until the server
    // sends an interim reply.
    EXPECT_FALSE(post.header("Expect"));
    EXPECT_FALSE(post.header("X-OS-Version"));  // no kernel release passes the version rule

    auto get_expected = ours;
    get_expected.push_back("Cookie");
    EXPECT_EQ(names_among(requests[1], all), get_expected);
    // The route adds the query itself. The handler was registered under the bare path, so the
    // server matches without the query but records the full target.
    EXPECT_EQ(requests[1].target, "/api/auth/get-session?disableCookieCache=true");
    EXPECT_EQ(requests[1].header("Cookie"), "__Secure-better-auth.session_token=abc");
    EXPECT_FALSE(requests[1].header("Content-Type"));
    // Nothing but the named fields and what HTTP itself needs.
    for (const auto& name : names(requests[1])) {
        EXPECT_TRUE(name == "Host" || name == "User-Agent" ||
                    std::find(all.begin(), all.end(), name) != all.end())
            << name;
    }
}

TEST_F(TransportSend, PostWithoutBodyCarriesNoContentType) {
    server.handle("POST", "/api/auth/sign-out",
                  [](const auto&) { return json(200, R"({"success":true})"); });
    const auto reply = send(client(), ApiRoute::SignOut{});
    ASSERT_TRUE(reply);
    // Taken by value, so the request does not depend on the lifetime of the temporary list it is
    // picked from.
    const auto request = server.wait_for_requests(1)[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_FALSE(request.header("Content-Type"));
    // An absent body is still announced as zero bytes, so the server knows that nothing follows
    // the head.
    EXPECT_EQ(request.header("Content-Length"), "0");
    EXPECT_EQ(*reply->body, R"({"success":true})");
}

// Cookies are reported next to the body and not inside its result, so they survive both an error
// status and a refused body. An empty value counts as a cookie and keeps its place, while the
// unrelated header between them is skipped.
TEST_F(TransportSend, SetCookieValuesInOrderAndTheInvalidOne) {
    server.handle("GET", "/api/auth/get-session", [](const auto&) {
        return json(401, R"({"code":"X"})",
                    {{"Set-Cookie", "a=1; Secure"},
                     {"X-Other", "x"},
                     {"Set-Cookie", ""},
                     {"Set-Cookie", "b=2"}});
    });
    server.handle("POST", "/feedback", [](const auto&) {
        HttpResponse response;
        response.status = 200;
        // The content type would be refused too; the cookie is looked at first.
        response.headers = {{"Set-Cookie", "a=1"},
                            {"Set-Cookie", "bad=\xC3\xA9"},
                            {"Set-Cookie", "c=3"},
                            {"Content-Type", "text/html"}};
        response.body = "{}";
        return response;
    });
    const auto c = client();
    const auto ordered = send(c, ApiRoute::GetSession{});
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->status, 401);
    EXPECT_EQ(ordered->set_cookies, (std::vector<std::string>{"a=1; Secure", "", "b=2"}));
    EXPECT_EQ(*ordered->body, R"({"code":"X"})");

    const auto invalid = send(c, ApiRoute::Feedback{});
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->status, 200);
    // The value with non-ASCII bytes is left out, but collecting goes on after it: "c=3" is still
    // reported. Only the body turns into an error.
    EXPECT_EQ(invalid->set_cookies, (std::vector<std::string>{"a=1", "c=3"}));
    ASSERT_FALSE(invalid->body);
    EXPECT_EQ(invalid->body.error(), "The server returned an invalid cookie header.");
}

TEST_F(TransportSend, ContentTypeRule) {
    const std::string rollout =
        "Sign-in returned an unexpected response. The desktop rollout may not be ready.";
    struct Case {
        std::optional<std::string> content_type;
        bool accepted;
    };
    // The media type is compared exactly and case-sensitively, after cutting at ';' and dropping
    // the space before it: "application/json ;" passes and "Application/JSON" does not.
    // "application/jsonx" rules out a mere prefix match, and the last entry sends no Content-Type
    // at all.
    const std::vector<Case> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json ;", true},
        {"Application/JSON", false},
        {"text/html; charset=utf-8", false},
        {"application/jsonx", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Registering the same method and path again replaces the earlier handler. Capturing the
        // loop variable by reference works because the reply has been received before the
        // iteration ends.
        server.handle("POST", "/feedback", [&](const auto&) {
            HttpResponse response;
            if (c.content_type)
                response.headers = {{"Content-Type", *c.content_type}};
            response.body = "{}";
            return response;
        });
        const auto reply = send(client(), ApiRoute::Feedback{});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        if (c.accepted) {
            // The fallback text turns a refused body into an ordinary mismatch instead of reading
            // a value that is not there.
            EXPECT_EQ(reply->body.value_or("<failed>"), "{}") << c.content_type.value_or("<none>");
        } else {
            ASSERT_FALSE(reply->body) << *c.content_type;
            EXPECT_EQ(reply->body.error(), rollout);
        }
    }
}

TEST_F(TransportSend, BodyLimitIsInclusive) {
    // Exactly the limit is accepted and one byte more is refused. The body is nothing but spaces,
    // which is not valid JSON, so this also shows that the transport hands the text on without
    // parsing it.
    for (std::size_t size : {backend::kReplyBodyLimit, backend::kReplyBodyLimit + 1}) {
        server.handle("POST", "/play-sessions",
                      [&](const auto&) { return json(200, std::string(size, ' ')); });
        const auto reply = send(client(), ApiRoute::PlaySessions{});
        ASSERT_TRUE(reply);
        if (size == backend::kReplyBodyLimit) {
            ASSERT_TRUE(reply->body);
            EXPECT_EQ(reply->body->size(), size);
        } else {
            ASSERT_FALSE(reply->body);
            EXPECT_EQ(reply->body.error(), "Sign-in response exceeded the size limit.");
        }
    }
}

TEST_F(TransportSend, RedirectsAreNotFollowed) {
    server.handle("POST", "/feedback", [](const auto&) {
        return json(302, "{}", {{"Location", "/elsewhere"}});
    });
    const auto reply = send(client(), ApiRoute::Feedback{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    // The 302 reaches the caller unchanged. Had the client gone on to "/elsewhere", the server
    // would have logged a second request.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Walks through the points where a transfer can break. Without a head, the stall, the untrusted
// certificate and the refused connection all give the same sentence in the outer result; after the
// head, the status is kept and only the body fails.
TEST_F(TransportSend, StallsAndFailuresBeforeAndAfterTheHead) {
    const std::string unreachable = "Could not reach sign-in. Check your connection and retry.";
    Stall before;
    Stall during;
    server.handle("GET", "/api/auth/get-session", [&](const auto&) {
        HttpResponse response = json(200, "{}");
        response.stall_before_headers = before;
        return response;
    });
    server.handle("POST", "/feedback", [&](const auto&) {
        HttpResponse response = json(200, std::string(1000, ' '));
        response.stall_in_body = during;
        // 10 of the 1000 bytes are sent, so the client already has the status and part of the body
        // when its time-out fires.
        response.stall_after_body_bytes = 10;
        return response;
    });
    const auto c = client(kShortTimeout);
    const auto no_head = send(c, ApiRoute::GetSession{});
    ASSERT_FALSE(no_head);
    EXPECT_EQ(no_head.error(), unreachable);

    const auto in_body = send(c, ApiRoute::Feedback{});
    ASSERT_TRUE(in_body);
    EXPECT_EQ(in_body->status, 200);
    ASSERT_FALSE(in_body->body);
    EXPECT_EQ(in_body->body.error(), "Could not read sign-in response.");
    // Lets the two held responses finish before the server is stopped further down.
    before.release();
    during.release();

    // The system store does not trust the throwaway authority.
    https::ClientSettings settings = c->settings();
    settings.ca_file.clear();
    const auto untrusting = https::Client::build(settings);
    const auto tls = send(untrusting, ApiRoute::GetSession{});
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error(), unreachable);

    server.stop();
    const auto refused = send(c, ApiRoute::GetSession{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), unreachable);
}

TEST_F(TransportSend, CancellationStopsTheTransfer) {
    Stall stall;
    server.handle("GET", "/api/auth/get-session", [&](const auto&) {
        HttpResponse response = json(200, "{}");
        response.stall_before_headers = stall;
        return response;
    });
    const auto c = client(kLongTimeout);
    https::Cancellation cancel;
    // Waiting for the stall first makes sure that the request has reached the server, so the
    // cancellation hits a transfer in progress and not one that has yet to start.
    std::thread canceller([&] {
        ASSERT_TRUE(stall.wait_reached());
        cancel.cancel();
    });
    const auto reply = transport::send_request_blocking(c.get(), ApiRoute::GetSession{},
                                                        std::nullopt, std::nullopt, cancel);
    // Joined before any assertion that can leave the test early, since destroying a std::thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Sign-in request canceled.");
    // The connection was closed, not left running behind the caller's back.
    EXPECT_TRUE(stall.wait_abandoned());
}

// Values that would change the request's structure are refused before anything is sent: ".." as a
// path segment would point to another path, and a CR LF inside a header value would end that line
// and begin a new one. The caller gets the same sentence as for a network failure, so only the
// empty request log at the end proves that nothing went out.
TEST_F(TransportSend, UnsendableRequestNeverConnects) {
    const auto c = client();
    for (auto route : {ApiRoute(ApiRoute::ValidatedWorkouts{".."}),
                       ApiRoute(ApiRoute::DesktopMovementSteps{"a\r\nb: c"})}) {
        const auto reply = send(c, route);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Could not reach sign-in. Check your connection and retry.");
    }
    const auto cookie = send(c, ApiRoute::GetSession{}, std::string("n=v\r\nX-Injected: 1"));
    ASSERT_FALSE(cookie);
    EXPECT_TRUE(server.requests().empty());
}

// Reuses the server and helpers for the configuration check. Its result has a single layer: either
// a parsed AppConfig or one sentence that names the stage that failed.
class ProductionCheck : public TransportSend {
  protected:
    base::Result<backend::AppConfig> check(
        std::chrono::milliseconds timeout = backend::kConfigTimeout) {
        // The temporary client lives until the end of this full expression, so the raw pointer
        // stays valid for the whole blocking call. The time-out is given to the call itself, not
        // to the client.
        return backend::check_production_blocking(client().get(), https::Cancellation{}, timeout);
    }
    // The handler keeps its own copy of the response, so later changes to the caller's variable
    // have no effect until answer() is called again, which replaces the handler. Copies of a Stall
    // share their state, though, so a test can still release the one in its own variable.
    void answer(HttpResponse response) {
        server.handle("GET", "/app/config", [response](const auto&) { return response; });
    }
    // `extra` is placed just before the closing brace, so it must be empty or begin with a comma:
    // `,"a":1` gives `..."ddragonVersion":"1.0.0","a":1}`. With no argument the result is a
    // configuration that passes the check.
    static std::string config(std::string_view extra = "") {
        return R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":true,"ddragonVersion":"1.0.0")" +
               std::string(extra) + "}";
    }
};

TEST_F(ProductionCheck, YieldsTheWholeConfiguration) {
    answer(json(
        200,
        config(
            R"(,"desktopAuth":{"version":1,"google":true,"riot":false,"apple":false,"emailOtp":true},)"
            R"("desktopMovementSteps":{"version":1})")));
    const auto read = check();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->desktop_auth, (backend::DesktopAuth{1, true, false, false, true}));
    EXPECT_EQ(read->desktop_movement_steps, (backend::DesktopMovementStepsCapability{1}));
    EXPECT_TRUE(read->email_otp_enabled);
    EXPECT_TRUE(read->riot_oauth_sign_in_enabled);

    const auto request = server.wait_for_requests(1)[0];
    EXPECT_EQ(request.target, "/app/config");
    EXPECT_EQ(request.header("Accept"), "application/json");
    // Unlike the sends above, this request carries none of the X-App fields, no Origin and no
    // credential.
    for (const auto& [name, value] : request.headers) {
        EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept") << name;
    }

    // A desktopAuth object with nothing but its version leaves that one field empty; the rest of
    // the configuration is still accepted.
    answer(json(200, config(R"(,"desktopAuth":{"version":1})")));
    const auto malformed = check();
    ASSERT_TRUE(malformed);
    EXPECT_FALSE(malformed->desktop_auth);
}

// Each step spoils one stage of the check and expects that stage's own sentence. The server is
// stopped last because the earlier steps need its answers.
TEST_F(ProductionCheck, Sentences) {
    HttpResponse unavailable = json(503, std::string(200000, 'x'));
    // The body is never read: a stall in it would otherwise time out.
    unavailable.stall_in_body = Stall{};
    unavailable.stall_after_body_bytes = 0;
    answer(unavailable);
    EXPECT_EQ(check().error(), "Production config returned HTTP 503.");
    unavailable.stall_in_body->release();

    // The body is a valid configuration, so only the content type can be the reason for the
    // refusal.
    HttpResponse html = json(200, config());
    html.headers = {{"Content-Type", "text/html"}};
    answer(html);
    EXPECT_EQ(check().error(), "Production config did not return JSON.");

    answer(json(200, std::string(backend::kReplyBodyLimit + 1, ' ')));
    EXPECT_EQ(check().error(), "Production config response exceeded the size limit.");

    // Well-formed JSON that lacks the other fields config() supplies, so it gets past the type and
    // size checks and fails on its shape.
    answer(json(200, R"({"minVersion":"1.2.3"})"));
    EXPECT_EQ(check().error(), "Production returned an unexpected config format.");

    Stall before;
    HttpResponse stalled = json(200, config());
    stalled.stall_before_headers = before;
    answer(stalled);
    EXPECT_EQ(check(kShortTimeout).error(), "Production connection check timed out.");
    before.release();

    // The same short time-out gives a different sentence once the head has arrived: here the 200
    // and 5 body bytes get through before the stall, whereas the previous step never received a
    // head.
    Stall during;
    HttpResponse partial = json(200, config());
    partial.stall_in_body = during;
    partial.stall_after_body_bytes = 5;
    answer(partial);
    EXPECT_EQ(check(kShortTimeout).error(),
              "Could not read production config within the request timeout.");
    during.release();

    // A null client is reported as an error of its own, before any network use.
    EXPECT_EQ(backend::check_production_blocking(nullptr, https::Cancellation{}).error(),
              "Could not initialize the production connection check.");
    server.stop();
    EXPECT_EQ(check().error(),
              "Could not reach production. Check your network and TLS connection.");
}

}  // namespace transport_send_test
}  // namespace

namespace {
namespace transport_send_test {

// Runs the task-based versions on a runtime against the same server. They take the shared pointer
// to the client, where the blocking versions take a raw one.
class AsyncSend : public TransportSend {};

TEST_F(AsyncSend, SendAndCheckOnTheRuntime) {
    server.handle("POST", "/feedback",
                  [](const auto&) { return json(200, R"({"success":true})"); });
    server.handle("GET", "/app/config", [](const auto&) {
        return json(200,
                    R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
                    R"("ddragonVersion":"1.0.0"})");
    });
    rt::Runtime runtime;
    const auto c = client();
    // block_on runs the task to its end and returns its result, which has the same two layers as
    // the blocking send.
    auto reply = runtime.block_on(transport::send_request(c, ApiRoute::Feedback{}, std::nullopt,
                                                          nlohmann::json{{"message", "hi"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(*reply->body, R"({"success":true})");
    EXPECT_EQ(server.wait_for_requests(1)[0].body, R"({"message":"hi"})");

    auto config = runtime.block_on(backend::check_production(c, backend::kConfigTimeout));
    ASSERT_TRUE(config) << config.error();
    // desktopAuth is missing from the answer altogether, which leaves the field empty and is not
    // an error.
    EXPECT_FALSE(config->desktop_auth);
    EXPECT_EQ(config->min_version, "1.2.3");
}

// Both handlers hold on one shared Stall whose counts add up: the first request makes one reached
// and one abandoned, the second makes two of each. Waiting for 2 in the second half therefore
// cannot be satisfied by the first request.
TEST_F(AsyncSend, AbortingTheTaskStopsTheTransfer) {
    Stall stall;
    server.handle("GET", "/api/auth/get-session", [&](const auto&) {
        HttpResponse response = json(200, "{}");
        response.stall_before_headers = stall;
        return response;
    });
    server.handle("GET", "/app/config", [&](const auto&) {
        HttpResponse response = json(200, "{}");
        response.stall_before_headers = stall;
        return response;
    });
    rt::Runtime runtime;
    const auto c = client(kLongTimeout);
    // This local task handle hides the fixture's send() for the rest of the test.
    auto send = runtime.spawn(
        transport::send_request(c, ApiRoute::GetSession{}, std::nullopt, std::nullopt));
    // The abort must come after the request has arrived; otherwise the task might be stopped
    // before it opened a connection, and there would be nothing to abandon.
    ASSERT_TRUE(stall.wait_reached(1));
    send.abort();
    // The client hung up: the blocking job did not run on to its time-out.
    EXPECT_TRUE(stall.wait_abandoned(1));

    // The check takes its own time-out, so the long one is passed here as well; with a short one
    // the connection could close because of the time-out and not the abort.
    auto check = runtime.spawn(backend::check_production(c, kLongTimeout));
    ASSERT_TRUE(stall.wait_reached(2));
    check.abort();
    EXPECT_TRUE(stall.wait_abandoned(2));
    stall.release();
}

}  // namespace transport_send_test
}  // namespace
