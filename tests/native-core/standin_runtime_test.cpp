/*
 * Drives a bounded channel and a worker runtime through their edge cases: a full queue, a parked
 * send, closing from either end, and a shutdown with one job blocked. The channel tests stay on
 * one thread, so a parked send's callback must run inside the receiver call that settles it. The
 * runtime test meets its workers through promises instead.
 */
#include "standin_runtime.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace {

TEST(StandinChannel, FullRefusesPushButTakesForcedPushDisplacingTheOldest) {
    auto [sender, receiver] = standin_rt::channel<int>(8);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(sender.try_push(i));
    auto refused = sender.try_push(8);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), standin_rt::PushError::Full);
    // The queue holds 0 to 7, so forcing 11 in evicts 0. The refused 8 must not turn up in the
    // pops below.
    EXPECT_TRUE(sender.force_push(11));
    EXPECT_EQ(receiver.try_pop(), 1);  // 0 gave way
    for (int i = 2; i < 8; ++i) EXPECT_EQ(receiver.try_pop(), i);
    EXPECT_EQ(receiver.try_pop(), 11);
    EXPECT_EQ(receiver.try_pop(), std::nullopt);
}

TEST(StandinChannel, WaitingSendEntersWhenRoomIsMade) {
    auto [sender, receiver] = standin_rt::channel<int>(1);
    ASSERT_TRUE(sender.try_push(1));
    bool accepted = false;
    sender.send(2, [&](bool ok) { accepted = ok; });
    EXPECT_FALSE(accepted);
    // Freeing the single place must queue the parked 2 and run its callback before try_pop
    // returns.
    EXPECT_EQ(receiver.try_pop(), 1);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(receiver.try_pop(), 2);
}

TEST(StandinChannel, ClosedBothWays) {
    auto [sender, receiver] = standin_rt::channel<int>(2);
    {
        auto clone = sender;
        ASSERT_TRUE(clone.try_push(1));
    }
    EXPECT_FALSE(receiver.is_finished());
    {
        auto gone = std::move(sender);
    }
    // What was queued before the last sender left is still delivered.
    EXPECT_FALSE(receiver.is_finished());
    EXPECT_EQ(receiver.try_pop(), 1);
    EXPECT_TRUE(receiver.is_finished());

    auto [sender2, receiver2] = standin_rt::channel<int>(1);
    ASSERT_TRUE(sender2.try_push(1));
    // Starts as true, so a callback that is not run fails the check just as one reporting success
    // does.
    bool parked_result = true;
    sender2.send(2, [&](bool ok) { parked_result = ok; });
    receiver2.close();
    EXPECT_FALSE(parked_result);
    EXPECT_TRUE(sender2.is_closed());
    EXPECT_EQ(sender2.try_push(3).error(), standin_rt::PushError::Closed);
    EXPECT_FALSE(sender2.force_push(3));
}

TEST(StandinRuntime, RunsJobsAndAbandonsAStuckOneAtShutdown) {
    auto runtime = standin_rt::Runtime::build(2);
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    std::promise<void> ran;
    handle.spawn_after(std::chrono::milliseconds(1), [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // A job that ignores shutdown keeps one worker busy; shutdown gives up
    // on it instead of hanging.
    auto release = std::make_shared<std::promise<void>>();
    // The job copies this shared future, so it can still wait on it after shutdown has given up.
    auto released = release->get_future().share();
    std::promise<void> started;
    handle.spawn([released, &started] {
        started.set_value();
        released.wait();
    });
    // Without this wait, shutdown could find the job still queued instead of stuck on a worker.
    started.get_future().wait();
    EXPECT_FALSE((*runtime)->shutdown_timeout(std::chrono::milliseconds(50)));
    release->set_value();
    // Jobs after shutdown are dropped.
    handle.spawn([] { ADD_FAILURE() << "ran after shutdown"; });
}

}  // namespace
