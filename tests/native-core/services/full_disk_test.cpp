// The core on a small file system of its own that is full at start-up and
// gets room again while the companion runs (a tmpfs where the test may
// mount one, and the write seam everywhere).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "native-core/base/clock.hpp"
#include "native-core/operations.hpp"
#include "native-core/services/services.hpp"
#include "support/core_fixture.hpp"
#include "support/database_probe.hpp"
#include "support/recording_browser.hpp"
#include "support/scripted_processes.hpp"
#include "support/small_file_system.hpp"

namespace {
namespace full_disk_test {

using namespace std::chrono_literals;
using test_support::SmallFileSystem;

constexpr std::uint64_t kGameStarted = 1'699'990'000;

// One run of the core in `folder`, its background loops not spawned: the
// test ticks it the way the tick loop would.
class CoreRun {
  public:
    CoreRun(const std::filesystem::path& folder, base::FakeClock& clock,
            test_support::ScriptedProcesses& processes) {
        services::CoreDependencies made;
        made.browser = std::make_shared<test_support::RecordingBrowser>();
        made.account_task = [script = std::make_shared<core_fixture::AccountScript>()](
                                auth::AccountTaskStart start) {
            return core_fixture::scripted_account_task(script, std::move(start));
        };
        made.processes = &processes;
        made.foreground = [] { return 10u; };
        made.clock = &clock;
        made.spawn_loops = [](const services::Handle&, services::LoopReceivers) {};
        auto started = services::start_core(folder, runtime_, {0, 0, 0, 2}, std::move(made));
        runtime_.run_until_idle();
        if (!started)
            throw std::runtime_error(started.error());
        core = std::move(*started);
    }
    ~CoreRun() {
        services::shutdown(core);
        runtime_.run_until_idle();
        runtime_.shutdown();
    }

    services::SessionTracker& tracker() { return *core->tracker.lock()->tracker; }
    // The game that recognition found, as it would hand it over.
    void recognise_game() {
        auto cell = core->tracker.lock();
        cell->tracker->sync_account(core->account);  // a new identity empties the list
        cell->tracker->candidates.push_back({"Game.exe", kGameStarted, 10});
    }
    std::int64_t stored(std::string_view sql) {
        auto store = services::shared_handle(core);
        auto cell = (*store)->connection();
        auto guard = (*cell)->lock();
        return test_support::query_integer(*guard, sql);
    }

    services::Handle core;

  private:
    rt::TestRuntime runtime_;
};

TEST(FullDisk, AStartOnAFullDiskTracksAndSavesOnceThereIsRoomAgain) {
    operations::install_recorder(std::make_shared<operations::OperationsRecorder>());
    // The kinds first: where the tmpfs may be mounted, this thread takes its
    // mount namespace before any runtime thread starts.
    for (const SmallFileSystem::Kind kind : test_support::small_file_system_kinds()) {
        for (const bool used_before : {false, true}) {
            SmallFileSystem disk(kind);
            SCOPED_TRACE(std::string(disk.name()) +
                         (used_before ? ", a data folder used before" : ", a new data folder"));
            base::FakeClock clock;
            test_support::ScriptedProcesses processes;
            processes.start(platform::current_pid(), {"walkora", 1, std::nullopt});
            processes.start(10, "/games/Game.exe", kGameStarted);
            const auto data = disk / "data";
            if (used_before) {
                CoreRun earlier(data, clock, processes);
            }

            disk.fill();
            CoreRun run(data, clock, processes);
            ASSERT_TRUE(run.tracker().history_error);
            run.recognise_game();
            clock.advance(2s);
            services::tick(run.core);
            EXPECT_FALSE(run.tracker().active);
            auto view = services::session_view(run.core);
            ASSERT_TRUE(view);
            EXPECT_EQ(view->tracking.status, services::TrackingStatus::StorageError);
            EXPECT_TRUE(view->error);

            disk.free_space();
            clock.advance(2s);
            services::tick(run.core);

            EXPECT_FALSE(run.tracker().history_error);
            ASSERT_TRUE(run.tracker().active);
            view = services::session_view(run.core);
            EXPECT_EQ(view->tracking.status, services::TrackingStatus::Tracking);
            EXPECT_FALSE(view->error);
            EXPECT_EQ(run.stored("SELECT count(*) FROM active_session"), 1);

            processes.exit(10);
            clock.advance(2s);
            services::tick(run.core);
            EXPECT_FALSE(run.tracker().active);
            EXPECT_FALSE(run.tracker().save_error);
            EXPECT_EQ(run.stored("SELECT count(*) FROM sessions WHERE end_reason = "
                                 "'process_exited' AND app_name = 'Game.exe'"),
                      1);
        }
    }
}

}  // namespace full_disk_test
}  // namespace
