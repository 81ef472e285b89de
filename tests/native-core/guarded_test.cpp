/*
 * Checks a cell that hands out its value through a lock guard and remembers when a holder failed.
 * The tests cover poisoning by an exception, counting from several threads, the hook that poisons
 * on purpose, and a try that returns at once.
 */
#include "native-core/base/guarded.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(Guarded, ExceptionInsideLockedScopePoisonsTheCell) {
    base::Guarded<int> cell(1);
    try {
        auto guard = cell.lock();
        *guard = 2;
        // Unwinding destroys the guard while the exception is in flight, which is what marks the
        // cell.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto guard = cell.lock();
    EXPECT_TRUE(guard.poisoned());
}

TEST(Guarded, NormalUseStaysHealthyAcrossThreads) {
    base::Guarded<int> cell(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The temporary guard lives until the end of the statement, so the whole increment
            // happens under the lock and 4 threads of 1000 steps give exactly 4000.
            for (int i = 0; i < 1000; ++i) ++*cell.lock();
        });
    for (auto& t : threads) t.join();
    auto guard = cell.lock();
    EXPECT_FALSE(guard.poisoned());
    EXPECT_EQ(*guard, 4000);
}

TEST(Guarded, TestHookPoisons) {
    base::Guarded<int> cell;
    cell.poison_for_test();
    EXPECT_FALSE(static_cast<bool>(cell.lock()));
}

TEST(Guarded, TryLockGivesUpWhileAnotherThreadHoldsTheCell) {
    base::Guarded<int> cell(5);
    // The latches fix the order: the try starts only once the holder has the lock, and the holder
    // keeps it until the try is over.
    std::latch held(1);
    std::latch done(1);
    std::thread holder([&] {
        auto guard = cell.lock();
        held.count_down();
        done.wait();
    });
    held.wait();
    EXPECT_FALSE(cell.try_lock().has_value());
    done.count_down();
    holder.join();

    auto guard = cell.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, 5);
    EXPECT_FALSE(guard->poisoned());
}
