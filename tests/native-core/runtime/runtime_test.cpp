#include "native-core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native-core/runtime/channels.hpp"

namespace {
namespace runtime_test {

using namespace std::chrono_literals;

// Sets a flag when the coroutine frame holding it is destroyed.
struct DropFlag {
    std::atomic<bool>& dropped;
    ~DropFlag() { dropped = true; }
};

// --- tasks and abort ---------------------------------------------------------------

rt::Task<int> answer() {
    co_return 42;
}

rt::Task<> receive_then_mark(rt::Receiver<int> rx, std::atomic<bool>& resumed,
                             std::atomic<bool>& dropped) {
    DropFlag drop{dropped};
    co_await rx.recv();
    resumed = true;
}

rt::Task<> sleep_then_mark(rt::Duration d, std::atomic<bool>& resumed, std::atomic<bool>& dropped,
                           std::atomic<bool>* started = nullptr) {
    DropFlag drop{dropped};
    if (started)
        *started = true;
    co_await rt::sleep(d);
    resumed = true;
}

TEST(RuntimeTasks, SpawnedTaskReturnsItsValueThroughJoin) {
    rt::Runtime runtime;
    auto task = runtime.spawn(answer());
    auto joined = runtime.block_on(task.join());
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, 42);
    EXPECT_TRUE(task.is_finished());
}

TEST(RuntimeTasks, AbortedTaskParkedOnAChannelNeverResumes) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::channel<int>(8);
    std::atomic<bool> resumed{false};
    std::atomic<bool> dropped{false};
    auto task = runtime.spawn(receive_then_mark(std::move(rx), resumed, dropped));
    runtime.run_until_idle();

    task.abort();
    EXPECT_EQ(tx.try_send(1), rt::SendStatus::Sent);
    runtime.run_until_idle();

    EXPECT_FALSE(resumed);
    EXPECT_TRUE(dropped);  // the frame went, and the receiver in it
    EXPECT_EQ(tx.try_send(2), rt::SendStatus::Closed);
    auto joined = runtime.block_on(task.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, rt::JoinError::Kind::Aborted);
}

TEST(RuntimeTasks, AbortAfterTheWakeUpWasQueuedStillNeverResumes) {
    // The message arrives and the task's resumption is already queued when
    // the abort comes; the queued resumption must be dropped.
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::channel<int>(8);
    std::atomic<bool> resumed{false};
    std::atomic<bool> dropped{false};
    auto task = runtime.spawn(receive_then_mark(std::move(rx), resumed, dropped));
    runtime.run_until_idle();

    EXPECT_EQ(tx.try_send(1), rt::SendStatus::Sent);
    task.abort();
    runtime.run_until_idle();

    EXPECT_FALSE(resumed);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(task.is_finished());
}

TEST(RuntimeTasks, AbortedTaskParkedOnATimerNeverResumes) {
    rt::Runtime runtime;
    std::atomic<bool> resumed{false};
    std::atomic<bool> dropped{false};
    std::atomic<bool> started{false};
    auto task = runtime.spawn(sleep_then_mark(1h, resumed, dropped, &started));
    while (!started) std::this_thread::yield();
    task.abort();
    auto joined = runtime.block_on(task.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, rt::JoinError::Kind::Aborted);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(dropped);
}

TEST(RuntimeTasks, AbortedBeforeItFirstRanNeverRuns) {
    rt::TestRuntime runtime;
    std::atomic<bool> resumed{false};
    std::atomic<bool> dropped{false};
    auto task = runtime.spawn(sleep_then_mark(0s, resumed, dropped));
    task.abort();
    runtime.advance(1s);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(task.is_finished());
}

rt::Task<int> throws_logic_error() {
    co_await rt::sleep(1ms);
    throw std::logic_error("broken invariant");
}

TEST(RuntimeTasks, ExceptionLeavingATaskIsReportedToTheJoiner) {
    rt::TestRuntime runtime;
    auto task = runtime.spawn(throws_logic_error());
    auto joined = runtime.block_on(task.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, rt::JoinError::Kind::Failed);
    EXPECT_EQ(joined.error().message, "broken invariant");
    EXPECT_THROW(runtime.block_on(throws_logic_error()), std::logic_error);
}

rt::Task<int> sleep_then_return(rt::Duration d, int value) {
    co_await rt::sleep(d);
    co_return value;
}

rt::Task<std::vector<int>> join_in_finishing_order() {
    rt::TaskSet<int> set;
    set.spawn(sleep_then_return(3s, 3));
    set.spawn(sleep_then_return(1s, 1));
    set.spawn(sleep_then_return(2s, 2));
    std::vector<int> order;
    while (auto next = co_await set.join_next()) order.push_back(next->value());
    co_return order;
}

TEST(RuntimeTasks, TaskSetJoinsInFinishingOrderThenReportsEmpty) {
    rt::TestRuntime runtime;
    EXPECT_EQ(runtime.block_on(join_in_finishing_order()), (std::vector<int>{1, 2, 3}));
}

TEST(RuntimeTasks, DestroyingATaskSetAbortsItsTasks) {
    rt::TestRuntime runtime;
    std::atomic<bool> resumed{false};
    std::atomic<bool> dropped{false};
    {
        rt::TaskSet<> set(runtime);
        set.spawn(sleep_then_mark(1s, resumed, dropped));
        runtime.run_until_idle();
    }
    runtime.advance(10s);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(dropped);
}

rt::Task<> finish_at_once() {
    co_return;
}

// The owner spawns one task after another, waiting in between, and joins
// them all at the end: every outcome is there, however early it finished.
rt::Task<std::vector<int>> spawn_while_waiting_then_join_all() {
    rt::TaskSet<int> set;
    for (int i = 0; i < 5; ++i) {
        set.spawn(sleep_then_return(0s, i));
        co_await rt::sleep(1s);
    }
    std::vector<int> values;
    while (auto next = co_await set.join_next()) values.push_back(next->value());
    co_return values;
}

TEST(RuntimeTasks, ASetKeepsEveryFinishedOutcomeUntilItIsJoined) {
    rt::TestRuntime runtime;
    EXPECT_EQ(runtime.block_on(spawn_while_waiting_then_join_all()),
              (std::vector<int>{0, 1, 2, 3, 4}));

    rt::TaskSet<> set(runtime);
    for (int i = 0; i < 100; ++i) {
        set.spawn(finish_at_once());
        runtime.run_until_idle();
    }
    EXPECT_EQ(set.size(), 100U);
    int joined_count = 0;
    runtime.block_on([](rt::TaskSet<>& tasks, int& count) -> rt::Task<> {
        while (auto next = co_await tasks.join_next()) count += next->has_value() ? 1 : 0;
    }(set, joined_count));
    EXPECT_EQ(joined_count, 100);
    EXPECT_TRUE(set.empty());

    // A set that is joined keeps each outcome until join_next takes it.
    rt::TaskSet<int> joined(runtime);
    auto none = runtime.block_on(joined.join_next());
    EXPECT_FALSE(none.has_value());
    joined.spawn(sleep_then_return(0s, 1));
    runtime.run_until_idle();
    joined.spawn(sleep_then_return(0s, 2));
    runtime.run_until_idle();
    EXPECT_EQ(joined.size(), 2U);
}

// --- timers ----------------------------------------------------------------------

rt::Task<int> tick_for_an_hour(const rt::Handle& runtime, std::uint64_t& wall_elapsed_ms) {
    const std::uint64_t wall_start = runtime.clock().wall_ms();
    rt::Interval timer(2s);
    const rt::MonoTime start = rt::now();
    int ticks = 0;
    while (rt::now() - start < 1h) {
        co_await timer.tick();
        ++ticks;
    }
    wall_elapsed_ms = runtime.clock().wall_ms() - wall_start;
    co_return ticks;
}

TEST(RuntimeTimers, AnHourOfTwoSecondTicksRunsOnVirtualTime) {
    rt::TestRuntime runtime;
    std::uint64_t wall_elapsed_ms = 0;
    const rt::MonoTime start = runtime.now();
    // Ticks at 0, 2, ..., 3600 s.
    EXPECT_EQ(runtime.block_on(tick_for_an_hour(runtime, wall_elapsed_ms)), 1801);
    EXPECT_EQ(runtime.now() - start, 1h);
    EXPECT_EQ(wall_elapsed_ms, 3'600'000U);
}

rt::Task<std::vector<rt::Duration>> ticks_around_a_slow_job() {
    rt::Interval timer(2s);
    const rt::MonoTime start = rt::now();
    std::vector<rt::Duration> fired;
    for (int i = 0; i < 6; ++i) {
        co_await timer.tick();
        fired.push_back(rt::now() - start);
        if (i == 1)
            co_await rt::sleep(7s);  // the 7-second job after the tick at 2 s
    }
    co_return fired;
}

TEST(RuntimeTimers, MissedTicksFireOnceLateThenBackOnTheGrid) {
    rt::TestRuntime runtime;
    const std::vector<rt::Duration> expected{0s, 2s, 9s, 10s, 12s, 14s};
    EXPECT_EQ(runtime.block_on(ticks_around_a_slow_job()), expected);
}

rt::Task<rt::MonoTime> sleep_and_report(rt::Duration d) {
    co_await rt::sleep(d);
    co_return rt::now();
}

TEST(RuntimeTimers, SleepOnRealTimeTakesAtLeastItsDuration) {
    rt::Runtime runtime;
    const rt::MonoTime before = runtime.now();
    EXPECT_GE(runtime.block_on(sleep_and_report(20ms)) - before, 20ms);
}

// On real time one alarm follows the earliest deadline: a deadline set
// earlier than the alarm moves it, a later one leaves it, and an alarm left
// set for a timer that went goes off for nothing and moves on.
TEST(RuntimeTimers, RealTimeDeadlinesSetInAnyOrderWakeTheirTasksInOrderAndNoEarlier) {
    rt::Runtime runtime;
    std::atomic<bool> resumed{false};
    std::atomic<bool> dropped{false};
    auto gone = runtime.spawn(sleep_then_mark(10ms, resumed, dropped));
    gone.abort();
    const rt::MonoTime start = runtime.now();
    std::mutex mutex;
    std::vector<std::pair<int, rt::Duration>> woke;
    const auto record = [&](rt::Duration d, int id) -> rt::Task<> {
        co_await rt::sleep(d);
        const rt::Duration at = rt::now() - start;
        std::lock_guard<std::mutex> lock(mutex);
        woke.emplace_back(id, at);
    };
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(runtime.spawn(record(90ms, 3)));
    tasks.push_back(runtime.spawn(record(30ms, 1)));
    tasks.push_back(runtime.spawn(record(60ms, 2)));
    for (auto& task : tasks) ASSERT_TRUE(runtime.block_on(task.join()).has_value());
    ASSERT_EQ(woke.size(), 3U);
    for (std::size_t i = 0; i < woke.size(); ++i) {
        EXPECT_EQ(woke[i].first, static_cast<int>(i) + 1);
        EXPECT_GE(woke[i].second, 30ms * woke[i].first);
    }
    EXPECT_FALSE(resumed);
}

TEST(RuntimeTimers, AdvanceFiresDeadlinesInOrder) {
    rt::TestRuntime runtime;
    std::vector<int> order;
    const auto record = [](rt::Duration d, int id, std::vector<int>& out) -> rt::Task<> {
        co_await rt::sleep(d);
        out.push_back(id);
    };
    runtime.spawn(record(3s, 3, order));
    runtime.spawn(record(1s, 1, order));
    runtime.spawn(record(2s, 2, order));
    runtime.advance(2s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    runtime.advance(1s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

rt::Task<int> slow_value(rt::Duration d, int value, std::atomic<bool>& resumed) {
    co_await rt::sleep(d);
    resumed = true;
    co_return value;
}

TEST(RuntimeTimers, TimeoutTellsCompletionFromElapsed) {
    rt::TestRuntime runtime;
    std::atomic<bool> quick_resumed{false};
    auto quick = runtime.block_on(rt::timeout(5s, slow_value(1s, 7, quick_resumed)));
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(*quick, 7);

    std::atomic<bool> slow_resumed{false};
    auto slow = runtime.block_on(rt::timeout(1s, slow_value(5s, 7, slow_resumed)));
    EXPECT_FALSE(slow.has_value());
    runtime.advance(10s);
    EXPECT_FALSE(slow_resumed);  // the timed-out task was aborted
}

TEST(RuntimeTimers, TimeoutOnAWaitLeavesTheMessageWhenItElapses) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::channel<int>(1);
    auto nothing = runtime.block_on(rt::timeout(1s, rx.recv()));
    EXPECT_FALSE(nothing.has_value());
    ASSERT_EQ(tx.try_send(5), rt::SendStatus::Sent);
    auto got = runtime.block_on(rt::timeout(1s, rx.recv()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 5);
}

// Beside a task that sleeps for an hour, another awaits two quick blocking
// jobs; the clock must not move while their results are on their way.
rt::Task<rt::Duration> two_jobs_beside_a_sleeper() {
    std::atomic<bool> resumed{false};
    std::atomic<bool> dropped{false};
    auto sleeper = rt::spawn(sleep_then_mark(1h, resumed, dropped));
    const rt::MonoTime start = rt::now();
    auto first = [] { return 1; };
    auto second = [] { return 2; };
    (void)co_await rt::spawn_blocking(first);
    (void)co_await rt::spawn_blocking(second);
    const rt::Duration moved = rt::now() - start;
    sleeper.abort();
    (void)co_await sleeper.join();
    co_return moved;
}

TEST(RuntimeTimers, VirtualClockNeverJumpsPastABlockingResultOnItsWay) {
    // The race is narrow (a job's result arriving between two looks of the
    // driver), so the scenario runs many times.
    rt::TestRuntime runtime;
    for (int round = 0; round < 3000; ++round) {
        ASSERT_EQ(runtime.block_on(two_jobs_beside_a_sleeper()), rt::Duration::zero())
            << "round " << round;
    }
}

// --- blocking pool ---------------------------------------------------------------

rt::Task<std::pair<bool, bool>> where_things_run() {
    const bool task_on_worker = rt::is_worker_thread();
    auto job = co_await rt::spawn_blocking([] { return rt::is_worker_thread(); });
    co_return std::pair{task_on_worker, job.value()};
}

TEST(RuntimeBlocking, JobsRunOnThePoolNotOnWorkers) {
    rt::Runtime runtime;
    EXPECT_EQ(runtime.block_on(where_things_run()), std::pair(true, false));
}

TEST(RuntimeBlocking, OutcomesOfJobs) {
    rt::TestRuntime runtime;

    auto value = runtime.block_on(runtime.spawn_blocking([] { return 5; }));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 5);

    // A job that already returns a result keeps its own sentence.
    auto refused = runtime.block_on(runtime.spawn_blocking(
        []() -> base::Result<int> { return base::fail("Local data could not be saved."); }));
    EXPECT_EQ(refused.error(), "Local data could not be saved.");

    auto thrown = runtime.block_on(
        runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk unplugged"); }));
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error(), "A background job ended abnormally.");

    auto thrown_void = runtime.block_on(runtime.spawn_blocking([] { throw 17; }));
    EXPECT_EQ(thrown_void.error(), "A background job ended abnormally.");
}

// A blocking job that waits until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    bool finished = false;

    void run_job() {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        finished = true;
        changed.notify_all();
    }
    void wait_for(bool Gate::*flag) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return this->*flag; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

rt::Task<> await_gate(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<bool>> resumed) {
    // The job owns the gate: it outlives this task when the task is aborted.
    // (Named first: g++ 12 destroys an owning lambda twice when it is a
    // temporary inside a co_await expression.)
    auto job = [gate] { gate->run_job(); };
    co_await rt::spawn_blocking(std::move(job));
    *resumed = true;
}

// How many threads of this process carry the blocking pool's name.
int blocking_threads(bool sleeping_only = false) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "rt-blocking")
            continue;
        if (sleeping_only) {
            std::ifstream stat(task.path() / "stat");
            const std::string text((std::istreambuf_iterator<char>(stat)),
                                   std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S')
                continue;
        }
        ++count;
    }
    return count;
}

// Waits (up to 10 s) until every thread of the pool sleeps: a thread that
// has just answered its job is not back among the idle ones yet, and a job
// submitted meanwhile would start a thread of its own.
void await_blocking_threads_asleep() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (blocking_threads(true) != blocking_threads() &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
}

rt::Task<int> join_all(std::vector<rt::JoinHandle<void>> tasks) {
    int returned = 0;
    for (auto& task : tasks) returned += (co_await task.join()).has_value() ? 1 : 0;
    co_return returned;
}

// Waits (up to 10 s) until the pool has `wanted` threads; the count last seen.
int await_blocking_threads(int wanted) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    int seen = blocking_threads();
    while (seen != wanted && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
        seen = blocking_threads();
    }
    return seen;
}

TEST(RuntimeBlocking, ThePoolGrowsToItsBoundForJobsAtOnceAndKeepsOneThreadWhenIdle) {
    rt::Runtime runtime(rt::Runtime::Options{.blocking_threads = 3, .blocking_keep_alive = 50ms});
    EXPECT_EQ(await_blocking_threads(1), 1) << "one thread from the start";

    // Four jobs that wait for the test, on a pool of three: three run at
    // once, the fourth waits for a thread. The tasks run on two workers, so
    // their jobs reach the pool in either order: any three come first.
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
        gates.push_back(std::make_shared<Gate>());
        tasks.push_back(
            runtime.spawn(await_gate(gates.back(), std::make_shared<std::atomic<bool>>(false))));
    }
    const auto waiting = [&] {
        std::vector<std::shared_ptr<Gate>> not_started;
        for (const auto& gate : gates) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (!gate->started)
                not_started.push_back(gate);
        }
        return not_started;
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (waiting().size() > 1 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(blocking_threads(), 3);
    const auto fourth = waiting();
    ASSERT_EQ(fourth.size(), 1u) << "not three jobs at once on a pool of three";
    const auto first = fourth.front() == gates[0] ? gates[1] : gates[0];
    first->release();
    fourth.front()->wait_for(&Gate::started);
    for (auto& gate : gates) gate->release();
    EXPECT_EQ(runtime.block_on(join_all(std::move(tasks))), 4);

    // Without work, the threads beyond the first end; the last one stays and
    // still runs jobs, and the pool grows again when they come at once.
    EXPECT_EQ(await_blocking_threads(1), 1);
    EXPECT_EQ(runtime.block_on(runtime.spawn_blocking([] { return 7; })).value(), 7);
    await_blocking_threads_asleep();
    gates = {std::make_shared<Gate>(), std::make_shared<Gate>()};
    tasks.clear();
    for (auto& gate : gates)
        tasks.push_back(
            runtime.spawn(await_gate(gate, std::make_shared<std::atomic<bool>>(false))));
    for (auto& gate : gates) gate->wait_for(&Gate::started);
    EXPECT_EQ(blocking_threads(), 2);
    for (auto& gate : gates) gate->release();
    EXPECT_EQ(runtime.block_on(join_all(std::move(tasks))), 2);
}

// Jobs one after another go to the thread that went idle last: the pool's
// other threads are left to end instead of taking turns, each one ending
// and starting again whenever its turn comes later than its keep-alive.
TEST(RuntimeBlocking, JobsOneAfterAnotherKeepToOneThreadAndTheRestEnd) {
    rt::Runtime runtime(rt::Runtime::Options{.blocking_threads = 3, .blocking_keep_alive = 2s});
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < 3; ++i) {
        gates.push_back(std::make_shared<Gate>());
        tasks.push_back(
            runtime.spawn(await_gate(gates.back(), std::make_shared<std::atomic<bool>>(false))));
    }
    for (auto& gate : gates) gate->wait_for(&Gate::started);
    ASSERT_EQ(blocking_threads(), 3);
    for (auto& gate : gates) gate->release();
    EXPECT_EQ(runtime.block_on(join_all(std::move(tasks))), 3);

    std::map<std::thread::id, int> ran_on;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(10ms);  // the last thread is idle again
        ++ran_on[runtime.block_on(runtime.spawn_blocking([] { return std::this_thread::get_id(); }))
                     .value()];
    }
    int most = 0;
    for (const auto& [id, jobs] : ran_on) most = std::max(most, jobs);
    EXPECT_GE(most, 18) << "the jobs took turns over " << ran_on.size() << " threads";
    EXPECT_EQ(await_blocking_threads(1), 1);
}

TEST(RuntimeShutdown, ReturnsWithinTheBoundWhileABlockingJobIsStuck) {
    auto gate = std::make_shared<Gate>();
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    auto runtime = std::make_unique<rt::Runtime>();
    auto task = runtime->spawn(await_gate(gate, resumed));
    gate->wait_for(&Gate::started);

    const auto before = std::chrono::steady_clock::now();
    runtime->shutdown();
    const auto took = std::chrono::steady_clock::now() - before;
    runtime.reset();

    // The job is still stuck: shutdown came back without it (2 s bound plus
    // room for a loaded machine), and its task was aborted.
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(task.is_finished());
    gate->release();
    gate->wait_for(&Gate::finished);
    EXPECT_FALSE(*resumed);
}

// A wait that ignores cancellation, as a third-party Asio operation might:
// its handler is kept by the test, so the task cannot end at shutdown.
struct StuckWait {
    std::mutex mutex;
    std::vector<std::function<void()>> handlers;
};

rt::Task<> wait_forever(std::shared_ptr<StuckWait> stuck) {
    // Named first: an owning lambda must not be a temporary in co_await.
    auto park = [stuck](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::lock_guard<std::mutex> lock(stuck->mutex);
        stuck->handlers.push_back([shared] { (void)shared; });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(park), boost::asio::use_awaitable);
}

TEST(RuntimeShutdown, BlockOnReturnsWhenTheRuntimeShutsDownUnderIt) {
    auto stuck = std::make_shared<StuckWait>();
    auto runtime = std::make_unique<rt::Runtime>();
    std::promise<bool> aborted;
    auto outcome = aborted.get_future();
    std::thread caller([&] {
        try {
            runtime->block_on(wait_forever(stuck));
            aborted.set_value(false);
        } catch (const rt::TaskAborted&) {
            aborted.set_value(true);
        }
    });
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stuck->mutex);
            if (!stuck->handlers.empty())
                break;
        }
        std::this_thread::yield();
    }
    runtime->shutdown();  // gives the task its 2 seconds, in vain
    if (outcome.wait_for(30s) != std::future_status::ready) {
        // Leave the stuck caller and its runtime behind rather than crash.
        caller.detach();
        (void)runtime.release();
        FAIL() << "block_on did not return after the shutdown";
    }
    caller.join();
    EXPECT_TRUE(outcome.get());
    // The kept handler refers to the runtime: it goes first.
    stuck->handlers.clear();
    runtime.reset();
}

TEST(RuntimeShutdown, BlockingWorkAfterShutdownIsRefused) {
    rt::Runtime runtime;
    runtime.shutdown();
    auto refused = runtime.spawn_blocking([] { return 1; });
    // Nothing runs any more; the refusal is already there.
    auto branch = std::move(refused).release_branch();
    ASSERT_TRUE(branch->poll());
    EXPECT_EQ(branch->take().error(),
              "Background work is unavailable because the program is shutting down.");
}

// --- other threads -----------------------------------------------------------------

TEST(RuntimeThreads, OtherThreadsPostIntoTheWorkers) {
    rt::Runtime runtime;
    std::promise<bool> ran_on_worker;
    std::thread ui([&] { runtime.post([&] { ran_on_worker.set_value(rt::is_worker_thread()); }); });
    ui.join();
    EXPECT_TRUE(ran_on_worker.get_future().get());
}

rt::Task<long> sum_until_closed(rt::Receiver<int> rx) {
    long sum = 0;
    while (auto value = co_await rx.recv()) sum += *value;
    co_return sum;
}

TEST(RuntimeThreads, AThreadFeedsATaskWithNonBlockingSends) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<int>(4);
    auto task = runtime.spawn(sum_until_closed(std::move(rx)));
    std::thread ui([tx = std::move(tx)] {
        for (int i = 1; i <= 1000; ++i) {
            while (tx.try_send(i) == rt::SendStatus::Full) std::this_thread::yield();
        }
    });
    ui.join();  // the thread's sender is gone: the task drains and ends
    auto joined = runtime.block_on(task.join());
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, 500'500);
}

}  // namespace runtime_test
}  // namespace
