/*
 * Draws the window's minimize, maximize and close controls beside a drag area, and decides from
 * mouse events when one of them was clicked. The three controls share one `ControlState` in the
 * owner; the press, hover and release steps change it and report whether to redraw or to run the
 * command. Window messages reach the same state only through a counter: the filter raises it when
 * a press can no longer be relied on, and a step or render that sees a new count disregards what
 * was remembered.
 */
#include "native-ui/widgets/titlebar.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/input/events.hpp"
#include "native-ui/kit/tree/canvas.hpp"
#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/kit/window/timer.hpp"

namespace titlebar {

namespace {

constexpr ui::Rgba kCloseRed{0xC42B1CFF};
// The same red as under the pointer, with only the alpha byte lowered, from FF to E6.
constexpr ui::Rgba kCloseRedPressed{0xC42B1CE6};
constexpr ui::Rgba kWhite{0xFFFFFFFF};

const char* element_id(ControlKind kind) {
    switch (kind) {
        case ControlKind::Minimize:
            return "window-minimize";
        case ControlKind::Maximize:
            return "window-maximize";
        case ControlKind::Close:
            break;
    }
    return "window-close";
}

// A reset since the state was last touched drops whatever it remembered.
bool catch_up(ControlState& state, std::uint64_t counter) {
    if (state.seen == counter) {
        return false;
    }
    // Storing the new count marks the reset as handled, so the next step keeps what is remembered
    // from here on.
    state = ControlState{std::nullopt, std::nullopt, 0, counter};
    return true;
}

}  // namespace

// An inactive window dims the glyph. Close turns it white under the pointer or when pressed,
// active or not; the other two keep their resting glyph colour and change only the background.
ControlColors window_control_colors(ControlKind kind, bool dark, bool window_active) {
    const ui::Rgba glyph = ui::theme_color(dark, window_active ? "text" : "textDim");
    if (kind == ControlKind::Close) {
        return {glyph, kWhite, ui::kTransparent, kCloseRed, kCloseRedPressed};
    }
    return {glyph, glyph, ui::kTransparent, ui::theme_color(dark, "backgroundDim"),
            ui::theme_color(dark, "surfaceOverlay")};
}

StepResult press_window_control(ControlState& state, std::uint64_t counter, ControlKind kind,
                                bool primary, bool over) {
    // Copied before catching up, so that a reset noticed here also counts as a change and causes a
    // redraw.
    const ControlState before = state;
    catch_up(state, counter);
    if (over) {
        state.hovered = kind;
        if (primary) {
            state.pressed = kind;
            state.press_count = counter;
        }
    } else if (state.pressed == kind && primary) {
        // A left press elsewhere disarms this control; a press of another button elsewhere leaves
        // it alone.
        state.pressed.reset();
    }
    return {state != before, false};
}

StepResult hover_window_control(ControlState& state, std::uint64_t counter, ControlKind kind,
                                bool primary, bool over) {
    const ControlState before = state;
    catch_up(state, counter);
    // A control clears the hover only if it is its own. When the pointer goes from Minimize to
    // Maximize, both controls get the move, and Maximize ends up hovered whichever handles it
    // first.
    if (over) {
        state.hovered = kind;
    } else if (state.hovered == kind) {
        state.hovered.reset();
    }
    // Leaving the control or moving with the left button up disarms the press for good: dragging
    // out, back in and then releasing is no click.
    if (state.pressed == kind && !(primary && over)) {
        state.pressed.reset();
    }
    return {state != before, false};
}

StepResult release_window_control(ControlState& state, std::uint64_t counter, ControlKind kind,
                                  bool primary, bool over, bool window_active) {
    const ControlState before = state;
    catch_up(state, counter);
    bool clicked = false;
    if (state.pressed == kind) {
        // A click needs the press and the release on the same control, the left button, an active
        // window and no reset in between. The press is forgotten either way, so one press gives at
        // most one click.
        clicked = state.press_count == counter && primary && over && window_active;
        state.pressed.reset();
    }
    return {state != before, clicked};
}

// Snaps the origin and stroke to whole device pixels, keeping lines sharp. At scale 1.5 the stroke
// is round(1.5) / 1.5 = 2 / 1.5, about 1.33 units or two device pixels, and the minimize bar lies
// round(7.5) / 1.5, about 5.33 units, down. A scale below 1 counts as 1, which also rules out a
// division by zero.
GlyphShape control_glyph(ControlKind kind, bool maximized, ui::Rect box, float scale_factor) {
    const float s = std::max(scale_factor, 1.0f);
    GlyphShape shape;
    shape.stroke = std::round(s) / s;
    const float x0 = std::round(box.x * s) / s;
    const float y0 = std::round(box.y * s) / s;
    switch (kind) {
        case ControlKind::Minimize:
            shape.filled.push_back({x0, y0 + std::round(5 * s) / s, 10, shape.stroke});
            break;
        case ControlKind::Maximize:
            if (maximized) {
                // Two 8-unit squares, shifted by 2 against each other, together fill the same
                // 10-unit box as the single square.
                shape.outlined.push_back({x0, y0 + 2, 8, 8});
                shape.outlined.push_back({x0 + 2, y0, 8, 8});
            } else {
                shape.outlined.push_back({x0, y0, 10, 10});
            }
            break;
        case ControlKind::Close:
            shape.lines.push_back({{x0, y0}, {x0 + 10, y0 + 10}});
            shape.lines.push_back({{x0 + 10, y0}, {x0, y0 + 10}});
            break;
    }
    return shape;
}

namespace {

// What a control's glyph is drawn from: a render that leaves it the same
// does not paint it again.
struct GlyphLook {
    ControlKind kind = ControlKind::Minimize;
    bool maximized = false;
    // Part of the comparison because `control_glyph` rounds by it: a new scale needs new shapes
    // even if nothing else changed.
    float scale = 1;
    ui::Rgba color;
    friend bool operator==(const GlyphLook&, const GlyphLook&) = default;
};

void paint_glyph(const GlyphLook& look, const ui::Rect& bounds, ui::Canvas& canvas) {
    const GlyphShape shape = control_glyph(look.kind, look.maximized, bounds, look.scale);
    for (const ui::Rect& r : shape.filled) {
        canvas.fill_rect(r, look.color);
    }
    for (const ui::Rect& r : shape.outlined) {
        canvas.stroke_rect(r, shape.stroke, look.color);
    }
    for (const auto& [from, to] : shape.lines) {
        canvas.line(from, to, shape.stroke, look.color);
    }
}

// Shared by the mouse path and the accessible press; the latter comes here directly, without the
// press and release steps.
void run_window_control(ui::Window& window, ControlKind kind) {
    switch (kind) {
        case ControlKind::Minimize:
            window.minimize();
            break;
        case ControlKind::Maximize:
            window.zoom();
            break;
        case ControlKind::Close:
            window.close();
            break;
    }
}

}  // namespace

ui::Element render_window_control(TitleBarOwner& owner, ControlKind kind, ui::Window& window) {
    const bool maximized = window.state() == ui::WindowState::Maximized;
    const bool active = window.is_active();
    const ControlColors colors = window_control_colors(kind, owner.dark(), active);
    const ControlState& state = owner.control_state();
    ui::Rgba background = colors.rest;
    ui::Rgba glyph = colors.glyph;
    // A reset may not have been caught up by a step yet. Rendering leaves the state alone and
    // draws the resting look instead. Pressed is tested first, since a press on a control sets
    // hovered too.
    if (state.seen == owner.reset_count()) {
        if (state.pressed == kind) {
            background = colors.pressed;
            glyph = colors.glyph_active;
        } else if (state.hovered == kind) {
            background = colors.hover;
            glyph = colors.glyph_active;
        }
    }
    const char* label_key = kind == ControlKind::Minimize ? "native.minimizeWindow"
                            : kind == ControlKind::Close  ? "native.closeWindow"
                            : maximized                   ? "native.restoreWindow"
                                                          : "native.maximizeWindow";
    // The handlers below keep this plain pointer, so they must not run after the window is gone.
    ui::Window* win = &window;
    auto on_mouse =
        ui::listener(owner, [kind, win](TitleBarOwner& o, const ui::MouseEvent& event,
                                        ui::DispatchPhase, bool over, ui::EventContext&) {
            ControlState& st = o.control_state();
            const std::uint64_t counter = o.reset_count();
            StepResult result;
            if (const auto* down = std::get_if<ui::MouseDownEvent>(&event)) {
                result = press_window_control(st, counter, kind,
                                              down->button == ui::MouseButton::Left, over);
            } else if (const auto* move = std::get_if<ui::MouseMoveEvent>(&event)) {
                result = hover_window_control(st, counter, kind,
                                              move->pressed_button == ui::MouseButton::Left, over);
            } else if (const auto* up = std::get_if<ui::MouseUpEvent>(&event)) {
                result = release_window_control(
                    st, counter, kind, up->button == ui::MouseButton::Left, over, win->is_active());
            }
            if (result.changed) {
                o.notify();
            }
            // The command comes last: once it has run, the handler touches neither the owner nor
            // the window again.
            if (result.clicked) {
                run_window_control(*win, kind);
            }
        });
    const float scale = window.scale_factor();
    return ui::div()
        .set_id(element_id(kind))
        .flex()
        .flex_none()
        .w(ui::px(46))
        .h_full()
        .items_center()
        .justify_center()
        .bg(background)
        .text_color(glyph)
        .role(ui::Role::Button)
        .accessible_label(resources::localize(owner.language(), label_key).for_view())
        // Assistive technology presses the control without the pointer.
        .on_accessible_press([kind, win](ui::EventContext&) { run_window_control(*win, kind); })
        .on_mouse_event(std::move(on_mouse))
        .child(ui::canvas(GlyphLook{kind, maximized, scale, glyph}, paint_glyph).size(ui::px(10)));
}

ui::Element render_window_controls(TitleBarOwner& owner, ui::Window& window) {
    return ui::div()
        .flex_row()
        .h_full()
        .flex_none()
        .child(render_window_control(owner, ControlKind::Minimize, window))
        .child(render_window_control(owner, ControlKind::Maximize, window))
        .child(render_window_control(owner, ControlKind::Close, window));
}

// The drag area takes the width the controls leave, the full width less 3 × 46 = 138 px, so the
// controls lie beside it and not on it.
ui::Element render_drag_area(TitleBarOwner& owner, std::string outer_id, std::string drag_id,
                             ui::Window& window) {
    return ui::div()
        .set_id(std::move(outer_id))
        .flex()
        .w_full()
        .h(ui::px(44))
        .flex_none()
        .bg(ui::theme_color(owner.dark(), "background"))
        .child(ui::div().set_id(std::move(drag_id)).flex_1().h_full().window_drag_area())
        .child(render_window_controls(owner, window));
}

Classified classify_message(FilterData& data, const ui::WindowMessage& message) {
    const auto reset = [&] {
        // Without a counter the message is still classified as a reset, but no control learns of
        // it.
        if (data.counter) {
            data.counter->fetch_add(1);
        }
        return Classified::Reset;
    };
    switch (message.kind) {
        case ui::WindowEvent::Deactivated:
        case ui::WindowEvent::MenuLoop:
        case ui::WindowEvent::MoveSizeLoop:
            return reset();
        case ui::WindowEvent::CancelMode:
            // The end of the window's own grab while it handles a release
            // leaves the controls alone; a grab taken away resets them.
            return data.button_up_depth != 0 ? Classified::Pass : reset();
        case ui::WindowEvent::ContextMenu:
            if (message.from_keyboard || !message.in_drag_area) {
                return Classified::Pass;
            }
            return Classified::ShowWindowMenu;
        case ui::WindowEvent::ButtonUp:
            // Stops at the largest value; wrapping round to 0 would make a release in progress
            // look finished.
            if (data.button_up_depth != std::numeric_limits<std::uint32_t>::max()) {
                ++data.button_up_depth;
            }
            return Classified::ButtonUp;
        case ui::WindowEvent::PointerLeft:
            return message.pointer_in_window ? Classified::Pass : reset();
    }
    return Classified::Pass;
}

ui::WindowMenuLabels window_menu_labels(resources::Language language) {
    const auto word = [language](std::string_view key) {
        return resources::localize(language, key).for_view();
    };
    // The labels are matched by position, so this order must follow the fields of
    // `WindowMenuLabels`.
    return {word("native.restoreWindow"),  word("native.moveWindow"),
            word("native.sizeWindow"),     word("native.minimizeWindow"),
            word("native.maximizeWindow"), word("native.closeWindow")};
}

bool install_window_subclass(ui::Window& window, std::shared_ptr<ResetCounter> counter,
                             std::function<resources::Language()> language) {
    // The language is asked for each time the labels are fetched, so a change of language needs no
    // new installation.
    window.set_window_menu_labels(
        [language = std::move(language)] { return window_menu_labels(language()); });
    // Shared by the filter and the tasks it schedules, so a task that runs late still finds the
    // depth it has to lower.
    auto data = std::make_shared<FilterData>(FilterData{std::move(counter), 0});
    return window.install_filter([data](const ui::WindowMessage& message) {
        switch (classify_message(*data, message)) {
            case Classified::ShowWindowMenu:
                return ui::FilterAnswer::ShowWindowMenu;
            case Classified::ButtonUp: {
                // The release is being handled now; it is over at the next
                // turn of the UI thread, and the depth goes down again.
                auto lower = std::make_shared<ui::TaskHandle>();
                *lower = ui::schedule_after(std::chrono::nanoseconds(0), [data, lower] {
                    if (data->button_up_depth > 0) {
                        --data->button_up_depth;
                    }
                });
                return ui::FilterAnswer::Pass;
            }
            case Classified::Pass:
            case Classified::Reset:
                break;
        }
        // A reset passes as well: the filter only counts it, and the window still handles the
        // message itself.
        return ui::FilterAnswer::Pass;
    });
}

}  // namespace titlebar
