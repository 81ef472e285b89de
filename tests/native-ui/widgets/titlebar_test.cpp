// The title bar: its caption-message rules, the controls' press and hover
// rules over a stream of pointer events, the glyphs' pixel snapping and
// the controls' colours.
#include "native-ui/widgets/titlebar.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ui/qt_app.hpp"

namespace {
namespace titlebar_test {

using titlebar::Classified;
using titlebar::ControlKind;
using ui::WindowEvent;

// Tests the title bar's rules as plain functions, with values in place of a window and a pointer.
// Window messages are classified first, then a stream of pointer steps runs through one control
// state. A reset counter joins the two: a message classed as a reset raises it, and a control
// state that has seen an older count drops its hover and press at its next step. Glyph geometry
// and colours are checked last, as results of control kind, scale, theme and activity.
TEST(TitleBarFilter, ClassifiesCaptionMessages) {
    struct Case {
        const char* name;
        ui::WindowMessage message;
        std::uint32_t depth;
        Classified expected;
        bool resets;
    };
    // The same event can go either way. CancelMode resets at depth 0 but passes at depth 1, where
    // our own release ended the grab. PointerLeft resets unless the pointer went to a child
    // window, and ContextMenu opens the window menu only for a pointer click on the drag area.
    const std::vector<Case> cases = {
        {"deactivation", {WindowEvent::Deactivated}, 0, Classified::Reset, true},
        {"window menu opens", {WindowEvent::MenuLoop}, 0, Classified::Reset, true},
        {"move or size starts", {WindowEvent::MoveSizeLoop}, 0, Classified::Reset, true},
        {"grab taken away", {WindowEvent::CancelMode}, 0, Classified::Reset, true},
        {"grab ended by our own release", {WindowEvent::CancelMode}, 1, Classified::Pass, false},
        {"right-click on the drag area",
         {WindowEvent::ContextMenu, {40, 10}, false, true},
         0,
         Classified::ShowWindowMenu,
         false},
        {"right-click elsewhere",
         {WindowEvent::ContextMenu, {40, 200}, false, false},
         0,
         Classified::Pass,
         false},
        {"menu key", {WindowEvent::ContextMenu, {}, true, true}, 0, Classified::Pass, false},
        {"pointer left the window",
         {WindowEvent::PointerLeft, {}, false, false, false},
         0,
         Classified::Reset,
         true},
        {"pointer over a child window",
         {WindowEvent::PointerLeft, {}, false, false, true},
         0,
         Classified::Pass,
         false},
        {"button released", {WindowEvent::ButtonUp}, 0, Classified::ButtonUp, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own counter, starting at 5, so exactly one reset reads 6 and none
        // reads 5, whatever the earlier cases did.
        titlebar::FilterData data{std::make_shared<titlebar::ResetCounter>(5), c.depth};
        EXPECT_EQ(titlebar::classify_message(data, c.message), c.expected) << c.name;
        EXPECT_EQ(data.counter->load(), c.resets ? 6u : 5u) << c.name;
    }
    // A release raises the depth by one. At the 32-bit maximum that would wrap to 0, the very
    // value at which CancelMode counts as a foreign grab and resets.
    titlebar::FilterData top{std::make_shared<titlebar::ResetCounter>(0), 0xFFFFFFFFu};
    titlebar::classify_message(top, {WindowEvent::ButtonUp});
    EXPECT_EQ(top.button_up_depth, 0xFFFFFFFFu);  // stays at the largest value
}

// The controls' state over a stream of pointer events and resets.
TEST(TitleBarControls, PressHoverAndResetFollowThePointer) {
    enum Step { Down, Move, Up, Reset };
    struct Event {
        const char* name;
        Step step;
        ControlKind kind;
        bool primary, over, active;
        // The state expected after the step, not before it.
        std::optional<ControlKind> hovered, pressed;
        bool clicked;
    };
    constexpr auto Min = ControlKind::Minimize;
    constexpr auto Close = ControlKind::Close;
    constexpr auto None = std::nullopt;
    // Close is pressed, dragged off and entered again: leaving drops the press and returning does
    // not restore it, so the release does not click. A secondary press hovers without pressing.
    // While the window is inactive a press registers, but its release clears it without a click.
    const std::vector<Event> stream = {
        {"hover close", Move, Close, false, true, true, Close, None, false},
        {"press close", Down, Close, true, true, true, Close, Close, false},
        {"drag off close", Move, Close, true, false, true, None, None, false},
        {"back over close, held", Move, Close, true, true, true, Close, None, false},
        {"release: no close", Up, Close, true, true, true, Close, None, false},
        {"press minimize", Down, Min, true, true, true, Min, Min, false},
        {"release: minimize", Up, Min, true, true, true, Min, None, true},
        {"secondary press", Down, Min, false, true, true, Min, None, false},
        {"press minimize", Down, Min, true, true, true, Min, Min, false},
        {"window deactivated", Reset, Min, false, false, false, None, None, false},
        {"release after reset", Up, Min, true, true, true, None, None, false},
        {"press while inactive", Down, Min, true, true, false, Min, Min, false},
        {"release while inactive", Up, Min, true, true, false, Min, None, false},
    };
    // One state runs through the whole stream, so each row starts from what the previous one left,
    // and moving a row changes the results of those after it.
    titlebar::ControlState state;
    std::uint64_t counter = 0;
    for (const auto& e : stream) {
        titlebar::StepResult r;
        switch (e.step) {
            case Down:
                r = titlebar::press_window_control(state, counter, e.kind, e.primary, e.over);
                break;
            case Move:
                r = titlebar::hover_window_control(state, counter, e.kind, e.primary, e.over);
                break;
            case Up:
                r = titlebar::release_window_control(state, counter, e.kind, e.primary, e.over,
                                                     e.active);
                break;
            case Reset:
                // A reset touches only the counter; the control state is not told.
                ++counter;
                break;
        }
        if (e.step == Reset) {
            // The state is stale until the next step catches up.
            EXPECT_NE(state.seen, counter);
            // The expected columns of a reset row are not compared. Its effect shows in the next
            // row, where a release over minimize finds neither hover nor press and does not click.
            continue;
        }
        EXPECT_EQ(state.hovered, e.hovered) << e.name;
        EXPECT_EQ(state.pressed, e.pressed) << e.name;
        EXPECT_EQ(r.clicked, e.clicked) << e.name;
    }
    // A step that changes nothing asks for no redraw.
    titlebar::ControlState quiet{ControlKind::Maximize, std::nullopt, 0, counter};
    // The state already hovers Maximize and carries the current count, so there is neither a new
    // hover nor a pending reset to report.
    EXPECT_FALSE(
        titlebar::hover_window_control(quiet, counter, ControlKind::Maximize, false, true).changed);
}

TEST(TitleBarGlyphs, SnapToDevicePixelsAtScaleOneAndAHalf) {
    const float s = 1.5f;
    // Neither origin is on the device grid at this scale: 18.2 * 1.5 = 27.3 and 17.1 * 1.5 =
    // 25.65. Glyphs that were not snapped would fail the checks below.
    const ui::Rect box{18.2f, 17.1f, 10, 10};
    // True if the logical coordinate falls on a whole device pixel; the tolerance absorbs float
    // rounding.
    auto on_grid = [s](float v) { return std::abs(v * s - std::round(v * s)) < 1e-4f; };

    const auto minimize = titlebar::control_glyph(ControlKind::Minimize, false, box, s);
    // One logical pixel would be 1.5 device pixels, so the stroke rounds to 2 of them, about 1.33
    // logical.
    EXPECT_FLOAT_EQ(minimize.stroke, 2.0f / 1.5f);
    ASSERT_EQ(minimize.filled.size(), 1u);
    EXPECT_TRUE(on_grid(minimize.filled[0].x));
    EXPECT_TRUE(on_grid(minimize.filled[0].y));
    // Origin and offset are snapped separately: 25.65 rounds to 26 and 7.5 to 8, giving device row
    // 34. Snapping the sum, 33.15, would give 33.
    EXPECT_FLOAT_EQ(minimize.filled[0].y, std::round(17.1f * s) / s + std::round(5 * s) / s);

    const auto restore = titlebar::control_glyph(ControlKind::Maximize, true, box, s);
    ASSERT_EQ(restore.outlined.size(), 2u);
    // Two squares 8 wide, shifted by 2, together span the 10 of the box. The first sits lower
    // left, the second upper right.
    EXPECT_EQ(restore.outlined[0].width, 8.0f);
    EXPECT_FLOAT_EQ(restore.outlined[1].x, restore.outlined[0].x + 2);
    EXPECT_FLOAT_EQ(restore.outlined[0].y, restore.outlined[1].y + 2);

    const auto close = titlebar::control_glyph(ControlKind::Close, false, box, s);
    ASSERT_EQ(close.lines.size(), 2u);
    EXPECT_TRUE(on_grid(close.lines[0].first.x) && on_grid(close.lines[0].first.y));

    // Below scale 1 the strokes stay one logical pixel.
    EXPECT_FLOAT_EQ(titlebar::control_glyph(ControlKind::Close, false, box, 0.5f).stroke, 1.0f);
}

TEST(TitleBarColours, CloseTurnsRedAndInactiveGlyphsDim) {
    test_support::ensure_qt_app();
    resources::install_theme_lookup();
    for (const bool dark : {false, true}) {
        const auto close = titlebar::window_control_colors(ControlKind::Close, dark, true);
        EXPECT_EQ(close.hover, ui::Rgba{0xC42B1CFF});
        // Differs from the hover colour in the last byte only: the same red at 230 of 255, about
        // 90% opacity.
        EXPECT_EQ(close.pressed, ui::Rgba{0xC42B1CE6});
        EXPECT_EQ(close.glyph_active, ui::Rgba{0xFFFFFFFF});
        const auto minimize = titlebar::window_control_colors(ControlKind::Minimize, dark, false);
        EXPECT_EQ(minimize.glyph, ui::theme_color(dark, "textDim"));
        // Unlike Close, whose glyph turns white, Minimize keeps one glyph colour in both roles.
        EXPECT_EQ(minimize.glyph_active, minimize.glyph);
        EXPECT_EQ(minimize.hover, ui::theme_color(dark, "backgroundDim"));
        EXPECT_EQ(minimize.pressed, ui::theme_color(dark, "surfaceOverlay"));
        // At rest the button paints no background of its own, so the bar shows through.
        EXPECT_TRUE(minimize.rest.transparent());
    }
}

}  // namespace titlebar_test
}  // namespace
