// A companion killed while it tracks a session loses at most the time since
// its last tick: the next start finds the saved row and records the session
// as "interrupted", ended where that tick last saw the game.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "native-core/base/clock.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/services/session_tracker.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr std::uint64_t kStarted = 1'699'990'000;
constexpr int kKills = 12;

// What the child tells after each tick that saved its session.
struct Report {
    std::uint64_t started_at_ms = 0;
    std::uint64_t observed_at_ms = 0;
    char upload_id[36] = {};
};

// Tracks one running game, ticking every two seconds of its own clock, until
// it is killed. Runs in the forked child: no test macros.
[[noreturn]] void track_until_killed(const std::filesystem::path& folder, int report_fd) {
    base::FakeClock clock(kNow);
    auto store = local_store::open_local_store(folder, clock.wall_ms());
    if (!store->connection())
        _exit(2);
    test_support::ScriptedProcesses processes;
    processes.start(10, std::filesystem::path("/games/Game.exe"), kStarted);
    auto sync_wake = rt::watch(rt::Unit{});
    auto tracker_changed = rt::watch(rt::Unit{});
    auto tick_wanted = rt::watch(false);
    services::SessionTracker tracker(
        {.store = store,
         .processes = &processes,
         .foreground = [] { return 10u; },
         .present = {},
         .clock = &clock,
         .channels = {sync_wake.first, tracker_changed.first, tick_wanted.first}},
        {});
    tracker.candidates.push_back({"Game.exe", kStarted, 10});
    for (;;) {
        tracker.tick();
        if (!tracker.active || tracker.save_error || !tracker.active->upload_id)
            _exit(3);
        Report report;
        report.started_at_ms = tracker.active->started_at_ms;
        report.observed_at_ms = tracker.active->observed_at_ms;
        std::memcpy(report.upload_id, tracker.active->upload_id->data(), sizeof report.upload_id);
        if (::write(report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report))
            _exit(4);
        clock.advance(2s);
    }
}

TEST(SessionTrackerCrash, AKilledTrackerLeavesAnInterruptedSessionUpToItsLastTick) {
    test_support::TempDir dir;
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay_us(0, 20'000);

    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto folder = dir / ("round" + std::to_string(round));
        std::filesystem::create_directory(folder);
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            track_until_killed(folder, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);

        Report report;
        if (::read(pipe_fds[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
            int status = 0;
            ::waitpid(child, &status, 0);
            ::close(pipe_fds[0]);
            FAIL() << "the tracker stopped before its first tick, status " << status;
        }
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        Report last = report;
        while (::read(pipe_fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
            last = report;
        }
        ::close(pipe_fds[0]);

        // The next start records what the killed one last saved.
        auto store = local_store::open_local_store(folder, kNow);
        ASSERT_TRUE(store->connection()) << store->open_error();
        const auto sessions = store->recent_sessions();
        ASSERT_TRUE(sessions) << sessions.error();
        ASSERT_EQ(sessions->size(), 1u);
        const local_store::SessionRecord& recovered = sessions->front();
        EXPECT_EQ(recovered.end_reason, local_store::EndReason::Interrupted);
        EXPECT_EQ(recovered.app_name, "Game.exe");
        EXPECT_EQ(recovered.upload_id, std::string(last.upload_id, sizeof last.upload_id));
        EXPECT_EQ(recovered.started_at_ms, last.started_at_ms);
        // The tick in flight when the kill came may have saved before it
        // could report: at most one tick later, never earlier.
        EXPECT_TRUE(recovered.ended_at_ms == last.observed_at_ms ||
                    recovered.ended_at_ms == last.observed_at_ms + 2000)
            << "reported " << last.observed_at_ms << ", found " << recovered.ended_at_ms;
        EXPECT_EQ(recovered.elapsed_secs, (recovered.ended_at_ms - recovered.started_at_ms) / 1000);
        if (HasFailure())
            break;
    }
}

}  // namespace
