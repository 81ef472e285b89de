#include "native-app/quit_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {
namespace quit_signals_test {

TEST(QuitSignals, TermAndIntBecomeTheQuitAction) {
    for (const int signal : {SIGTERM, SIGINT}) {
        std::promise<void> quit;
        auto fired = quit.get_future();
        std::atomic<bool> once{false};
        auto watch = quit_signals::start([&] {
            if (!once.exchange(true))
                quit.set_value();
        });
        ASSERT_TRUE(watch) << watch.error();
        // Only one watch at a time.
        EXPECT_FALSE(quit_signals::start([] {}));

        ASSERT_EQ(::raise(signal), 0);
        EXPECT_EQ(fired.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        watch->reset();
    }
    // With no watch left the handler still swallows the signal: this process
    // must survive it.
    ASSERT_EQ(::raise(SIGTERM), 0);
}

}  // namespace quit_signals_test
}  // namespace
