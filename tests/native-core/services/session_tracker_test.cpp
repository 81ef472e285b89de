// The session tracker on a fake clock, scripted processes (the system's
// where only a real process shows the case), a fake foreground window and a
// real local store in a temporary folder.

#include "native-core/services/session_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/operations.hpp"
#include "native-core/platform/process_list.hpp"
#include "support/child_process.hpp"
#include "support/database_probe.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace session_tracker_test {

using namespace std::chrono_literals;
using local_store::EndReason;
using local_store::SessionRecord;
using local_store::TitleSource;
using operations::Operation;
using operations::Outcome;
using services::ProcessIdentity;
using services::SessionTitle;
using services::SessionTracker;

constexpr std::uint64_t kStarted = 1'699'990'000;  // process start times, Unix seconds

// Fixture that the tests below drive by hand: a test scripts processes, candidates and the
// foreground, moves the fake clock, ticks, then checks the tracker's public fields, the watch
// receivers, the recorder and the database rows. No real time has to pass, because the tracker
// takes its times from the clock member.
class Tracker : public ::testing::Test {
  protected:
    // The counts start from zero for each test: the entries are cleared through
    // installed_recorder(), so this holds whichever recorder is installed by then. The store has
    // to be open before make(), which hands it to the tracker.
    void SetUp() override {
        operations::install_recorder(std::make_shared<operations::OperationsRecorder>());
        operations::installed_recorder()->aggregator().lock()->entries.clear();
        store = local_store::open_local_store(dir.path(), clock.wall_ms());
        ASSERT_TRUE(store->connection()) << store->open_error();
        make();
    }

    // Builds a tracker on the current store and source with new watch channels, and points the
    // three receivers at them. A test that replaces store or source must call this again, since
    // the tracker in use keeps what it was given. Candidates, stopped games and recent sessions
    // set on the earlier tracker do not carry over.
    void make(services::TrackerStart start = {}) {
        auto [sync_tx, sync_rx] = rt::watch(rt::Unit{});
        auto [changed_tx, changed_rx] = rt::watch(rt::Unit{});
        auto [tick_tx, tick_rx] = rt::watch(false);
        sync_wake = std::move(sync_rx);
        tracker_changed = std::move(changed_rx);
        tick_wanted = std::move(tick_rx);
        services::TrackerDependencies dependencies{
            .store = store,
            .processes = source,
            .foreground =
                [this] {
                    // Counts the calls, so that a test can prove the tracker did not ask. The
                    // value is read from the fixture at the moment of the call, so a test can
                    // change the window in front without building a new tracker.
                    ++foreground_asked;
                    return foreground;
                },
            .present = [this](std::uint32_t pid, std::string_view,
                              std::uint64_t) -> std::optional<SessionTitle> {
                const auto found = titles.find(pid);
                // A pid without an entry has no title, which is the normal case here: only tests
                // about titles fill the map.
                if (found == titles.end())
                    return std::nullopt;
                return found->second;
            },
            .clock = &clock,
            .channels = {std::move(sync_tx), std::move(changed_tx), std::move(tick_tx)},
        };
        // The new tracker is constructed first, and the assignment then destroys the old one, so
        // for a moment both exist on the same clock and process source.
        tracker = std::make_unique<SessionTracker>(std::move(dependencies), std::move(start));
    }

    // Starts a game process and returns it as the process list reports it.
    ProcessIdentity run(std::uint32_t pid, const std::string& name,
                        std::uint64_t started = kStarted) {
        // Changes only the scripted list. The tracker does not take the process for a game until
        // it is put among the candidates, which recognised() does, or picked through
        // start_manually().
        processes.start(pid, std::filesystem::path("/games") / name, started);
        return {name, started, pid};
    }
    // Starts a game that recognition has recognised.
    ProcessIdentity recognised(std::uint32_t pid, const std::string& name,
                               std::uint64_t started = kStarted) {
        auto process = run(pid, name, started);
        // Written straight into the tracker's list in place of a recognition result, so nothing
        // starts before the next tick. Call it after make(), since a new tracker does not have the
        // candidates of the old one.
        tracker->candidates.push_back(process);
        return process;
    }
    // A session the user picked: not automatic.
    void start_manually(const ProcessIdentity& process) {
        // The list is refreshed for this pid first, because find_running_process reads the list as
        // last refreshed. The selection must then be accepted before the session is opened and
        // saved. A failed ASSERT leaves only this helper, and the calling test would go on.
        const std::uint32_t pids[] = {process.pid};
        tracker->process_list().refresh(pids);
        const auto observed = services::find_running_process(&tracker->process_list(), process.pid);
        ASSERT_TRUE(tracker->start_selected_now(process, observed));
        tracker->start_session_for(process);
        tracker->persist();
    }
    void tick_after(std::chrono::nanoseconds wait) {
        // The clock moves before the tick, so the tick sees the whole wait as time passed since
        // the previous one. Both the wall clock and the monotonic clock advance.
        clock.advance(wait);
        tracker->tick();
    }

    // Gives a readable word when no session runs, so a failed comparison prints instead of
    // dereferencing an empty optional. upload_id() has no such guard and needs an active session.
    std::string app() const { return tracker->active ? tracker->active->app_name : "(none)"; }
    std::string upload_id() const { return tracker->active->upload_id.value_or(""); }

    // Looks up one pair of operation and outcome and gives its count. A pair that was never
    // recorded has no entry, so it reads as 0, which lets tests compare with plain numbers.
    std::uint32_t recorded(Operation operation, Outcome outcome) {
        auto guard = operations::installed_recorder()->aggregator().lock();
        for (const auto& entry : guard->entries) {
            if (entry.operation == operation && entry.outcome == outcome)
                return entry.count;
        }
        return 0;
    }

    // Reads through the store's own connection, with its lock held until the query is done. The
    // store must have opened, because the connection is dereferenced without a check.
    std::int64_t stored(std::string_view sql) {
        auto cell = store->connection();
        auto guard = (*cell)->lock();
        return test_support::query_integer(*guard, sql);
    }
    std::string stored_text(std::string_view sql) {
        auto cell = store->connection();
        auto guard = (*cell)->lock();
        return test_support::query_text(*guard, sql);
    }

    // Declaration order matters: members are destroyed in reverse, so the tracker goes before the
    // clock and the processes whose addresses it holds, and the store goes before the folder its
    // database lies in.
    test_support::TempDir dir;
    base::FakeClock clock;
    test_support::ScriptedProcesses processes;
    platform::ProcessSource* source = &processes;  // what make() gives the tracker
    // A pid, where 0 stands for no window in front.
    std::uint32_t foreground = 0;
    int foreground_asked = 0;
    std::map<std::uint32_t, SessionTitle> titles;
    std::shared_ptr<local_store::LocalStore> store;
    std::unique_ptr<SessionTracker> tracker;
    rt::WatchReceiver<rt::Unit> sync_wake;
    rt::WatchReceiver<rt::Unit> tracker_changed;
    rt::WatchReceiver<bool> tick_wanted;
};

// ---- Choosing and starting --------------------------------------------------

TEST_F(Tracker, ChoosesTheForegroundGameElseTheLatestStartedElseTheGreatestPid) {
    // An empty chosen means that no game may be picked.
    struct Case {
        const char* name;
        std::vector<ProcessIdentity> candidates;
        std::vector<ProcessIdentity> stopped;
        std::uint32_t foreground;
        std::optional<std::uint32_t> chosen;
    };
    // Start times and pids rise together from A to C, so the later start wins between them. D
    // shares the start time 300 with C and differs by its greater pid, which isolates the
    // tie-break.
    const ProcessIdentity a{"A.exe", 100, 10}, b{"B.exe", 200, 20}, c{"C.exe", 300, 30};
    const ProcessIdentity tie{"D.exe", 300, 40};
    // For example, with C stopped but in front (pid 30), the choice falls back to A (start 100)
    // and B (start 200), so pid 20 wins. A foreground pid that belongs to no candidate, such as
    // 99, counts like no game in front.
    const Case cases[] = {
        {"the only game, in the background", {a}, {}, 99, 10},
        {"two, neither in front: the later start", {a, b}, {}, 0, 20},
        {"two, the earlier in front", {a, b}, {}, 10, 10},
        {"three, no window in front", {b, c, a}, {}, 0, 30},
        {"equal start times: the greater pid", {c, tie, a}, {}, 0, 40},
        {"a stopped game in front is skipped", {a, b, c}, {c}, 30, 20},
        {"one left after the stopped ones", {a, b}, {b}, 20, 10},
        {"every game stopped", {a, b}, {a, b}, 10, std::nullopt},
        {"no game", {}, {}, 10, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        tracker->candidates = test.candidates;
        tracker->stopped = test.stopped;
        const auto chosen =
            services::match_foreground_candidate(*tracker, test.foreground != 0, test.foreground);
        if (test.chosen) {
            ASSERT_TRUE(chosen);
            EXPECT_EQ(chosen->pid, *test.chosen);
        } else {
            EXPECT_FALSE(chosen);
        }
    }

    // Either sign of unusable local data blocks the choice by itself: first the flag alone, then
    // the error text alone with the flag good again. A is in front both times and would otherwise
    // be chosen.
    tracker->candidates = {a};
    tracker->stopped.clear();
    tracker->local_data_ok = false;
    EXPECT_FALSE(services::match_foreground_candidate(*tracker, true, 10));
    tracker->local_data_ok = true;
    tracker->local_data_error = "The local data could not be opened.";
    EXPECT_FALSE(services::match_foreground_candidate(*tracker, true, 10));
}

TEST_F(Tracker, ATickStartsTheRecognisedGameWithAnUploadIdAndTitleAndSavesIt) {
    // Despite its name this process started later than Front.exe (100 against 500 seconds before
    // kStarted), so the start-time rule would pick it. Only the foreground pid can make Front.exe
    // win.
    recognised(10, "Older.exe", kStarted - 100);
    recognised(20, "Front.exe", kStarted - 500);
    titles[20] = {"  Front Line  ", TitleSource::Catalog};
    foreground = 20;

    tracker->tick();

    ASSERT_TRUE(tracker->active);
    EXPECT_EQ(app(), "Front.exe");
    EXPECT_TRUE(tracker->auto_started);
    EXPECT_EQ(tracker->active->title, "Front Line");
    EXPECT_EQ(tracker->active->title_source, TitleSource::Catalog);
    // The session starts at the tick's wall time, not at the start time of the process, so play
    // before the tracker noticed the game is not counted.
    EXPECT_EQ(tracker->active->started_at_ms, clock.wall_ms());
    EXPECT_EQ(recorded(Operation::TrackingStart, Outcome::Success), 1u);
    // The same tick has already written the row, so a crash right after it would still leave the
    // session in the store.
    EXPECT_EQ(stored_text("SELECT upload_id FROM active_session"), upload_id());
    EXPECT_EQ(stored_text("SELECT title FROM active_session"), "Front Line");
    EXPECT_TRUE(tick_wanted.peek());
    EXPECT_TRUE(tracker_changed.has_changed());
    const auto status = services::tracking_status_text(*tracker, true, false);
    EXPECT_EQ(status.status, services::TrackingStatus::Tracking);
    EXPECT_TRUE(status.auto_started);
}

TEST_F(Tracker, AGameThatExitedBeforeTheStartStartsNothingAndRecordsTheFailure) {
    const auto game = recognised(10, "Game.exe");
    processes.exit(10);  // between recognition and the start

    // Called directly instead of through tick(), because a full tick drops exited games from the
    // candidates and the start attempt would never meet this one. The attempt itself leaves the
    // candidate list as it was, as the last check shows.
    tracker->auto_start_from_foreground();

    EXPECT_FALSE(tracker->active);
    EXPECT_EQ(recorded(Operation::TrackingStart, Outcome::Failure), 1u);
    EXPECT_EQ(tracker->candidates, std::vector<ProcessIdentity>{game});
}

TEST_F(Tracker, ManualStartsAreRefusedForGoneOrReusedProcessesAndWhileASessionRuns) {
    const auto game = run(10, "Game.exe");
    const std::uint32_t pids[] = {10};
    tracker->process_list().refresh(pids);
    const auto observed = services::find_running_process(&tracker->process_list(), 10);
    // Sets the baseline for the refusals below: what the process list reports is equal in name,
    // start time and pid to what the user picked.
    ASSERT_EQ(observed, game);

    struct Case {
        const char* name;
        ProcessIdentity candidate;
        std::optional<ProcessIdentity> observed;
    };
    // The first three cases break the match between the picked and the observed process. In the
    // last two both sides agree, yet they are refused: a start time of 0 cannot tell a reused pid
    // apart, and a name of blanks, here with the wide space U+3000, names nothing.
    const Case refused[] = {
        {"process gone", game, std::nullopt},
        {"pid reused by a later start", game, ProcessIdentity{"Game.exe", kStarted + 5, 10}},
        {"pid reused by another program", game, ProcessIdentity{"Other.exe", kStarted, 10}},
        {"no start time", {"Game.exe", 0, 10}, ProcessIdentity{"Game.exe", 0, 10}},
        {"blank name", {" \u3000", kStarted, 10}, ProcessIdentity{" \u3000", kStarted, 10}},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.name);
        const auto started =
            tracker->start_manual_session(test.candidate, test.observed, 1s, clock.wall_ms());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(),
                  "That process is no longer available. Refresh and choose it again.");
        EXPECT_FALSE(tracker->active);
    }

    ASSERT_TRUE(tracker->start_manual_session(game, observed, 1s, clock.wall_ms()));
    const auto again = tracker->start_selected_now(game, observed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A session is already running. Stop it before selecting another app.");
    // One failure for six refusals: the five made through start_manual_session above add nothing
    // to this count, and the refusal by start_selected_now is the one recorded.
    EXPECT_EQ(recorded(Operation::TrackingStart, Outcome::Failure), 1u);
}

TEST_F(Tracker, UploadIdsAreVersionFourUuids) {
    std::vector<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = services::new_upload_id();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t at = 0; at < id.size(); ++at) {
            // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12 lowercase hex
            // digits, which puts them at 8, 13, 18 and 23.
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                EXPECT_EQ(id[at], '-') << id;
            } else {
                EXPECT_NE(std::string_view("0123456789abcdef").find(id[at]), std::string_view::npos)
                    << id;
            }
        }
        // The third group begins at 14 with the version digit. The fourth begins at 19 with the
        // variant, whose top two bits are 1 and 0, so the digit can be 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0) << id;
        seen.push_back(id);
    }
}

TEST_F(Tracker, TitlesAreTrimmedAndCutToOneHundredSixtyCharacters) {
    std::string emoji;
    for (int i = 0; i < 200; ++i) emoji += "\U0001F3AE";  // four bytes each
    struct Case {
        const char* name;
        std::string title;
        std::optional<std::string> stored;
    };
    // The limit counts characters, not bytes: 200 emoji are 800 bytes and are cut to 640, never
    // inside a character. Trimming comes first: three blanks, 160 y and a z give 160 y, while
    // cutting first would leave just 157. U+00A0 and U+2003 are blanks too.
    const Case cases[] = {
        {"blanks around", " \t Game of Life \u00A0\n", "Game of Life"},
        {"only blanks", " \u2003 \t", std::nullopt},
        {"200 letters", std::string(200, 'x'), std::string(160, 'x')},
        {"200 four-byte characters", emoji, emoji.substr(0, 160 * 4)},
        {"cut after trimming", "   " + std::string(160, 'y') + "z", std::string(160, 'y')},
    };
    const auto game = run(10, "Game.exe");
    start_manually(game);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Cleared before each case because a blank title leaves the present one in place. Without
        // this the "only blanks" case would find the title of the case before it.
        tracker->active->title.reset();
        tracker->active->title_source.reset();
        services::truncate_title(*tracker, test.title, TitleSource::Steam);
        EXPECT_EQ(tracker->active->title, test.stored);
        EXPECT_EQ(tracker->active->title_source,
                  test.stored ? std::optional(TitleSource::Steam) : std::nullopt);
    }
    // A lookup that brings only blanks must not wipe a title already found.
    tracker->active->title = "Kept";
    services::truncate_title(*tracker, "   ", TitleSource::Epic);
    EXPECT_EQ(tracker->active->title, "Kept");
}

TEST_F(Tracker, NothingStartsWhileTheHistoryCannotBeReadOrTheStoreIsUnusable) {
    // A folder where no store can open, at start or at any tick after.
    const auto blocked = dir / "blocked";
    // A directory stands where the database file would be, and SQLite cannot open a directory as a
    // database. The block lasts, so later attempts fail as well.
    std::filesystem::create_directories(blocked / "local.sqlite");
    const std::string open_error = local_store::open_local_store(blocked, 0)->open_error();
    ASSERT_FALSE(open_error.empty());
    // The order counts: the first round puts the blocked store in place and the second round keeps
    // it. The second differs in having no history error, so it shows that the local data flag and
    // error are enough to hold tracking back.
    for (const bool history_broken : {true, false}) {
        SCOPED_TRACE(history_broken ? "history unreadable" : "store unusable");
        services::TrackerStart start;
        if (history_broken) {
            store = std::make_shared<local_store::LocalStore>(blocked, open_error);
            start.history_error = open_error;
        }
        start.local_data_ok = false;
        start.local_data_error = open_error;
        make(std::move(start));
        recognised(10, "Game.exe");
        foreground = 10;
        // Two ticks, so that a retry on the first or on a later one is seen to change nothing
        // while the folder stays blocked.
        tick_after(2s);
        tick_after(2s);
        EXPECT_FALSE(tracker->active);
        EXPECT_EQ(tracker->history_error.has_value(), history_broken);
        EXPECT_EQ(services::tracking_status_text(*tracker, false, history_broken).status,
                  services::TrackingStatus::StorageError);
    }
}

// A history that could not be read at start is read again at the tick's
// pace: once it reads, the error goes and tracking starts as after a normal
// start (the store opened afresh is the full-disk test's). The window hears
// of it even when no game runs, and drops the storage error.
TEST_F(Tracker, AHistoryThatReadsAgainClearsItsErrorAndTrackingGoesOn) {
    // The round without a game comes first and leaves no session row behind, so the app name read
    // in the second round can only come from that round.
    for (const bool game : {false, true}) {
        SCOPED_TRACE(game ? "a game in front" : "no game");
        services::TrackerStart start;
        // Only the start value says the history is broken; the store itself is sound. The first
        // tick's new read therefore succeeds.
        start.history_error = "Local data could not be read.";
        make(std::move(start));
        EXPECT_FALSE(tick_wanted.peek());
        if (game) {
            recognised(10, "Game.exe");
            foreground = 10;
        }
        // Clears what building the tracker may have signalled, so the change checked below comes
        // from this tick alone.
        tracker_changed.mark_seen();

        tracker->tick();

        EXPECT_FALSE(tracker->history_error);
        EXPECT_TRUE(tracker->local_data_ok);
        if (game) {
            ASSERT_TRUE(tracker->active);
            EXPECT_EQ(stored_text("SELECT app_name FROM active_session"), "Game.exe");
        } else {
            EXPECT_FALSE(tracker->active);
        }
        EXPECT_TRUE(tracker_changed.has_changed());
        // Once the error is gone, ticks are wanted only if a session runs.
        EXPECT_EQ(tick_wanted.peek(), game);
    }
}

// ---- Observing and ending ---------------------------------------------------

TEST_F(Tracker, AnExitedProcessEndsTheSessionAtTheTickThatFindsIt) {
    recognised(10, "Game.exe");
    tracker->tick();
    const std::uint64_t started_at = clock.wall_ms();
    const std::string id = upload_id();
    tick_after(2s);
    // The game exits 3.5 s into the session, half a second before the tick that finds it. The
    // session gets the time of that tick, 2000 + 1500 + 500 = 4000 ms, as the tracker cannot know
    // the exact moment of the exit.
    clock.advance(1500ms);
    processes.exit(10);
    sync_wake.mark_seen();

    tick_after(500ms);

    EXPECT_FALSE(tracker->active);
    EXPECT_FALSE(tracker->auto_started);
    ASSERT_FALSE(tracker->recent.empty());
    const SessionRecord& ended = tracker->recent.front();
    EXPECT_EQ(ended.end_reason, EndReason::ProcessExited);
    EXPECT_EQ(ended.upload_id, id);
    EXPECT_EQ(ended.started_at_ms, started_at);
    EXPECT_EQ(ended.ended_at_ms, started_at + 4000);
    EXPECT_EQ(ended.elapsed_secs, 4u);
    EXPECT_EQ(recorded(Operation::TrackingStop, Outcome::Success), 1u);
    EXPECT_TRUE(sync_wake.has_changed());
    EXPECT_TRUE(tracker->candidates.empty());
    // With no session running and nothing left to save, the tracker stops asking for ticks.
    EXPECT_FALSE(tick_wanted.peek());
    EXPECT_EQ(stored("SELECT count(*) FROM active_session"), 0);
    EXPECT_EQ(stored_text("SELECT end_reason FROM sessions"), "process_exited");
}

// A game killed while its parent does not wait for it: its process stays a
// zombie, and its session ends at the next tick all the same.
TEST_F(Tracker, AGameThatEndedUnreapedEndsTheSessionAtTheNextTick) {
    // The scripted list cannot show a zombie, so this test switches to the system's processes.
    // make() must follow, since the tracker built in SetUp still holds the scripted source.
    source = &platform::system_process_source();
    make();
    test_support::ChildProcess game({"/bin/sleep", "60"});
    const auto pid = static_cast<std::uint32_t>(game.pid());
    const std::uint32_t pids[] = {pid};
    tracker->process_list().refresh(pids);
    // The identity has to come from the list itself: the system alone knows the start time of a
    // real process, and the tracker compares it on later ticks. The clock stays fake, so the ticks
    // below take no real waiting.
    const auto running = services::find_running_process(&tracker->process_list(), pid);
    ASSERT_TRUE(running);
    tracker->candidates.push_back(*running);
    tracker->tick();
    ASSERT_TRUE(tracker->active);
    tick_after(2s);
    ASSERT_TRUE(tracker->active);
    const std::uint64_t started_at = tracker->active->started_at_ms;

    game.end_unreaped();
    tick_after(2s);

    EXPECT_FALSE(tracker->active);
    ASSERT_FALSE(tracker->recent.empty());
    EXPECT_EQ(tracker->recent.front().end_reason, EndReason::ProcessExited);
    EXPECT_EQ(tracker->recent.front().ended_at_ms, started_at + 4000);
    EXPECT_EQ(tracker->recent.front().elapsed_secs, 4u);
    EXPECT_TRUE(tracker->candidates.empty());
    EXPECT_EQ(stored("SELECT count(*) FROM active_session"), 0);
    EXPECT_EQ(stored_text("SELECT end_reason FROM sessions"), "process_exited");
}

TEST_F(Tracker, APidTakenByAnotherProgramEndsTheSession) {
    recognised(10, "Game.exe");
    tracker->tick();
    tick_after(2s);
    // The pid is still alive, so looking at the pid alone would keep the session going. The name
    // and the later start time give the new program away.
    processes.start(10, std::filesystem::path("/usr/bin/editor"), kStarted + 60);

    tick_after(2s);

    EXPECT_FALSE(tracker->active);
    ASSERT_FALSE(tracker->recent.empty());
    EXPECT_EQ(tracker->recent.front().end_reason, EndReason::ProcessExited);
    EXPECT_TRUE(tracker->candidates.empty());  // the old game is gone from the list
}

TEST_F(Tracker, ARunningSessionIsSavedAtEveryTickAndTheHostHearsOnlyOfWhatItShows) {
    recognised(10, "Game.exe");
    tracker_changed.mark_seen();
    tracker->tick();
    EXPECT_TRUE(tracker_changed.has_changed()) << "the start";
    const std::uint64_t started_at = clock.wall_ms();
    for (int i = 1; i <= 3; ++i) {
        tracker_changed.mark_seen();
        tick_after(2s);
        // Shows that the row keeps pace with the ticks: at the third one it is observed 6000 ms
        // after the start, with 6 elapsed seconds. A crash can thus lose no more than the time
        // since the last tick.
        EXPECT_EQ(stored("SELECT observed_at_ms FROM active_session"),
                  static_cast<std::int64_t>(started_at + 2000 * i));
        EXPECT_EQ(stored("SELECT elapsed_secs FROM active_session"), 2 * i);
        // Only the clock moved, and the window's clock counts by itself.
        EXPECT_FALSE(tracker_changed.has_changed()) << "tick " << i;
    }

    // Set directly on the active session, without a signal. The tick has to notice by itself that
    // something the window shows has changed.
    tracker->active->title = "A Game";  // as a later title lookup names it
    tick_after(2s);
    EXPECT_TRUE(tracker_changed.has_changed()) << "a new title";

    tracker_changed.mark_seen();
    processes.exit(10);
    tick_after(2s);
    EXPECT_FALSE(tracker->active);
    EXPECT_TRUE(tracker_changed.has_changed()) << "the end";
}

TEST_F(Tracker, TheForegroundIsAskedOnlyWhileAnotherGameCouldTakeOver) {
    recognised(10, "Game.exe");
    foreground = 10;
    tracker->tick();
    ASSERT_TRUE(tracker->auto_started);
    // The tick that started the session asked for the foreground to choose a game, so the counter
    // is reset to measure only the ticks that follow.
    foreground_asked = 0;
    tick_after(2s);
    tick_after(2s);
    EXPECT_EQ(foreground_asked, 0) << "the session's own game is the only one";

    // A second candidate makes a takeover possible, and from then on a tick has a reason to ask,
    // once per tick.
    const ProcessIdentity other = recognised(20, "Other.exe");
    tick_after(2s);
    EXPECT_EQ(foreground_asked, 1);

    tracker->stopped.push_back(other);  // stopped games never take over
    tick_after(2s);
    EXPECT_EQ(foreground_asked, 1);
}

// A wall clock set back by less than a gap just after the start: every form
// a finished session takes ends at its start at the earliest, while the
// elapsed seconds stay as the monotonic clock counted them.
TEST_F(Tracker, AWallClockSetBackJustAfterTheStartNeverEndsASessionBeforeItStarted) {
    // The ways to end a session are plain function pointers, which the lambdas in the table
    // convert to because they capture nothing.
    struct Case {
        const char* name;
        void (*end)(SessionTracker&);
        EndReason reason;
    };
    const Case cases[] = {
        {"user stop", [](SessionTracker& t) { t.stop_current(); }, EndReason::UserStopped},
        {"shutdown", [](SessionTracker& t) { t.close_for_shutdown(); }, EndReason::CompanionClosed},
        {"suspend, at the last observation", [](SessionTracker& t) { t.suspend(); },
         EndReason::Interrupted},
    };
    int round = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A folder of its own gives each round an empty database, so the query on the sessions
        // table below meets only the session of that round.
        const auto folder = dir / ("case" + std::to_string(++round));
        std::filesystem::create_directory(folder);
        store = local_store::open_local_store(folder, clock.wall_ms());
        make();
        recognised(10, "Game.exe");
        tracker->tick();
        const std::uint64_t started_at = tracker->active->started_at_ms;
        clock.advance(2s);
        // Set after the advance, which moves the wall clock too. The wall clock ends 5 s before
        // the last observation, within the 6 s allowed, so the session goes on and the tick has to
        // cope with a time before the start.
        clock.set_wall_ms(started_at - 5000);  // 2 s on, the wall clock 5 s back
        tracker->tick();
        ASSERT_TRUE(tracker->active);
        // The observed time is held at the start instead of following the clock to 5 s before it,
        // so the saved row never has a negative length.
        EXPECT_EQ(stored("SELECT observed_at_ms FROM active_session"),
                  static_cast<std::int64_t>(started_at));

        test.end(*tracker);

        ASSERT_FALSE(tracker->recent.empty());
        const SessionRecord& ended = tracker->recent.front();
        EXPECT_EQ(ended.end_reason, test.reason);
        EXPECT_EQ(ended.started_at_ms, started_at);
        EXPECT_EQ(ended.ended_at_ms, started_at);
        // Start and end are the same wall time here, yet 2 s were played. The duration must
        // therefore not be worked out from the two wall times.
        EXPECT_EQ(ended.elapsed_secs, 2u);
        EXPECT_EQ(stored("SELECT ended_at_ms - started_at_ms FROM sessions"), 0);
    }
}

TEST_F(Tracker, ClockJumpsOfMoreThanSixSecondsEndTheSessionAtItsLastObservation) {
    // Both values are measured from the last observation: monotonic is how far the steady clock
    // moves, wall_ms is the signed change of the wall clock. Either one can make a gap by itself,
    // and exactly 6 s in either direction is still allowed.
    struct Case {
        const char* name;
        std::chrono::nanoseconds monotonic;
        std::int64_t wall_ms;
        bool gap;
    };
    const Case cases[] = {
        {"monotonic exactly 6 s", 6s, 6000, false},
        {"monotonic 6.000000001 s", 6s + 1ns, 6000, true},
        {"wall exactly 6000 ms", 2s, 6000, false},
        {"wall 6001 ms", 2s, 6001, true},
        {"wall set back 10 s", 2s, -10'000, true},
        {"wall set back 6 s", 2s, -6000, false},
        {"a sleep of an hour", 3600s, 3'600'000, true},
    };
    int round = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto folder = dir / ("case" + std::to_string(++round));
        std::filesystem::create_directory(folder);
        store = local_store::open_local_store(folder, clock.wall_ms());
        make();
        recognised(10, "Game.exe");
        tracker->tick();
        tick_after(2s);
        ASSERT_TRUE(tracker->active);
        const std::string before = upload_id();
        const std::uint64_t observed_at = tracker->active->observed_at_ms;
        const std::uint64_t started_at = tracker->active->started_at_ms;

        clock.advance(test.monotonic);
        // Overrides the wall time that advance() has just moved, so that the two clocks can
        // disagree. The sum is done in signed numbers because wall_ms may be negative.
        clock.set_wall_ms(
            static_cast<std::uint64_t>(static_cast<std::int64_t>(observed_at) + test.wall_ms));
        // Asked before the tick, which makes a new observation and would leave no gap to measure.
        EXPECT_EQ(tracker->gap_exceeded(tracker->monotonic_now(), clock.wall_ms()), test.gap);
        tracker->tick();

        // The automatic session of a game still running goes on either way.
        ASSERT_TRUE(tracker->active);
        EXPECT_TRUE(tracker->auto_started);
        EXPECT_FALSE(tracker->suspended);
        if (!test.gap) {
            EXPECT_EQ(upload_id(), before);
            EXPECT_TRUE(tracker->recent.empty());
            continue;
        }
        // One tick does both: it closes the old session at its last observation and opens a new
        // one, with a new upload id, at the present wall time. The time of the jump belongs to
        // neither.
        EXPECT_NE(upload_id(), before);
        EXPECT_EQ(tracker->active->started_at_ms, clock.wall_ms());
        ASSERT_FALSE(tracker->recent.empty());
        const SessionRecord& closed = tracker->recent.front();
        EXPECT_EQ(closed.end_reason, EndReason::Interrupted);
        EXPECT_EQ(closed.upload_id, before);
        EXPECT_EQ(closed.ended_at_ms, observed_at);  // the jump is not counted
        EXPECT_EQ(closed.started_at_ms, started_at);
        EXPECT_EQ(closed.elapsed_secs, 2u);
    }
}

TEST_F(Tracker, AManualSessionCutByASleepStartsAgainAndStaysManual) {
    // Uses run() and not recognised(), so the game is not a candidate and the automatic start
    // cannot be what brings the session back after the sleep.
    const auto game = run(10, "Game.exe");
    titles[10] = {"Game", TitleSource::Metadata};
    start_manually(game);
    EXPECT_FALSE(tracker->auto_started);
    const std::string before = upload_id();
    tick_after(2s);

    // One tick after an hour is far over the 6 s limit, so the first session ends with the 2 s
    // observed before it. The new one gets its title again and must keep its manual mark, or
    // another game could later take it over.
    tick_after(3600s);

    ASSERT_TRUE(tracker->active);
    EXPECT_NE(upload_id(), before);
    EXPECT_FALSE(tracker->auto_started);
    EXPECT_EQ(tracker->active->title, "Game");
    EXPECT_EQ(tracker->recent.front().end_reason, EndReason::Interrupted);
    EXPECT_EQ(tracker->recent.front().elapsed_secs, 2u);
}

// ---- Switching ---------------------------------------------------------------

class Switching : public Tracker {
  protected:
    void SetUp() override {
        // Must run first, since recognised() needs the tracker. First.exe is the later start and
        // also in front, so the first tick of a test picks it by either rule.
        Tracker::SetUp();
        first = recognised(10, "First.exe", kStarted);
        second = recognised(20, "Second.exe", kStarted - 1000);
        foreground = 10;
    }
    // Ticks every two seconds for `span`, `in_front` holding the foreground.
    void hold(std::uint32_t in_front, std::chrono::seconds span) {
        foreground = in_front;
        // Advances before it ticks, so the window is first seen 2 s into the span: hold(20, 100s)
        // makes 50 ticks that cover 98 s from the first sight to the last. An odd span is rounded
        // up to whole ticks.
        for (auto spent = 0s; spent < span; spent += 2s) tick_after(2s);
    }
    ProcessIdentity first, second;
};

TEST_F(Switching, AnotherGameInFrontForTwoMinutesTakesOverTheSession) {
    tracker->tick();
    ASSERT_EQ(app(), "First.exe");
    const std::string id = upload_id();
    foreground = 20;
    tick_after(2s);  // first seen in front
    hold(20, 118s);
    tick_after(1999ms);  // 119.999 s after it was first seen
    EXPECT_EQ(app(), "First.exe");
    EXPECT_EQ(upload_id(), id);

    // The two minutes run from the tick that first saw the other game in front, 118 s + 1.999 s +
    // 1 ms after it, and the limit itself is enough. The steps stay under 6 s so that the gap rule
    // does not end the session first.
    tick_after(1ms);  // 120 s

    EXPECT_EQ(app(), "Second.exe");
    EXPECT_TRUE(tracker->auto_started);
    ASSERT_FALSE(tracker->recent.empty());
    EXPECT_EQ(tracker->recent.front().end_reason, EndReason::Switched);
    EXPECT_EQ(tracker->recent.front().upload_id, id);
    EXPECT_EQ(stored_text("SELECT end_reason FROM sessions"), "switched");
    EXPECT_EQ(stored_text("SELECT app_name FROM active_session"), "Second.exe");
}

TEST_F(Switching, OneTickOfAnotherWindowStartsTheTwoMinutesAgain) {
    tracker->tick();
    // Brings Second.exe to 98 s in front. If the browser tick did not set the count back, the next
    // hold would pass 120 s early on and the first check below would fail.
    hold(20, 100s);
    hold(99, 2s);    // a browser
    hold(20, 120s);  // seen first at its first tick: 118 s in front so far
    EXPECT_EQ(app(), "First.exe");
    hold(20, 2s);
    EXPECT_EQ(app(), "Second.exe");
}

TEST_F(Switching, ManualSessionsAndStoppedGamesNeverSwitch) {
    start_manually(first);
    std::string id = upload_id();
    // Well past the two minutes with a recognised game in front, so only the manual start can be
    // what prevents the switch.
    hold(20, 300s);
    EXPECT_EQ(app(), "First.exe");
    EXPECT_EQ(upload_id(), id);
    EXPECT_TRUE(tracker->recent.empty());

    make();
    // Assigned by hand, because the new tracker does not have the candidates that SetUp gave the
    // old one. This time the session is automatic, so the stopped mark is what must hold
    // Second.exe back.
    tracker->candidates = {first, second};
    tracker->stopped = {second};
    foreground = 10;
    tracker->tick();
    ASSERT_TRUE(tracker->auto_started);
    id = upload_id();
    hold(20, 300s);
    EXPECT_EQ(app(), "First.exe");
    EXPECT_EQ(upload_id(), id);
    EXPECT_TRUE(tracker->recent.empty());  // no session ended
}

// ---- Stop, suspend, shutdown --------------------------------------------------

TEST_F(Tracker, StoppingKeepsTheStillRunningGameFromStartingAgainUntilItRestarts) {
    recognised(10, "Game.exe");
    tracker->tick();
    tick_after(2s);
    sync_wake.mark_seen();

    tracker->stop_current();

    EXPECT_FALSE(tracker->active);
    EXPECT_EQ(tracker->recent.front().end_reason, EndReason::UserStopped);
    // The stop remembers the exact process. The game is still running and still a candidate, so
    // without this entry the next tick would start it again.
    EXPECT_EQ(tracker->stopped.size(), 1u);
    EXPECT_EQ(recorded(Operation::TrackingStop, Outcome::Success), 1u);
    EXPECT_TRUE(sync_wake.has_changed());
    EXPECT_EQ(stored_text("SELECT end_reason FROM sessions"), "user_stopped");
    tick_after(2s);
    EXPECT_FALSE(tracker->active);
    // Paused, because the one candidate is a stopped one.
    EXPECT_EQ(services::tracking_status_text(*tracker, false, false).status,
              services::TrackingStatus::Paused);

    // The game exits and starts again: recognition finds a new process.
    processes.exit(10);
    // The tick that finds the process gone also forgets that it was stopped. The new process
    // reuses pid 10 with a later start time, counts as another process and may start by itself.
    tick_after(2s);
    EXPECT_TRUE(tracker->stopped.empty());
    recognised(10, "Game.exe", kStarted + 900);
    tick_after(2s);
    EXPECT_EQ(app(), "Game.exe");
}

TEST_F(Tracker, StoppingWithoutASessionIsRecordedAsUnavailable) {
    sync_wake.mark_seen();
    // Asking to stop with nothing running is neither a success nor a failure, and it gives the
    // sync no reason to wake.
    tracker->stop_current();
    EXPECT_EQ(recorded(Operation::TrackingStop, Outcome::Unavailable), 1u);
    EXPECT_FALSE(sync_wake.has_changed());
    ASSERT_TRUE(tracker->last_saved);  // saved: the row is known to be absent
    EXPECT_FALSE(*tracker->last_saved);
}

TEST_F(Tracker, SuspendEndsTheSessionAndHoldsTrackingUntilResume) {
    recognised(10, "Game.exe");
    tracker->tick();
    tick_after(2s);
    const std::uint64_t observed_at = clock.wall_ms();

    // One second passes without a tick before the suspend. The session ends at the last
    // observation, so this second is not counted.
    clock.advance(1s);
    tracker->suspend();
    EXPECT_TRUE(tracker->suspended);
    EXPECT_FALSE(tracker->active);
    EXPECT_FALSE(tracker->remembered_app);  // an automatic session is not remembered
    EXPECT_EQ(tracker->recent.front().end_reason, EndReason::Interrupted);
    EXPECT_EQ(tracker->recent.front().ended_at_ms, observed_at);
    EXPECT_FALSE(tick_wanted.peek());
    tick_after(2s);
    EXPECT_FALSE(tracker->active);  // ticks wait for the resume

    clock.advance(3600s);
    // Resuming starts the game at once, without waiting for a tick. The result tells whether there
    // was a suspension to lift, so the second call below gives false.
    EXPECT_TRUE(tracker->resume());
    EXPECT_FALSE(tracker->suspended);
    EXPECT_EQ(app(), "Game.exe");
    EXPECT_TRUE(tracker->auto_started);
    EXPECT_TRUE(tick_wanted.peek());
    EXPECT_FALSE(tracker->resume());
}

TEST_F(Tracker, ShutdownClosesTheSessionOnceAndStopsEverythingAfter) {
    recognised(10, "Game.exe");
    tracker->tick();
    tick_after(2s);

    tracker->close_for_shutdown();
    // The second call must neither add a session nor record another stop, so shutdown may be asked
    // for more than once.
    tracker->close_for_shutdown();

    EXPECT_TRUE(tracker->shutting_down);
    EXPECT_FALSE(tracker->active);
    ASSERT_EQ(tracker->recent.size(), 1u);
    EXPECT_EQ(tracker->recent.front().end_reason, EndReason::CompanionClosed);
    EXPECT_EQ(recorded(Operation::TrackingStop, Outcome::Success), 1u);
    EXPECT_FALSE(tick_wanted.peek());
    EXPECT_EQ(stored("SELECT count(*) FROM sessions"), 1);
    EXPECT_EQ(stored("SELECT count(*) FROM active_session"), 0);

    // After the shutdown a tick starts nothing although the game is still running, and suspend and
    // resume are ignored, so no session can open that nobody would close.
    tick_after(2s);
    tracker->suspend();
    EXPECT_FALSE(tracker->suspended);
    EXPECT_FALSE(tracker->resume());
    EXPECT_FALSE(tracker->active);

    // A new tracker without a session: closing it is recorded as unavailable, like a stop with
    // nothing running.
    make();
    tracker->close_for_shutdown();
    EXPECT_EQ(recorded(Operation::TrackingStop, Outcome::Unavailable), 1u);
}

TEST(TrackingStatusText, EachStatusReadsBackFromItsTextAndUnknownTextIsNoStatus) {
    using S = services::TrackingStatus;
    const std::pair<const char*, S> statuses[] = {
        {"off", S::Off},
        {"waiting", S::Waiting},
        {"identifying", S::Identifying},
        {"identification_paused", S::IdentificationPaused},
        {"service_unavailable", S::ServiceUnavailable},
        {"game_not_identified", S::GameNotIdentified},
        {"sign_in_required", S::SignInRequired},
        {"tracking", S::Tracking},
        {"paused", S::Paused},
        {"storage_error", S::StorageError},
    };
    // Checks both directions with one table, so a status whose text is changed on one side only is
    // caught.
    for (const auto& [text, status] : statuses) {
        SCOPED_TRACE(text);
        EXPECT_EQ(services::to_text(status), text);
        EXPECT_EQ(services::parse_tracking_status(text), status);
    }
    // The match is exact: a capital letter or an empty text gives no status rather than a default
    // one.
    for (const char* unknown : {"something", "Tracking", ""})
        EXPECT_EQ(services::parse_tracking_status(unknown), std::nullopt) << unknown;
}

// ---- Saving and status ---------------------------------------------------------

TEST_F(Tracker, AFailedSaveKeepsTheFinishedSessionsForTheNextTick) {
    recognised(10, "Game.exe");
    tracker->tick();
    {
        auto cell = store->connection();
        auto guard = (*cell)->lock();
        // The trigger makes an insert into the sessions table fail as a full disk would. A TEMP
        // trigger belongs to the connection that created it, so it has to be set on the store's
        // own. The block releases the lock before the tick saves.
        test_support::exec(*guard,
                           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sessions "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    processes.exit(10);
    tick_after(2s);

    ASSERT_TRUE(tracker->save_error);
    // The session has ended in memory but could not be written, so it waits in finished. Dropping
    // it here would lose it for good.
    EXPECT_EQ(tracker->finished.size(), 1u);
    EXPECT_EQ(recorded(Operation::TrackingPersist, Outcome::Failure), 1u);
    EXPECT_TRUE(tick_wanted.peek());  // retried without a session
    EXPECT_EQ(services::tracking_status_text(*tracker, false, true).status,
              services::TrackingStatus::StorageError);
    tick_after(2s);
    // The retry fails too and leaves the same single entry: a repeated attempt must not queue the
    // session twice.
    EXPECT_EQ(tracker->finished.size(), 1u);

    {
        auto cell = store->connection();
        auto guard = (*cell)->lock();
        test_support::exec(*guard, "DROP TRIGGER refuse");
    }
    tracker_changed.mark_seen();
    // With the trigger gone, an ordinary tick writes the waiting session and removes the active
    // row. The window is told, because the storage error it showed no longer holds.
    tick_after(2s);

    EXPECT_FALSE(tracker->save_error);
    EXPECT_TRUE(tracker->finished.empty());
    EXPECT_EQ(stored_text("SELECT end_reason FROM sessions"), "process_exited");
    EXPECT_EQ(stored("SELECT count(*) FROM active_session"), 0);
    EXPECT_FALSE(tick_wanted.peek());
    EXPECT_TRUE(tracker_changed.has_changed());
    EXPECT_EQ(services::tracking_status_text(*tracker, false, false).status,
              services::TrackingStatus::Identifying);
}

TEST_F(Tracker, AnIdleTrackerWritesNothing) {
    // This first call may write, so the count is taken after it. From then on nothing differs from
    // what was saved, and neither another persist nor a stop without a session may add a write.
    tracker->persist();
    const auto writes = recorded(Operation::TrackingPersist, Outcome::Success);
    tracker->persist();
    tracker->stop_current();
    EXPECT_EQ(recorded(Operation::TrackingPersist, Outcome::Success), writes);
}

TEST_F(Tracker, TrackingStatusFollowsStorageSessionAndRecognition) {
    const ProcessIdentity a{"A.exe", 1, 10}, b{"B.exe", 2, 20};
    struct Case {
        const char* name;
        bool active, storage_error, local_ok;
        std::optional<std::string> local_error;
        std::vector<ProcessIdentity> candidates, stopped;
        std::string status;
        std::optional<std::string> detail;
    };
    // Storage trouble wins over a running session, and a local data error replaces the recognition
    // message as the detail. Paused needs all candidates to be stopped, in whatever order they are
    // listed; a single one left gives "identifying".
    const Case cases[] = {
        {"idle after start-up", false, false, true, {}, {}, {}, "identifying", "recognising"},
        {"a session runs", true, false, true, {}, {a}, {}, "tracking", "recognising"},
        {"a save failed", true, true, true, {}, {a}, {}, "storage_error", "recognising"},
        {"store unusable", false, false, false, "broken", {}, {}, "storage_error", "broken"},
        {"every game stopped", false, false, true, {}, {a, b}, {b, a}, "paused", "recognising"},
        {"one game not stopped", false, false, true, {}, {a, b}, {a}, "identifying", "recognising"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        tracker->local_data_ok = test.local_ok;
        tracker->local_data_error = test.local_error;
        tracker->candidates = test.candidates;
        tracker->stopped = test.stopped;
        tracker->recognition_message = "recognising";
        tracker->auto_started = test.active;
        // Whether a session runs and whether a save failed are passed in as arguments, so the
        // table can claim both without starting a session or breaking the store.
        const auto state =
            services::tracking_status_text(*tracker, test.active, test.storage_error);
        EXPECT_EQ(services::to_text(state.status), test.status);
        EXPECT_EQ(state.detail, test.detail);
        // Ready follows the local data flag alone: after a failed save the status is a storage
        // error, yet ready stays true.
        EXPECT_EQ(state.ready, test.local_ok);
        EXPECT_EQ(state.auto_started, test.active);
    }
}

}  // namespace session_tracker_test
}  // namespace
