// Timers of the UI thread: deadlines are met in order on the scheduler's
// clock, dropped handles cancel, a view's ticking task counts whole seconds
// from an anchor and ends with the view, and the Qt form fires for real.
#include "native-ui/kit/window/timer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "support/ui/manual_scheduler.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace timer_test {

using namespace std::chrono_literals;

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::ensure_qt_app();
        ui::set_ui_scheduler(scheduler_);
    }
    void TearDown() override { ui::set_ui_scheduler(nullptr); }

    std::chrono::nanoseconds since_start() const { return clock_.mono() - start_; }

    base::FakeClock clock_;
    base::MonoTime start_ = clock_.mono();
    std::shared_ptr<test_support::ManualScheduler> scheduler_ =
        std::make_shared<test_support::ManualScheduler>(clock_);
};

TEST_F(TimerTest, TasksRunAtTheirDeadlinesInOrderAndDroppedOnesNever) {
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> ran;
    const auto record = [&](std::string name) {
        return [&ran, this, name] { ran.emplace_back(name, since_start()); };
    };
    ui::TaskHandle later;
    ui::TaskHandle from_task;
    ui::TaskHandle a = ui::schedule_after(2s, record("a"));
    ui::TaskHandle b = ui::schedule_after(1s, [&] {
        ran.emplace_back("b", since_start());
        later.cancel();  // due at the same instant, after b
    });
    ui::TaskHandle c = ui::schedule_after(1s, [&] {
        ran.emplace_back("c", since_start());
        from_task = ui::schedule_after(500ms, record("e"));
    });
    later = ui::schedule_after(1s, record("cancelled by b"));
    {
        ui::TaskHandle dropped = ui::schedule_after(1500ms, record("dropped"));
        EXPECT_TRUE(dropped.pending());
    }
    ui::TaskHandle immediate = ui::schedule_after(-5s, record("now"));
    EXPECT_TRUE(ran.empty());  // nothing runs inside the call that schedules it

    EXPECT_EQ(scheduler_->advance(3s), 5U);
    const std::vector<std::pair<std::string, std::chrono::nanoseconds>> expected{
        {"now", 0s}, {"b", 1s}, {"c", 1s}, {"e", 1500ms}, {"a", 2s}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(since_start(), 3s);
    EXPECT_FALSE(a.pending());
    EXPECT_EQ(scheduler_->pending(), 0U);
}

// A small view like the session clock: shows the whole seconds elapsed
// since an anchor and wakes at each next whole second.
class Ticker final : public ui::View {
  public:
    Ticker(const base::Clock& clock, std::chrono::nanoseconds elapsed, base::MonoTime at)
        : clock_(clock), elapsed_(elapsed), at_(at) {
        tick();
    }
    ui::Element render(ui::RenderContext&) override {
        return ui::div().set_id("elapsed").child(std::to_string(shown));
    }
    void tick() {
        const std::chrono::nanoseconds now = elapsed_ + (clock_.mono() - at_);
        const auto whole = std::chrono::floor<std::chrono::seconds>(now);
        if (whole.count() != shown) {
            shown = whole.count();
            notify();
        }
        task = ui::schedule_after(1s - (now - whole), ui::listener(*this, &Ticker::tick));
    }

    std::int64_t shown = -1;
    ui::TaskHandle task;

  private:
    const base::Clock& clock_;
    std::chrono::nanoseconds elapsed_;
    base::MonoTime at_;
};

TEST_F(TimerTest, TickingViewCountsWholeSecondsFromItsAnchorAndStopsWithTheView) {
    // Measured as 5.25 s half a second ago.
    const base::MonoTime measured = clock_.mono();
    clock_.advance(500ms);
    auto ticker = std::make_shared<Ticker>(clock_, 5250ms, measured);
    auto surface = std::make_unique<ui::Surface>(ticker, clock_);
    surface->set_viewport({200, 40}, 1);
    const auto shown = [&] {
        surface->prepare();
        surface->frame_done();
        return surface->layout().find("elapsed")->element->children[0].text;
    };
    EXPECT_EQ(shown(), "5");
    int frames_asked = 0;
    surface->set_frame_request([&] { ++frames_asked; });

    scheduler_->advance(249ms);
    EXPECT_EQ(frames_asked, 0);
    scheduler_->advance(1ms);
    EXPECT_EQ(frames_asked, 1);
    EXPECT_EQ(shown(), "6");
    scheduler_->advance(999ms);
    EXPECT_EQ(shown(), "6");
    scheduler_->advance(1ms);
    EXPECT_EQ(shown(), "7");
    EXPECT_EQ(scheduler_->pending(), 1U);  // one task, not one per tick

    // The view goes: its task goes with it.
    surface.reset();
    ticker.reset();
    EXPECT_EQ(scheduler_->pending(), 0U);
    EXPECT_EQ(scheduler_->advance(10s), 0U);
}

TEST_F(TimerTest, LateTaskOfADroppedViewDoesNothing) {
    auto ticker = std::make_shared<Ticker>(clock_, 0s, clock_.mono());
    int ticks = 0;
    // Handles kept elsewhere: the view is gone before they are due.
    ui::TaskHandle by_reference = ui::schedule_after(1s, ui::listener(*ticker, &Ticker::tick));
    ui::TaskHandle by_pointer =
        ui::schedule_after(1s, ui::listener(ticker, [&](Ticker&) { ++ticks; }));
    scheduler_->advance(1s);
    EXPECT_EQ(ticks, 1);
    by_reference = ui::schedule_after(1s, ui::listener(*ticker, &Ticker::tick));
    by_pointer = ui::schedule_after(1s, ui::listener(ticker, [&](Ticker&) { ++ticks; }));
    ticker.reset();
    EXPECT_EQ(scheduler_->advance(1s), 2U);  // they run, and touch nothing
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(scheduler_->pending(), 0U);
}

TEST(QtScheduler, FiresOnTheEventLoopAndNotOnceCancelled) {
    test_support::ensure_qt_app();
    auto scheduler = ui::make_qt_scheduler();
    std::vector<int> ran;
    ui::TaskHandle second = scheduler->schedule_after(30ms, [&] { ran.push_back(2); });
    ui::TaskHandle first = scheduler->schedule_after(10ms, [&] { ran.push_back(1); });
    ui::TaskHandle cancelled = scheduler->schedule_after(1ms, [&] { ran.push_back(0); });
    cancelled.cancel();
    ASSERT_TRUE(test_support::wait_until([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_FALSE(second.pending());
    // A task outlives its scheduler only as a handle that does nothing.
    ui::TaskHandle orphan = scheduler->schedule_after(1ms, [&] { ran.push_back(3); });
    scheduler.reset();
    EXPECT_FALSE(orphan.pending());
    test_support::wait_until([] { return false; }, 50);
    EXPECT_EQ(ran.size(), 2U);
}

}  // namespace timer_test
}  // namespace
