/*
 * Exercises the runtime's channels and async locks through gtest cases: bounded queue, watch,
 * oneshot, broadcast, mutex and semaphore. Where waiting matters, a case spawns a small coroutine,
 * calls run_until_idle so that it parks, then sends, drops an end or advances the clock and checks
 * what the waiter got. An end is dropped by assigning a default-constructed one over it. Several
 * coroutines take locks, receivers or result vectors by reference, so the test body must keep
 * those alive until the task has finished.
 */
#include "native-core/runtime/channels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "native-core/runtime/runtime.hpp"

namespace {
namespace channels_test {

using namespace std::chrono_literals;

// Stops at the first error, so an empty channel and a closed one look the same to the caller. The
// receiver is borrowed and stays usable.
std::vector<int> drain_now(rt::Receiver<int>& rx) {
    std::vector<int> out;
    while (auto value = rx.try_recv()) out.push_back(*value);
    return out;
}

// Owns the receiver and ends only when recv() yields nothing, that is when the queue is empty and
// every sender is gone. While a sender lives, it stays parked.
rt::Task<std::vector<int>> drain(rt::Receiver<int> rx) {
    std::vector<int> out;
    while (auto value = co_await rx.recv()) out.push_back(*value);
    co_return out;
}

// --- bounded queue ---------------------------------------------------------------

TEST(BoundedChannel, FullChannelRefusesTrySendButTakesAForcedPushDisplacingTheOldest) {
    auto [tx, rx] = rt::channel<int>(8);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(tx.try_send(i), rt::SendStatus::Sent);
    // The refused 8 is not stored. The forced 9 then pushes out 0, the oldest, so the size stays
    // at 8 and the drained list runs 1 to 7, then 9.
    EXPECT_EQ(tx.try_send(8), rt::SendStatus::Full);
    EXPECT_EQ(tx.force_push(9), rt::SendStatus::Sent);
    EXPECT_EQ(rx.size(), 8U);
    EXPECT_EQ(drain_now(rx), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9}));
}

TEST(BoundedChannel, TrySendTellsFullFromClosed) {
    // Each row fills the two slots if asked, then puts the receiver in its state. The last row has
    // both conditions at once and shows that Closed wins over Full.
    struct Case {
        const char* name;
        bool fill;
        enum { Open, Closed, Dropped } receiver;
        rt::SendStatus try_send;
        rt::SendStatus force_push;
    };
    const Case cases[] = {
        {"room", false, Case::Open, rt::SendStatus::Sent, rt::SendStatus::Sent},
        {"full", true, Case::Open, rt::SendStatus::Full, rt::SendStatus::Sent},
        {"receiver closed", false, Case::Closed, rt::SendStatus::Closed, rt::SendStatus::Closed},
        {"receiver dropped", false, Case::Dropped, rt::SendStatus::Closed, rt::SendStatus::Closed},
        {"full, receiver dropped", true, Case::Dropped, rt::SendStatus::Closed,
         rt::SendStatus::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = rt::channel<int>(2);
        if (c.fill) {
            ASSERT_EQ(tx.try_send(1), rt::SendStatus::Sent);
            ASSERT_EQ(tx.try_send(2), rt::SendStatus::Sent);
        }
        if (c.receiver == Case::Closed)
            rx.close();
        if (c.receiver == Case::Dropped)
            rx = rt::Receiver<int>();
        EXPECT_EQ(tx.try_send(3), c.try_send);
        EXPECT_EQ(tx.is_closed(), c.receiver != Case::Open);
        // A second sender sees the same state.
        auto other = tx;
        // Makes room again in the row where 3 was accepted. In the full row nothing is taken out,
        // so force_push(4) has to displace a value to succeed.
        if (c.try_send == rt::SendStatus::Sent)
            (void)rx.try_recv();
        EXPECT_EQ(other.force_push(4), c.force_push);
    }
}

TEST(BoundedChannel, ReceiverDrainsWhatWasQueuedBeforeEverySenderWent) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::channel<int>(8);
    {
        auto second = tx;
        ASSERT_EQ(tx.try_send(1), rt::SendStatus::Sent);
        ASSERT_EQ(second.try_send(2), rt::SendStatus::Sent);
        ASSERT_EQ(tx.try_send(3), rt::SendStatus::Sent);
        // Drops one sender; the other goes at the end of this block. Only then does the channel
        // have no sender left.
        tx = rt::Sender<int>();
    }
    // Closed here means that no more values can come, not that the queue is empty: three values
    // are still waiting.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(runtime.block_on(drain(std::move(rx))), (std::vector<int>{1, 2, 3}));
}

TEST(BoundedChannel, ClosingTheReceiverKeepsQueuedElements) {
    auto [tx, rx] = rt::channel<int>(4);
    ASSERT_EQ(tx.try_send(1), rt::SendStatus::Sent);
    rx.close();
    EXPECT_EQ(tx.try_send(2), rt::SendStatus::Closed);
    EXPECT_EQ(rx.try_recv().value(), 1);
    // The error turns to Closed only after the queued 1 has been taken.
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
}

TEST(BoundedChannel, ParkedReceiverLearnsThatTheLastSenderWent) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::channel<int>(4);
    auto task = runtime.spawn(drain(std::move(rx)));
    // Lets the drain task reach its recv() and park on the empty queue, so what follows has to
    // wake it.
    runtime.run_until_idle();
    EXPECT_FALSE(task.is_finished());
    ASSERT_EQ(tx.try_send(7), rt::SendStatus::Sent);
    // The sender goes before the receiver has run again, so the task must still deliver 7 and only
    // then see the end.
    tx = rt::Sender<int>();
    auto joined = runtime.block_on(task.join());
    EXPECT_EQ(joined.value(), (std::vector<int>{7}));
}

// The task holds its own sender, so the channel counts this one as alive until the coroutine ends.
// The result is false when the value could not be delivered.
rt::Task<bool> send_one(rt::Sender<int> tx, int value) {
    co_return co_await tx.send(value);
}

TEST(BoundedChannel, AwaitingSendWaitsForRoom) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::channel<int>(1);
    ASSERT_EQ(tx.try_send(1), rt::SendStatus::Sent);
    auto sending = runtime.spawn(send_one(tx, 2));
    runtime.run_until_idle();
    EXPECT_FALSE(sending.is_finished());

    EXPECT_EQ(rx.try_recv().value(), 1);
    // Taking 1 frees the only slot, but the parked send completes only once the runtime gets to
    // run its task.
    runtime.run_until_idle();
    EXPECT_TRUE(sending.is_finished());
    EXPECT_EQ(rx.try_recv().value(), 2);

    // A send parked on a full channel whose receiver goes reports false.
    ASSERT_EQ(tx.try_send(3), rt::SendStatus::Sent);
    auto refused = runtime.spawn(send_one(tx, 4));
    runtime.run_until_idle();
    // Value 3 still fills the queue, so the parked send of 4 can end only through the receiver's
    // going.
    rx = rt::Receiver<int>();
    EXPECT_EQ(runtime.block_on(refused.join()).value(), false);
}

TEST(BoundedChannel, WakeChannelCoalescesNotices) {
    auto [tx, rx] = rt::wake_channel();
    EXPECT_EQ(tx.try_send({}), rt::SendStatus::Sent);
    // One notice is already pending, so the second is refused as Full. A sender can ignore that,
    // since the receiver will wake anyway and finds one notice, not two.
    EXPECT_EQ(tx.try_send({}), rt::SendStatus::Full);
    EXPECT_TRUE(rx.try_recv().has_value());
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
}

TEST(BoundedChannel, DisplacedValueMayOwnASenderOfItsOwnChannel) {
    // Displaced and dropped values are destroyed outside the channel's lock.
    struct Message {
        // Destroying a Message drops a sender of the very channel that held it, so its destructor
        // re-enters that channel.
        rt::Sender<Message> reply_to;
    };
    auto [tx, rx] = rt::channel<Message>(1);
    ASSERT_EQ(tx.try_send(Message{tx}), rt::SendStatus::Sent);
    // Displaces the first message, whose sender is dropped during this call. Dropping the receiver
    // below does the same to the message still queued.
    EXPECT_EQ(tx.force_push(Message{tx}), rt::SendStatus::Sent);
    rx = rt::Receiver<Message>();
    EXPECT_TRUE(tx.is_closed());
}

// --- watch -----------------------------------------------------------------------

rt::Task<std::vector<bool>> changes(rt::WatchReceiver<int>& rx, int count) {
    std::vector<bool> out;
    // True stands for a new version, false for a sender that is gone. The receiver is borrowed, so
    // it must outlive the task.
    for (int i = 0; i < count; ++i) out.push_back(co_await rx.changed());
    co_return out;
}

// Whether `changed()` would complete now (a parked one loses to a ready sleep).
rt::Task<bool> changed_now(rt::WatchReceiver<int>& rx) {
    // The order of the arguments counts: with both ready the first one wins, so a pending change
    // gives index 0.
    auto got = co_await rt::select_biased(rx.changed(), rt::sleep(0s));
    co_return got.index() == 0;
}

TEST(Watch, VersionRules) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::watch(0);

    // A new receiver has seen the current version.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(runtime.block_on(changed_now(rx)));

    // Reading the value marks its version seen.
    tx.send(1);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.read(), 1);
    EXPECT_FALSE(rx.has_changed());

    // Several sends before the receiver looks wake it once, at once.
    tx.send(2);
    tx.send(3);
    EXPECT_TRUE(runtime.block_on(changed_now(rx)));
    // The call before consumed versions 2 and 3 together, so nothing is left to report.
    EXPECT_FALSE(runtime.block_on(changed_now(rx)));
    EXPECT_EQ(rx.peek(), 3);

    // Only a modifying send publishes a version.
    EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 0 && (v = 9, true); }));
    // The value was 3, so the function stopped at its test for 0, wrote nothing and returned
    // false. The next one matches 3, stores 4 and returns true.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(tx.send_if_modified([](int& v) { return v == 3 && (v = 4, true); }));
    EXPECT_TRUE(rx.has_changed());

    // A copy has seen what the original has seen; a new subscriber has seen
    // the current version.
    auto copy = rx;
    // Version 4 is still unseen by rx, and the copy inherits that. A subscriber made at this
    // moment starts with 4 already seen.
    EXPECT_TRUE(copy.has_changed());
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.peek(), 4);
}

TEST(Watch, ReceiversLearnThatTheSenderWent) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::watch(std::string("a"));
    tx.send("b");
    tx = rt::WatchSender<std::string>();
    EXPECT_TRUE(rx.is_closed());
    // The last unseen version still counts as a change; then the closure.
    EXPECT_TRUE(runtime.block_on([](rt::WatchReceiver<std::string>& r) -> rt::Task<bool> {
        co_return co_await r.changed();
    }(rx)));
    EXPECT_FALSE(runtime.block_on([](rt::WatchReceiver<std::string>& r) -> rt::Task<bool> {
        co_return co_await r.changed();
    }(rx)));
    EXPECT_EQ(rx.read(), "b");
}

TEST(Watch, ParkedReceiverWakesOnSendAndOnSenderGone) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::watch(0);
    auto watcher = runtime.spawn(changes(rx, 2));
    runtime.run_until_idle();
    tx.send(1);
    // The task records true for the send and parks again, so it is the sender's going that wakes
    // it the second time, with false.
    runtime.run_until_idle();
    tx = rt::WatchSender<int>();
    EXPECT_EQ(runtime.block_on(watcher.join()).value(), (std::vector<bool>{true, false}));
}

// Holds a sender while it waits. That does not keep the channel open, because closed() depends on
// receivers only.
rt::Task<> wait_closed(rt::WatchSender<int> tx) {
    co_await tx.closed();
}

TEST(Watch, SendersLearnThatEveryReceiverWent) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::watch(0);
    auto second = tx.subscribe();
    auto waiting = runtime.spawn(wait_closed(tx));
    runtime.run_until_idle();
    EXPECT_EQ(tx.receiver_count(), 2U);

    rx = rt::WatchReceiver<int>();
    runtime.run_until_idle();
    // One of the two receivers is left, so the waiter must stay parked and the next send still
    // reports true.
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_TRUE(tx.send(1));

    second = rt::WatchReceiver<int>();
    runtime.run_until_idle();
    EXPECT_TRUE(waiting.is_finished());
    EXPECT_TRUE(tx.is_closed());
    // A send without receivers is still kept for a later subscriber.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(tx.subscribe().peek(), 2);
}

// --- oneshot ---------------------------------------------------------------------

rt::Task<std::optional<int>> receive_once(rt::OneshotReceiver<int> rx) {
    co_return co_await rx.recv();
}

TEST(Oneshot, DeliversOneValueAndADroppedSenderReadsAsClosed) {
    rt::TestRuntime runtime;
    {
        auto [tx, rx] = rt::oneshot<int>();
        // The task takes over the receiver and parks before the value is sent, so this covers
        // waking a waiter, not finding a value already there.
        auto waiting = runtime.spawn(receive_once(std::move(rx)));
        runtime.run_until_idle();
        EXPECT_TRUE(tx.send(5));
        EXPECT_EQ(runtime.block_on(waiting.join()).value(), std::optional<int>(5));
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
        // Dropping the unused sender turns the answer from Empty to Closed, and an awaiting
        // receiver gets nullopt instead of hanging.
        tx = rt::OneshotSender<int>();
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
        EXPECT_EQ(runtime.block_on(receive_once(std::move(rx))), std::nullopt);
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        rx = rt::OneshotReceiver<int>();
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(ChannelEnds, SpentOrMovedFromEndsPanicInsteadOfDereferencingNothing) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing: each one builds
        // its own channel and then misuses an end of it.
        void (*use)();
    };
    // NOLINTBEGIN(bugprone-use-after-move): using what was moved from is the point
    const Case cases[] = {
        {"oneshot sent twice",
         [] {
             auto [tx, rx] = rt::oneshot<int>();
             (void)tx.send(1);
             (void)tx.send(2);
         }},
        {"oneshot asked after sending",
         [] {
             auto [tx, rx] = rt::oneshot<int>();
             (void)tx.send(1);
             (void)tx.is_closed();
         }},
        {"moved-from sender",
         [] {
             auto [tx, rx] = rt::channel<int>(1);
             auto moved = std::move(tx);
             (void)tx.try_send(1);
         }},
        {"moved-from receiver",
         [] {
             auto [tx, rx] = rt::channel<int>(1);
             auto moved = std::move(rx);
             (void)rx.try_recv();
         }},
        {"moved-from watch receiver",
         [] {
             auto [tx, rx] = rt::watch<int>(0);
             auto moved = std::move(rx);
             (void)rx.read();
         }},
        {"moved-from broadcast sender",
         [] {
             auto [tx, rx] = rt::broadcast<int>(1);
             auto moved = std::move(tx);
             (void)tx.send(1);
         }},
    };
    // NOLINTEND(bugprone-use-after-move)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The death test runs the call in a child process, so a panic ends only that child and the
        // loop goes on to the next row.
        EXPECT_DEATH(c.use(), "A spent or moved-from channel end was used.");
    }
}

// --- broadcast -------------------------------------------------------------------

TEST(Broadcast, LaggingReceiverLearnsHowManyValuesItLost) {
    rt::TestRuntime runtime;
    auto [tx, rx] = rt::broadcast<int>(4);
    auto late = tx.subscribe();
    // Capacity is 4, so of the values 0 to 9 only 6 to 9 are kept. Each send returns the number of
    // receivers, here rx and late.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2U);

    auto lagged = runtime.block_on(rx.recv());
    ASSERT_FALSE(lagged.has_value());
    EXPECT_EQ(lagged.error().kind, rt::BroadcastError::Kind::Lagged);
    // Values 0 to 5 were overwritten, which makes six. Reporting the loss also moves the receiver
    // to the oldest kept value, so the next read gives 6.
    EXPECT_EQ(lagged.error().missed, 6U);
    for (int expected = 6; expected < 10; ++expected) {
        EXPECT_EQ(runtime.block_on(rx.recv()).value(), expected);
    }
    EXPECT_EQ(rx.try_recv().error().kind, rt::BroadcastError::Kind::Empty);

    // Each receiver has its own place.
    EXPECT_EQ(late.try_recv().error().missed, 6U);
    EXPECT_EQ(late.try_recv().value(), 6);

    // A resubscribed receiver sees only what comes next; then the closure.
    auto fresh = rx.resubscribe();
    tx.send(10);
    tx = rt::BroadcastSender<int>();
    EXPECT_EQ(fresh.try_recv().value(), 10);
    EXPECT_EQ(runtime.block_on(fresh.recv()).error().kind, rt::BroadcastError::Kind::Closed);
}

// --- mutex and semaphore -----------------------------------------------------------

rt::Task<> hold_lock(rt::Mutex& mutex, rt::Duration hold, int id, std::vector<int>& order) {
    // The guard lives in the coroutine frame, so the lock stays held over the sleep. The id goes
    // in after locking and its negative before unlocking; overlapping holders would show as
    // interleaved pairs.
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await rt::sleep(hold);
    order.push_back(-id);
}

TEST(AsyncLocks, MutexIsHeldAcrossAwaits) {
    rt::TestRuntime runtime;
    rt::Mutex mutex;
    std::vector<int> order;
    runtime.spawn(hold_lock(mutex, 2s, 1, order));
    // The first task must own the lock before the second is spawned, or the expected order would
    // rest on scheduling.
    runtime.run_until_idle();
    runtime.spawn(hold_lock(mutex, 1s, 2, order));
    runtime.advance(1s);
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_EQ(order, (std::vector<int>{1}));
    // The first holder leaves at 2s and the second runs from 2s to 3s, so both are done by 6s.
    runtime.advance(5s);
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2}));
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

// A mutex is what its waiters queue on: a moved mutex would leave them, and
// every later caller of the moved-from one, on nothing.
TEST(AsyncLocks, AMutexStaysWhereItWasMade) {
    EXPECT_FALSE(std::is_move_constructible_v<rt::Mutex>);
    EXPECT_FALSE(std::is_move_assignable_v<rt::Mutex>);
    EXPECT_FALSE(std::is_copy_constructible_v<rt::Mutex>);
    EXPECT_FALSE(std::is_copy_assignable_v<rt::Mutex>);
}

rt::Task<> use_permit(rt::Semaphore& gate, int& running, int& most) {
    auto permit = co_await gate.acquire();
    // Counted only once the permit is held, so the highest value seen is the real number of
    // simultaneous holders.
    most = std::max(most, ++running);
    co_await rt::sleep(1s);
    // Runs before the permit is released at the end of the coroutine. The other way round, a new
    // holder could be counted on top of one that had left.
    --running;
}

TEST(AsyncLocks, SemaphoreBoundsConcurrency) {
    rt::TestRuntime runtime;
    rt::Semaphore gate(2);
    int running = 0;
    int most = 0;
    rt::TaskSet<> users(runtime);
    for (int i = 0; i < 5; ++i) users.spawn(use_permit(gate, running, most));
    const rt::MonoTime start = runtime.now();
    runtime.block_on([](rt::TaskSet<>& set) -> rt::Task<> {
        // Joins until the set is empty, at which point join_next() gives a false result.
        while (co_await set.join_next()) {
        }
    }(users));
    EXPECT_EQ(most, 2);
    // Five users, two at a time, one second each: groups of 2, 2 and 1 take three seconds.
    EXPECT_EQ(runtime.now() - start, 3s);
    EXPECT_EQ(gate.available(), 2U);
}

// A task that takes the lock, holds it a millisecond and lets it go, again
// and again; another task that asks once must get it at the next release.
template <class Lock>
rt::Task<> take_in_a_loop(Lock& lock, int rounds, int& taken) {
    for (int i = 0; i < rounds; ++i) {
        // Released at the end of each round and asked for again without a suspension in between.
        // Unless a release hands the lock to the waiter, this loop could take it back before the
        // waiter ever runs.
        auto held = co_await lock();
        ++taken;
        co_await rt::sleep(1ms);
    }
}

template <class Lock>
rt::Task<int> take_once(Lock& lock, const int& taken) {
    auto held = co_await lock();
    // Read while the lock is held, so the looping task cannot add a round in between.
    co_return taken;
}

template <class Lock>
int rounds_before_the_waiter_got_in(Lock lock) {
    rt::TestRuntime runtime;
    int taken = 0;
    auto looping = runtime.spawn(take_in_a_loop(lock, 1000, taken));
    // Lets the loop take its first round and go to sleep holding the lock, which makes the count 1
    // when the waiter joins the queue.
    runtime.run_until_idle();
    const int seen = runtime.block_on(take_once(lock, taken));
    // The looping task refers to this function's lock and counter, so it has to finish before they
    // go out of scope.
    runtime.block_on(looping.join());
    return seen;
}

TEST(AsyncLocks, AReleasedLockGoesToTheTaskThatWaitedLongest) {
    rt::Mutex mutex;
    EXPECT_EQ(rounds_before_the_waiter_got_in([&] { return mutex.lock(); }), 1);
    rt::Semaphore gate(1);
    EXPECT_EQ(rounds_before_the_waiter_got_in([&] { return gate.acquire(); }), 1);
    EXPECT_EQ(gate.available(), 1U);
}

// Holds the lock a second, then sends a message just before letting go.
rt::Task<> hold_then_message(rt::Mutex& mutex, rt::Sender<int> tx, std::vector<int>& order) {
    // Sending and unlocking happen in one go after the sleep, so a task waiting for both finds
    // both ready when it resumes.
    auto guard = co_await mutex.lock();
    order.push_back(1);
    co_await rt::sleep(1s);
    (void)tx.try_send(7);
}

rt::Task<> lock_in_turn(rt::Mutex& mutex, int id, std::vector<int>& order) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await rt::sleep(1s);
}

// Waits for the lock or a message; whichever comes first.
rt::Task<int> lock_or_message(rt::Mutex& mutex, rt::Receiver<int>& rx, std::vector<int>& order) {
    // The message is listed first and wins a tie. The lock request that lost must give up its
    // place or the turn it was handed, or later waiters would be stuck.
    auto event = co_await rt::select_biased(rx.recv(), mutex.lock());
    // The 99 marks that the lock was won; the test expects it to be missing from the order.
    if (event.index() == 1)
        order.push_back(99);
    co_return static_cast<int>(event.index());
}

TEST(AsyncLocks, WaitersAreServedInArrivalOrderAndAPassedTurnGoesToTheNext) {
    rt::TestRuntime runtime;
    rt::Mutex mutex;
    std::vector<int> order;
    auto [tx, rx] = rt::channel<int>(1);
    auto first = runtime.spawn(hold_then_message(mutex, tx, order));
    runtime.run_until_idle();
    // Second in line, but it takes a message instead when both are there.
    auto racing = runtime.spawn(lock_or_message(mutex, rx, order));
    runtime.run_until_idle();
    for (int id = 3; id <= 5; ++id) {
        runtime.spawn(lock_in_turn(mutex, id, order));
        // Running after each spawn parks the tasks one by one, which fixes their places in the
        // queue as 3, 4, 5.
        runtime.run_until_idle();
    }
    // The first lets go right after sending: the racing task takes the
    // message, and the turn handed to it passes on to the third.
    runtime.advance(1s);
    EXPECT_EQ(runtime.block_on(racing.join()).value(), 0);
    // The three remaining tasks hold the lock for a second each, so ten seconds are more than
    // enough for all of them.
    runtime.advance(10s);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 5}));
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncLocks, NobodyOvertakesAParkedWaiterWithTryLock) {
    rt::TestRuntime runtime;
    rt::Semaphore gate(0);
    // The semaphore is passed as a parameter, not captured: the lambda object dies at the end of
    // this statement, while its coroutine lives on and would be left with dangling captures.
    auto waiting = runtime.spawn(
        [](rt::Semaphore& g) -> rt::Task<> { auto permit = co_await g.acquire(); }(gate));
    runtime.run_until_idle();
    // The new permit is set aside for the parked task at once, even before that task has run, so
    // the try_acquire below finds nothing free.
    gate.add_permits(1);
    EXPECT_FALSE(gate.try_acquire().has_value());  // it is the waiter's
    runtime.run_until_idle();
    EXPECT_TRUE(waiting.is_finished());
    // The waiter's permit went back when its coroutine ended.
    EXPECT_EQ(gate.available(), 1U);
}

}  // namespace channels_test
}  // namespace
