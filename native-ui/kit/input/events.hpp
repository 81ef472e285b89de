// Input events as elements see them, and the context their listeners run
// in. Positions are window coordinates in logical px. Listeners run on the
// UI thread during the window's dispatch; they may change focus, stop the
// event, prevent the kit's default handling, read and write the clipboard
// and ask for redraws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/input/focus.hpp"
#include "native-ui/kit/input/keystroke.hpp"

namespace ui {

class Action;
class Input;
class Window;
struct ClipboardItem;

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

// Capture runs from the root towards the target (for mouse events: over
// every listening element in paint order); bubble runs back.
enum class DispatchPhase : std::uint8_t { Capture, Bubble };

struct MouseDownEvent {
    MouseButton button = MouseButton::Left;
    Point position;
    Modifiers modifiers;
    int click_count = 1;  // 2 for the press of a double-click, 3 for a triple
};

struct MouseUpEvent {
    MouseButton button = MouseButton::Left;
    Point position;
    Modifiers modifiers;
    int click_count = 1;
};

struct MouseMoveEvent {
    Point position;
    std::optional<MouseButton> pressed_button;  // held during the move (a drag)
    Modifiers modifiers;
};

struct ScrollWheelEvent {
    Point position;
    // In px; positive y moves towards the top of the content, positive x
    // towards its left edge (the wheel turned away from the user).
    Point delta;
    Modifiers modifiers;
};

using MouseEvent = std::variant<MouseDownEvent, MouseUpEvent, MouseMoveEvent, ScrollWheelEvent>;

// A press and release of the left button on the same element.
struct ClickEvent {
    MouseDownEvent down;
    MouseUpEvent up;
    int click_count() const { return up.click_count; }
};

struct KeyDownEvent {
    Keystroke keystroke;
    bool is_repeat = false;
};

class EventContext;

using KeyListener = std::function<void(const KeyDownEvent&, EventContext&)>;
using ActionListener = std::function<void(const Action&, EventContext&)>;
// Sees every mouse event in both phases; `over` tells whether the pointer
// is over the element (the element is on the hit path at the position).
using MouseListener =
    std::function<void(const MouseEvent&, DispatchPhase, bool over, EventContext&)>;
using ClickListener = std::function<void(const ClickEvent&, EventContext&)>;

// Where the listeners of one event leave their verdicts.
struct DispatchState {
    bool stopped = false;
    bool default_prevented = false;
    bool propagate = false;  // set by an action listener that lets the action go on
};

class EventContext {
  public:
    EventContext(Input& input, DispatchState& state, DispatchPhase phase)
        : input_(input), state_(state), phase_(phase) {}

    DispatchPhase phase() const { return phase_; }

    // No later listener of this event runs, in either phase, and for a key
    // no binding acts on it.
    void stop_propagation();
    // The kit's own handling of the event does not happen: a key's bindings
    // and typed text, a press's focus change and window move, a wheel's
    // scrolling. Later listeners still run.
    void prevent_default();
    bool default_prevented() const;
    // An action listener lets the action go on to the next listener (a
    // listener that runs handles the action otherwise).
    void propagate();

    // Focus.
    void focus(const FocusHandle& handle);
    void blur();
    void focus_next();
    void focus_previous();
    std::optional<FocusHandle> focused() const;
    bool is_focused(const FocusHandle& handle) const;

    // Renders the root view (and every child view) again on the next frame.
    void redraw();
    // Dispatches an action to the focused element, as a key binding would.
    bool dispatch_action(const Action& action);

    // The system clipboard.
    std::optional<ClipboardItem> read_from_clipboard() const;
    void write_to_clipboard(const ClipboardItem& item);

    // The window, when the input belongs to one (null for a bare surface).
    Window* window() const;
    Input& input() const { return input_; }

  private:
    Input& input_;
    DispatchState& state_;
    DispatchPhase phase_;
};

}  // namespace ui
