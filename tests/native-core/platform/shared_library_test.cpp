// Loads the start-up holds back: a load asked for while they are held waits
// for the release, and never longer than the hold's limit.
#include "native-core/platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
namespace shared_library_test {

using namespace std::chrono_literals;

// Releases whatever a test held, so no other test of this process waits.
struct HoldReset {
    ~HoldReset() { platform::release_deferred_loads(); }
};

TEST(DeferredLoads, AWaitEndsWithTheReleaseNotBefore) {
    HoldReset reset;
    platform::hold_deferred_loads(10min);
    std::atomic<bool> loaded = false;
    std::thread load([&] {
        platform::wait_for_deferred_loads();
        loaded = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(loaded) << "a load ran while the start-up held it";
    platform::release_deferred_loads();
    load.join();
    EXPECT_TRUE(loaded);
}

TEST(DeferredLoads, NothingWaitsWithoutAHoldOrAfterItsLimit) {
    HoldReset reset;
    // Never held: returns at once (a hang would end the test by its timeout).
    platform::wait_for_deferred_loads();

    // Held and never released: the limit ends the wait.
    platform::hold_deferred_loads(50ms);
    const auto before = std::chrono::steady_clock::now();
    platform::wait_for_deferred_loads();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);
    platform::wait_for_deferred_loads();  // past the limit, no wait at all

    // Released: a later wait does not wait.
    platform::hold_deferred_loads(10min);
    platform::release_deferred_loads();
    platform::wait_for_deferred_loads();
}

}  // namespace shared_library_test
}  // namespace
