// The input state of one window and the dispatch of input to its elements:
// keyboard focus (handles, Tab order, focus-visible, focus observers),
// key events (key listeners, then the key map's actions, then typed text to
// the focused text-input handler), actions with capture and bubble phases,
// pointer events (listeners in both phases, hover and press kept by element
// key across redraws, clicks with their count, cursor shapes), wheel
// scrolling, text input and accessibility actions. It reads the element
// tree of the surface's current layout and owns no Qt types: the window
// host turns Qt events into these calls, and tests call them directly.
// Owned by the Surface; UI thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "native-ui/kit/input/events.hpp"
#include "native-ui/kit/input/focus.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/subscription.hpp"

namespace ui {

class InputHandler;
class LayoutTree;
struct LayoutNode;
struct Keystroke;
struct Handlers;
class Surface;
struct ClipboardItem;

// The focus handles from the root to the focused element.
struct FocusPath {
    std::vector<std::uint64_t> handles;
    bool contains(const FocusHandle& h) const;
    bool ends_at(const FocusHandle& h) const {
        return !handles.empty() && handles.back() == h.id();
    }
};

// What a focus observer hears: the focus path before and after a change.
struct FocusChange {
    FocusPath previous;
    FocusPath current;
};

class Input {
  public:
    explicit Input(Surface& surface);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // ----- events from the platform -----
    // Each answers whether an element or the kit handled the event.
    bool key_down(const KeyDownEvent& event);
    // Mouse events answer whether the kit's default handling was prevented
    // (the host then skips its own: window moves, title-bar double-clicks).
    bool mouse_down(const MouseDownEvent& event);
    bool mouse_up(const MouseUpEvent& event);
    bool mouse_move(const MouseMoveEvent& event);
    // Answers whether a listener or a scroll container took the wheel.
    bool scroll_wheel(const ScrollWheelEvent& event);
    // The pointer left the window: nothing is hovered.
    void pointer_left();
    // A window move or another grab took the pointer: the press is over.
    void cancel_press();

    // ----- focus -----
    void focus(const FocusHandle& handle);
    void blur();
    std::optional<FocusHandle> focused() const { return focused_; }
    bool is_focused(const FocusHandle& handle) const { return focused_ && *focused_ == handle; }
    // Focus moves along the tab stops in tab-index order (equal indices in
    // tree order), from the focused element, wrapping at the ends.
    // When a frame no longer draws the focused element (an action replaced
    // or removed it), focus goes on to the tab stop that now stands in its
    // place: the one with its tab index (the same among equals), else the
    // next one, else the first. Focus given to an element not drawn yet
    // waits for it.
    void focus_next();
    void focus_previous();
    // The last input came from the keyboard, so focus is shown.
    bool focus_visible() const { return keyboard_modality_; }
    // The focus path as of the last layout.
    const FocusPath& focus_path() const { return path_; }
    // Observers of changes of the focus path, heard after the frame that
    // shows the change: `in` when `handle` joins the path, `out` when it
    // leaves it; on_focus and on_blur when the path comes to end, or stops
    // ending, at `handle`.
    Subscription on_focus_in(const FocusHandle& handle,
                             std::function<void(const FocusChange&)> observer);
    Subscription on_focus_out(const FocusHandle& handle,
                              std::function<void(const FocusChange&)> observer);
    Subscription on_focus(const FocusHandle& handle,
                          std::function<void(const FocusChange&)> observer);
    Subscription on_blur(const FocusHandle& handle,
                         std::function<void(const FocusChange&)> observer);

    // ----- actions -----
    // Dispatches `action` along the focus path (capture, then bubble);
    // answers whether a listener handled it.
    bool dispatch_action(const Action& action);

    // ----- pointer -----
    bool is_hovered(std::string_view key) const { return hovered_.contains(std::string(key)); }
    bool is_pressed(std::string_view key) const { return pressed_.contains(std::string(key)); }
    std::optional<Point> pointer() const { return pointer_; }
    // The cursor the elements under the pointer ask for.
    Cursor cursor() const;

    // ----- text input -----
    // The text-input handler of the focused handle in the current layout,
    // with the box of the element that registered it.
    InputHandler* focused_input_handler(Rect* bounds = nullptr) const;
    // A clipboard-style item for the focused text-input handler; answers
    // whether one took it.
    bool insert_clipboard_item(const ClipboardItem& item);

    // ----- accessibility -----
    // Runs the press or set-value action of the element at `node` of the
    // current layout; answers whether it has one.
    bool accessible_press(int node);
    bool accessible_set_value(int node, const std::optional<std::string>& value);
    // Focuses the element at `node` when it can take focus.
    bool accessible_focus(int node);

    // ----- for the surface and the window -----
    // A listener is running; the surface defers frames until it returns.
    bool dispatching() const { return dispatching_ > 0; }
    void set_window(Window* window) { window_ = window; }
    Window* window() const { return window_; }
    // The looks of an element with behaviour (hover, press, keyboard focus).
    bool refine_style(const Element& element, const std::string& key, Style& style) const;
    std::optional<Point> kept_scroll(const std::string& key) const;
    // After every layout: prunes state of elements that are gone, follows
    // the focus path and tells its observers, finds the hover again.
    void frame_laid_out();
    // The focus handle of the element at `node` of the current layout.
    std::optional<FocusHandle> focus_handle_of(int node) const;

  private:
    friend class EventContext;

    const LayoutTree& tree() const;
    std::vector<int> focus_nodes() const;  // root to the focused element
    int node_of_handle(std::uint64_t id) const;
    int node_of_key(std::string_view key) const;
    struct TabStop {
        std::uint64_t handle;
        int tab_index;
        int order;
    };
    std::vector<TabStop> tab_order() const;
    void move_focus(bool forward);
    // Where the focused element stands in the Tab order: its tab index,
    // and how many tab stops of that index come before it.
    struct FocusPlace {
        int tab_index = 0;
        std::size_t rank = 0;
    };
    // Records the focused element's place when it is drawn; hands focus on
    // when it was drawn before and is gone now.
    void follow_focus();
    bool dispatch_action_on(const Action& action, const std::vector<int>& path,
                            DispatchState& state);
    // Answers the listeners' verdicts.
    DispatchState dispatch_mouse(const MouseEvent& event, Point position);
    void set_hover(std::optional<Point> position);
    // Asks the surface to restyle the elements with the look `has_look`
    // whose keys are in one of `before` and `after` but not in the other.
    void restyle(const std::unordered_set<std::string>& before,
                 const std::unordered_set<std::string>& after, bool has_look(const Handlers&));
    void set_keyboard_modality(bool keyboard);
    bool scroll_by(const std::vector<int>& path, Point delta);
    // Up, Down, PageUp, PageDown, Home and End scroll the container around
    // `path` (or under the pointer, or the window's first) while no text
    // field holds focus.
    bool scroll_by_key(const Keystroke& keystroke, const std::vector<int>& path);
    void set_scroll(const LayoutNode& node, Point offset);
    // Scrolls the innermost container that hides part of the focused
    // element; answers whether one moved.
    bool reveal_focused();

    Surface& surface_;
    Window* window_ = nullptr;
    std::optional<FocusHandle> focused_;
    bool keyboard_modality_ = false;
    // Focus moved: bring it into view after the next layout.
    bool reveal_focus_ = false;
    // The focused element was drawn since it took focus, and its place as
    // of the last layout that drew it with a tab index (a disabled control
    // leaves the Tab order but keeps the place it had).
    bool focus_drawn_ = false;
    std::optional<FocusPlace> focus_place_;
    FocusPath path_;
    // Handles of elements made focusable by key, kept while they are drawn.
    mutable std::unordered_map<std::string, FocusHandle> keyed_focus_;
    std::unordered_set<std::string> hovered_;
    std::unordered_set<std::string> pressed_;
    // The left press waiting for its release (pressed_ holds the keys it
    // went down on).
    std::optional<MouseDownEvent> press_;
    std::unordered_map<std::string, Point> kept_scroll_;
    std::optional<Point> pointer_;
    int dispatching_ = 0;
    enum class Watch : unsigned char { In, Out, Focus, Blur };
    Subscription watch(Watch kind, const FocusHandle& handle,
                       std::function<void(const FocusChange&)> observer);
    ObserverList<const FocusChange&> focus_observers_;
};

}  // namespace ui
