// The behaviour builders of Element (focus, keys, pointer, scrolling, text
// input, accessibility), kept apart from element.cpp so that the look
// builders do not need the listener types.
#include <algorithm>

#include "native-ui/kit/tree/handlers.hpp"

namespace ui {

// Gives a builder Handlers it may write to. A missing one is created empty, a shared one is copied
// first, and a sole one is used as it is. If b is the only copy of a, the count is 2, so the first
// builder on b makes a copy; each count is then 1 and later builders on either write in place. The
// copy has its own listener lists, but the scroll handle and the input handler in it still point
// to the same state as before.
Handlers& Element::behaviour() {
    // Nothing is allocated until the first behaviour builder runs, so readers of handlers must
    // expect null.
    if (!handlers) {
        handlers = std::make_shared<Handlers>();
    } else if (handlers.use_count() > 1) {
        // Another copy of this element shares it: leave theirs alone.
        handlers = std::make_shared<Handlers>(*handlers);
    }
    // Use the reference at once and do not keep it. If the element is copied later, a write
    // through an old reference would show in both copies, because the sharing is checked only by a
    // new call.
    return *handlers;
}

namespace {

// The accessibility builders write through here. Going through behaviour() first detaches the
// element from its copies, so a label set on one does not appear on the other. An element that
// uses none of these builders keeps the optional empty, which differs from holding default values.
Accessibility& a11y(Element& e) {
    Handlers& h = e.behaviour();
    // Create it only once: emplace on a filled optional would replace it with defaults, so
    // role(...) followed by accessible_label(...) would lose the role.
    if (!h.accessibility)
        h.accessibility.emplace();
    return *h.accessibility;
}

}  // namespace

// Each builder is written once for lvalues; the rvalue form forwards.
#define WALKORA_UI_DEFINE(name, params, args, ...) \
    Element& Element::name params& {               \
        __VA_ARGS__;                               \
        return *this;                              \
    }                                              \
    Element&& Element::name params&& {             \
        static_cast<Element&>(*this).name args;    \
        return std::move(*this);                   \
    }

// The parameter and argument lists bring their own parentheses, which keep their commas within one
// macro argument and let both be pasted straight after the name. Builders that assign, such as
// hover or tab_index, replace what an earlier call set, while the listener builders append, so two
// on_key_down calls keep both listeners in call order. The action builders copy the name, so the
// caller's string may go away afterwards. accessible_progress stores 130 as 100 and -5 as 0.
WALKORA_UI_DEFINE(track_focus, (FocusHandle handle), (std::move(handle)),
                  behaviour().focus = std::move(handle))
WALKORA_UI_DEFINE(focusable, (), (), behaviour().focusable_by_id = true)
WALKORA_UI_DEFINE(tab_stop, (bool stop), (stop), behaviour().tab_stop = stop)
WALKORA_UI_DEFINE(tab_index, (int index), (index), behaviour().tab_index = index)
WALKORA_UI_DEFINE(key_context, (std::string context), (std::move(context)),
                  behaviour().key_context = std::move(context))

WALKORA_UI_DEFINE(hover, (std::function<void(Style&)> edit), (std::move(edit)),
                  behaviour().hover_style = std::move(edit))
WALKORA_UI_DEFINE(active, (std::function<void(Style&)> edit), (std::move(edit)),
                  behaviour().active_style = std::move(edit))
WALKORA_UI_DEFINE(focus_visible, (std::function<void(Style&)> edit), (std::move(edit)),
                  behaviour().focus_visible_style = std::move(edit))

WALKORA_UI_DEFINE(on_key_down, (KeyListener listener), (std::move(listener)),
                  behaviour().key_down.push_back({DispatchPhase::Bubble, std::move(listener)}))
WALKORA_UI_DEFINE(capture_key_down, (KeyListener listener), (std::move(listener)),
                  behaviour().key_down.push_back({DispatchPhase::Capture, std::move(listener)}))
WALKORA_UI_DEFINE(on_action, (std::string_view action_name, ActionListener listener),
                  (action_name, std::move(listener)),
                  behaviour().actions.push_back({std::string(action_name), DispatchPhase::Bubble,
                                                 std::move(listener)}))
WALKORA_UI_DEFINE(capture_action, (std::string_view action_name, ActionListener listener),
                  (action_name, std::move(listener)),
                  behaviour().actions.push_back({std::string(action_name), DispatchPhase::Capture,
                                                 std::move(listener)}))

WALKORA_UI_DEFINE(
    on_mouse_down,
    (MouseButton button, std::function<void(const MouseDownEvent&, EventContext&)> listener),
    (button, std::move(listener)),
    behaviour().mouse.push_back([button, listener = std::move(listener)](const MouseEvent& event,
                                                                         DispatchPhase phase,
                                                                         bool over,
                                                                         EventContext& cx) {
        // The mouse list holds one kind of listener for all mouse events, so each typed builder
        // wraps its callback in a filter. get_if gives null when the event is of another type.
        const auto* down = std::get_if<MouseDownEvent>(&event);
        // The null test must come first, since the button is read through the pointer. The phase
        // test lets an event that is handed over in both phases through once. The callback must
        // not be empty, as calling an empty std::function throws.
        if (down != nullptr && phase == DispatchPhase::Bubble && over && down->button == button)
            listener(*down, cx);
    }))
WALKORA_UI_DEFINE(
    on_mouse_up,
    (MouseButton button, std::function<void(const MouseUpEvent&, EventContext&)> listener),
    (button, std::move(listener)),
    behaviour().mouse.push_back([button, listener = std::move(listener)](const MouseEvent& event,
                                                                         DispatchPhase phase,
                                                                         bool over,
                                                                         EventContext& cx) {
        const auto* up = std::get_if<MouseUpEvent>(&event);
        // A release is judged by where it happens: nothing here asks whether the press began on
        // this element. Code that needs press and release together should use on_click or keep
        // that state itself.
        if (up != nullptr && phase == DispatchPhase::Bubble && over && up->button == button)
            listener(*up, cx);
    }))
WALKORA_UI_DEFINE(
    on_mouse_up_out,
    (MouseButton button, std::function<void(const MouseUpEvent&, EventContext&)> listener),
    (button, std::move(listener)),
    behaviour().mouse.push_back([button, listener = std::move(listener)](const MouseEvent& event,
                                                                         DispatchPhase phase,
                                                                         bool over,
                                                                         EventContext& cx) {
        const auto* up = std::get_if<MouseUpEvent>(&event);
        // The counterpart of on_mouse_up, with both the phase and the over test turned round. For
        // a release of the chosen button, over in Bubble runs the on_mouse_up callback and not
        // over in Capture runs this one, so an element with both gets one call for each release.
        if (up != nullptr && phase == DispatchPhase::Capture && !over && up->button == button)
            listener(*up, cx);
    }))
WALKORA_UI_DEFINE(on_mouse_down_out,
                  (std::function<void(const MouseDownEvent&, EventContext&)> listener),
                  (std::move(listener)),
                  behaviour().mouse.push_back(
                      [listener = std::move(listener)](const MouseEvent& event, DispatchPhase phase,
                                                       bool over, EventContext& cx) {
                          const auto* down = std::get_if<MouseDownEvent>(&event);
                          // Unlike on_mouse_up_out this takes no button, so a press of any button
                          // outside the element counts. A callback that cares must look at the
                          // event's button itself.
                          if (down != nullptr && phase == DispatchPhase::Capture && !over)
                              listener(*down, cx);
                      }))
WALKORA_UI_DEFINE(on_mouse_move,
                  (std::function<void(const MouseMoveEvent&, EventContext&)> listener),
                  (std::move(listener)),
                  behaviour().mouse.push_back(
                      [listener = std::move(listener)](const MouseEvent& event, DispatchPhase phase,
                                                       bool over, EventContext& cx) {
                          const auto* move = std::get_if<MouseMoveEvent>(&event);
                          // Moves stop arriving here once over is false. A drag that must follow
                          // the pointer beyond the element needs on_mouse_event, whose listener is
                          // stored without a filter and sees each type and phase it is given.
                          if (move != nullptr && phase == DispatchPhase::Bubble && over)
                              listener(*move, cx);
                      }))
WALKORA_UI_DEFINE(on_scroll_wheel,
                  (std::function<void(const ScrollWheelEvent&, EventContext&)> listener),
                  (std::move(listener)),
                  behaviour().mouse.push_back(
                      [listener = std::move(listener)](const MouseEvent& event, DispatchPhase phase,
                                                       bool over, EventContext& cx) {
                          const auto* wheel = std::get_if<ScrollWheelEvent>(&event);
                          // The wrapper does not stop the event after the call; whatever the
                          // callback wants done about that goes through cx.
                          if (wheel != nullptr && phase == DispatchPhase::Bubble && over)
                              listener(*wheel, cx);
                      }))
WALKORA_UI_DEFINE(on_mouse_event, (MouseListener listener), (std::move(listener)),
                  behaviour().mouse.push_back(std::move(listener)))
WALKORA_UI_DEFINE(on_click, (ClickListener listener), (std::move(listener)),
                  behaviour().click.push_back(std::move(listener)))

WALKORA_UI_DEFINE(track_scroll, (ScrollHandle handle), (std::move(handle)),
                  behaviour().scroll = std::move(handle))
WALKORA_UI_DEFINE(scroll_anchor, (ScrollAnchor anchor), (std::move(anchor)),
                  behaviour().anchor = std::move(anchor))

WALKORA_UI_DEFINE(handle_input, (FocusHandle focus, std::shared_ptr<InputHandler> handler),
                  (std::move(focus), std::move(handler)),
                  (behaviour().input_focus = std::move(focus),
                   behaviour().input = std::move(handler)))

WALKORA_UI_DEFINE(role, (Role r), (r), a11y(*this).role = r)
WALKORA_UI_DEFINE(accessible_label, (std::string label), (std::move(label)),
                  a11y(*this).label = std::move(label))
WALKORA_UI_DEFINE(accessible_value, (std::string value), (std::move(value)),
                  a11y(*this).value = std::move(value))
WALKORA_UI_DEFINE(accessible_placeholder, (std::string placeholder), (std::move(placeholder)),
                  a11y(*this).placeholder = std::move(placeholder))
WALKORA_UI_DEFINE(heading_level, (int level), (level), a11y(*this).heading_level = level)
WALKORA_UI_DEFINE(accessible_progress, (float percent), (percent),
                  a11y(*this).progress = std::clamp(percent, 0.0f, 100.0f))
WALKORA_UI_DEFINE(accessible_disabled, (bool disabled), (disabled), a11y(*this).disabled = disabled)
WALKORA_UI_DEFINE(accessible_read_only, (bool read_only), (read_only),
                  a11y(*this).read_only = read_only)
WALKORA_UI_DEFINE(accessible_checked, (bool checked), (checked), a11y(*this).checked = checked)
WALKORA_UI_DEFINE(accessible_selected, (bool selected), (selected), a11y(*this).selected = selected)
WALKORA_UI_DEFINE(live, (Live politeness), (politeness), a11y(*this).live = politeness)
WALKORA_UI_DEFINE(on_accessible_press, (std::function<void(EventContext&)> press),
                  (std::move(press)), a11y(*this).press = std::move(press))
WALKORA_UI_DEFINE(on_accessible_set_value,
                  (std::function<void(const std::optional<std::string>&, EventContext&)> set_value),
                  (std::move(set_value)), a11y(*this).set_value = std::move(set_value))

#undef WALKORA_UI_DEFINE

}  // namespace ui
