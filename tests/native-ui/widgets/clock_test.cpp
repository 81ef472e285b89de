// The session clock on a fake clock: what it shows, when it wakes, and that
// it redraws only when a digit changes.
#include "native-ui/widgets/clock.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "native-ui/kit/window/accessible_qt.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "support/ui/manual_scheduler.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace clock_test {

using namespace std::chrono_literals;
using session_clock::SessionClock;

// The clock view sits in a surface, and both the surface and the scheduler run on one fake time
// source. Tests move time through `scheduler->advance` when ticks should run, or through
// `fake.advance` when time should pass without them.
class SessionClockTest : public ::testing::Test {
  protected:
    SessionClockTest() {
        test_support::ensure_qt_app();
        // The scheduler is installed before a test gives the clock a session, because a running
        // session asks it for a tick at once.
        ui::set_ui_scheduler(scheduler);
        surface.set_viewport({200, 40}, 1);
        surface.set_frame_request([this] { ++frames; });
        // The first frame is completed here, so a test counts only the redraws it causes itself.
        surface.prepare();
        surface.frame_done();
    }
    // The scheduler is shared by the program and not owned by the fixture, so it is taken out
    // before the fixture's members go away.
    ~SessionClockTest() override { ui::set_ui_scheduler(nullptr); }

    // Redraws asked for since the last call.
    int redraws() {
        // The count is taken before the frame is completed, so anything asked for while completing
        // it belongs to the next call. Completing it lets the next change ask for a frame again.
        const int n = frames;
        frames = 0;
        surface.prepare();
        surface.frame_done();
        return n;
    }

    host::CurrentSessionView session(std::string key,
                                     std::optional<host::SessionClockAnchor> anchor,
                                     std::uint64_t stored = 0) {
        host::CurrentSessionView s;
        // The key goes into the app name. The title is the same for all, so the key is what makes
        // two sessions differ here.
        s.app_name = std::move(key);
        s.title = "Game";
        s.elapsed_secs = stored;
        s.clock = anchor;
        return s;
    }
    // The session had lasted `secs` and `nanos` at the moment `at`; the time passed since then is
    // added to that.
    host::SessionClockAnchor anchor(std::uint64_t secs, std::uint32_t nanos, base::MonoTime at) {
        return {{secs, nanos}, at};
    }

    // Declared before the scheduler and the surface, which are built on it; members are built in
    // this order and destroyed in reverse.
    base::FakeClock fake;
    std::shared_ptr<test_support::ManualScheduler> scheduler =
        std::make_shared<test_support::ManualScheduler>(fake);
    std::shared_ptr<SessionClock> clock = std::make_shared<SessionClock>();
    ui::Surface surface{clock, fake};
    int frames = 0;
};

TEST(SessionClockFormat, HoursGrowMinutesAndSecondsArePadded) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    // Hours are neither padded nor limited to two digits: 360000 s is 100 h. The largest count is
    // 5124095576030431 x 3600 + 15, hence 00:15 at the end.
    const std::vector<Case> cases = {
        {0, "0:00:00"},
        {7, "0:00:07"},
        {3661, "1:01:01"},
        {45296, "12:34:56"},
        {359999, "99:59:59"},
        {360000, "100:00:00"},
        {std::numeric_limits<std::uint64_t>::max(), "5124095576030431:00:15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session_clock::format_elapsed(c.seconds), c.text) << c.seconds;
    }
}

TEST_F(SessionClockTest, CountsFromTheAnchorAndWakesOnWholeElapsedSeconds) {
    const base::MonoTime t = fake.mono();
    // The session lasted 5.25 s at the anchor, and 0.5 s have passed, so 5.75 s have elapsed: 5 is
    // shown and the next whole second is 250 ms away. A tick one full second later would lag
    // behind by 750 ms.
    fake.advance(500ms);
    clock->set_session(session("game", anchor(5, 250'000'000, t)), true);
    EXPECT_EQ(clock->shown_seconds(), 5u);
    EXPECT_EQ(clock->next_tick_delay(), std::chrono::nanoseconds(250ms));
    EXPECT_EQ(redraws(), 1);

    scheduler->advance(250ms);
    EXPECT_EQ(clock->shown_seconds(), 6u);
    EXPECT_EQ(clock->next_tick_delay(), std::chrono::nanoseconds(1s));
    EXPECT_EQ(redraws(), 1);

    // An hour of ticks: each lands on a whole second, nothing drifts, and
    // there is exactly one redraw per second.
    int total = 0;
    for (int i = 0; i < 3600; ++i) {
        // Redraws are collected after each second, since several requests before one frame could
        // not be told apart at the end.
        scheduler->advance(1s);
        total += redraws();
    }
    EXPECT_EQ(clock->shown_seconds(), 3606u);
    EXPECT_EQ(total, 3600);
    EXPECT_EQ(clock->next_tick_delay(), std::chrono::nanoseconds(1s));
}

TEST_F(SessionClockTest, ElapsedTimeAtTheMomentOfTheCall) {
    struct Case {
        const char* name;
        std::uint64_t secs;
        std::uint32_t nanos;
        std::chrono::nanoseconds since_anchor;  // negative: the anchor lies ahead
        std::uint64_t shown;
    };
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The carry: 10.6 s + 0.5 s = 11.1 s, shown as 11. For the anchor 3 s ahead the difference
    // would be negative and counts as 0, so 42.9 s shows 42. At the top the sum stays at the
    // largest value and does not wrap to a small one.
    const std::vector<Case> cases = {
        {"the nanoseconds carry", 10, 600'000'000, 500ms, 11},
        {"an anchor ahead counts as no time", 42, 900'000'000, -3s, 42},
        {"seconds saturate", max - 1, 0, 5s, max},
        {"a carry at the top stays there", max, 600'000'000, 500ms, max},
    };
    for (const auto& c : cases) {
        // Subtracting a negative duration puts the anchor in the future.
        const base::MonoTime at = fake.mono() - c.since_anchor;
        // The clock is not running, so a single reading is checked and no tick is left behind for
        // the next case.
        clock->set_session(session(c.name, anchor(c.secs, c.nanos, at)), false);
        EXPECT_EQ(clock->shown_seconds(), c.shown) << c.name;
    }
}

TEST_F(SessionClockTest, AClockAtTheLargestCountStopsWaking) {
    struct Case {
        const char* name;
        std::uint64_t secs;
        std::uint32_t nanos;
        std::chrono::nanoseconds since_anchor;
    };
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The last case has the largest count and nearly a full second on top: the next whole second
    // cannot be represented, so there is nothing to wake for.
    const std::vector<Case> cases = {
        {"saturated on the way", max - 1, 0, 5s},
        {"saturated by the carry", max, 600'000'000, 500ms},
        {"exactly at the top", max, 0, 0s},
        {"just short of the top", max, 999'999'999, 0s},
    };
    for (const auto& c : cases) {
        const base::MonoTime at = fake.mono() - c.since_anchor;
        clock->set_session(session(c.name, anchor(c.secs, c.nanos, at)), true);
        EXPECT_EQ(clock->shown_seconds(), max) << c.name;
        // Running and ticking are different things: the session goes on, but no tick is pending.
        EXPECT_TRUE(clock->running()) << c.name;
        EXPECT_EQ(clock->next_tick_delay(), std::nullopt) << c.name;
        EXPECT_FALSE(clock->ticking()) << c.name;
        // This discards the redraw caused by setting the session, so the check below counts only
        // what the following second brings.
        redraws();
        EXPECT_EQ(scheduler->advance(1s), 0u) << c.name;
        EXPECT_EQ(redraws(), 0) << c.name;
    }
    // One second below the top it still counts up to it, then stops.
    clock->set_session(session("below", anchor(max - 1, 0, fake.mono())), true);
    // From max - 1 there is one more second to show, so one tick is planned. It reaches the top
    // and plans no other.
    EXPECT_EQ(clock->next_tick_delay(), std::chrono::nanoseconds(1s));
    scheduler->advance(1s);
    EXPECT_EQ(clock->shown_seconds(), max);
    EXPECT_FALSE(clock->ticking());
    EXPECT_EQ(scheduler->pending(), 0u);
}

TEST_F(SessionClockTest, WithoutAnAnchorCountsOnFromTheStoredSeconds) {
    // Without an anchor the count starts from the stored 3661 s at the moment the session is set,
    // so 2 s later it shows 3663.
    clock->set_session(session("game", std::nullopt, 3661), true);
    EXPECT_EQ(session_clock::format_elapsed(clock->shown_seconds()), "1:01:01");
    scheduler->advance(2s);
    EXPECT_EQ(clock->shown_seconds(), 3663u);
    // The same session again keeps counting; it does not fall back to 3661.
    clock->set_session(session("game", std::nullopt, 3661), true);
    EXPECT_EQ(clock->shown_seconds(), 3663u);
    EXPECT_TRUE(clock->ticking());
}

TEST_F(SessionClockTest, RedrawsOnlyWhenTheSecondsOrTheCellsChange) {
    const auto a = anchor(20, 0, fake.mono());
    clock->set_session(session("game", a), true);
    EXPECT_EQ(redraws(), 1);
    // At 20.3 s the shown second is still 20, so neither equal fields nor a tick called by hand
    // may ask for a redraw.
    scheduler->advance(300ms);
    clock->set_session(session("game", a), true);  // equal fields
    clock->tick();
    EXPECT_EQ(redraws(), 0);
    EXPECT_TRUE(clock->ticking());

    // The second call sets the size already in use and is not counted. Going back to no size is a
    // change again.
    clock->set_digit_size(12.0f);
    clock->set_digit_size(12.0f);
    EXPECT_EQ(redraws(), 1);
    clock->set_digit_size(std::nullopt);
    EXPECT_EQ(redraws(), 1);

    // Another session starts from its own anchor.
    clock->set_session(session("other", anchor(100, 0, fake.mono())), true);
    EXPECT_EQ(clock->shown_seconds(), 100u);
    EXPECT_EQ(redraws(), 1);
}

// Hears what the clock tells assistive technology.
std::vector<QAccessible::Event>* heard_events = nullptr;
// The event sink is a plain function and cannot capture a test's vector, so it writes through the
// pointer above and drops events while that is null.
void hear(QAccessibleEvent* event) {
    if (heard_events != nullptr)
        heard_events->push_back(event->type());
}

TEST_F(SessionClockTest, ScreenReadersReadTheTimeAsOneValueThatIsNotAnnounced) {
    clock->set_session(session("game", anchor(20, 0, fake.mono())), true);
    clock->set_digit_size(12.0f);  // a cell per character, as the stage draws it
    redraws();
    QWidget host;
    ui::AccessibleBridge bridge(&host, surface);
    std::vector<QAccessible::Event> events;
    heard_events = &events;
    // The sink is shared, so the previous one is kept and put back at the end, before the vector
    // goes out of use.
    const auto previous = ui::AccessibleBridge::set_event_sink(hear);
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&host);
    ASSERT_EQ(window->childCount(), 1);
    QAccessibleInterface* time = window->child(0);
    EXPECT_EQ(time->role(), QAccessible::StaticText);
    // The cells drawn per character must not show up as children, or a reader would spell out the
    // time digit by digit.
    EXPECT_EQ(time->childCount(), 0);
    for (const char* expected : {"0:00:20", "0:00:21", "0:00:22"}) {
        EXPECT_EQ(time->text(QAccessible::Name).toStdString(), expected);
        EXPECT_EQ(time->text(QAccessible::Value).toStdString(), expected);
        // The time changes after each reading, and the bridge then gets its finished frame, the
        // point at which it could report the new name.
        scheduler->advance(1s);
        redraws();
        bridge.frame_done();
    }
    ui::AccessibleBridge::set_event_sink(previous);
    heard_events = nullptr;
    // The name did change three times, from 0:00:20 to 0:00:23, yet no change may be announced;
    // other kinds of event are not ruled out.
    EXPECT_EQ(std::count(events.begin(), events.end(), QAccessible::NameChanged), 0);
}

TEST_F(SessionClockTest, StopsWithoutASessionOrWhenNotRunning) {
    // Asking for a running clock has no effect without a session.
    clock->set_session(std::nullopt, true);
    EXPECT_FALSE(clock->running());
    EXPECT_FALSE(clock->ticking());
    EXPECT_EQ(clock->next_tick_delay(), std::nullopt);
    EXPECT_EQ(clock->shown_seconds(), 0u);

    const base::MonoTime t = fake.mono();
    fake.advance(7s);
    clock->set_session(session("game", anchor(0, 0, t)), false);
    // A stopped clock works out the elapsed time once, when the session is set; the 5 s that
    // follow do not move it.
    EXPECT_EQ(clock->shown_seconds(), 7u);  // shown once
    EXPECT_FALSE(clock->ticking());
    scheduler->advance(5s);
    EXPECT_EQ(clock->shown_seconds(), 7u);

    clock->set_session(session("game", anchor(0, 0, t)), true);
    // Running again, it counts from the same anchor, 7 s + 5 s ago, so the time spent stopped is
    // included.
    EXPECT_EQ(clock->shown_seconds(), 12u);
    clock->set_session(session("game", anchor(0, 0, t)), false);
    EXPECT_FALSE(clock->ticking());
}

TEST_F(SessionClockTest, ADroppedClockEndsItsPendingTick) {
    // This clock belongs to no surface, so the test holds the only owner and `reset` destroys it.
    auto alone = std::make_shared<SessionClock>();
    alone->set_session(session("game", anchor(0, 0, fake.mono())), true);
    // The fixture's own clock has no session here, so the one pending tick is that of `alone`. It
    // must end with the clock, or it would later run on a destroyed object.
    EXPECT_EQ(scheduler->pending(), 1u);
    alone.reset();
    EXPECT_EQ(scheduler->pending(), 0u);
    EXPECT_EQ(scheduler->advance(3s), 0u);
}

}  // namespace clock_test
}  // namespace
