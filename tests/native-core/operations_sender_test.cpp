// The telemetry sender on virtual time against a local HTTPS server: the
// waits between posts, what goes on the wire, and when it stops.
#include "native-core/operations_sender.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/api_client.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace operations_sender_test {

using namespace std::chrono_literals;
using operations::Operation;
using operations::OperationsRecorder;
using operations::Outcome;
using operations::SenderWake;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

HttpResponse reply(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

// The operation names in a body's events, in order, joined by blanks.
std::string operations_in(std::string_view body) {
    std::string out;
    constexpr std::string_view key = "\"operation\":\"";
    for (auto at = body.find(key); at != std::string_view::npos; at = body.find(key, at)) {
        at += key.size();
        const auto end = body.find('"', at);
        if (!out.empty())
            out += ' ';
        out += body.substr(at, end - at);
        at = end;
    }
    return out;
}

// A sender on virtual time, its recorder, and a server that answers
// "/events/track" from a script and notes when (in virtual seconds since
// the sender started) each post arrived.
class OperationsSender : public ::testing::Test {
  protected:
    using Script = std::function<HttpResponse(std::size_t post)>;  // post counts from 1

    HttpServer server{HttpServer::Scheme::https};
    rt::TestRuntime runtime;
    std::shared_ptr<SenderWake> wake = std::make_shared<SenderWake>();
    std::shared_ptr<OperationsRecorder> recorder = std::make_shared<OperationsRecorder>(wake);
    rt::JoinHandle<void> sender;

    ~OperationsSender() override { sender.abort(); }

    https::ClientSettings client_settings() const {
        return test_support::pointed_at(server, operations::sender_client_settings());
    }

    void start(Script script) {
        script_ = std::move(script);
        server.handle("POST", "/events/track", [this](const HttpRequest&) {
            std::size_t post = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                post_times_.push_back(
                    std::chrono::duration_cast<std::chrono::seconds>(runtime.now() - started_));
                post = post_times_.size();
            }
            return script_(post);
        });
        started_ = runtime.now();
        sender = runtime.spawn(operations::run_sender(recorder, wake, client_settings()));
        runtime.run_until_idle();
    }

    // One failed operation, started now on the runtime's clocks.
    void record_failure(Operation operation) {
        recorder->record({.operation = operation,
                          .outcome = Outcome::Failure,
                          .started = runtime.now(),
                          .started_at = operations::WallTime(
                              std::chrono::milliseconds(runtime.clock().wall_ms())),
                          .armed = true},
                         runtime.now());
    }

    std::vector<std::chrono::seconds> post_times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return post_times_;
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) out.push_back(request.body);
        return out;
    }

  private:
    Script script_;
    rt::MonoTime started_{};
    std::mutex mutex_;
    std::vector<std::chrono::seconds> post_times_;
};

TEST_F(OperationsSender, ServiceUnavailableBacksOffAndDropsABodyAfterThreeAttempts) {
    record_failure(Operation::AppStart);
    start([this](std::size_t post) {
        // Something new is measured while each post is in flight.
        record_failure(static_cast<Operation>(post));
        return reply(503, "");
    });
    runtime.advance(3'661s);

    // First post when due, then waits of 120, 240, 480, 960 and 1800 s.
    EXPECT_EQ(post_times(),
              (std::vector<std::chrono::seconds>{60s, 180s, 420s, 900s, 1860s, 3660s}));
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(operations_in(sent[0]), "app.start");
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(sent[2], sent[0]);
    // After the third failed attempt its counter is gone; the next body holds
    // only what was measured later.
    EXPECT_EQ(operations_in(sent[3]), "app.quit window.open window.close");
    EXPECT_EQ(sent[4], sent[3]);
    EXPECT_EQ(sent[5], sent[3]);
    EXPECT_FALSE(sender.is_finished());
}

TEST_F(OperationsSender, FalseAcknowledgementAndOversizedReplyAreRetried) {
    record_failure(Operation::UpdateCheck);
    // The oversized reply would read as a success if it were parsed.
    const std::string oversized = R"({"success":true})" + std::string(20'000 - 16, ' ');
    start([&](std::size_t post) {
        switch (post) {
            case 1:
                return reply(200, R"({"success":false})");
            case 2:
                return reply(200, oversized);
            default:
                return reply(200, R"({"success":true})");
        }
    });
    runtime.advance(2'000s);

    EXPECT_EQ(post_times(), (std::vector<std::chrono::seconds>{60s, 180s, 420s}));
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(sent[2], sent[0]);
    // Delivered: the counter is gone and nothing more is posted.
    EXPECT_TRUE(recorder->aggregator().lock()->entries.empty());
}

TEST_F(OperationsSender, RefusalStopsTheSenderForGood) {
    for (const int status : {404, 401}) {
        SCOPED_TRACE(status);
        recorder = std::make_shared<OperationsRecorder>(wake);
        record_failure(Operation::CatalogRefresh);
        const auto before = server.requests().size();
        start([status](std::size_t) { return reply(status, R"({"success":true})"); });
        runtime.advance(61s);

        EXPECT_TRUE(sender.is_finished());
        EXPECT_EQ(server.requests().size(), before + 1);
        record_failure(Operation::CatalogRefresh);
        {
            auto aggregator = recorder->aggregator().lock();
            EXPECT_TRUE(aggregator->closed);
            EXPECT_TRUE(aggregator->entries.empty());
        }
        runtime.advance(3'600s);
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

TEST_F(OperationsSender, WakeUpBeforeTheDueTimeSendsNothingEarly) {
    record_failure(Operation::AppQuit);
    start([](std::size_t) { return reply(200, R"({"success":true})"); });
    runtime.advance(30s);
    wake->fire();
    wake->fire();
    runtime.run_until_idle();
    EXPECT_TRUE(server.requests().empty());

    runtime.advance(30s);
    EXPECT_EQ(post_times(), (std::vector<std::chrono::seconds>{60s}));
}

// Aborted once the post has reached the service; then reports whether the
// service saw the client hang up before the post's own 8-second time-out
// would have ended it.
rt::Task<bool> abort_when_posted(const rt::JoinHandle<void>& sender, test_support::Stall stall) {
    // Virtual time stands still while a blocking job is in flight: the wait
    // for the post starts only once the post is due.
    co_await rt::sleep(60s);
    auto reached = [stall] { return stall.wait_reached(); };
    auto posted = co_await rt::spawn_blocking(std::move(reached));
    if (!posted.value_or(false))
        co_return false;
    sender.abort();
    auto abandoned = [stall] { return stall.wait_abandoned(1, std::chrono::seconds(5)); };
    auto hung_up = co_await rt::spawn_blocking(std::move(abandoned));
    co_return hung_up.value_or(false);
}

TEST_F(OperationsSender, AbortingTheSenderHangsUpThePostInFlight) {
    test_support::Stall stall;
    record_failure(Operation::AppStart);
    start([stall](std::size_t) {
        auto response = reply(200, R"({"success":true})");
        response.stall_before_headers = stall;
        return response;
    });
    auto aborting = runtime.spawn(abort_when_posted(sender, stall));
    EXPECT_TRUE(runtime.block_on(aborting.join()).value_or(false));
    EXPECT_TRUE(sender.is_finished());
    stall.release();
}

TEST_F(OperationsSender, EndsAtOnceWithoutAClient) {
    auto settings = client_settings();
    settings.origin = "http://127.0.0.1:1";
    sender = runtime.spawn(operations::run_sender(recorder, wake, settings));
    runtime.run_until_idle();
    EXPECT_TRUE(sender.is_finished());
}

TEST(OperationsSenderRequest, PostsTheBodyUnchangedWithoutCredentialOrFixedHeaders) {
    const auto client =
        https::Client::build({.origin = "https://api.example.test", .request_timeout = 10s});
    ASSERT_TRUE(client);
    const auto request = operations::post_batch(*client, R"({"type":"desktop.operations"})");
    EXPECT_EQ(request.method, https::Method::Post);
    EXPECT_EQ(request.url, "https://api.example.test/events/track");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name, "Content-Type");
    EXPECT_EQ(request.headers[0].value, "application/json");
    EXPECT_EQ(request.body, R"({"type":"desktop.operations"})");
    EXPECT_EQ(request.timeout, 8s);

    const auto settings = operations::sender_client_settings();
    EXPECT_EQ(settings.connect_timeout, 3s);
    EXPECT_EQ(settings.request_timeout, 8s);
    EXPECT_FALSE(settings.use_environment_proxy);
}

// The whole road: start-up installs the recorder with the install id from the
// data folder, subsystems measure through the process-wide handle, and the
// service receives one post per due batch, straight past a proxy that the
// environment names.
TEST(OperationsSenderEndToEnd, MeasurementsReachTheServiceEveryMinute) {
    // A process installs its recorder once; a repeat in the same process
    // would find the first run's.
    if (operations::installed_recorder() != nullptr)
        GTEST_SKIP() << "needs a fresh process";
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    {
        HttpServer server{HttpServer::Scheme::https};
        server.handle("POST", "/events/track",
                      [](const HttpRequest&) { return reply(200, R"({"success":true})"); });
        test_support::TempDir data;
        const auto now_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        rt::TestRuntime runtime(now_ms);

        // Disabled: nothing is installed.
        operations::start_recorder(runtime, operations::telemetry_enabled(true, false));
        EXPECT_EQ(operations::installed_recorder(), nullptr);

        const auto settings =
            test_support::pointed_at(server, operations::sender_client_settings());
        operations::start_recorder(runtime, operations::telemetry_enabled(true, true), settings);
        operations::start_recorder(runtime, true, settings);  // a second start spawns nothing
        ASSERT_NE(operations::installed_recorder(), nullptr);
        const auto id = operations::load_install_id(data.path());
        ASSERT_TRUE(id.has_value());
        operations::set_install_id(*id);
        runtime.run_until_idle();

        operations::finish_operation(operations::begin_operation(Operation::AppStart),
                                     Outcome::Success);
        { auto abandoned = operations::begin_operation(Operation::WindowOpen); }
        runtime.advance(60s);
        ASSERT_EQ(server.requests().size(), 1u);

        operations::finish_operation(operations::begin_operation(Operation::UpdateCheck),
                                     Outcome::Unavailable);
        runtime.advance(60s);
        operations::discard_operation(operations::begin_operation(Operation::UpdateInstall));
        runtime.advance(60s);
        operations::finish_operation(operations::begin_operation(Operation::AppQuit),
                                     Outcome::Success);
        operations::wake_sender();
        runtime.advance(60s);

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(operations_in(requests[0].body), "app.start window.open");
        EXPECT_EQ(operations_in(requests[1].body), "update.check");
        EXPECT_EQ(operations_in(requests[2].body), "app.quit");
        for (const auto& request : requests) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, "/events/track");
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.header("Cookie"), std::nullopt);
            EXPECT_EQ(request.header("Authorization"), std::nullopt);
            EXPECT_EQ(request.header("X-App-Version"), std::nullopt);
            EXPECT_EQ(request.header("X-App-Platform"), std::nullopt);
            EXPECT_NE(request.body.find("\"installId\":\"" + *id + "\""), std::string::npos);
        }
    }
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
}

}  // namespace operations_sender_test
}  // namespace
