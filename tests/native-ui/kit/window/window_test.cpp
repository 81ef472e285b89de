// The window host under the offscreen platform: placement and restore
// bounds, the minimum size, frameless and decorated modes, the caption
// filter, the window menu's items, observers (display changes included),
// and the frame loop (child views redraw alone, a change is drawn before
// the event loop sleeps again, the animation timer runs only while an
// animation does).
#include "native-ui/kit/window/window.hpp"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <optional>

#include "native-ui/kit/platform/appearance.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace window_test {

using namespace std::chrono_literals;
using ui::px;

// Stands inside Screen as a view of its own, so a test can call notify() on it and compare the two
// render counts to see which of the two views was drawn again.
class Counter final : public ui::View {
  public:
    ui::Element render(ui::RenderContext&) override {
        ++renders;
        // The number is the first child of the "counter" div, which is why the tests read the
        // drawn value back as children[0].text.
        return ui::div().set_id("counter").child(std::to_string(value));
    }
    int value = 0;
    int renders = 0;
};

// Element trees read best laid out as trees.
// clang-format off
class Screen final : public ui::View {
public:
    // The header takes the top 44 pixels and the status button 28 of its width, so in a window 420
    // wide the drag area spans x from 0 to 392. The tests aim by this: (100, 20) falls in the drag
    // area and (100, 200) in the body.
    ui::Element render(ui::RenderContext&) override {
        ++renders;
        ui::Element root = ui::div().size_full().flex_col()
            .child(ui::div().set_id("header").flex_row().h(px(44)).flex_none()
                .child(ui::div().set_id("window-drag-area").flex_1().h_full().window_drag_area())
                .child(ui::div().set_id("update-status").size(px(28)).cursor(ui::Cursor::Pointer)
                    .set_tooltip([] { return ui::div().set_id("update-tooltip").padding(px(4)).child("Update 2.0"); })))
            .child(ui::div().set_id("body").flex_1().child(ui::view(counter)));
        // Left out unless asked for, because a running animation keeps frames coming and the other
        // tests wait for a moment with no frame pending. The callback writes the progress straight
        // into the opacity, so 150 of the 300 ms reads as 0.5.
        if (animate) {
            root.child(ui::div().set_id("enter").h(px(10)).with_animation(
                "enter", ui::Animation{300ms, false, {}}, [](ui::Style& s, float t) { s.opacity = t; }));
        }
        return root;
    }
    // Made once and kept across renders. A Counter made inside render() would lose its value and
    // its render count whenever the root was drawn again.
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    // Set before the window opens, so that the first render already holds the animated element. It
    // is a plain field, and changing it later asks for no redraw.
    bool animate = false;
    int renders = 0;
};
// clang-format on

class FakeAppearance final : public ui::platform::AppearanceSource {
  public:
    bool dark() const override { return dark_; }
    void set_listener(std::function<void(bool)> l) override { listener_ = std::move(l); }
    // The new value is stored before the listener runs, so a listener that asks dark() gets the
    // same answer as its argument. Setting the same value twice calls the listener twice.
    void set(bool dark) {
        dark_ = dark;
        // Calling an empty std::function throws, and the listener is empty until somebody sets
        // one.
        if (listener_)
            listener_(dark);
    }

  private:
    bool dark_ = false;
    std::function<void(bool)> listener_;
};

// Each test gets its own fixture, and with it a new root view, clock and appearance source. The
// windows are locals of the tests, so they are gone before the fixture members they were opened
// with.
class WindowTest : public ::testing::Test {
  protected:
    // The application object must exist before a widget is made. The appearance source and
    // override are set through free functions and not on a window, so they are set again here to
    // keep one test's choice out of the next.
    void SetUp() override {
        test_support::ensure_qt_app();
        ui::set_appearance_source(appearance_);
        ui::set_appearance_override(std::nullopt);
    }

    // A failure to open is recorded here with its error text and null is returned. EXPECT does not
    // stop the caller, so every test checks the pointer before using it.
    std::unique_ptr<ui::Window> open(ui::WindowOptions options = {}) {
        auto result = ui::Window::open(std::move(options), screen_, clock_);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        return result ? std::move(*result) : nullptr;
    }

    // Takes the first display in the list as the primary one, and needs the list not to be empty.
    static ui::Rect primary_area() { return ui::displays().front().available; }

    std::shared_ptr<FakeAppearance> appearance_ = std::make_shared<FakeAppearance>();
    std::shared_ptr<Screen> screen_ = std::make_shared<Screen>();
    // Stands still until a test advances it, so animation progress is exact. wait_until still
    // turns the real event loop in the meantime.
    base::FakeClock clock_;
};

TEST_F(WindowTest, OpensCentredAt420By500AndKeepsThatMinimum) {
    auto window = open();
    ASSERT_TRUE(window);
    const ui::Placement p = window->placement();
    EXPECT_EQ(p.state, ui::WindowState::Windowed);
    EXPECT_EQ(p.bounds.width, 420);
    EXPECT_EQ(p.bounds.height, 500);
    const ui::Rect area = primary_area();
    // Half of 420 is 210 and half of 500 is 250, so this compares the two centres. One pixel is
    // allowed for rounding when the free space is odd.
    EXPECT_NEAR(p.bounds.x + 210, area.x + area.width / 2, 1);
    EXPECT_NEAR(p.bounds.y + 250, area.y + area.height / 2, 1);
    EXPECT_EQ(p.display_id, ui::displays().front().id);
    // Below the minimum in both directions, so both must be held at 420 and 500.
    window->widget()->resize(300, 300);
    EXPECT_EQ(window->content_size(), (ui::Size{420, 500}));
}

TEST_F(WindowTest, RemembersPlacementStateAndRestoreBounds) {
    const ui::Rect area = primary_area();
    // Above the 420 x 500 minimum in both directions, so the size can come back unchanged.
    const ui::Rect bounds{area.x + 20, area.y + 10, 500, 520};
    for (ui::WindowState state :
         {ui::WindowState::Windowed, ui::WindowState::Maximized, ui::WindowState::FullScreen}) {
        SCOPED_TRACE(static_cast<int>(state));
        ui::WindowOptions options;
        options.placement = ui::Placement{ui::displays().front().id, state, bounds};
        auto window = open(options);
        ASSERT_TRUE(window);
        // A window state can arrive through the event loop, so it is waited for and not read
        // straight after opening.
        EXPECT_TRUE(test_support::wait_until([&] { return window->state() == state; }));
        const ui::Placement p = window->placement();
        EXPECT_EQ(p.state, state);
        EXPECT_EQ(p.bounds, bounds);  // the restore bounds in every state
        // Leaving the maximized state shows that the remembered bounds are really used: after
        // zoom() the window is back at 500 x 520 in its old place.
        if (state == ui::WindowState::Maximized) {
            window->zoom();
            EXPECT_TRUE(test_support::wait_until(
                [&] { return window->state() == ui::WindowState::Windowed; }));
            EXPECT_EQ(window->placement().bounds, bounds);
        }
    }
}

TEST_F(WindowTest, PlacementOffEveryDisplayComesBackOnScreen) {
    ui::WindowOptions options;
    // Names a display by a made-up id and lies far to the upper left, so neither the id nor the
    // position can be followed as given.
    options.placement = ui::Placement{12345, ui::WindowState::Windowed, {-20000, -20000, 600, 550}};
    auto window = open(options);
    ASSERT_TRUE(window);
    const ui::Rect b = window->placement().bounds;
    EXPECT_TRUE(b.intersects(primary_area()));
    // The width survives the move unless the display is narrower: 600 stays 600 on a display 800
    // wide and becomes 500 on one that is 500 wide.
    EXPECT_EQ(b.width, std::min(600.0f, primary_area().width));
}

TEST_F(WindowTest, TitleBarModesAndTheCaptionFilter) {
    {
        // Each mode has a block of its own, so the frameless window is destroyed before the
        // decorated one opens.
        auto window = open();
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->widget()->windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_EQ(window->title_bar(), ui::TitleBarMode::Custom);
        std::vector<ui::WindowMessage> heard;
        ASSERT_TRUE(window->install_filter([&](const ui::WindowMessage& m) {
            heard.push_back(m);
            return ui::FilterAnswer::Pass;
        }));
        // Whether a point lies in the drag area is known from the layout, so the clicks must wait
        // for the first one.
        ASSERT_TRUE(test_support::wait_until(
            [&] { return window->surface().bounds_of("window-drag-area").has_value(); }));
        // A right-click released in the drag area reaches the filter as a
        // caption context menu; over the body it is not a caption click.
        QWidget* w = window->widget();
        // sendEvent delivers before it returns, so the filter has heard everything by the next
        // line and the event can live on the stack. The button that went up is the right one, and
        // no button is held afterwards.
        auto release = [&](QPointF at) {
            QMouseEvent event(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::RightButton,
                              Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(w, &event);
        };
        release({100, 20});
        release({100, 200});
        // Each release gives two messages, ButtonUp and then ContextMenu. Entries 0 and 1 belong
        // to the click at (100, 20), entries 2 and 3 to the one at (100, 200).
        ASSERT_EQ(heard.size(), 4u);
        EXPECT_EQ(heard[0].kind, ui::WindowEvent::ButtonUp);
        EXPECT_EQ(heard[1].kind, ui::WindowEvent::ContextMenu);
        EXPECT_TRUE(heard[1].in_drag_area);
        EXPECT_FALSE(heard[1].from_keyboard);
        EXPECT_EQ(heard[3].kind, ui::WindowEvent::ContextMenu);
        EXPECT_FALSE(heard[3].in_drag_area);
    }
    {
        ui::WindowOptions options;
        options.title_bar = ui::TitleBarMode::System;
        auto window = open(options);
        ASSERT_TRUE(window);
        EXPECT_FALSE(window->widget()->windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_EQ(window->title_bar(), ui::TitleBarMode::System);
    }
}

TEST_F(WindowTest, WindowMenuItemsFollowTheState) {
    auto window = open();
    ASSERT_TRUE(window);
    // Asks for the items again on every call, so the answer belongs to the state the window is in
    // at that moment.
    auto enabled = [&] {
        std::vector<bool> out;
        for (const auto& item : window->window_menu_items()) out.push_back(item.enabled);
        return out;
    };
    // Restore, Move, Size, Minimize, Maximize, Close.
    EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true, true, true, true}));
    window->zoom();
    ASSERT_TRUE(
        test_support::wait_until([&] { return window->state() == ui::WindowState::Maximized; }));
    // A maximized window can be restored, minimized or closed. Moving, sizing and maximizing again
    // are off until it is back in the windowed state.
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, true, false, true}));
    // On a maximized window the double click goes back to the windowed state, as zoom() does.
    window->title_bar_double_click();
    ASSERT_TRUE(
        test_support::wait_until([&] { return window->state() == ui::WindowState::Windowed; }));
}

TEST_F(WindowTest, ObserversHearVisibilityBoundsCloseAndAppearance) {
    auto window = open();
    ASSERT_TRUE(window);
    std::vector<bool> hidden;
    int bounds = 0, closed = 0;
    bool allow_close = false;
    std::vector<bool> dark;
    auto s1 = window->on_visibility_change([&](bool h) { hidden.push_back(h); });
    auto s2 = window->on_bounds_change([&] { ++bounds; });
    // The flag is read when the window asks, so turning it to true later lets the same observer
    // allow the close.
    auto s3 = window->on_should_close([&] { return allow_close; });
    auto s4 = window->on_closed([&] { ++closed; });
    auto s5 = window->on_appearance_change([&](bool d) { dark.push_back(d); });

    // One change is made through the widget and one through the window, and both must be heard.
    // True means hidden, so hiding and showing gives true, then false.
    window->widget()->hide();
    window->show();
    EXPECT_EQ(hidden, (std::vector<bool>{true, false}));
    window->widget()->resize(600, 600);
    // One resize may be told more than once, so the count has only a lower bound.
    EXPECT_GE(bounds, 1);

    // The observer refuses, so the window stays visible and the closed observer is not called.
    window->close();
    EXPECT_TRUE(window->is_visible());
    EXPECT_EQ(closed, 0);

    // The system turns dark; the application then forces light.
    EXPECT_FALSE(window->dark());
    appearance_->set(true);
    EXPECT_TRUE(window->dark());
    ui::set_appearance_override(false);
    EXPECT_FALSE(window->dark());
    appearance_->set(false);  // no change in force: nothing heard
    ui::set_appearance_override(std::nullopt);
    // Two entries from four calls: the system going dark gives true and the forced light gives
    // false. The system then turns light behind the override, so lifting the override leaves the
    // result at false.
    EXPECT_EQ(dark, (std::vector<bool>{true, false}));

    s5.cancel();
    // The system does turn dark here, but the cancelled observer must not add a third entry.
    appearance_->set(true);
    EXPECT_EQ(dark.size(), 2u);

    allow_close = true;
    window->close();
    EXPECT_FALSE(window->is_visible());
    EXPECT_EQ(closed, 1);
}

// The offscreen platform has one display that never changes, so the
// framework's display signals are raised here as the platform would raise
// them.
TEST_F(WindowTest, ChangesOfItsDisplayAreToldOnceForEachBurst) {
    auto window = open();
    ASSERT_TRUE(window);
    // The native window exists once the widget has been created on the platform, so the handle is
    // fetched after opening and checked for null.
    QWindow* handle = window->widget()->windowHandle();
    ASSERT_NE(handle, nullptr);
    QScreen* screen = handle->screen();
    ASSERT_NE(screen, nullptr);
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Runs whatever opening the window left in the queue, so that no notice from it is counted in
    // the first case.
    QCoreApplication::processEvents();
    int notices = 0;
    auto subscription = window->on_display_change([&] { ++notices; });

    // Qt signals are public, so a test can emit them. The geometry passed is the current one: the
    // signal itself must bring the notice, even when the values are the same.
    const auto bounds = [&] { emit screen->geometryChanged(screen->geometry()); };
    const auto work_area = [&] {
        emit screen->availableGeometryChanged(screen->availableGeometry());
    };
    const auto moved = [&] { emit handle->screenChanged(screen); };
    struct Case {
        const char* name;
        std::function<void()> raise;
    };
    const Case cases[] = {
        {"bounds", bounds},
        {"work area", work_area},
        {"moved to another display", moved},
        {"its display added", [&] { emit app->screenAdded(screen); }},
        {"its display removed", [&] { emit app->screenRemoved(screen); }},
        {"its display made the primary one", [&] { emit app->primaryScreenChanged(screen); }},
        {"a resolution switch",
         [&] {
             // Three signals in one turn of the event loop must be gathered into a single notice.
             bounds();
             work_area();
             moved();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notices = 0;
        c.raise();
        EXPECT_EQ(notices, 0);  // told once the framework has settled
        QCoreApplication::processEvents();
        EXPECT_EQ(notices, 1);
    }

    subscription.cancel();
    // With the subscription cancelled, the count stays at the 1 left by the last case.
    bounds();
    QCoreApplication::processEvents();
    EXPECT_EQ(notices, 1);

    // A window closed while a notice is on its way takes the notice along.
    auto again = window->on_display_change([&] { ++notices; });
    bounds();
    // The notice is queued but not yet delivered when the window goes. The events that run next
    // must not call the observer, so the count is still 1.
    window.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(notices, 1);
}

TEST_F(WindowTest, ChildViewRedrawsWithoutTheRoot) {
    auto window = open();
    ASSERT_TRUE(window);
    ASSERT_TRUE(test_support::wait_until([&] { return screen_->counter->renders >= 1; }));
    // The opening frames must be over before the root's renders are counted, or a late one would
    // look like a redraw caused by the child.
    ASSERT_TRUE(test_support::wait_until([&] { return !window->surface().frame_pending(); }));
    const int root_renders = screen_->renders;
    screen_->counter->value = 7;
    // The value is a plain field, so setting it draws nothing. The notify() call asks for the
    // frame.
    screen_->counter->notify();
    ASSERT_TRUE(test_support::wait_until([&] { return !window->surface().frame_pending(); }));
    EXPECT_EQ(screen_->renders, root_renders);
    // The last frame rendered one view, the counter, and the root kept the element tree it had.
    EXPECT_EQ(window->surface().last_rendered_views(), 1);
    EXPECT_EQ(window->surface().layout().find("counter")->element->children[0].text, "7");

    // The opposite case: a redraw asked of the window itself does render the root again.
    window->redraw_next_frame();
    ASSERT_TRUE(test_support::wait_until([&] { return screen_->renders >= root_renders + 1; }));
}

TEST_F(WindowTest, AChangeIsDrawnBeforeTheEventLoopSleepsAgain) {
    auto window = open();
    ASSERT_TRUE(window);
    ASSERT_TRUE(test_support::wait_until([&] { return !window->surface().frame_pending(); }));

    // A timer changes the view, as the session clock does every second. By
    // the time the loop is about to sleep after that wake-up the new text
    // is laid out and drawn: no further turn of the loop is needed for it.
    bool changed = false;
    // Empty until the loop first goes to sleep after the change. This tells a loop that never
    // slept from one that slept with the old text.
    std::optional<bool> drawn_before_sleep;
    // The dispatcher outlives this test and the lambda refers to locals, so the connection is tied
    // to this object. Being declared after the two flags, it is destroyed before them and ends the
    // connection in time.
    QObject guard;
    QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &guard, [&] {
            // Only the first sleep after the change counts. Looking again at a later one would let
            // a frame that came a turn too late pass.
            if (!changed || drawn_before_sleep)
                return;
            const auto* counter = window->surface().layout().find("counter");
            drawn_before_sleep = !window->surface().frame_pending() && counter != nullptr &&
                                 counter->element->children[0].text == "8";
        });
    QTimer::singleShot(10, [&] {
        screen_->counter->value = 8;
        screen_->counter->notify();
        changed = true;
    });
    QEventLoop loop;
    // Ends the loop well after the change at 10 ms, which leaves it time to go to sleep in
    // between.
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(drawn_before_sleep.has_value());
    EXPECT_TRUE(*drawn_before_sleep);
}

TEST_F(WindowTest, AnimationTimerRunsOnlyWhileAnAnimationRuns) {
    screen_->animate = true;
    auto window = open();
    ASSERT_TRUE(window);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return window->surface().layout().find("enter") != nullptr; }));
    EXPECT_TRUE(window->surface().animating());
    clock_.advance(150ms);
    // The clock has moved, but the opacity changes with the next frame. The loose limit of 0.4
    // waits for that frame, and the check after it holds the value to 0.5.
    ASSERT_TRUE(test_support::wait_until([&] {
        const auto* n = window->surface().layout().find("enter");
        return n != nullptr && n->opacity > 0.4f;
    }));
    EXPECT_NEAR(window->surface().layout().find("enter")->opacity, 0.5f, 0.01f);
    // Now 350 ms in all, past the 300 ms length: the progress must stop at exactly 1 and the
    // animation must end.
    clock_.advance(200ms);
    ASSERT_TRUE(test_support::wait_until([&] { return !window->surface().animating(); }));
    EXPECT_EQ(window->surface().layout().find("enter")->opacity, 1.0f);
    // With nothing animating, no frame follows.
    const int renders = screen_->renders;
    // The condition is never met, so this just turns the event loop until the limit runs out,
    // giving an unwanted frame the chance to show itself.
    test_support::wait_until([] { return false; }, 100);
    EXPECT_FALSE(window->surface().frame_pending());
    EXPECT_EQ(screen_->renders, renders);
}

TEST_F(WindowTest, PointerShapesAndTooltips) {
    auto window = open();
    ASSERT_TRUE(window);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return window->surface().bounds_of("update-status").has_value(); }));
    QWidget* w = window->widget();
    auto move = [&](QPointF at) {
        QMouseEvent event(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(w, &event);
    };
    // Copied out of the layout, so the later moves can change the layout without changing this
    // rectangle.
    const ui::Rect button = *window->surface().bounds_of("update-status");
    move({button.x + button.width / 2, button.y + button.height / 2});
    EXPECT_EQ(w->cursor().shape(), Qt::PointingHandCursor);
    // The tooltip shows after the pointer rests, as an overlay below it.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return window->surface().bounds_of("update-tooltip").has_value(); }));
    // The pointer rests at the middle of the button, so a tooltip below the pointer starts at that
    // height or lower.
    EXPECT_GE(window->surface().bounds_of("update-tooltip")->y, button.y + button.height / 2);
    // The frameless window's edge offers a resize; leaving the button hides
    // the tooltip.
    move({2, 200});
    EXPECT_EQ(w->cursor().shape(), Qt::SizeHorCursor);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return !window->surface().bounds_of("update-tooltip").has_value(); }));
}

TEST_F(WindowTest, ResizeKeepsThePosition) {
    auto window = open();
    ASSERT_TRUE(window);
    const ui::Rect before = window->placement().bounds;
    // Both sides are above the minimum, so the size is taken as asked and the upper left corner
    // stays put.
    window->resize({600, 640});
    EXPECT_EQ(window->placement().bounds, (ui::Rect{before.x, before.y, 600, 640}));
    EXPECT_FALSE(ui::displays().front().identity.empty());
}

TEST(WindowWithoutApplication, DisplayIdentitiesAreUuidsOfConnectorAndSerial) {
    const std::string id = ui::display_identity("HDMI-1", "SN123");
    ASSERT_EQ(id.size(), 36u);
    // A UUID in text form has 32 hex digits in groups of 8, 4, 4, 4 and 12, which puts the hyphens
    // at 8, 13, 18 and 23. The digits must be lower case, since identities are compared as text.
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(hyphen ? id[i] == '-'
                           : std::isxdigit(static_cast<unsigned char>(id[i])) &&
                                 !std::isupper(static_cast<unsigned char>(id[i])))
            << id;
    }
    EXPECT_EQ(id[14], '5');  // a name-based UUID
    EXPECT_EQ(ui::display_identity("HDMI-1", "SN123"), id);
    EXPECT_NE(ui::display_identity("HDMI-1", "SN124"), id);  // another monitor
    EXPECT_NE(ui::display_identity("HDMI-2", "SN123"), id);
    // Both pairs join to "abc", so connector and serial must be kept apart before they are hashed.
    EXPECT_NE(ui::display_identity("ab", "c"), ui::display_identity("a", "bc"));
    EXPECT_FALSE(ui::display_identity("screen", "").empty());
    EXPECT_EQ(ui::display_identity("", "").size(), 36u);  // nameless displays are one display
}

TEST(WindowWithoutApplication, DisplayIdsAreStableHashesOfConnectorNames) {
    // Exact values pin the hash itself. An id must be the same in every run, which a hash such as
    // std::hash does not promise. The empty name has an id as well.
    EXPECT_EQ(ui::display_id_for_name(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(ui::display_id_for_name("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_NE(ui::display_id_for_name("HDMI-1"), ui::display_id_for_name("HDMI-2"));
}

}  // namespace window_test
}  // namespace
