#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"

namespace {
namespace select_test {

using namespace std::chrono_literals;

rt::Task<std::size_t> race_receives(rt::Receiver<int>& a, rt::Receiver<int>& b, bool biased) {
    if (biased)
        co_return (co_await rt::select_biased(a.recv(), b.recv())).index();
    co_return (co_await rt::select(a.recv(), b.recv())).index();
}

TEST(Select, ReceiveThatLosesKeepsItsMessage) {
    rt::TestRuntime runtime;
    std::array<int, 2> wins{0, 0};
    for (int round = 0; round < 64; ++round) {
        auto [atx, arx] = rt::channel<int>(4);
        auto [btx, brx] = rt::channel<int>(4);
        ASSERT_EQ(atx.try_send(1), rt::SendStatus::Sent);
        ASSERT_EQ(btx.try_send(2), rt::SendStatus::Sent);
        const std::size_t winner = runtime.block_on(race_receives(arx, brx, false));
        ++wins[winner];
        // The winner took its message; the loser's is still there.
        EXPECT_EQ(arx.size(), winner == 0 ? 0U : 1U);
        EXPECT_EQ(brx.size(), winner == 1 ? 0U : 1U);
    }
    // Every wait starts at a random branch, so both win some of the time
    // (the chance of one never winning in 64 rounds is 2^-63).
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
}

struct FirstOrSecond {
    std::optional<std::optional<int>> first;
    std::optional<std::optional<int>> second;
};

rt::Task<std::size_t> race_receives_named(rt::Receiver<int>& a, rt::Receiver<int>& b) {
    const FirstOrSecond woke = co_await rt::select_biased<FirstOrSecond>(a.recv(), b.recv());
    co_return woke.first ? 0U : 1U;
}

// The host worker's shape: its priority queue (shutdown, the account
// messages) is the first branch and must win whenever both are ready, in
// either form of the select. A random start would let the second win half
// the time: 64 rounds leave that a chance of 2^-64.
TEST(Select, BiasedSelectPrefersTheEarlierReadyBranch) {
    using Race = std::function<rt::Task<std::size_t>(rt::Receiver<int>&, rt::Receiver<int>&)>;
    const std::pair<const char*, Race> forms[] = {
        {"index",
         [](rt::Receiver<int>& a, rt::Receiver<int>& b) { return race_receives(a, b, true); }},
        {"named arms", race_receives_named},
    };
    for (const auto& [form, race] : forms) {
        SCOPED_TRACE(form);
        rt::TestRuntime runtime;
        auto [atx, arx] = rt::channel<int>(4);
        auto [btx, brx] = rt::channel<int>(4);
        for (int round = 0; round < 64; ++round) {
            ASSERT_EQ(atx.try_send(round), rt::SendStatus::Sent);
            (void)btx.try_send(round);  // b fills up after 4 rounds: it never wins
            ASSERT_EQ(runtime.block_on(race(arx, brx)), 0U) << "round " << round;
        }
        EXPECT_EQ(brx.size(), 4U);  // full: every b message is still queued
    }
}

TEST(Select, ParkedSelectTakesOnlyTheFirstArrival) {
    rt::TestRuntime runtime;
    auto [atx, arx] = rt::channel<int>(4);
    auto [btx, brx] = rt::channel<int>(4);
    auto racing = runtime.spawn(race_receives(arx, brx, false));
    runtime.run_until_idle();
    EXPECT_FALSE(racing.is_finished());

    ASSERT_EQ(btx.try_send(2), rt::SendStatus::Sent);
    ASSERT_EQ(atx.try_send(1), rt::SendStatus::Sent);
    runtime.run_until_idle();
    // Both arrived before the task looked again; exactly one was taken.
    ASSERT_TRUE(racing.is_finished());
    const std::size_t winner = runtime.block_on(racing.join()).value();
    EXPECT_EQ(arx.size() + brx.size(), 1U);
    EXPECT_EQ((winner == 0 ? arx : brx).size(), 0U);
}

// Named arms: only the winner's is set, and it holds the winner's value.
struct Received {
    std::optional<std::optional<std::string>> first;
    std::optional<std::optional<std::string>> second;
    std::optional<rt::Unit> slept;
};

rt::Task<Received> receive_named(rt::Receiver<std::string>& a, rt::Receiver<std::string>& b,
                                 bool biased) {
    if (biased)
        co_return co_await rt::select_biased<Received>(a.recv(), b.recv(), rt::sleep(1s));
    co_return co_await rt::select<Received>(a.recv(), b.recv(), rt::sleep(1s));
}

TEST(Select, NamedArmsHoldOnlyTheWinnersValue) {
    rt::TestRuntime runtime;
    auto [atx, arx] = rt::channel<std::string>(4);
    auto [btx, brx] = rt::channel<std::string>(4);
    // Values that own memory: a value taken twice or dropped twice would
    // show under the sanitizers.
    const std::string long_text(64, 'x');
    ASSERT_EQ(btx.try_send(long_text), rt::SendStatus::Sent);
    for (const bool biased : {false, true}) {
        const Received got = runtime.block_on(receive_named(arx, brx, biased));
        EXPECT_FALSE(got.first);
        EXPECT_FALSE(got.slept);
        ASSERT_TRUE(got.second && *got.second);
        EXPECT_EQ(**got.second, long_text);
        ASSERT_EQ(btx.try_send(long_text), rt::SendStatus::Sent);
    }
    ASSERT_EQ(atx.try_send("first"), rt::SendStatus::Sent);
    const Received both = runtime.block_on(receive_named(arx, brx, true));
    ASSERT_TRUE(both.first && *both.first);
    EXPECT_EQ(**both.first, "first");
    EXPECT_FALSE(both.second);
    EXPECT_EQ(brx.size(), 1U);  // the loser kept its message

    (void)brx.try_recv();
    const Received timed_out = runtime.block_on(receive_named(arx, brx, false));
    EXPECT_TRUE(timed_out.slept);
    EXPECT_FALSE(timed_out.first || timed_out.second);
}

rt::Task<std::size_t> first_of_every_kind(rt::Receiver<int>& rx, rt::WatchReceiver<int>& watch,
                                          rt::Interval& timer, rt::Mutex& mutex) {
    auto got = co_await rt::select_biased(rx.recv(), watch.changed(), timer.tick(), mutex.lock(),
                                          rt::sleep(0s));
    co_return got.index();
}

TEST(Select, LosersOfEveryKindTakeNothing) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::channel<int>(1);
    auto [wtx, wrx] = rt::watch(0);
    rt::Interval timer(runtime, 2s);  // its first tick is due at once
    rt::Mutex mutex;

    ASSERT_EQ(tx.try_send(1), rt::SendStatus::Sent);
    wtx.send(1);
    EXPECT_EQ(runtime.block_on(first_of_every_kind(rx, wrx, timer, mutex)), 0U);
    // The watch version is still unseen, the tick still due, the lock free.
    EXPECT_TRUE(wrx.has_changed());
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(runtime.block_on(first_of_every_kind(rx, wrx, timer, mutex)), 1U);
    EXPECT_EQ(runtime.block_on(first_of_every_kind(rx, wrx, timer, mutex)), 2U);
    EXPECT_EQ(runtime.block_on(first_of_every_kind(rx, wrx, timer, mutex)), 3U);
    EXPECT_FALSE(mutex.is_locked());  // the winning guard went with the result
    // With the lock held elsewhere nothing but the sleep is ready.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(runtime.block_on(first_of_every_kind(rx, wrx, timer, mutex)), 4U);
    EXPECT_TRUE(mutex.is_locked());
}

rt::Task<std::vector<int>> tick_loop(rt::WatchReceiver<bool> wanted, int ticks_to_run) {
    // The tick loop's shape: tick only while wanted; stop when the sender goes.
    rt::Interval timer(2s);
    co_await timer.tick();
    const rt::MonoTime start = rt::now();
    std::vector<int> at;
    while (static_cast<int>(at.size()) < ticks_to_run) {
        if (!wanted.read()) {
            if (!co_await wanted.changed())
                break;
            continue;
        }
        struct Woke {
            std::optional<rt::MonoTime> tick;
            std::optional<bool> wanted;
        };
        auto woke = co_await rt::select<Woke>(timer.tick(), wanted.changed());
        if (woke.wanted) {
            if (!*woke.wanted)
                break;
            continue;
        }
        if (!wanted.read())
            continue;
        at.push_back(static_cast<int>((rt::now() - start) / 1s));
    }
    co_return at;
}

TEST(Select, TickLoopTicksOnTheGridOnlyWhileWanted) {
    rt::TestRuntime runtime;
    auto [wanted, wanted_rx] = rt::watch(false);
    auto loop = runtime.spawn(tick_loop(std::move(wanted_rx), 3));
    runtime.advance(10s);
    wanted.send(true);  // after a pause of several periods the first tick fires at once
    runtime.advance(5s);
    auto ticks = runtime.block_on(loop.join());
    EXPECT_EQ(ticks.value(), (std::vector<int>{10, 12, 14}));
}

rt::Task<std::size_t> relay_wait(bool armed, rt::WatchReceiver<int>& signal) {
    // A branch that is switched off never completes.
    auto pause = armed ? rt::sleep(60s) : rt::never();
    auto got = co_await rt::select(std::move(pause), signal.changed());
    co_return got.index();
}

TEST(Select, SwitchedOffBranchNeverCompletes) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::watch(0);
    EXPECT_EQ(runtime.block_on(relay_wait(true, rx)), 0U);
    auto parked = runtime.spawn(relay_wait(false, rx));
    runtime.advance(1h);
    EXPECT_FALSE(parked.is_finished());
    tx.send(1);
    EXPECT_EQ(runtime.block_on(parked.join()).value(), 1U);

    // Alone it parks the task until the task is aborted.
    auto forever = runtime.spawn([]() -> rt::Task<> { co_await rt::never(); }());
    runtime.advance(1h);
    EXPECT_FALSE(forever.is_finished());
    forever.abort();
    runtime.run_until_idle();
    EXPECT_TRUE(forever.is_finished());
}

}  // namespace select_test
}  // namespace
