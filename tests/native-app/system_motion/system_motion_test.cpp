/*
 * Runs the system motion listener against a fake settings object and a UI thread that the test
 * drives by hand. The listener tests pass start_listener() an AppContext whose callbacks record
 * into the fixture: work for later goes into `posted`, reduced-motion flags into `flags` and log
 * lines into `lines`. A later settings change shows up in `flags` only once wait_handled() has
 * returned and run_ui() has run the posted work. The last test uses no listener and checks the
 * kit's own flag and its change notification.
 */
#include "native-app/system_motion/system_motion.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/window/appearance.hpp"
#include "support/ui/fake_desktop_settings.hpp"

namespace {
namespace system_motion_test {

using test_support::FakeDesktopSettings;

// The UI thread as the test drives it: posted work waits until run_ui().
class SystemMotion : public ::testing::Test {
  protected:
    // The callbacks hold `this`, so a listener must end before the fixture does; the tests keep
    // theirs in local variables.
    system_motion::AppContext app() {
        return system_motion::AppContext{
            [this](std::function<void()> work) {
                std::lock_guard lock(mutex);
                posted.push_back(std::move(work));
            },
            [this](bool reduced) { flags.push_back(reduced); },
            [this](std::string_view line) { lines.emplace_back(line); }};
    }

    // Runs what the listener posted; answers how many pieces of work ran.
    std::size_t run_ui() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            // Taken out under the lock but run after it is released: work that posts again would
            // otherwise lock the same mutex twice on one thread. Such work waits for the next
            // run_ui().
            work.swap(posted);
        }
        for (auto& w : work) w();
        return work.size();
    }

    std::shared_ptr<FakeDesktopSettings> settings = std::make_shared<FakeDesktopSettings>();
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    std::vector<bool> flags;
    std::vector<std::string> lines;
};

TEST_F(SystemMotion, TheInitialValueIsSetBeforeStartReturns) {
    struct Case {
        std::optional<bool> animations;
        bool reduced;
    };
    // A setting that cannot be read counts as reduced motion.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{std::nullopt, true}}) {
        flags.clear();
        settings = std::make_shared<FakeDesktopSettings>();
        settings->set_animation(c.animations);
        auto listener = system_motion::start_listener(settings, app());
        ASSERT_NE(listener, nullptr);
        // Read without run_ui(), so a value that was merely posted would fail here.
        EXPECT_EQ(flags, std::vector<bool>{c.reduced});
        EXPECT_TRUE(settings->watching());
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(SystemMotion, FollowsChangesOnTheUiThread) {
    auto listener = system_motion::start_listener(settings, app());
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(flags, std::vector<bool>{false});

    settings->change_animation(false);
    settings->wait_handled(1);
    EXPECT_EQ(flags.size(), 1u);  // nothing until the UI thread runs
    EXPECT_EQ(run_ui(), 1u);
    EXPECT_EQ(flags, (std::vector<bool>{false, true}));

    // Another setting changed, or the read failed: nothing is sent.
    settings->announce();
    settings->change_animation(std::nullopt);
    // The count runs from the start of the test: one earlier change, the announcement and the
    // failed read make three. Unlike at the start, a failed read here keeps the last value.
    settings->wait_handled(3);
    EXPECT_EQ(run_ui(), 0u);

    settings->change_animation(true);
    settings->wait_handled(4);
    EXPECT_EQ(run_ui(), 1u);
    EXPECT_EQ(flags, (std::vector<bool>{false, true, false}));
}

TEST_F(SystemMotion, TheNewestValueWinsWhileTheUiThreadIsBusy) {
    auto listener = system_motion::start_listener(settings, app());
    ASSERT_NE(listener, nullptr);
    settings->change_animation(false);
    settings->change_animation(true);
    settings->change_animation(false);
    settings->wait_handled(3);
    // The values went false, true, false, and only the last is delivered, as reduced motion on.
    EXPECT_EQ(run_ui(), 1u);  // one wake-up for the three changes
    EXPECT_EQ(flags, (std::vector<bool>{false, true}));
}

TEST_F(SystemMotion, AListenerThatCannotStartReducesMotion) {
    settings->fail_watch("no bus");
    EXPECT_EQ(system_motion::start_listener(settings, app()), nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"system motion listener unavailable; reducing "
                                              "motion: failed to register system motion "
                                              "listener window"});
    // The fallback flag is set directly as well, with nothing left in `posted`.
    EXPECT_EQ(flags, std::vector<bool>{true});
    EXPECT_EQ(run_ui(), 0u);
}

TEST_F(SystemMotion, DroppingTheListenerEndsItsThread) {
    auto listener = system_motion::start_listener(settings, app());
    ASSERT_TRUE(settings->watching());
    listener.reset();
    // Checked without waiting, so the watch must have ended by the time reset() returns.
    EXPECT_FALSE(settings->watching());
    // A change after the end goes nowhere.
    settings->change_animation(false);
    EXPECT_EQ(run_ui(), 0u);
}

TEST(KitReducedMotion, OnlyAChangeNotifies) {
    std::vector<bool> seen;
    // Sets a known value before subscribing, so that `seen` does not depend on what ran earlier.
    ui::set_reduced_motion(false);
    ui::Subscription watch = ui::on_reduced_motion_change([&](bool on) { seen.push_back(on); });
    ui::set_reduced_motion(false);
    ui::set_reduced_motion(true);
    ui::set_reduced_motion(true);
    EXPECT_TRUE(ui::reduced_motion());
    ui::set_reduced_motion(false);
    // Of the four calls after subscribing, the first and third repeat the current value and add
    // nothing.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

}  // namespace system_motion_test
}  // namespace
