// The core's tick, account-sync, status, library rescan and recognition
// loops on virtual time, with stand-ins for their units of work.

#include "native-core/services/loops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/core_fixture.hpp"

namespace {
namespace loops_test {

using namespace std::chrono_literals;
using core_fixture::CoreFixture;
using foreground_events::ForegroundEvent;

class Loops : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        start();
        origin = runtime.now();
    }
    // Virtual seconds since the test started its loops.
    double seconds() const { return std::chrono::duration<double>(runtime.now() - origin).count(); }

    rt::MonoTime origin;
};

// ---- Tick loop -------------------------------------------------------------------

class TickLoop : public Loops {
  protected:
    // Starts the loop with a unit that notes when it ran; the first unit
    // takes `first_job` of virtual time.
    void start_loop(std::chrono::seconds first_job = 0s) {
        auto made = rt::watch(false);
        wanted = std::move(made.first);
        auto unit = [this, first_job]() -> rt::Task<> { return run_unit(first_job); };
        loop = runtime.spawn(services::run_tick_loop(core, std::move(made.second), unit));
        runtime.run_until_idle();
    }
    rt::Task<> run_unit(std::chrono::seconds first_job) {
        ticks.push_back(seconds());
        if (ticks.size() == 1 && first_job > 0s)
            co_await rt::sleep(first_job);
    }

    rt::WatchSender<bool> wanted;
    rt::JoinHandle<void> loop;
    std::vector<double> ticks;
};

TEST_F(TickLoop, IdleWhileTicksAreNotWanted) {
    start_loop();
    runtime.advance(60s);
    EXPECT_TRUE(ticks.empty());

    // Wanted and unwanted again before the loop looks: no tick.
    wanted.send(true);
    wanted.send(false);
    runtime.advance(10s);
    EXPECT_TRUE(ticks.empty());
    EXPECT_FALSE(loop.is_finished());
}

TEST_F(TickLoop, TicksAtOnceAfterALongPauseThenOnTheGrid) {
    start_loop();
    runtime.advance(10s);
    wanted.send(true);
    runtime.run_until_idle();
    runtime.advance(5s);
    EXPECT_EQ(ticks, (std::vector<double>{10, 12, 14}));

    // A pause shorter than a period waits for the next grid point.
    wanted.send(false);
    runtime.advance(500ms);
    wanted.send(true);
    runtime.run_until_idle();
    runtime.advance(1600ms);
    EXPECT_EQ(ticks, (std::vector<double>{10, 12, 14, 16}));
}

TEST_F(TickLoop, ALongJobGivesOneLateTickNotABurst) {
    start_loop(7s);
    wanted.send(true);
    runtime.advance(13s);
    // 2 s: the job runs until 9 s; one tick at once, then the grid again.
    EXPECT_EQ(ticks, (std::vector<double>{2, 9, 10, 12}));
}

TEST_F(TickLoop, EndsWhenTheSenderGoesOrAtShutdown) {
    start_loop();
    wanted = rt::WatchSender<bool>();
    runtime.run_until_idle();
    EXPECT_TRUE(loop.is_finished());

    start_loop();
    wanted.send(true);
    runtime.advance(2s);
    ASSERT_EQ(ticks.size(), 1u);
    services::shutdown(core);  // sets the flag; this loop was not registered
    runtime.advance(2s);
    EXPECT_TRUE(loop.is_finished());
    EXPECT_EQ(ticks.size(), 1u);
}

TEST_F(TickLoop, TheRealUnitTicksTheTracker) {
    ASSERT_TRUE(loops);
    spawn(services::run_tick_loop(core, std::move(loops->tick_wanted)));
    become(core_fixture::signed_in("acct-2"));
    {
        // A followed game makes the tracker want ticks.
        auto cell = core->tracker.lock();
        cell->tracker->candidates.push_back({"Game.exe", 1'699'990'000, 4242});
        cell->tracker->publish_state();
    }
    runtime.advance(2s);
    // The tick applied the signed-in account.
    auto cell = core->tracker.lock();
    ASSERT_TRUE(cell->tracker->upload_binding);
    EXPECT_EQ(cell->tracker->upload_binding->account_id, "acct-2");
}

// ---- Account-sync and status loops -------------------------------------------------

class SignalLoop : public Loops {
  protected:
    rt::Task<> note_run() {
        runs.push_back(seconds());
        co_await rt::sleep(1s);
    }
    services::LoopUnit unit() {
        return [this] { return note_run(); };
    }
    std::vector<double> runs;
};

TEST_F(SignalLoop, ChangesDuringAJobGiveExactlyOneMoreJob) {
    spawn(services::run_signal_loop(core, core->account.subscribe_changes(), unit()));
    runtime.run_until_idle();
    ASSERT_EQ(runs, (std::vector<double>{0}));  // at once

    for (int i = 0; i < 5; ++i) become(core_fixture::signed_in("acct-" + std::to_string(i)));
    runtime.advance(10s);
    EXPECT_EQ(runs, (std::vector<double>{0, 1}));

    // Shutdown while a job runs: the job ends, and no further job starts.
    become(core_fixture::signed_in("acct-9"));
    runtime.run_until_idle();
    ASSERT_EQ(runs.size(), 3u);
    services::shutdown(core);
    runtime.advance(10s);
    EXPECT_EQ(runs.size(), 3u);
}

TEST_F(SignalLoop, EndsWhenTheSignalCloses) {
    auto made = rt::watch(rt::Unit{});
    auto loop = runtime.spawn(services::run_signal_loop(core, std::move(made.second), unit()));
    runtime.advance(2s);
    made.first = rt::WatchSender<rt::Unit>();
    runtime.run_until_idle();
    EXPECT_TRUE(loop.is_finished());
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Loops, TheAccountSyncLoopBindsTheAccountAndTellsTheHost) {
    auto host = services::subscribe_tracker(core);
    spawn(services::run_account_sync_loop(core, core->account.subscribe_changes()));
    runtime.run_until_idle();
    EXPECT_TRUE(host.has_changed());
    host.mark_seen();

    become(core_fixture::signed_in("acct-1"));
    runtime.run_until_idle();
    EXPECT_TRUE(host.has_changed());
    auto cell = core->tracker.lock();
    ASSERT_TRUE(cell->tracker->upload_binding);
    EXPECT_EQ(cell->tracker->upload_binding->account_id, "acct-1");
}

// ---- Library rescan loop ---------------------------------------------------------

TEST_F(Loops, TheLibraryRescanComesAfterThirtySecondsThenEveryThirty) {
    std::vector<double> steps;
    services::ScanStep step = [&] { steps.push_back(seconds()); };
    spawn(services::run_library_rescan_loop(core, step));
    runtime.advance(29s);
    EXPECT_TRUE(steps.empty());
    runtime.advance(62s);
    EXPECT_EQ(steps, (std::vector<double>{30, 60, 90}));
}

// ---- Recognition loop ------------------------------------------------------------

class RecognitionLoop : public Loops {
  protected:
    struct Pass {
        double at;
        bool foreground_only;
        bool operator==(const Pass&) const = default;
    };

    // Starts the loop; `listener_starts` says, start by start, whether the
    // listener comes up.
    void start_loop(std::vector<bool> listener_starts) {
        starts_allowed = std::move(listener_starts);
        services::RecognitionPorts ports;
        ports.run_pass = [this](bool foreground_only) { return pass(foreground_only); };
        ports.start_listener = [this]() -> base::Result<services::ForegroundFeed> {
            const std::size_t attempt = listener_attempts++;
            if (attempt >= starts_allowed.size() || !starts_allowed[attempt])
                return base::fail("failed to start foreground event listener: no display");
            auto made = rt::watch(ForegroundEvent{});
            feed_sender = std::move(made.first);
            return services::ForegroundFeed{std::move(made.second), nullptr};
        };
        ports.foreground_pid = [this] { return foreground.load(); };
        loop = runtime.spawn(
            services::run_recognition_loop(core, core->recognition_wake.subscribe(), ports));
        runtime.run_until_idle();
    }
    rt::Task<base::Status> pass(bool foreground_only) {
        passes.push_back({seconds(), foreground_only});
        if (pass_takes > 0s)
            co_await rt::sleep(pass_takes);
        if (failure)
            co_return base::fail(*failure);
        co_return base::ok();
    }
    void event(std::optional<std::uint32_t> pid) {
        feed_sender.send(ForegroundEvent{pid.has_value(), pid.value_or(0)});
        runtime.run_until_idle();
    }
    void wake() {
        core->recognition_wake.send(rt::Unit{});
        runtime.run_until_idle();
    }

    std::vector<bool> starts_allowed;
    std::size_t listener_attempts = 0;
    rt::WatchSender<ForegroundEvent> feed_sender;
    std::atomic<std::uint32_t> foreground{0};
    std::chrono::seconds pass_takes{0};
    std::optional<std::string> failure;
    std::vector<Pass> passes;
    rt::JoinHandle<void> loop;
};

TEST_F(RecognitionLoop, PassesWithARunningListener) {
    start_loop({true});
    EXPECT_EQ(passes, (std::vector<Pass>{{0, false}}));  // a full pass at start

    runtime.advance(3s);
    event(4242);
    event(std::nullopt);  // no foreground process: no pass
    EXPECT_EQ(passes, (std::vector<Pass>{{0, false}, {3, true}}));

    passes.clear();
    runtime.advance(27s);  // the 30 s tick
    EXPECT_EQ(passes, (std::vector<Pass>{{30, true}}));
    runtime.advance(40s);
    wake();  // an explicit wake asks for a full pass
    EXPECT_EQ(passes, (std::vector<Pass>{{30, true}, {60, true}, {70, false}}));

    passes.clear();
    runtime.advance(230s);  // to 300 s: a full pass (both timers are due)
    EXPECT_EQ(std::count(passes.begin(), passes.end(), Pass{300, false}), 1);
    // The 2 s poll is not used while the listener runs, and the listener
    // was not started again.
    EXPECT_EQ(listener_attempts, 1u);
}

TEST_F(RecognitionLoop, WithoutAListenerThePollFindsForegroundChanges) {
    start_loop({false});
    EXPECT_EQ(passes, (std::vector<Pass>{{0, false}}));  // still a full pass first

    runtime.advance(5s);  // the same (no) foreground process: nothing
    foreground = 77;
    runtime.advance(2s);  // 6 s: seen at the next poll
    runtime.advance(4s);  // unchanged
    foreground = 0;       // from a process to none
    runtime.advance(2s);
    EXPECT_EQ(passes, (std::vector<Pass>{{0, false}, {6, true}, {12, true}}));

    // Retried at the 300 s tick; once it runs, polling stops.
    starts_allowed.push_back(true);
    runtime.advance(288s);
    EXPECT_EQ(listener_attempts, 2u);
    EXPECT_EQ(std::count(passes.begin(), passes.end(), Pass{300, false}), 1);
    passes.clear();
    foreground = 5;
    runtime.advance(10s);
    EXPECT_TRUE(passes.empty());

    // The listener ends: the poll takes over again.
    feed_sender = rt::WatchSender<ForegroundEvent>();
    runtime.run_until_idle();
    runtime.advance(2s);
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_TRUE(passes[0].foreground_only);
}

TEST_F(RecognitionLoop, WakesDuringAPassFoldIntoOneFullPass) {
    pass_takes = 10s;
    start_loop({true});
    runtime.advance(1s);
    wake();
    wake();
    wake();
    runtime.advance(25s);  // the first pass ends at 10 s
    EXPECT_EQ(passes, (std::vector<Pass>{{0, false}, {10, false}}));
}

TEST_F(RecognitionLoop, TheSameFailureTwiceTellsTheHostOnce) {
    auto host = services::subscribe_tracker(core);
    failure = "Classification unavailable.";
    start_loop({true});
    EXPECT_TRUE(host.has_changed());
    host.mark_seen();
    {
        auto cell = core->tracker.lock();
        EXPECT_EQ(cell->tracker->recognition_message, "Classification unavailable.");
    }
    event(12);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_FALSE(host.has_changed());

    failure = "Another sentence.";
    event(13);
    EXPECT_TRUE(host.has_changed());
    auto cell = core->tracker.lock();
    EXPECT_EQ(cell->tracker->recognition_message, "Another sentence.");
}

TEST_F(RecognitionLoop, EndsWhenShutdownBegins) {
    start_loop({true});
    services::shutdown(core);  // sets the flag; this loop was not registered
    runtime.advance(30s);
    EXPECT_TRUE(loop.is_finished());
    EXPECT_EQ(passes.size(), 1u);
}

// ---- Spawning ----------------------------------------------------------------------

class Spawner : public CoreFixture {};

rt::Task<base::Status> counted_pass(int& passes) {
    ++passes;
    co_return base::ok();
}
rt::Task<> counted_park(int& runs) {
    ++runs;
    co_await rt::never();
}

TEST_F(Spawner, StartUpRunsEveryLoopAndShutdownEndsThem) {
    int passes = 0;
    int scans = 0;
    int catalog_runs = 0;
    services::LoopPorts ports;
    ports.recognition.run_pass = [&](bool) { return counted_pass(passes); };
    ports.scan_step = [&] { ++scans; };
    ports.catalog_refresh = [&] { return counted_park(catalog_runs); };
    spawner = services::loop_spawner(ports);
    start();
    {
        auto tasks = core->tasks.lock();
        // Tick, account sync, rescan, catalog, recognition and sync.
        EXPECT_EQ(tasks->size(), 6u);
    }
    EXPECT_EQ(passes, 1);  // the full pass at start
    EXPECT_EQ(catalog_runs, 1);

    become(core_fixture::signed_in("acct-3"));
    runtime.advance(31s);
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(passes, 2);  // the 30 s foreground pass
    {
        auto cell = core->tracker.lock();
        ASSERT_TRUE(cell->tracker->upload_binding);  // the account-sync loop ran
        EXPECT_EQ(cell->tracker->upload_binding->account_id, "acct-3");
    }

    services::shutdown(core);
    runtime.advance(600s);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(scans, 1);
    EXPECT_TRUE(core->tasks.lock()->empty());
}

}  // namespace loops_test
}  // namespace
