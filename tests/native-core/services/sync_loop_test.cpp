// The sync loop on virtual time against a local HTTPS server for the
// production check, with a scripted account task for the uploads and a
// real local store; and the services' standings entry.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native-core/backend.hpp"
#include "native-core/local_store/local_store.hpp"
#include "support/api_client.hpp"
#include "support/core_fixture.hpp"
#include "support/database_probe.hpp"
#include "support/http_server.hpp"

namespace {
namespace sync_loop_test {

using namespace std::chrono_literals;
using local_store::SessionRecord;
using local_store::StepUploadBatch;
using test_support::HttpResponse;
using test_support::HttpServer;
using test_support::Stall;

constexpr const char* kAccount = "acct-1";
// Passed to the loop and to the direct checks, so a stalled reply ends in a timeout after 400 ms
// instead of after the default wait.
constexpr std::chrono::milliseconds kShortTimeout{400};

// `capabilities` is pasted straight after the last fixed member, so it has to start with a comma;
// an empty string still gives a valid object.
std::string config(std::string_view capabilities) {
    return R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
           R"("ddragonVersion":"1.0.0")" +
           std::string(capabilities) + "}";
}
constexpr std::string_view kBoth =
    R"(,"playSessions":{"version":1},"desktopMovementSteps":{"version":1})";
constexpr std::string_view kSessionsOnly = R"(,"playSessions":{"version":1})";
// `playSessions` is present here but with version 2. The check still reads it, yet the loop
// uploads no sessions for it, so this tests the version and not a missing member.
constexpr std::string_view kStepsOnly =
    R"(,"playSessions":{"version":2},"desktopMovementSteps":{"version":1})";

// The content type is a parameter because the production check depends on it. Tests that need
// another status or no headers change the returned response.
HttpResponse json(std::string body, std::string content_type = "application/json") {
    HttpResponse response;
    response.headers = {{"Content-Type", std::move(content_type)}};
    response.body = std::move(body);
    return response;
}

// Fixture for the loop tests. The account task is played by `script`, which also records what it
// was asked, and `server` answers the config request. Tests count cycles by counting those
// requests, since a signed-in cycle begins with one check.
class SyncLoop : public core_fixture::CoreFixture {
  protected:
    // The loop is deliberately not started here: a test may first change the account, the config
    // reply or the stored rows, and then call `start_loop()`.
    void SetUp() override {
        CoreFixture::SetUp();
        start();
        become(core_fixture::signed_in(kAccount));
        answer(json(config(kBoth)));
        // Until a test says otherwise the account task refuses uploads, so
        // the sessions stay due and every cycle offers them again.
        script->sessions = [](const std::string&) -> base::Result<std::string> {
            return base::fail("Session sharing failed; retrying later.");
        };
        // An answer of nothing to upload ends the step phase after a single ask.
        script->steps = [](const auto&) -> auth::StepShareOutcome {
            return auth::step_share::NothingToUpload{};
        };
    }

    // Moves the wake receiver out of `loops`, so a test can call this once. The final
    // `run_until_idle()` brings the loop to its first wait before the test raises a wake or moves
    // the clock.
    void start_loop() {
        ASSERT_TRUE(loops && loops->sync_wake);
        services::SyncPorts ports;
        auto made = client();
        // The client is built once and the same shared pointer is returned at each call, so all
        // cycles of a test use one client.
        ports.api_client = [made] { return made; };
        ports.config_timeout = kShortTimeout;
        spawn(services::run_sync_loop(core, std::move(*loops->sync_wake), ports));
        runtime.run_until_idle();
    }
    std::shared_ptr<const https::Client> client() {
        const https::ClientSettings settings = test_support::api_client_settings(server);
        return https::Client::build(settings);
    }
    // Sets the config reply for the requests that follow; tests call it again between cycles. The
    // response is captured by value, so the argument need not outlive the call.
    void answer(HttpResponse response) {
        server.handle("GET", "/app/config", [response](const auto&) { return response; });
    }
    // Raises `sync_wake` as the tracker does and lets the cycle run.
    void wake_and_run() {
        {
            // The tracker lock is confined to this scope and released before the runtime runs any
            // task.
            auto cell = core->tracker.lock();
            cell->tracker->send_sync_wake();
        }
        // Running until idle first lets the loop take the wake and start its 5 s delay at the
        // current virtual time. The 6 s step then passes the delay with one second to spare.
        runtime.run_until_idle();
        runtime.advance(6s);
    }
    // Counts by path, so requests to other endpoints don't add to the number of cycles.
    std::size_t config_requests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.path == "/app/config";
        return count;
    }

    // Finished sessions that ended after the account was bound, waiting for
    // upload.
    std::vector<SessionRecord> add_sessions(std::size_t count) {
        std::vector<SessionRecord> sessions;
        // Starts one minute ahead of the clock. A session that ended before the account was bound
        // would not be due for upload.
        const std::uint64_t base = clock.wall_ms() + 60'000;
        for (std::size_t i = 0; i < count; ++i) {
            SessionRecord record;
            record.app_name = "Game.exe";
            // Adding the counter to 100,000,000,000 gives exactly twelve digits, the length of the
            // last UUID group. `next_` lives in the fixture, so a second call in the same test
            // continues the numbering instead of repeating ids.
            record.upload_id =
                "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + next_++);
            record.title = "Game";
            record.title_source = local_store::TitleSource::Catalog;
            // Starts are 1,000,000 ms apart and a session lasts 900,000 ms, so the sessions of one
            // call never overlap and their end times have a clear order.
            record.started_at_ms = base + i * 1'000'000;
            record.ended_at_ms = record.started_at_ms + 900'000;
            record.elapsed_secs = 900;
            sessions.push_back(record);
        }
        auto store = services::shared_handle(core);
        // The first argument says that no session is running; the finished ones are stored with it
        // in the same call.
        EXPECT_TRUE((*store)->save_active_session(std::nullopt, sessions));
        return sessions;
    }
    // Reads through a separate raw connection, so the check sees what was written to the file and
    // not what the store holds in memory.
    std::int64_t query(const std::filesystem::path& file, std::string_view sql) {
        auto raw = test_support::raw_connection(dir.path() / file);
        return test_support::query_integer(raw, sql);
    }

    HttpServer server{HttpServer::Scheme::https};
    std::size_t next_ = 0;
};

// A raise of `sync_wake` starts a cycle after a settle delay of 5 s.
TEST_F(SyncLoop, ACycleFollowsAWakeFiveSecondsLater) {
    start_loop();
    wake_and_run();
    runtime.advance(60s);  // the binding's own cycle has run
    // Taken after the earlier cycles have settled, so the comparisons below count just the wake
    // raised next.
    const std::size_t checks = config_requests();
    {
        auto cell = core->tracker.lock();
        cell->tracker->send_sync_wake();
    }
    runtime.run_until_idle();
    // Together with the 1 ms step below this pins the delay from both sides: no request at 4,999
    // ms, one request at 5,000 ms.
    runtime.advance(4999ms);
    runtime.run_until_idle();
    EXPECT_EQ(config_requests(), checks);
    runtime.advance(1ms);
    runtime.run_until_idle();
    EXPECT_EQ(config_requests(), checks + 1);
}

TEST_F(SyncLoop, SignedOutCyclesMakeNoRequest) {
    // Replaces the signed-in state from `SetUp()` before the loop starts, so no cycle ever sees an
    // account.
    become(auth::signed_out_state());
    start_loop();
    // Gives the loop something it could upload, so the missing requests can't be explained by an
    // empty store.
    add_sessions(1);
    wake_and_run();
    runtime.advance(301s);  // and the pause
    EXPECT_EQ(config_requests(), 0u);
    EXPECT_TRUE(script->session_documents.empty());
}

TEST_F(SyncLoop, TheProductionCheckGatesEveryUpload) {
    start_loop();
    add_sessions(1);
    HttpResponse unavailable = json(config(kBoth));
    unavailable.status = 503;
    HttpResponse untyped = json(config(kBoth));
    untyped.headers.clear();
    std::string exact = config(kSessionsOnly);
    // Pads with trailing spaces, which JSON allows, until the body is exactly as long as the
    // limit. One more space in the table below then fails on size alone, with the same content.
    exact.append(backend::kReplyBodyLimit - exact.size(), ' ');
    Stall head_stall;
    HttpResponse stalled_head = json(config(kBoth));
    stalled_head.stall_before_headers = head_stall;
    Stall body_stall;
    HttpResponse stalled_body = json(config(kBoth));
    stalled_body.stall_in_body = body_stall;
    // The headers and the first ten body bytes arrive before the stall, so this case times out
    // while reading the body and not while waiting for the head.
    stalled_body.stall_after_body_bytes = 10;

    struct Case {
        const char* what;
        HttpResponse response;
        bool uploads;
    };
    const Case cases[] = {
        {"503", unavailable, false},
        {"capital media type", json(config(kBoth), "Application/JSON"), false},
        {"no media type", untyped, false},
        {"charset parameter", json(config(kBoth), "application/json; charset=utf-8"), true},
        {"131072 bytes", json(exact), true},
        {"131073 bytes", json(exact + " "), false},
        {"not a config", json(R"({"minVersion":"1.2.3"})"), false},
        {"stalled head", stalled_head, false},
        {"stalled body", stalled_body, false},
    };
    // Running total of expected uploads. The scripted refusal keeps the one session due, so a
    // passing check adds one document and a failing check adds none: the total goes 0, 0, 0, 1, 2
    // and then stays at 2.
    std::size_t documents = 0;
    for (const auto& c : cases) {
        answer(c.response);
        wake_and_run();
        documents += c.uploads ? 1 : 0;
        EXPECT_EQ(script->session_documents.size(), documents) << c.what;
    }
    // Released after all cases have run, so the two stalled cycles can end by their timeout but
    // not by a late reply.
    head_stall.release();
    body_stall.release();
    // Every cycle made exactly one check.
    EXPECT_EQ(config_requests(), std::size(cases));
}

// Calls the production check directly, without the loop, because the loop tests can see that an
// upload was withheld but not which sentence the check gave.
TEST(ProductionConfig, StallsBeforeTheHeadAndInTheBodyHaveTheirOwnSentences) {
    HttpServer server{HttpServer::Scheme::https};
    const https::ClientSettings settings = test_support::api_client_settings(server);
    const auto client = https::Client::build(settings);
    const auto fetch = [&] {
        return backend::check_production_blocking(client.get(), https::Cancellation{},
                                                  kShortTimeout);
    };

    Stall head;
    HttpResponse stalled_head = json(config(kBoth));
    stalled_head.stall_before_headers = head;
    // The handler refers to the local response, which therefore has to live until the fetch has
    // returned.
    server.handle("GET", "/app/config", [&](const auto&) { return stalled_head; });
    EXPECT_EQ(fetch().error(), "Production connection check timed out.");
    head.release();

    Stall body;
    HttpResponse stalled_body = json(config(kBoth));
    stalled_body.stall_in_body = body;
    stalled_body.stall_after_body_bytes = 10;
    server.handle("GET", "/app/config", [&](const auto&) { return stalled_body; });
    EXPECT_EQ(fetch().error(), "Could not read production config within the request timeout.");
    body.release();

    server.handle("GET", "/app/config", [](const auto&) { return json(config(kStepsOnly)); });
    // Leaves out the timeout argument, so this successful read goes through the default.
    const auto read = backend::check_production_blocking(client.get(), https::Cancellation{});
    ASSERT_TRUE(read) << read.error();
    // The versions are reported as sent, even 2 for play sessions. The check doesn't judge them;
    // refusing an unsuitable version is left to the loop.
    EXPECT_EQ(read->play_sessions, (backend::PlaySessionsCapability{2}));
    EXPECT_EQ(read->desktop_movement_steps, (backend::DesktopMovementStepsCapability{1}));
}

// The two phases are gated separately: the first cycle runs steps without sessions, the second
// sessions without steps. The same session is due in both, so only the config makes the
// difference.
TEST_F(SyncLoop, CapabilitiesGateThePhases) {
    start_loop();
    add_sessions(1);

    answer(json(config(kStepsOnly)));
    wake_and_run();
    EXPECT_TRUE(script->session_documents.empty());
    EXPECT_EQ(script->step_asks.size(), 1u);  // nothing to share: the phase ends

    answer(json(config(kSessionsOnly)));
    wake_and_run();
    EXPECT_EQ(script->session_documents.size(), 1u);
    EXPECT_EQ(script->step_asks.size(), 1u);
}

// The service accepts every session of the batch.
std::string accept_all(const std::string& document) {
    // Copies the ids out of the request, so the reply matches whatever batch was sent. `known` and
    // `rejected` are included as empty lists.
    auto sent = nlohmann::json::parse(document);
    nlohmann::json reply = {{"accepted", nlohmann::json::array()},
                            {"known", nlohmann::json::array()},
                            {"rejected", nlohmann::json::array()}};
    for (const auto& session : sent["sessions"]) reply["accepted"].push_back(session["id"]);
    return reply.dump();
}

TEST_F(SyncLoop, AFullBatchAsksForAnotherCycleOnlyWhenStepsMayBeShared) {
    // The first cycle binds the account for uploads, which itself asks for
    // a cycle; let that settle first.
    start_loop();
    wake_and_run();
    runtime.advance(60s);
    for (const auto capabilities : {kSessionsOnly, kBoth}) {
        SCOPED_TRACE(std::string(capabilities));
        answer(json(config(capabilities)));
        script->sessions = [](const std::string& document) -> base::Result<std::string> {
            return accept_all(document);
        };
        // Fifty sessions fill one batch completely, which is the condition for asking for a
        // further cycle.
        add_sessions(50);
        const std::size_t checks = config_requests();
        const std::size_t documents = script->session_documents.size();
        wake_and_run();
        ASSERT_EQ(script->session_documents.size(), documents + 1);
        EXPECT_EQ(nlohmann::json::parse(script->session_documents.back())["sessions"].size(), 50u);
        // `documents` was read before the wake, so the first round expects (0 + 1) * 50 = 50
        // uploaded rows and the second (1 + 1) * 50 = 100.
        EXPECT_EQ(query("local.sqlite", "SELECT COUNT(*) FROM sessions WHERE uploaded_at_ms > 0"),
                  static_cast<std::int64_t>(documents + 1) * 50);
        // Far longer than the 5 s delay, so a follow-up cycle would certainly be counted, and its
        // absence in the sessions-only round means that none was asked for.
        runtime.advance(60s);
        // Steps shareable: the next cycle came about 5 s later.
        EXPECT_EQ(config_requests(), checks + (capabilities == kBoth ? 2 : 1));
    }
}

// Adds unsent step intervals and an account task that reads the real store. Because the loop marks
// confirmed intervals in that store, later asks find only what is left, which is what the tests
// count.
class StepSharing : public SyncLoop {
  protected:
    void SetUp() override {
        SyncLoop::SetUp();
        // Session uploads are off for these tests, so the cycles do nothing but share steps.
        answer(json(config(kStepsOnly)));
        auto store = services::shared_handle(core);
        // Comes before the raw connection to "walkingpad.sqlite" below, because giving consent is
        // what creates that file.
        ASSERT_TRUE((*store)->set_step_consent(kAccount, true, clock.wall_ms()));
        // Sessions the service knows already, each with unsent steps.
        sessions = add_sessions(5);
        auto local = test_support::raw_connection(dir / "local.sqlite");
        test_support::exec(
            local, "UPDATE sessions SET uploaded_at_ms = " + std::to_string(clock.wall_ms()));
        auto pad = test_support::raw_connection(dir / "walkingpad.sqlite");
        // One interval of 4 steps per session, with no upload time and therefore unsent. With one
        // interval each, the number of shared intervals equals the number of sessions confirmed.
        for (const auto& session : sessions) {
            test_support::exec(
                pad,
                "INSERT INTO movement_step_intervals (account_key, session_id, started_at_ms, "
                "ended_at_ms, steps) VALUES ('" +
                    local_store::account_key(kAccount) + "', '" + *session.upload_id + "', " +
                    std::to_string(session.started_at_ms) + ", " +
                    std::to_string(session.started_at_ms + 1000) + ", 4)");
        }
        // The account task reads the due batch from the store as the real
        // one does, and answers with the scripted status.
        script->steps = [this](const auth::request::ShareWalkingPadSteps& ask) {
            return answer_step(ask);
        };
    }
    // Uses up one entry of `statuses` for each batch found; when the list is empty the answer is
    // 200. An ask that finds no batch returns earlier and takes no status.
    auth::StepShareOutcome answer_step(const auth::request::ShareWalkingPadSteps& ask) {
        auto batch = ask.query.store->next_step_upload_batch(
            ask.account_id, ask.query.resume_position, ask.query.skip);
        if (!batch || !*batch)
            return auth::step_share::NothingToUpload{};
        const int status = statuses.empty() ? 200 : statuses.front();
        if (!statuses.empty())
            statuses.erase(statuses.begin());
        transport::ServiceResponse response;
        response.status = static_cast<std::uint16_t>(status);
        // Repeats the batch's own id and interval count, so the reply passes the match against the
        // saved batch. The body is the same for 409 and 500; only the status differs.
        response.body = nlohmann::json{{"schemaVersion", 1},
                                       {"id", (*batch)->upload_id},
                                       {"accepted", (*batch)->intervals.size()}}
                            .dump();
        // The body above is built first because this line moves the batch away.
        return auth::step_share::Sent{std::move(response), std::move(**batch)};
    }
    std::int64_t shared_intervals() {
        return query("walkingpad.sqlite",
                     "SELECT COUNT(*) FROM movement_step_intervals WHERE uploaded_at_ms > 0");
    }

    std::vector<SessionRecord> sessions;
    std::vector<int> statuses;
};

TEST_F(StepSharing, ARefusedBatchIsSkippedAndProgressAsksForAnotherCycle) {
    // The first session offered gets 409 and the next three are confirmed. That leaves two of the
    // five unshared: the refused one and one not yet offered.
    statuses = {409, 200, 200, 200};
    start_loop();
    wake_and_run();
    ASSERT_GE(script->step_asks.size(), 4u);
    const auto& first = script->step_asks[0];
    EXPECT_TRUE(first.skip.empty());
    // The refused session is passed over for the rest of the cycle.
    const auto& second = script->step_asks[1];
    ASSERT_EQ(second.skip.size(), 1u);
    // The list has not grown, so confirmed sessions aren't added to it; they drop out because
    // their intervals are marked.
    EXPECT_EQ(script->step_asks[3].skip, second.skip);
    EXPECT_EQ(shared_intervals(), 3);

    // Progress raised `sync_wake`: the next cycle came 5 s later and shared
    // what was left, then found nothing more.
    runtime.advance(10s);
    EXPECT_EQ(config_requests(), 2u);
    // All five are shared, so the refused session was offered again: the skip list lasts for one
    // cycle and is not stored.
    EXPECT_EQ(shared_intervals(), 5);
}

TEST_F(StepSharing, AnotherStatusEndsThePhaseWithoutAnotherCycle) {
    // Any further ask would be answered 200 by default, so zero shared intervals also shows that
    // the loop didn't try another session.
    statuses = {500};
    start_loop();
    wake_and_run();
    EXPECT_EQ(script->step_asks.size(), 1u);
    EXPECT_EQ(shared_intervals(), 0);
    runtime.advance(60s);
    EXPECT_EQ(config_requests(), 1u);
}

TEST_F(StepSharing, ConfirmedBatchesThenNothingLeftAskForNoCycle) {
    statuses = {200, 200, 200, 200, 200};
    // Only three sessions have steps left to share.
    auto pad = test_support::raw_connection(dir / "walkingpad.sqlite");
    test_support::exec(pad, "DELETE FROM movement_step_intervals WHERE session_id IN ('" +
                                *sessions[3].upload_id + "', '" + *sessions[4].upload_id + "')");
    start_loop();
    wake_and_run();
    // Three confirmed batches and a fourth ask that finds nothing. Two of the five statuses stay
    // unused.
    EXPECT_EQ(script->step_asks.size(), 4u);
    EXPECT_EQ(shared_intervals(), 3);
    runtime.advance(60s);
    // Unlike the refused batch above, this phase ran until the store had nothing left, so it
    // raised no wake and the count stays at one.
    EXPECT_EQ(config_requests(), 1u);
}

// ---- Standings through the services ---------------------------------------------

TEST_F(SyncLoop, StandingsAreRefusedWithoutSendingWhileOfflineOrShuttingDown) {
    const std::string board =
        R"({"month":"2025-06","type":"steps","lastUpdated":"x","totalCount":0,"entries":[]})";
    server.handle("GET", "/fitness/leaderboard/global", [&](const auto&) { return json(board); });

    auto fetched = runtime.block_on(
        services::fetch_standings(core, leaderboard::StandingsMetric::steps, client()));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->month, "2025-06");
    // Must hold before the entry at index 0 is read below.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/fitness/leaderboard/global?type=steps&limit=100");
    // The fixture is signed in, yet the standings request carries no credentials.
    EXPECT_FALSE(server.requests()[0].header("Authorization"));

    services::shutdown(core);
    auto closing = runtime.block_on(
        services::fetch_standings(core, leaderboard::StandingsMetric::steps, client()));
    EXPECT_EQ(closing.error(), "The companion is shutting down.");
    // The client and the handler still work at this point, so the unchanged count shows that the
    // refusal came before anything was sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Derives from the plain core fixture because `SyncLoop::SetUp()` would already have started a
// core with network access.
class OfflineCore : public core_fixture::CoreFixture {};

TEST_F(OfflineCore, HasNoSyncLoopAndFetchesNoStandings) {
    start({0, 0, 0, 2});
    ASSERT_TRUE(loops);
    // Without this wake there is nothing to start a loop with; `start_loop()` would fail its first
    // assertion.
    EXPECT_FALSE(loops->sync_wake);
    // Refused before any client is asked for (none would give another
    // sentence).
    auto offline = runtime.block_on(
        services::fetch_standings(core, leaderboard::StandingsMetric::minutes, nullptr));
    EXPECT_EQ(offline.error(), "Network access is disabled for this native host.");
}

}  // namespace sync_loop_test
}  // namespace
