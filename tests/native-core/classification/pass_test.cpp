// The classification pass over a real recognition state in a temporary
// folder, with a scripted sampler and foreground check. The service is the
// real account task in front of a local HTTPS server; the request channel's
// own failures use an account task that parks instead.

#include "native-core/classification/pass.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "native-core/auth/account_task_fixture.hpp"
#include "native-core/classification/recognition_fixture.hpp"
#include "native-core/operations.hpp"
#include "native-core/process_evidence/sampling.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace pass_test {

using namespace account_task_test;
using application_metadata::Metadata;
using application_metadata::ProcessKey;
using classification::Category;
using classification::DiscoveredApps;
using operations::Operation;
using operations::Outcome;
using process_evidence::ApplicationEvidence;
using process_evidence::LauncherSample;
using process_evidence::ProcessEvidence;
using recognition_test::described;

// The sentence a pass shows after the service answered with status 500. The pass itself still
// succeeds.
constexpr std::string_view kUnavailable =
    "Classification unavailable. Cached games and manual tracking remain available.";

// Builds a process whose numbers all follow from the pid, so the same pid gives the same values
// again. The executable is copied before the metadata is moved, which holds because braced
// initializers are evaluated from left to right.
ProcessEvidence process(std::uint32_t pid, Metadata metadata,
                        std::optional<ApplicationEvidence> evidence = std::nullopt) {
    return ProcessEvidence{metadata.executable, 1'600'000'000 + pid, pid, std::move(metadata),
                           std::move(evidence)};
}

// What the Steam library says of a game's own executable.
ApplicationEvidence steam_game(std::uint32_t app_id) {
    ApplicationEvidence evidence;
    evidence.kind = "Steam game";
    evidence.steam_app_id = app_id;
    evidence.is_launch_executable = true;
    return evidence;
}

// Uses the same function as the production code, so the identities in scripted replies and in
// expectations agree with those the pass works out.
std::string identity_of(const Metadata& metadata) {
    return classification::candidate_identity(metadata);
}

// A reply of the service about `identity`.
std::string decision_json(const std::string& identity, std::string_view category,
                          std::string_view source, std::uint64_t expires_at) {
    // A catalog match is written with confidence 0 and no tokens, any other source with 0.95 and
    // 10 tokens.
    const bool catalog = source.starts_with("catalog_match:");
    // The doubled braces are fmt escapes for single ones. The arguments go in without JSON
    // escaping, so they must not contain quotes or backslashes.
    return fmt::format(
        R"({{"version":1,"identity":"{}","category":"{}","confidence":{},"expiresAt":{},)"
        R"("source":"{}","inputTokens":{}}})",
        identity, category, catalog ? "0" : "0.95", expires_at, source, catalog ? 0 : 10);
}

// The running processes a pass samples and how the foreground check
// answers; shared with the blocking jobs.
struct ScriptedSystem {
    // Held by both scripted functions for as long as they run, since they are called from blocking
    // jobs and not from the test's own code.
    std::mutex mutex;
    LauncherSample sample;
    // When set, sampling returns this text as its error. `throws` is looked at first and wins if
    // both are set.
    std::optional<std::string> failure;
    bool throws = false;
    // The answer of the foreground check, whatever process it is asked about.
    bool confirms = true;
    // One entry for each sampling call, in call order, including calls that then fail or throw.
    std::vector<bool> sampled_foreground_only;
    std::vector<ProcessKey> described;
};

// Both functions share ownership of the system, so a test may put a new one in `system` while an
// earlier pass still refers to the old one.
classification::PassSources scripted(std::shared_ptr<ScriptedSystem> system) {
    classification::PassSources sources;
    sources.sample = [system](const launcher_libraries::SharedLauncherScan&,
                              bool foreground_only) -> base::Result<LauncherSample> {
        std::lock_guard<std::mutex> lock(system->mutex);
        system->sampled_foreground_only.push_back(foreground_only);
        // An exception and an error result are two separate ways to fail, and the pass must turn
        // both into a sentence.
        if (system->throws)
            throw std::runtime_error("sampling broke");
        if (system->failure)
            return base::fail(*system->failure);
        return system->sample;
    };
    sources.describe = [system](const ProcessKey& key) {
        std::lock_guard<std::mutex> lock(system->mutex);
        system->described.push_back(key);
        return system->confirms;
    };
    return sources;
}

// The recorded outcomes of "recognition.scan", successes then failures.
std::pair<std::uint32_t, std::uint32_t> scans() {
    std::pair<std::uint32_t, std::uint32_t> counts;
    // The recorder is installed for the whole process, so the counts are only meaningful after
    // reset_recorder has run for the current test or case.
    auto guard = operations::installed_recorder()->aggregator().lock();
    for (const auto& entry : guard->entries) {
        if (entry.operation != Operation::RecognitionScan)
            continue;
        (entry.outcome == Outcome::Success ? counts.first : counts.second) += entry.count;
    }
    return counts;
}

// Installs a recorder and then empties whatever the installed one holds, so that scans of earlier
// tests do not add to the counts.
void reset_recorder() {
    operations::install_recorder(std::make_shared<operations::OperationsRecorder>());
    operations::installed_recorder()->aggregator().lock()->entries.clear();
}

// Runs whole passes against the real account service. `answer` sets what the local server replies,
// `in_front` what the sampler sees, and `pass` runs one pass to its end.
class PassTest : public AccountTaskTest {
  protected:
    PassTest() {
        reset_recorder();
        // The handler reads the scripted reply anew at each request, so `answer` can be called
        // again later without registering it again.
        server.handle("POST", "/desktop/classification/evidence",
                      [this](const HttpRequest&) { return reply_json(); });
    }

    // The application in front (stable) and nothing else.
    void in_front(ProcessEvidence running) {
        std::lock_guard<std::mutex> lock(system->mutex);
        // The pid is read before the process is moved into the list below.
        system->sample.foreground_pid = running.pid;
        system->sample.foreground_stable = true;
        system->sample.processes = {std::move(running)};
    }

    // Wraps the current `system` on each call, so a system swapped in between two passes is used
    // by the second.
    base::Result<DiscoveredApps> pass(bool foreground_only = false) {
        return runtime.block_on(classification::run_classification_pass(
            recognition, *service, foreground_only, scripted(system)));
    }

    // A fresh subscription is used only to read the current count. Tests compare it before and
    // after a pass and do not rely on its absolute value.
    std::uint64_t publications() { return recognition.published->subscribe().peek(); }
    classification::Classifier& state() { return recognition.classifier->classifier; }
    // Reads the runtime's clock, the one `runtime.advance` moves, so hold times can be compared
    // exactly.
    std::uint64_t now() { return classification::unix_now_secs(runtime.clock()); }
    // Needs a signed-in account, because both the identity and its account id are dereferenced
    // without a check. Call it after `start`.
    std::string account_id() { return *service->current_identity()->account_id; }

    // The evidence route's answer to the next requests.
    void answer(int status, std::string body) {
        // The lock is needed because the server reads status and body on its own thread.
        std::lock_guard<std::mutex> lock(reply_mutex);
        reply_status = status;
        reply_body = std::move(body);
    }
    HttpResponse reply_json() {
        // Runs before the reply lock is taken. The mutex is not recursive, so a hook that called
        // `answer` under the lock would deadlock.
        if (during_request)
            during_request();
        std::lock_guard<std::mutex> lock(reply_mutex);
        return json_reply(reply_status, reply_body);
    }

    // Declared before `recognition`, which opens its files in this folder. Members are built in
    // this order and destroyed in reverse, so the folder outlives its user.
    test_support::TempDir dir;
    classification::Recognition recognition = classification::open_recognition(dir.path());
    std::shared_ptr<ScriptedSystem> system = std::make_shared<ScriptedSystem>();
    std::mutex reply_mutex;
    // Until a test calls `answer`, every lookup is met with a server error.
    int reply_status = 500;
    std::string reply_body = "{}";
    std::function<void()> during_request;  // on the server's thread
};

TEST_F(PassTest, AnUnknownApplicationInFrontIsAskedOnceThenCachedAndStored) {
    start();
    const Metadata game = described("Game");
    const std::string id = identity_of(game);
    in_front(process(100, game));
    answer(200, decision_json(id, "game", "inference", now() + 3'600));
    const std::uint64_t before = publications();

    const auto result = pass();
    ASSERT_TRUE(result) << result.error();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/desktop/classification/evidence");
    // Compared as text, so the order of the keys and the explicit nulls are part of what is
    // checked.
    EXPECT_EQ(requests[0].body,
              R"({"metadata":{"version":1,"platform":"windows","executable":"Game.exe",)"
              R"("product":"Game","publisher":"Studio","bundleId":null,"appVersion":null},)"
              R"("steamAppId":null})");
    // The foreground check receives the expected identity as well as the pid, so it can tell
    // whether that pid still belongs to the same application.
    ASSERT_EQ(system->described.size(), 1u);
    EXPECT_EQ(system->described[0].pid, 100u);
    EXPECT_EQ(system->described[0].expected_identity, id);

    ASSERT_EQ(result->apps.size(), 1u);
    EXPECT_EQ(result->apps[0].category, Category::game);
    EXPECT_EQ(result->apps[0].label, "inference");
    EXPECT_EQ(result->diagnostics.misses, 1u);
    EXPECT_EQ(result->account.account_id, std::optional<std::string>("u1"));
    // A completed pass publishes twice. The passes that send nothing also show this, so the second
    // publication does not depend on a lookup.
    EXPECT_EQ(publications(), before + 2);
    // The caller and the subscribers get the same result.
    EXPECT_EQ(*recognition.published->slot().lock(), *result);
    EXPECT_EQ(scans(), std::make_pair(1u, 0u));

    ASSERT_TRUE(state().decisions.contains(id));
    // Loads the database file again, apart from the running state, to prove that the decision was
    // saved and not only kept in memory.
    const auto stored = classification::load_snapshot_in_transaction(dir / "recognition.sqlite");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->decisions.contains(id));

    // Answered from the cache from now on.
    ASSERT_TRUE(pass());
    // The count covers the whole test, so still 1 means the second pass sent nothing.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PassTest, ASteamGameGetsAnEvidenceLookupWhoseWeakAnswersOnlyHoldIt) {
    struct Case {
        const char* name;
        int status;
        std::string_view category;
        std::string_view source;
        bool held;  // else applied
    };
    // What counts as weak depends on category and source together. An inferred "game" or "unknown"
    // only holds the application, while a catalog match for "game" and an inferred launcher, host
    // or other are accepted.
    const Case cases[] = {
        {"failed", 500, "", "", true},
        {"inferred game", 200, "game", "inference", true},
        {"inferred unknown", 200, "unknown", "inference", true},
        {"catalog match", 200, "game", "catalog_match:steam:570:v1", false},
        {"launcher", 200, "launcher", "inference", false},
        {"host", 200, "host", "inference", false},
        {"other", 200, "other", "inference", false},
    };
    start();
    const Metadata game = described("Dota");
    const std::string id = identity_of(game);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an empty folder and state. A decision or hold from the case before would
        // otherwise answer this one without any request.
        test_support::TempDir folder;
        recognition = classification::open_recognition(folder.path());
        in_front(process(7, game, steam_game(570)));
        answer(c.status, c.status == 200 ? decision_json(id, std::string(c.category),
                                                         std::string(c.source), now() + 3'600)
                                         : "{}");
        // The server keeps its requests across the cases, so each case counts from here.
        const auto before = server.requests().size();
        const auto result = pass();
        ASSERT_TRUE(result) << result.error();

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);  // never a fallback to AI classification
        EXPECT_NE(requests.back().body.find(R"("steamAppId":570})"), std::string::npos);
        // Holds belong to an account and an identity together, whereas decisions are looked up by
        // identity alone.
        const classification::ScopedIdentityKey key{account_id(), id};
        if (c.held) {
            // Ten minutes from the lookup, and the clock has not moved since. If there were no
            // hold, the lookup would insert a zero and the comparison would fail.
            EXPECT_EQ(state().evidence_holds[key], now() + 600);
            EXPECT_FALSE(state().decisions.contains(id));
        } else {
            EXPECT_FALSE(state().evidence_holds.contains(key));
            EXPECT_EQ(state().decisions.at(id).category,
                      *classification::parse_category_text(c.category));
        }
        // Only the failed request is reported to the user. A weak answer holds the game without a
        // message.
        EXPECT_EQ(result->message,
                  c.status == 200 ? std::nullopt : std::optional<std::string>(kUnavailable));
    }
}

TEST_F(PassTest, AHeldSteamGameIsAskedAgainOnlyAfterTenMinutes) {
    start();
    const Metadata game = described("Dota");
    in_front(process(7, game, steam_game(570)));
    answer(500, "{}");
    ASSERT_TRUE(pass());
    // The pass returned a result, yet its scan is recorded as a failure. The two are judged
    // separately.
    EXPECT_EQ(scans(), std::make_pair(0u, 1u));  // a failed lookup fails the record
    ASSERT_EQ(server.requests().size(), 1u);

    // One second before the hold ends. The next step reaches exactly 600 seconds, which shows that
    // the hold is over at its end time and not one second after it.
    runtime.advance(599s);
    ASSERT_TRUE(pass());
    EXPECT_EQ(server.requests().size(), 1u);

    runtime.advance(1s);
    ASSERT_TRUE(pass());
    EXPECT_EQ(server.requests().size(), 2u);
}

// Two processes with the same metadata share one identity. If their Steam ids differ or one has
// none, the identity is not treated as a Steam game: its hold is removed and nothing is queued.
TEST_F(PassTest, SteamIdentitiesNeedOneAgreedAppId) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> second;
        bool steam;
    };
    const Case cases[] = {
        {"same id", 10, true}, {"other id", 20, false}, {"no id", std::nullopt, false}};
    start();
    const Metadata game = described("Twin");
    const std::string id = identity_of(game);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir folder;
        recognition = classification::open_recognition(folder.path());
        const classification::ScopedIdentityKey key{account_id(), id};
        // Placed before the pass, with 300 seconds to go, so that a missing hold afterwards can
        // only mean that the pass dropped it.
        state().evidence_holds[key] = now() + 300;
        // Starts as a complete Steam game and changes only the id, so the id alone decides the
        // case.
        ApplicationEvidence second = steam_game(10);
        second.steam_app_id = c.second;
        {
            std::lock_guard<std::mutex> lock(system->mutex);
            system->sample = {};  // nothing in front: nothing is asked
            system->sample.processes = {process(1, game, steam_game(10)), process(2, game, second)};
        }
        ASSERT_TRUE(pass());
        // With nothing in front the agreed game stays in the queue, where it can be counted.
        EXPECT_EQ(state().pass_queue.entries.size(), c.steam ? 1u : 0u);
        EXPECT_EQ(state().evidence_holds.contains(key), c.steam);
    }
    EXPECT_TRUE(server.requests().empty());
}

// Each case breaks one condition and keeps the other two, so any one of them is enough to stop the
// request. The pass still lists the application, as unknown.
TEST_F(PassTest, NothingIsSentWithoutAStableConfirmedForegroundAndASignedInAccount) {
    struct Case {
        const char* name;
        bool stable;
        bool confirms;
        bool signed_in;
    };
    const Case cases[] = {
        {"foreground changing", false, true, true},
        {"foreground not confirmed", true, false, true},
        {"signed out", true, true, false},
    };
    const Metadata game = described("Game");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_in)
            start();
        else
            start(std::nullopt);
        in_front(process(5, game));
        // Set after `in_front`, which marks the foreground as stable.
        system->sample.foreground_stable = c.stable;
        system->confirms = c.confirms;
        const std::uint64_t before = publications();
        const auto result = pass();
        ASSERT_TRUE(result) << result.error();
        // No case sends anything, so the list stays empty over the whole loop and needs no
        // starting count.
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(publications(), before + 2);
        ASSERT_EQ(result->apps.size(), 1u);
        EXPECT_EQ(result->apps[0].category, Category::unknown);
        // The first test counted one miss for one request. An application that was not asked about
        // is not counted.
        EXPECT_EQ(result->diagnostics.misses, 0u);
        EXPECT_EQ(result->sign_in_required, !c.signed_in);
        if (!c.signed_in) {
            EXPECT_EQ(result->message,
                      std::optional<std::string>(classification::kSignInToClassify));
        }
    }
}

TEST_F(PassTest, AnAccountChangeDuringTheLookupDropsTheAnswerAndTheApps) {
    start();
    const Metadata game = described("Game");
    const std::string id = identity_of(game);
    in_front(process(100, game));
    answer(200, decision_json(id, "game", "inference", now() + 3'600));
    // Signs out from inside the server's handler, so the change falls after the request was sent
    // and before its answer arrives.
    during_request = [this] { (void)service->try_submit(request::SignOut{}); };

    const auto result = pass();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(server.requests().size(), 1u);
    // The applications were gathered for the account that has since left, so the result is emptied
    // although the pass succeeds.
    EXPECT_TRUE(result->apps.empty());
    // Nothing of the lookup is kept for either account.
    EXPECT_FALSE(state().decisions.contains(id));
    // The dropped answer is not treated as a failure either: there is no cooldown and no message.
    EXPECT_TRUE(state().cooldowns.empty());
    EXPECT_EQ(result->message, std::nullopt);
    EXPECT_TRUE(recognition.published->slot().lock()->value().apps.empty());
}

TEST_F(PassTest, AnInvalidReplyFailsTheLookupButNotThePass) {
    start();
    const Metadata game = described("Game");
    in_front(process(100, game));
    // The status is 200 but fields such as version, identity and expiresAt are absent, so the
    // failure comes from reading the reply and not from the transport.
    answer(200, R"({"category":"game"})");

    const auto result = pass();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, std::optional<std::string>(classification::kReplyInvalid));
    ASSERT_EQ(result->apps.size(), 1u);
    // An unreadable reply is handled like an outage: the application is shown as offline and the
    // service is marked unavailable.
    EXPECT_EQ(result->apps[0].label, "offline");
    EXPECT_TRUE(result->service_unavailable);
    EXPECT_EQ(scans(), std::make_pair(0u, 1u));
}

// Here the pass itself returns an error, unlike a failed lookup, which leaves a usable result with
// a message in it.
TEST_F(PassTest, AFailedPassGivesItsSentenceAndRecordsOneFailure) {
    enum class Fault { scan_lock, sampling_broke, account_unreadable };
    struct Case {
        const char* name;
        Fault fault;
        std::string_view sentence;
    };
    // A sampling error reaches the caller word for word. The text of an exception does not:
    // "sampling broke" is replaced by a general sentence.
    const Case cases[] = {
        {"scan lock poisoned", Fault::scan_lock, process_evidence::launcher_evidence_unavailable},
        {"sampling broke", Fault::sampling_broke, classification::kDiscoveryUnavailable},
        {"account unreadable", Fault::account_unreadable, "Account state is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // Brings the counts back to zero for each case, so that (0, 1) can be expected every time.
        reset_recorder();
        // A new system clears the failure or the throw flag set by the case before.
        system = std::make_shared<ScriptedSystem>();
        in_front(process(100, described("Game")));
        if (c.fault == Fault::scan_lock)
            system->failure = std::string(c.sentence);
        else if (c.fault == Fault::sampling_broke)
            system->throws = true;
        else
            service->poison_state_for_test();
        const std::uint64_t before = publications();
        const auto result = pass();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
        EXPECT_EQ(scans(), std::make_pair(0u, 1u));
        // A failed pass publishes nothing, so subscribers keep the last good result.
        EXPECT_EQ(publications(), before);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(PassTest, AQuickPassKeepsOtherApplicationsItDidNotSampleAgain) {
    // Signed out, so no lookup takes place and the test is about the list of applications only.
    start(std::nullopt);
    {
        std::lock_guard<std::mutex> lock(system->mutex);
        system->sample.processes = {process(1, described("One")), process(2, described("Two")),
                                    process(3, described("Three"))};
    }
    // A full pass first, so that all three applications are known before the quick one.
    ASSERT_TRUE(pass());
    {
        std::lock_guard<std::mutex> lock(system->mutex);
        // Three is in front but could not be described; Two restarted.
        system->sample.foreground_pid = 3;
        system->sample.foreground_stable = true;
        system->sample.processes = {process(2, described("Two again"))};
    }
    const auto result = pass(true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(system->sampled_foreground_only, (std::vector<bool>{false, true}));
    std::vector<std::string> names;
    for (const auto& app : result->apps) names.push_back(app.process_name);
    // One was not sampled again and is kept. Two is replaced by the new process with pid 2. Three
    // is dropped, because it is in front but has no description in the sample.
    EXPECT_EQ(names, (std::vector<std::string>{"One.exe", "Two again.exe"}));
}

// ---- The request channel ----------------------------------------------------

struct ParkedTask {
    // The receiving end of the request channel, taken out of the task so that tests can read the
    // messages themselves. It is empty until `parked` has run.
    std::optional<rt::Receiver<QueuedAccountRequest>> requests;
};

rt::Task<> parked(std::shared_ptr<ParkedTask> probe, AccountTaskStart start) {
    probe->requests = std::move(start.requests);
    // Keeps the task alive for a simulated year without answering, so only the test decides what
    // happens to a request.
    co_await rt::sleep(24h * 365);
}

// Takes the next message and drops it unanswered.
rt::Task<> drop_next(std::shared_ptr<ParkedTask> probe) {
    // The message is destroyed when this coroutine ends, and the reply sender inside it goes too.
    // The waiting pass then learns that no answer will come.
    auto message = co_await probe->requests->recv();
    (void)message;
}

// Tests the sending side without a server. The service is real, but its task never answers, and
// the signed-in state is put in by hand.
class ChannelTest : public ::testing::Test {
  protected:
    ChannelTest() {
        reset_recorder();
        service.emplace(start_account_service(
            runtime, {}, std::make_shared<test_support::RecordingBrowser>(),
            [probe = probe](AccountTaskStart start) { return parked(probe, std::move(start)); }));
        // Lets the task start and hand over its receiver. The next line dereferences it, so this
        // step cannot be left out.
        runtime.run_until_idle();
        (void)probe->requests->try_recv();  // the restoration
        // Signs in through the finish of generation 0, since the parked task would never complete
        // the restoration.
        EXPECT_TRUE(service->finish_request(
            0, account_state(AccountStatus::Authenticated, sample_session(), std::nullopt)));
        in_front = process(100, described("Game"));
        system->sample.foreground_pid = 100;
        system->sample.foreground_stable = true;
        system->sample.processes = {in_front};
    }
    ~ChannelTest() override {
        // The service is closed and its task runs out here, while the runtime and the other
        // members still exist.
        service->close();
        runtime.run_until_idle();
    }

    base::Result<DiscoveredApps> pass() {
        return runtime.block_on(classification::run_classification_pass(recognition, *service,
                                                                        false, scripted(system)));
    }
    // Takes a message without waiting. An empty result means that nothing is queued at this
    // moment.
    std::optional<QueuedAccountRequest> next_message() {
        auto message = probe->requests->try_recv();
        if (!message)
            return std::nullopt;
        return std::move(*message);
    }

    // Declared before `service`, so it is destroyed after it.
    rt::TestRuntime runtime;
    std::shared_ptr<ParkedTask> probe = std::make_shared<ParkedTask>();
    std::optional<AccountService> service;
    test_support::TempDir dir;
    classification::Recognition recognition = classification::open_recognition(dir.path());
    std::shared_ptr<ScriptedSystem> system = std::make_shared<ScriptedSystem>();
    ProcessEvidence in_front;
};

TEST_F(ChannelTest, AFullChannelAndADroppedRequestFailTheLookupOnly) {
    // Fills the channel to its last place. The receivers are gone after each round, but the queued
    // messages still occupy their places, so the pass cannot queue its own.
    for (int i = 0; i < static_cast<int>(request_channel_capacity); ++i) {
        auto [reply, receiver] = rt::oneshot<base::Result<std::string>>();
        ASSERT_TRUE(service->try_queue_service_request(
            request::Classify{false, false, false, "{}", std::move(reply)}));
    }
    // The full channel shows up as a message in the result. The pass succeeds and still lists the
    // application.
    auto busy = pass();
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_EQ(busy->message, std::optional<std::string>(classification::kAccountBusy));
    EXPECT_EQ(busy->apps.size(), 1u);

    // Empties the channel so that the next request can be queued and reach the task that drops it.
    while (next_message()) {
    }
    // A new application, so that it is asked about at once.
    in_front = process(101, described("Other"));
    system->sample.foreground_pid = 101;
    system->sample.processes = {in_front};
    // Has to be spawned before the pass. `block_on` does not return until the lookup is settled,
    // and without this task nobody would take the message.
    auto dropping = runtime.spawn(drop_next(probe));
    auto canceled = pass();
    ASSERT_TRUE(canceled) << canceled.error();
    EXPECT_EQ(canceled->message,
              std::optional<std::string>(classification::kClassificationCanceled));
    // Both passes returned results, but each had a failed lookup, so both scans are recorded as
    // failures.
    EXPECT_EQ(scans(), std::make_pair(0u, 2u));
}

TEST_F(ChannelTest, TheMessageCarriesTheDocumentFlagsAndGeneration) {
    auto pass_account = *service->current_identity();
    const Metadata game = described("Game");
    struct Case {
        const char* name;
        std::optional<std::uint32_t> app_id;
        classification::LookupFlags flags;
        bool ai_fallback;
    };
    // The Steam id decides about AI classification: a request with an id goes out without the
    // fallback, one without an id allows it. The flags are both off or both on, so a flag that was
    // not passed on would show.
    const Case cases[] = {
        {"evidence lookup", 570, {false, false}, false},
        {"classification lookup", std::nullopt, {true, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = classification::queue_classification_request(*service, pass_account, game,
                                                                     c.app_id, c.flags);
        ASSERT_TRUE(receiver) << receiver.error();
        // The message is already there although the runtime has not run since the call, so
        // queueing does not wait for the task.
        auto message = next_message();
        ASSERT_TRUE(message);
        // The message carries the generation of the account the pass began with, which ties the
        // request to that sign-in.
        EXPECT_EQ(message->generation, pass_account.generation);
        const auto& classify = std::get<request::Classify>(message->request);
        EXPECT_EQ(classify.ai_fallback, c.ai_fallback);
        EXPECT_EQ(classify.background, c.flags.background);
        // The `paused` flag of the caller travels in the message under the name `lookup`.
        EXPECT_EQ(classify.lookup, c.flags.paused);
        const auto document = nlohmann::ordered_json::parse(classify.document);
        EXPECT_EQ(document.at("metadata"), game.serialize());
        // The key is present even without an id and then holds null. If it were absent, `at` would
        // throw.
        EXPECT_EQ(document.at("steamAppId"),
                  c.app_id ? nlohmann::ordered_json(*c.app_id) : nlohmann::ordered_json(nullptr));
    }
}

TEST_F(ChannelTest, ASendIsRefusedOnceTheAccountIsNoLongerThePassAccount) {
    const auto pass_account = *service->current_identity();
    auto older = pass_account;
    // Same account and still signed in, but the generation no longer equals the current one. That
    // alone is enough for a refusal.
    older.generation += 1;
    const Metadata game = described("Game");
    EXPECT_EQ(classification::queue_classification_request(*service, older, game, std::nullopt, {})
                  .error(),
              classification::kSignInToShare);

    // Authentication lost under the same generation.
    ASSERT_TRUE(service->finish_request(pass_account.generation, signed_out_state()));
    // Read again so that the generation matches the service. The refusal below then comes from the
    // lost sign-in and not from a mismatch, and it applies to a Steam game as well.
    const auto signed_out = *service->current_identity();
    EXPECT_EQ(
        classification::queue_classification_request(*service, signed_out, game, 570, {}).error(),
        classification::kSignInToShare);
    // Neither refused call left anything in the channel, so the check comes before the send.
    EXPECT_FALSE(next_message());
}

}  // namespace pass_test
}  // namespace
