// The core services on a virtual-time runtime, a fake clock, scripted
// processes, an account service whose task is parked (the tests set its
// state directly) and a real local store in a temporary folder.

#include "native-core/services/services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "native-core/base/clock.hpp"
#include "native-core/base/files/file_lock.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/operations.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/session_uploads.hpp"
#include "support/database_probe.hpp"
#include "support/recording_browser.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace services_test {

using namespace std::chrono_literals;
using local_store::MovementStepInterval;
using local_store::TitleSource;
using operations::Operation;
using operations::Outcome;
using services::ProcessIdentity;
using services::SessionTitle;

// The same start time goes into the scripted process and into the ProcessIdentity that
// recognised() builds, so the candidate and the running process agree on name, pid and start.
constexpr std::uint64_t kStarted = 1'699'990'000;

// Stands in for the account task: keeps the request channel open and
// parks until it is aborted.
struct TaskProbe {
    // Empty until parked_task first runs. The receiver lives here and not in the coroutine frame,
    // so it outlasts an abort and a test can still drain the queued requests with try_recv.
    std::optional<rt::Receiver<auth::QueuedAccountRequest>> requests;
    // Compared with `ends`: equal counts mean that no started account task is still alive.
    int starts = 0;
    int ends = 0;
};

// The probe is taken by value, so the coroutine frame shares ownership of it and the reference
// inside `count_end` stays valid until the frame is gone.
rt::Task<> parked_task(std::shared_ptr<TaskProbe> probe, auth::AccountTaskStart start) {
    // Counting in a destructor is what makes an abort visible: aborting destroys the frame at its
    // co_await, so a plain statement after the sleep would not run.
    struct CountEnd {
        TaskProbe& probe;
        ~CountEnd() { ++probe.ends; }
    } count_end{*probe};
    ++probe->starts;
    probe->requests = std::move(start.requests);
    // A year of virtual time is far beyond what the tests advance, so the task ends by being
    // aborted and not by finishing.
    co_await rt::sleep(24h * 365);
}

// The generation is not part of this state. Calling become(signed_in("alice")) twice therefore
// gives the same account under a new generation, which is how the renewal test tells the two kinds
// of change apart.
auth::AccountState signed_in(std::string id) {
    return auth::AccountState{auth::AccountStatus::Authenticated,
                              auth::AccountUser{std::move(id), "Player", "player@example.com", {}},
                              {},
                              {}};
}

// Owns everything the core borrows. A test calls start(), sets the account with become(), offers a
// game with recognised() and then moves time with tick_after(). No tick loop runs, so the tracker
// changes at the points where the test asks for it.
class Core : public ::testing::Test {
  protected:
    void SetUp() override {
        operations::install_recorder(std::make_shared<operations::OperationsRecorder>());
        // Empties whichever recorder is now installed, so recorded() counts from zero in each
        // test.
        operations::installed_recorder()->aggregator().lock()->entries.clear();
        // start_core must be able to observe its own process. Without this entry it fails with
        // "Process observation unavailable", which AFailureAfterTheAccountServiceStartedClosesIt
        // provokes on purpose.
        processes.start(platform::current_pid(), {"walkora", 1, std::nullopt});
    }
    // `core` is null when a start was refused or the test released it. A test that already shut
    // the core down may still come through here, since a second shutdown is harmless. Running the
    // runtime afterwards lets aborted tasks unwind while the fixture's members still exist.
    void TearDown() override {
        if (core)
            services::shutdown(core);
        runtime.run_until_idle();
    }

    // The lambdas and pointers made here refer to members of the fixture, so the core must not be
    // used after the fixture is gone. Each call makes a new set, with its own browser.
    services::CoreDependencies dependencies() {
        services::CoreDependencies made;
        made.browser = std::make_shared<test_support::RecordingBrowser>();
        // Copies the shared pointer as it is at this moment. A test that assigns a new `probe`
        // before another start gives that core a probe of its own, and the earlier core keeps the
        // old one.
        made.account_task = [probe = probe](auth::AccountTaskStart start) {
            return parked_task(probe, std::move(start));
        };
        made.processes = &processes;
        // Reads the member at each call, so a test can change the foreground process after the
        // core has started.
        made.foreground = [this] { return foreground; };
        // Looks up by pid alone and ignores the name and start time. A process that recognised()
        // did not register has no title and gives nullopt.
        made.present = [this](std::uint32_t pid, std::string_view,
                              std::uint64_t) -> std::optional<SessionTitle> {
            const auto found = titles.find(pid);
            if (found == titles.end())
                return std::nullopt;
            return found->second;
        };
        made.clock = &clock;
        // Takes the place of the real loops: the receivers are kept and nothing is spawned. Ticks
        // then come from direct calls to services::tick, and the test can check which wake
        // channels were handed out.
        made.spawn_loops = [this](const services::Handle&, services::LoopReceivers receivers) {
            loops = std::move(receivers);
        };
        return made;
    }

    // Leaves `core` alone and returns the result, for tests that expect a refusal or start in
    // another folder. The first two flags are `online` and `callbacks_allowed`, so the default is
    // an online core that accepts sign-in callbacks.
    base::Result<services::Handle> start_in(const std::filesystem::path& folder,
                                            services::CoreStartFlags flags = {1, 1, 0, 2}) {
        auto started = services::start_core(folder, runtime, flags, dependencies());
        // Runs after a failed start too. A new account task gets as far as its sleep, and the
        // abort of a task from a failed start is carried out before the test compares the probe's
        // counts.
        runtime.run_until_idle();
        return started;
    }
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper and not
    // the test that called it, and `core` then stays null.
    void start(services::CoreStartFlags flags = {1, 1, 0, 2}) {
        auto started = start_in(dir.path(), flags);
        ASSERT_TRUE(started) << started.error();
        core = std::move(*started);
    }

    // Sets the account state as the account task would after a new request.
    void become(const auth::AccountState& state) {
        // The first call after a start answers the request that is already pending, under the
        // current generation. Later calls open a request of their own and must finish it with the
        // generation that begin_request returned.
        if (core->account.has_pending_request()) {  // the restoration at start
            ASSERT_TRUE(core->account.finish_request(core->account.generation(), state));
            return;
        }
        auto generation = core->account.begin_request(auth::request::VerifyAccount{});
        ASSERT_TRUE(generation) << generation.error();
        ASSERT_TRUE(core->account.finish_request(*generation, state));
    }
    // Dereferences without a check, so it needs a started core whose account can be read.
    std::uint64_t generation() { return *services::current_account(core); }

    // A recognised game that runs, with its title.
    ProcessIdentity recognised(std::uint32_t pid, const std::string& name) {
        // The process list, the title map and the candidate must all name the same pid, or the
        // next tick would find a candidate without a running process or without a title.
        processes.start(pid, std::filesystem::path("/games") / name, kStarted);
        titles[pid] = {name + " Title", TitleSource::Catalog};
        foreground = pid;
        ProcessIdentity process{name, kStarted, pid};
        // The guard is held until the function returns, so the identity sync and the new candidate
        // form one step for anyone else who takes the lock.
        auto cell = core->tracker.lock();
        // A new account identity would empty the candidates.
        cell->tracker->sync_account(core->account);
        // Adds the candidate directly, without going through recognition. No session exists yet:
        // the next tick picks the candidate up and starts one.
        cell->tracker->candidates.push_back(process);
        return process;
    }
    // The clock moves first, so the tick already sees the later time. The tick runs on the calling
    // thread, and its effects can be checked as soon as this returns.
    void tick_after(std::chrono::nanoseconds wait) {
        clock.advance(wait);
        services::tick(core);
    }

    // The guard lasts for this expression alone, so the reference outlives the lock. Use it where
    // no other thread works on the tracker; a test that already holds the cell goes through that
    // cell instead.
    services::SessionTracker& tracker() { return *core->tracker.lock()->tracker; }
    // Needs a running session, because `active` is dereferenced unchecked. "(none)" means a
    // session without an upload id.
    std::string upload_id() { return tracker().active->upload_id.value_or("(none)"); }

    // Queries through the store's own connection, which can still be reached after shutdown. That
    // lets the shutdown test look at what the last save wrote.
    std::int64_t stored(std::string_view sql) {
        auto store = services::shared_handle(core);
        auto cell = (*store)->connection();
        auto guard = (*cell)->lock();
        return test_support::query_integer(*guard, sql);
    }
    std::string stored_text(std::string_view sql) {
        auto store = services::shared_handle(core);
        auto cell = (*store)->connection();
        auto guard = (*cell)->lock();
        return test_support::query_text(*guard, sql);
    }
    // An operation that was not recorded has no entry, hence the zero at the end. Otherwise the
    // count of the first entry with this operation and outcome is returned.
    std::uint32_t recorded(Operation operation, Outcome outcome) {
        auto guard = operations::installed_recorder()->aggregator().lock();
        for (const auto& entry : guard->entries) {
            if (entry.operation == operation && entry.outcome == outcome)
                return entry.count;
        }
        return 0;
    }

    // Members are destroyed in reverse order, so the order here matters: `core` is last and goes
    // first, while the clock, processes and folder it uses still exist, and the runtime goes last.
    rt::TestRuntime runtime;
    test_support::TempDir dir;
    base::FakeClock clock;
    test_support::ScriptedProcesses processes;
    std::uint32_t foreground = 0;
    std::map<std::uint32_t, SessionTitle> titles;
    std::shared_ptr<TaskProbe> probe = std::make_shared<TaskProbe>();
    std::optional<services::LoopReceivers> loops;
    services::Handle core;
};

// ---- Start-up and shutdown ----------------------------------------------------

TEST_F(Core, StartsInANewFolderWithTheLockAndAnIdentifyingTracker) {
    // Neither level exists yet, so the start has to create the whole chain before it can place the
    // lock file.
    const auto folder = dir / "a" / "b";
    auto started = start_in(folder);
    ASSERT_TRUE(started) << started.error();
    core = std::move(*started);

    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "sessions.lock"));
    auto view = services::tracker_view(core);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tracking.status, services::TrackingStatus::Identifying);
    EXPECT_TRUE(view->tracking.ready);
    EXPECT_FALSE(view->error);
    // The first save always writes, and wakes the tick loop's receiver.
    EXPECT_EQ(recorded(Operation::TrackingPersist, Outcome::Success), 1u);
    ASSERT_TRUE(loops);
    EXPECT_TRUE(loops->sync_wake);
    EXPECT_TRUE(services::ensure_running(core));
}

TEST_F(Core, ASecondStartInTheSameFolderIsRefusedBeforeAnyDatabaseOpens) {
    // Holds the lock as another running instance would, so the refusal can be seen without a
    // second core.
    auto other = base::try_lock_file(dir / "sessions.lock", base::LockLinks::follow);
    ASSERT_TRUE(other.locked());

    auto refused = start_in(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), services::kHistoryInUse);
    // The lock must come before the store: a database file here would mean that the refused start
    // had already touched the other instance's history.
    EXPECT_FALSE(std::filesystem::exists(dir / "local.sqlite"));

    other.file.reset();
    start();  // the lock is free again
    // This time the holder is the core just started, which keeps the lock for as long as it runs.
    auto again = start_in(dir.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), services::kHistoryInUse);
}

TEST_F(Core, LockPathsThatCannotBeUsedGiveTheirSentences) {
    std::filesystem::create_directories(dir / "file-parent");
    { std::ofstream(dir / "plain") << "x"; }
    // A folder already has the lock's name, so its parent is fine but the lock itself cannot be
    // opened as a file.
    std::filesystem::create_directories(dir / "lock-is-a-folder" / "sessions.lock");
    struct Case {
        std::filesystem::path path;
        std::string_view sentence;
    };
    // In order: a bare file name with no folder part, a path whose parent is the regular file
    // "plain", and a path taken by a folder. Each stops lock_local_history for a different reason
    // and must give its own sentence.
    const Case cases[] = {
        {"sessions.lock", services::kInvalidDataFolder},
        {dir / "plain" / "sessions.lock", services::kCannotCreateFolder},
        {dir / "lock-is-a-folder" / "sessions.lock", services::kCannotOpenLock},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path.string());
        auto locked = services::lock_local_history(test.path);
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error(), test.sentence);
    }
}

TEST_F(Core, AStoreThatCannotOpenShowsStorageErrorAndStartsNoSession) {
    std::filesystem::create_directories(dir / "local.sqlite");  // a folder, not a database
    // start() asserts success, so a database that cannot be opened does not fail the start. The
    // trouble shows in the tracker's status instead.
    start();
    auto view = services::tracker_view(core);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tracking.status, services::TrackingStatus::StorageError);
    EXPECT_FALSE(view->tracking.ready);
    EXPECT_TRUE(view->tracking.detail);
    EXPECT_TRUE(view->error);  // the history could not be read either

    // Everything a session needs is present: a running foreground process, a title and a
    // candidate. The missing store is then what keeps the tick from starting one.
    recognised(10, "Game.exe");
    tick_after(2s);
    EXPECT_FALSE(tracker().active);
    auto refreshed = services::refresh_tracking_now(core);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), services::kHistoryUnavailable);
}

TEST_F(Core, AFailureAfterTheAccountServiceStartedClosesIt) {
    // Removes the core's own process from the list, which makes start_core fail at a step that
    // comes after the account service was created.
    processes.exit(platform::current_pid());
    auto failed = start_in(dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Process observation unavailable: unsupported");
    // The account task holds its own handle: it must not run on.
    EXPECT_EQ(probe->ends, probe->starts);

    processes.start(platform::current_pid(), {"walkora", 1, std::nullopt});
    start();  // and the lock went with the failed start
}

TEST_F(Core, ShutdownWhileTrackingSavesCompanionClosedOnceAndAbortsTheTasks) {
    start();
    recognised(10, "Game.exe");
    tick_after(2s);
    ASSERT_TRUE(tracker().active);
    bool loop_ran = false;
    // The flag is a parameter and not a capture. Parameters are kept in the coroutine frame, while
    // captures would belong to the temporary lambda, which is gone before the task resumes.
    auto loop = runtime.spawn([](bool& flag) -> rt::Task<> {
        co_await rt::sleep(1s);
        flag = true;
    }(loop_ran));
    services::register_task(core, std::move(loop));

    services::shutdown(core);
    // The second call must change nothing. If it saved again, the count of 'companion_closed' rows
    // below would be 2.
    services::shutdown(core);
    runtime.run_until_idle();

    EXPECT_EQ(stored("SELECT count(*) FROM sessions WHERE end_reason = 'companion_closed'"), 1);
    // The running session is also kept in active_session. An empty table shows that closing moved
    // it into the history, with nothing left over to recover at the next start.
    EXPECT_EQ(stored("SELECT count(*) FROM active_session"), 0);
    EXPECT_EQ(probe->ends, probe->starts);
    EXPECT_FALSE(services::ensure_running(core));
    EXPECT_FALSE(services::is_idle_for_update(core));
    EXPECT_EQ(services::refresh_tracking_now(core).error(), services::kShuttingDown);
    EXPECT_EQ(services::require_online(core).error(), services::kShuttingDown);

    // A task registered after shutdown is aborted at once.
    bool ran = false;
    auto late = runtime.spawn([](bool& flag) -> rt::Task<> {
        co_await rt::sleep(1s);
        flag = true;
    }(ran));
    services::register_task(core, std::move(late));
    // Two virtual seconds pass both one-second sleeps, so a task that had survived its abort would
    // have set its flag by now.
    runtime.block_on([]() -> rt::Task<> { co_await rt::sleep(2s); }());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(loop_ran);
}

// The host's worker and the quit path both shut down. The one that comes
// second must return only after the first has saved the running session:
// its caller removes the crash marker and lets the instance lock go next.
// The tracker is held until the second caller waits or has returned, so the
// first cannot save before then whatever the threads' timing.
TEST_F(Core, ASecondShutdownReturnsOnlyAfterTheFirstHasSavedTheSession) {
    start();
    recognised(10, "Game.exe");
    tick_after(2s);
    ASSERT_TRUE(tracker().active);
    // Opens a connection of its own to the file, so it sees committed rows alone and needs no lock
    // of the core. The second thread can call it the moment its shutdown returns.
    const auto saved_sessions = [&] {
        auto local = test_support::raw_connection(dir / "local.sqlite");
        return test_support::query_integer(
            local, "SELECT count(*) FROM sessions WHERE end_reason = 'companion_closed'");
    };

    // Wrapped in an optional so the lock can be released at a chosen point, before the end of the
    // scope.
    std::optional<base::Guarded<services::TrackerCell>::Guard> held(core->tracker.lock());
    // The first caller sets `shutting_down` and then blocks on the tracker held above. The loop
    // that follows waits for that flag, so the second thread is sure to be the later caller.
    std::thread first([&] { services::shutdown(core); });
    while (!core->shutting_down.load()) std::this_thread::yield();
    std::atomic<bool> returned{false};
    // -1 cannot come from the query and so marks a count that was not taken. The plain integer is
    // safe to read at the end because the thread that writes it has been joined.
    std::int64_t saved_when_returned = -1;
    std::thread second([&] {
        services::shutdown(core);
        saved_when_returned = saved_sessions();
        returned.store(true);
    });
    // Ends in either case. If the second caller waits as it should, the lock is released next. If
    // it returned early, it counted zero sessions, since the first caller is still blocked, and
    // the final check fails instead of the test hanging.
    while (!returned.load() && core->shutdown_finished.waiting() == 0)
        std::this_thread::sleep_for(1ms);
    // Must come before the joins: the first shutdown cannot finish without the tracker, and the
    // second waits for the first.
    held.reset();
    first.join();
    second.join();

    EXPECT_EQ(saved_when_returned, 1);
}

// ---- Following the account ------------------------------------------------------

TEST_F(Core, SigningOutWithStepSharingRestartsTheSessionForTheSameGame) {
    start();
    become(signed_in("alice"));
    // Sharing is what decides the outcome. With it on, a sign-out ends the session and opens a new
    // one; the next test leaves it off and the same session goes on.
    ASSERT_TRUE(services::set_movement_sharing(core, "alice", generation(), true));
    recognised(10, "Game.exe");
    tick_after(2s);
    ASSERT_TRUE(tracker().active);
    const std::string first_id = upload_id();
    tick_after(2s);

    // Changes the account service alone. The tracker learns of it at the next tick, which compares
    // identities and acts on the difference.
    become(auth::signed_out_state());
    tick_after(2s);

    ASSERT_TRUE(tracker().active);
    EXPECT_NE(upload_id(), first_id);
    EXPECT_EQ(tracker().active->title, "Game.exe Title");
    EXPECT_EQ(tracker().active->title_source, TitleSource::Catalog);
    EXPECT_TRUE(tracker().auto_started);
    EXPECT_FALSE(tracker().upload_binding);
    // One row in each table: the old session is history under its first upload id, and the new one
    // is active under its own, so steps from before and after the sign-out are not mixed.
    EXPECT_EQ(stored_text("SELECT end_reason FROM sessions"), "interrupted");
    EXPECT_EQ(stored_text("SELECT upload_id FROM sessions"), first_id);
    EXPECT_EQ(stored_text("SELECT upload_id FROM active_session"), upload_id());
}

TEST_F(Core, SigningOutWithoutStepSharingKeepsTheSessionAndDropsTheBinding) {
    start();
    become(signed_in("alice"));
    recognised(10, "Game.exe");
    tick_after(2s);
    ASSERT_TRUE(tracker().upload_binding);
    const std::string first_id = upload_id();

    become(auth::signed_out_state());
    tick_after(2s);

    ASSERT_TRUE(tracker().active);
    EXPECT_EQ(upload_id(), first_id);
    EXPECT_FALSE(tracker().upload_binding);
    // No finished session was written, so the sign-out did not close and reopen the game behind an
    // unchanged id.
    EXPECT_EQ(stored("SELECT count(*) FROM sessions"), 0);
}

TEST_F(Core, AGenerationChangeRenewsTheBindingWithoutARestart) {
    start();
    become(signed_in("alice"));
    ASSERT_TRUE(services::set_movement_sharing(core, "alice", generation(), true));
    recognised(10, "Game.exe");
    tick_after(2s);
    const std::string first_id = upload_id();
    // A copy, because the tick below replaces the binding in the tracker.
    const auto first = *tracker().upload_binding;

    // Same account id, new generation. Sharing is on here as well, so a restart would show as a
    // changed upload id and a row in sessions.
    become(signed_in("alice"));
    tick_after(2s);

    ASSERT_TRUE(tracker().upload_binding);
    EXPECT_EQ(tracker().upload_binding->generation, generation());
    EXPECT_GT(tracker().upload_binding->bound_at_ms, first.bound_at_ms);
    EXPECT_EQ(upload_id(), first_id);
    EXPECT_EQ(stored("SELECT count(*) FROM sessions"), 0);
}

TEST_F(Core, ANewIdentityResetsRecognitionButTheSameOneDoesNot) {
    start();
    become(signed_in("alice"));
    // Lets the tracker take on alice's identity first. Otherwise the sync below would see a new
    // account and empty what the test is about to set.
    services::tick(core);
    {
        auto cell = core->tracker.lock();
        cell->tracker->candidates.push_back({"Game.exe", kStarted, 10});
        cell->tracker->status_text = services::TrackingStatus::Waiting;
        cell->tracker->recognition_message = "Waiting for the service.";
        cell->tracker->sync_account(core->account);  // unchanged: kept
        EXPECT_EQ(cell->tracker->status_text, services::TrackingStatus::Waiting);
    }
    // Subscribes before the switch, so the receiver counts the reset as a change it has not yet
    // seen.
    auto changed = services::subscribe_tracker(core);
    become(signed_in("bob"));
    {
        auto cell = core->tracker.lock();
        // Calls the sync directly and not through a tick, so what is checked next is the work of
        // sync_account alone.
        cell->tracker->sync_account(core->account);
        EXPECT_TRUE(cell->tracker->candidates.empty());
        EXPECT_EQ(cell->tracker->status_text, services::TrackingStatus::Identifying);
        EXPECT_FALSE(cell->tracker->recognition_message);
        EXPECT_EQ(cell->tracker->upload_binding->account_id, "bob");
    }
    EXPECT_TRUE(changed.has_changed());
}

TEST_F(Core, AnIdleTrackerWritesNothingAndAFailedSaveIsRetriedByTheTick) {
    start();
    // Ten virtual seconds with nothing to track. The count stays at the single save made by the
    // start.
    for (int i = 0; i < 5; ++i) tick_after(2s);
    EXPECT_EQ(recorded(Operation::TrackingPersist, Outcome::Success), 1u);

    recognised(10, "Game.exe");
    tick_after(2s);
    {
        auto store = services::shared_handle(core);
        auto cell = (*store)->connection();
        auto guard = (*cell)->lock();
        // A temporary trigger exists just for the connection that created it, so it has to be made
        // on the store's own. It blocks inserts into sessions, which is the step that finishing a
        // session needs; the running session was already saved by the tick before.
        test_support::exec(*guard,
                           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sessions "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    processes.exit(10);
    tick_after(2s);
    auto view = services::session_view(core);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tracking.status, services::TrackingStatus::StorageError);
    EXPECT_TRUE(view->error);
    // No game runs any more, but the finished session is still unsaved, and an update now would
    // lose it.
    EXPECT_FALSE(services::is_idle_for_update(core));
    {
        auto store = services::shared_handle(core);
        auto cell = (*store)->connection();
        auto guard = (*cell)->lock();
        test_support::exec(*guard, "DROP TRIGGER refuse");
    }
    // No new event happens before this tick, so the retry comes from the tick itself. The saved
    // row keeps the original reason, 'process_exited', and not one tied to the failed save.
    tick_after(2s);
    view = services::tracker_view(core);
    EXPECT_FALSE(view->error);
    EXPECT_EQ(view->recent.size(), 1u);
    EXPECT_EQ(stored_text("SELECT end_reason FROM sessions"), "process_exited");
}

// ---- Operations -----------------------------------------------------------------

TEST(IntervalLimits, SpanAndStepCount) {
    struct Case {
        std::uint64_t span;
        std::uint64_t steps;
        bool accepted;
    };
    // The rows fit a limit of one step per started 200 ms plus five, with a span from 1 to 60000
    // ms. So 200 ms allows 1 + 5 = 6 steps, 201 ms allows 2 + 5 = 7, and 60000 ms allows 300 + 5 =
    // 305.
    const Case cases[] = {
        {60000, 305, true}, {60000, 306, false}, {60001, 0, false}, {1, 6, true},    {1, 7, false},
        {200, 6, true},     {200, 7, false},     {201, 7, true},    {201, 8, false}, {0, 0, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << test.span << " ms, " << test.steps << " steps");
        // The start is an arbitrary offset; the span between start and end and the step count are
        // what the cases vary.
        const MovementStepInterval interval{1'000'000, 1'000'000 + test.span, test.steps};
        EXPECT_EQ(services::interval_within_limits(interval), test.accepted);
    }
    EXPECT_FALSE(services::interval_within_limits({10, 5, 0}));  // ends before it starts
}

TEST_F(Core, AStepIntervalIsStoredOnlyForTheBoundSharingAccount) {
    start();
    become(signed_in("alice"));
    const std::uint64_t alice = generation();
    // Enabling needs the account the window showed, authenticated.
    EXPECT_EQ(services::set_movement_sharing(core, "bob", alice, true).error(),
              services::kAccountChangedSharing);
    EXPECT_EQ(services::set_movement_sharing(core, "alice", alice + 1, true).error(),
              services::kAccountChangedSharing);
    ASSERT_TRUE(services::set_movement_sharing(core, "alice", alice, true));
    recognised(10, "Game.exe");
    tick_after(2s);
    // Moves well past the binding, so the ten-second interval below starts after it. Its 40 steps
    // are also under the limit of 50 + 5 = 55 for that span.
    clock.advance(30s);
    const std::uint64_t now = clock.wall_ms();
    const std::uint64_t bound = tracker().upload_binding->bound_at_ms;

    auto stored_now =
        services::record_movement_interval(core, "alice", alice, {now - 10'000, now, 40});
    ASSERT_TRUE(stored_now) << stored_now.error();
    EXPECT_TRUE(*stored_now);
    // Before the binding, another account or generation, too many steps:
    // not stored, and no error.
    EXPECT_FALSE(*services::record_movement_interval(core, "alice", alice,
                                                     {bound - 5'000, bound + 1'000, 10}));
    EXPECT_FALSE(*services::record_movement_interval(core, "bob", alice, {now, now + 60'000, 10}));
    EXPECT_FALSE(
        *services::record_movement_interval(core, "alice", alice + 7, {now, now + 60'000, 10}));
    EXPECT_FALSE(
        *services::record_movement_interval(core, "alice", alice, {now, now + 60'000, 306}));

    // Account, generation and step count are all fine here, so suspension alone turns the interval
    // down, again as false and not as an error.
    services::suspend_tracking(core);
    EXPECT_FALSE(
        *services::record_movement_interval(core, "alice", alice, {now + 1'000, now + 2'000, 3}));
    services::resume_tracking(core);

    // The account changed between the reading and the write.
    auto stale = auth::AccountIdentity{"alice", alice + 1, true};
    // save_movement_interval_checked is handed the tracker itself, so the caller takes the lock
    // and keeps it during the call.
    auto cell = core->tracker.lock();
    auto refused = services::save_movement_interval_checked(
        core->account, stale, *cell->tracker, "alice", alice, {now + 3'000, now + 4'000, 3});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), services::kAccountChangedSaving);
}

TEST_F(Core, DisablingSharingNeedsNoAuthentication) {
    start();
    // The id and generation match what the window shows; only the authenticated status is missing.
    // Turning sharing on is refused for that reason, while turning it off must still work.
    become(auth::AccountState{
        auth::AccountStatus::Error, auth::AccountUser{"alice", "", "", {}}, {}, {}});
    EXPECT_EQ(services::set_movement_sharing(core, "alice", generation(), true).error(),
              services::kAccountChangedSharing);
    EXPECT_TRUE(services::set_movement_sharing(core, "alice", generation(), false));
}

TEST_F(Core, StoppingNeedsTheShownSessionAndAnAwakeTracker) {
    start();
    recognised(10, "Game.exe");
    tick_after(2s);
    const std::string shown = upload_id();

    // The caller names the session it showed. A stale or foreign id is refused and leaves the
    // running session as it was.
    EXPECT_EQ(services::stop_play_session(core, "another-id").error(), services::kSessionChanged);
    EXPECT_TRUE(tracker().active);

    services::suspend_tracking(core);
    EXPECT_EQ(services::stop_play_session(core, shown).error(), services::kSuspended);
    services::resume_tracking(core);
    ASSERT_TRUE(tracker().active);

    // Reads the id again, so the stop is valid whether or not suspending and resuming kept the
    // same session.
    auto stopped = services::stop_play_session(core, upload_id());
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->session);
    // The game still runs, so the tracker has to be paused, or the next tick could start tracking
    // it again straight away.
    EXPECT_EQ(stopped->tracking.status, services::TrackingStatus::Paused);
    // The session that just ended can no longer be stopped.
    EXPECT_EQ(services::stop_play_session(core, shown).error(), services::kSessionChanged);

    // Refreshing tracks the stopped game again at once.
    auto refreshed = services::refresh_tracking_now(core);
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(refreshed->session);
    EXPECT_EQ(refreshed->tracking.status, services::TrackingStatus::Tracking);
}

TEST_F(Core, TheUpdateGateWaitsForTheSessionAndTheAccountService) {
    start();
    EXPECT_FALSE(services::is_idle_for_update(core));  // the account is still restoring
    become(auth::signed_out_state());
    EXPECT_TRUE(services::is_idle_for_update(core));

    recognised(10, "Game.exe");
    tick_after(2s);
    EXPECT_FALSE(services::is_idle_for_update(core));
    processes.exit(10);
    tick_after(2s);
    EXPECT_TRUE(services::is_idle_for_update(core));

    // With the tracker's state unreadable nobody can tell whether a session is unsaved, so the
    // gate answers no and the views return an error in place of old data.
    core->tracker.poison_for_test();
    EXPECT_FALSE(services::is_idle_for_update(core));
    EXPECT_EQ(services::tracker_view(core).error(), services::kStateUnavailable);
    EXPECT_EQ(services::shared_handle(core).error(), services::kStateUnavailable);
    services::tick(core);  // skipped, no crash
}

// Recognition whose results were computed for one identity; `during` runs
// while the results are being copied (an account switch, say).
class FakeRecognition final : public services::Recognition {
  public:
    // Empty at first. An empty optional is unequal to any identity, so the fake has no results
    // until a test sets this.
    std::optional<local_store::AccountIdentity> computed_for;
    std::function<void()> during;

    base::Result<std::optional<services::RecognitionResults>> discovered_apps_snapshot(
        const local_store::AccountIdentity& expected) override {
        // Runs before the comparison, while the caller has already passed in the identity it
        // expects. That opens the gap in which an account switch can happen.
        if (during)
            during();
        // No results for this identity is a success with an empty optional inside, kept apart from
        // a failure of the Result itself.
        if (computed_for != expected)
            return std::optional<services::RecognitionResults>{};
        // Results are handed over as a function to run on the tracker. This one sets a status that
        // the tests do not set otherwise, so its effect shows whether it ran.
        services::RecognitionResults apply = [](services::SessionTracker& tracker) {
            tracker.status_text = services::TrackingStatus::GameNotIdentified;
        };
        return std::optional<services::RecognitionResults>(std::move(apply));
    }
    rt::WatchReceiver<rt::Unit> subscribe_changes() override { return changes.subscribe(); }

  private:
    // Keeps the sender and drops the receiver made with it; each subscriber gets a new one from
    // subscribe().
    rt::WatchSender<rt::Unit> changes = rt::watch(rt::Unit{}).first;
};

TEST_F(Core, RecognitionResultsApplyOnlyToTheAccountTheyWereComputedFor) {
    start();
    auto recognition = std::make_shared<FakeRecognition>();
    core->recognition = recognition;
    become(signed_in("alice"));
    const local_store::AccountIdentity alice{"alice", generation(), true};

    EXPECT_FALSE(*services::apply_recognition_results(core));  // nothing computed yet
    recognition->computed_for = alice;
    ASSERT_TRUE(*services::apply_recognition_results(core));
    EXPECT_EQ(tracker().status_text, services::TrackingStatus::GameNotIdentified);

    // Puts back a status other than the one the results set, so a wrongly applied result would be
    // noticed.
    tracker().status_text = services::TrackingStatus::Identifying;
    // The snapshot is asked for alice and still matches her, so it does return results. The
    // refusal has to come from checking the account again after the copy, before anything touches
    // the tracker.
    recognition->during = [&] { become(signed_in("bob")); };
    EXPECT_FALSE(*services::apply_recognition_results(core));
    EXPECT_EQ(tracker().status_text, services::TrackingStatus::Identifying);
}

TEST_F(Core, DiscoveredAppsAreWhatRecognitionPublishedForTheCurrentAccount) {
    start();
    become(signed_in("alice"));
    const local_store::AccountIdentity alice{"alice", generation(), true};
    // Recognition not opened: nothing discovered, for the current account.
    auto none = services::discovered_apps(core);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->apps.empty());
    EXPECT_EQ(none->account, alice);

    core->recognition = services::open_game_recognition(dir / "recognition.sqlite");
    // Publishes straight into the slot that recognition reads from, so no classification has to
    // run.
    classification::PublishedApps& published = *core->recognition->state()->published;
    // Subscribed before publishing, or the change would already count as seen.
    auto changes = core->recognition->subscribe_changes();
    classification::DiscoveredApps result;
    classification::DiscoveredApp game;
    game.process_name = "Game.exe";
    game.start_time = kStarted;
    game.pid = 10;
    game.label = "inference";
    game.category = classification::Category::game;
    result.apps = {game};
    result.message = "A note from recognition.";
    ASSERT_TRUE(classification::publish_discovered_apps(published, result, alice));
    EXPECT_TRUE(changes.has_changed());

    auto seen = services::discovered_apps(core);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->apps, result.apps);
    EXPECT_EQ(seen->message, result.message);
    EXPECT_EQ(seen->account, alice);
    ASSERT_TRUE(*services::apply_recognition_results(core));
    EXPECT_EQ(tracker().recognition_message, result.message);

    // Another account sees nothing of it, and the tracker keeps its own.
    become(signed_in("bob"));
    auto other = services::discovered_apps(core);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->apps.empty());
    EXPECT_EQ(other->message, std::nullopt);
    EXPECT_EQ(other->account.account_id, std::optional<std::string>("bob"));
    // The results for alice are still in the slot. They are held back by comparing identities when
    // they are read, not by being cleared at the switch.
    EXPECT_FALSE(*services::apply_recognition_results(core));

    // A slot that cannot be read is an error for both readers, so it is not mistaken for an
    // account with nothing discovered.
    published.slot().poison_for_test();
    EXPECT_EQ(services::discovered_apps(core).error(), classification::kDiscoveryUnavailable);
    EXPECT_EQ(services::apply_recognition_results(core).error(),
              classification::kDiscoveryUnavailable);
}

TEST_F(Core, UploadBatchesAreForTheBoundAuthenticatedAccountOnly) {
    start();
    become(signed_in("alice"));
    recognised(10, "Game.exe");
    tick_after(2s);
    // Ends the session, which leaves one finished entry for the batch.
    processes.exit(10);
    tick_after(2s);
    const local_store::AccountIdentity alice{"alice", generation(), true};
    auto cell = core->tracker.lock();
    auto batch = cell->tracker->prepare_upload_batch(alice);
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(batch->front().title, "Game.exe Title");

    // Each entry differs from alice in a single field: the id, the generation or the authenticated
    // flag. One mismatch is enough for an empty batch, which is a success and not an error.
    const local_store::AccountIdentity others[] = {
        {"bob", alice.generation, true},
        {"alice", alice.generation + 1, true},
        {"alice", alice.generation, false},
    };
    for (const auto& other : others)
        EXPECT_TRUE(cell->tracker->prepare_upload_batch(other)->empty());
}

TEST_F(Core, SignInCallbacksReachAnOpenBrowserAttemptOnlyWhenOnlineAndAccepted) {
    // The first two sets each lack one condition, being online or accepting callbacks, and the
    // third has both. Delivery is expected for that one alone.
    const services::CoreStartFlags offline{0, 1, 1, 2}, no_callbacks{1, 0, 0, 2},
        accepted{1, 1, 0, 2};
    const std::pair<services::CoreStartFlags, bool> cases[] = {
        {offline, false}, {no_callbacks, false}, {accepted, true}};
    for (const auto& [flags, delivered] : cases) {
        SCOPED_TRACE(testing::Message() << int(flags.online) << int(flags.callbacks_allowed));
        test_support::TempDir folder;
        // Must come before start_in, because dependencies() copies the pointer. The requests read
        // below then belong to this round's core.
        probe = std::make_shared<TaskProbe>();
        auto started = start_in(folder.path(), flags);
        ASSERT_TRUE(started) << started.error();
        core = std::move(*started);
        // Puts a browser sign-in in progress, so there is an attempt that the callback can belong
        // to.
        become(auth::AccountState{auth::AccountStatus::OauthPending, {}, {}, {}});
        services::submit_sign_in_callback(core, "walkora://auth?code=secret");
        bool callback_arrived = false;
        // Drains the whole queue, because other requests, such as the restoration at start, may be
        // ahead of the callback.
        while (auto message = probe->requests->try_recv()) {
            callback_arrived |=
                std::holds_alternative<auth::request::CompleteBrowserCallback>(message->request);
        }
        EXPECT_EQ(callback_arrived, delivered);
        if (!flags.online) {
            EXPECT_FALSE(loops->sync_wake);
            EXPECT_FALSE(core->telemetry_enabled());
            EXPECT_EQ(services::request_sign_out(core).error(), services::kNetworkDisabled);
            EXPECT_EQ(services::request_cancel_sign_in(core).error(), services::kNetworkDisabled);
        }
        // The core is shut down and released while this round's folder still exists, since
        // `folder` is removed at the end of the loop body. The null handle also tells TearDown
        // that nothing is left to close.
        services::shutdown(core);
        core = nullptr;
        runtime.run_until_idle();
    }
}

}  // namespace services_test
}  // namespace
