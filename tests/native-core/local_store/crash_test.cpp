// A process killed at any moment of its session saves must leave a file that
// opens, is intact, and holds either the state before the save it was in or
// the state after it, never a mix of the two tables.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace crash_test {

using local_store::ActiveSessionRecord;
using local_store::EndReason;
using local_store::SessionRecord;
using test_support::query_integer;
using test_support::query_text;

constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr int kKills = 50;

std::string upload_id(int round, std::uint64_t tick) {
    return "r" + std::to_string(round) + "-" + std::to_string(tick);
}

// Tick `tick` of round `round`: each tick finishes the previous session and
// starts the next one, so the active row and the history must move together.
ActiveSessionRecord active_at(int round, std::uint64_t tick) {
    ActiveSessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = upload_id(round, tick);
    record.started_at_ms = kNow + tick * 2000;
    record.observed_at_ms = kNow + tick * 2000 + 1000;
    record.elapsed_secs = tick;
    return record;
}

SessionRecord finished_at(int round, std::uint64_t tick) {
    SessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = upload_id(round, tick);
    record.started_at_ms = kNow + tick * 2000;
    record.ended_at_ms = kNow + tick * 2000 + 1500;
    record.elapsed_secs = tick;
    record.end_reason = EndReason::Switched;
    return record;
}

// Opens the store and saves tick after tick until it is killed, reporting
// each committed tick on `report`. Runs in the forked child: no test macros.
[[noreturn]] void save_until_killed(const std::filesystem::path& folder, int round, int report) {
    auto store = local_store::open_local_store(folder, kNow);
    if (!store->connection())
        _exit(2);
    for (std::uint64_t tick = 1;; ++tick) {
        std::vector<SessionRecord> finished;
        if (tick > 1)
            finished.push_back(finished_at(round, tick - 1));
        if (!store->save_active_session(active_at(round, tick), finished))
            _exit(3);
        if (::write(report, &tick, sizeof tick) != static_cast<ssize_t>(sizeof tick))
            _exit(4);
    }
}

TEST(LocalStoreCrash, KilledSaverLeavesTheOldOrTheNewState) {
    test_support::TempDir dir;
    const auto file = dir / "local.sqlite";
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delay_us(0, 4000);

    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            save_until_killed(dir.path(), round, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);

        // Kill only once the child is saving: its open (with the recovery of
        // the previous round's session) has committed by then.
        std::uint64_t tick = 0;
        const ssize_t got = ::read(pipe_fds[0], &tick, sizeof tick);
        if (got != static_cast<ssize_t>(sizeof tick)) {
            int status = 0;
            ::waitpid(child, &status, 0);
            ::close(pipe_fds[0]);
            FAIL() << "the saver stopped before its first save, status " << status;
        }
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        std::uint64_t last_reported = tick;
        while (::read(pipe_fds[0], &tick, sizeof tick) == static_cast<ssize_t>(sizeof tick)) {
            last_reported = tick;
        }
        ::close(pipe_fds[0]);

        // The program's own checks accept the file, and SQLite finds it intact.
        auto opened = local_store::open_or_create_database(file, local_store::kLocalApplicationId,
                                                           local_store::kLocalSchema);
        ASSERT_TRUE(opened) << opened.error();
        auto& db = *opened;
        ASSERT_EQ(query_text(db, "PRAGMA quick_check"), "ok");

        // The save in flight either happened completely or not at all.
        const auto active = query_text(db, "SELECT upload_id FROM active_session");
        const auto elapsed = static_cast<std::uint64_t>(
            query_integer(db, "SELECT elapsed_secs FROM active_session"));
        EXPECT_TRUE(elapsed == last_reported || elapsed == last_reported + 1)
            << "reported " << last_reported << ", found " << elapsed;
        EXPECT_EQ(active, upload_id(round, elapsed));
        auto finished_this_round = db.prepare(
            "SELECT count(*) FROM sessions WHERE upload_id LIKE ?1 AND end_reason = 'switched'");
        ASSERT_TRUE(finished_this_round);
        ASSERT_TRUE(finished_this_round->bind_text(1, "r" + std::to_string(round) + "-%"));
        ASSERT_TRUE(finished_this_round->step().value_or(false));
        EXPECT_EQ(finished_this_round->column_int64(0).value_or(-1),
                  static_cast<std::int64_t>(elapsed - 1));
        // Each earlier round's last session was recovered exactly once.
        EXPECT_EQ(
            query_integer(db, "SELECT count(*) FROM sessions WHERE end_reason = 'interrupted'"),
            round);
        if (HasFatalFailure() || HasFailure())
            break;
    }

    auto store = local_store::open_local_store(dir.path(), kNow);
    ASSERT_TRUE(store->connection()) << store->open_error();
    EXPECT_TRUE(store->recent_sessions());
}

}  // namespace crash_test
}  // namespace
