/*
 * Delivers keys, pointer, wheel, clipboard and accessibility input to the handlers of the
 * surface's current layout tree, and holds focus, hover, press and scroll state from one layout to
 * the next. That state is kept by element key or focus handle id, and node indexes are looked up
 * from it when needed. Input methods find a path of nodes, run listeners over it in a capture and
 * then a bubble phase, and apply default behaviour unless a listener prevented it. Changes are
 * passed to the surface as a redraw, restyle or relayout request. Once there is a new layout,
 * frame_laid_out matches the kept state to it and tells focus observers what changed.
 */
#include "native-ui/kit/window/input.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "native-ui/kit/input/clipboard.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/layout/layout.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/window/surface.hpp"

namespace ui {
namespace {

// Up and Down scroll this far; a page scrolls its height less this much.
constexpr float kKeyScrollLine = 40.0f;
// Room kept between a focused element brought into view and the edge.
constexpr float kRevealMargin = 8.0f;

// A hidden node counts as having no handlers, so it gets no listeners, focus or looks. Null also
// stands for an element without handlers, which is why callers test the result. The pointer is
// borrowed from the element and must not outlive the tree.
const Handlers* behaviour_of(const LayoutNode& nd) {
    return nd.shown ? nd.element->handlers.get() : nullptr;
}

// Counts listeners that are running, so that the surface does not replace
// the tree they live in; a frame asked for meanwhile follows the last one.
class Running {
  public:
    // The depth is shared by nested dispatches. A key listener that dispatches an action takes it
    // from 1 to 2 and back to 1, and the deferred frame runs only when the outermost scope brings
    // it to 0.
    Running(int& depth, Surface& surface) : depth_(depth), surface_(surface) { ++depth_; }
    ~Running() {
        if (--depth_ == 0)
            surface_.run_deferred_frame();
    }
    // A copy would lower the count twice for one raise, and the deferred frame would run while a
    // listener is still active.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

  private:
    int& depth_;
    Surface& surface_;
};

// Nodes in the order they are painted: the tree without its anchored
// overlays, then each overlay.
std::vector<int> paint_order(const LayoutTree& tree) {
    std::vector<int> out;
    if (tree.nodes.empty())
        return out;
    out.reserve(tree.nodes.size());
    // The lambda gets itself as a parameter so that it can recurse. An overlay child is skipped
    // where it stands, inside another overlay too, and comes in through its own entry in
    // tree.overlays. A root 0 with an overlay 1 and a plain child 2 gives 0, 2, 1, so the overlay
    // comes last.
    auto visit = [&](auto&& self, int n) -> void {
        out.push_back(n);
        for (int c : tree.nodes[static_cast<std::size_t>(n)].children) {
            if (!tree.nodes[static_cast<std::size_t>(c)].overlay)
                self(self, c);
        }
    };
    visit(visit, 0);
    for (int o : tree.overlays) visit(visit, o);
    return out;
}

}  // namespace

// True for the focused element and also for each focusable element around it, since the path holds
// all their ids. Watch::Focus and Watch::Blur ask about the end of the path instead.
bool FocusPath::contains(const FocusHandle& h) const {
    return std::find(handles.begin(), handles.end(), h.id()) != handles.end();
}

// ----- EventContext -----

void EventContext::stop_propagation() {
    // The dispatch loops test this after each listener, so it also cuts off later listeners on the
    // same element, not just those on other elements.
    state_.stopped = true;
}
void EventContext::prevent_default() {
    // Other listeners still run. The flag is read once dispatch is over: key_down then skips
    // bindings, text and scrolling, mouse_down leaves focus where it was, and scroll_wheel does
    // not scroll.
    state_.default_prevented = true;
}
bool EventContext::default_prevented() const {
    return state_.default_prevented;
}
void EventContext::propagate() {
    // Matters to action listeners only. An action counts as handled once a listener has run for
    // it, unless that listener calls this to pass it on.
    state_.propagate = true;
}
void EventContext::focus(const FocusHandle& handle) {
    input_.focus(handle);
}
void EventContext::blur() {
    input_.blur();
}
void EventContext::focus_next() {
    input_.focus_next();
}
void EventContext::focus_previous() {
    input_.focus_previous();
}
std::optional<FocusHandle> EventContext::focused() const {
    return input_.focused();
}
bool EventContext::is_focused(const FocusHandle& handle) const {
    return input_.is_focused(handle);
}
void EventContext::redraw() {
    input_.surface_.redraw();
}
bool EventContext::dispatch_action(const Action& action) {
    // Runs at once, nested in the current event but with a dispatch state of its own, so a
    // listener that stops the action does not stop the event around it. Only the focus path is
    // tried here; key_down is what goes on to the application's handlers.
    return input_.dispatch_action(action);
}
std::optional<ClipboardItem> EventContext::read_from_clipboard() const {
    return ui::read_from_clipboard();
}
void EventContext::write_to_clipboard(const ClipboardItem& item) {
    ui::write_to_clipboard(item);
}
Window* EventContext::window() const {
    return input_.window_;
}

// ----- Input -----

Input::Input(Surface& surface) : surface_(surface) {}
Input::~Input() = default;

const LayoutTree& Input::tree() const {
    return surface_.layout();
}

std::optional<FocusHandle> Input::focus_handle_of(int node) const {
    const LayoutNode& nd = tree().nodes[static_cast<std::size_t>(node)];
    const Handlers* h = behaviour_of(nd);
    if (h == nullptr)
        return std::nullopt;
    // A handle given by the element wins over one kept for its key.
    if (h->focus)
        return h->focus;
    if (!h->focusable_by_id)
        return std::nullopt;
    // The first request for a key makes its handle and later ones return the same, so an element
    // focusable by id stays the same focus target while its nodes are rebuilt. This lookup can
    // therefore add to keyed_focus_ although the method is const; frame_laid_out removes entries
    // no longer needed.
    auto [it, inserted] = keyed_focus_.try_emplace(nd.key);
    return it->second;
}

// Returns -1 when no shown element carries the handle, which callers take as "focused but not
// drawn". If two elements share a handle, the first in tree order stands for it.
int Input::node_of_handle(std::uint64_t id) const {
    const LayoutTree& t = tree();
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const Handlers* h = behaviour_of(t.nodes[i]);
        if (h == nullptr || (!h->focus && !h->focusable_by_id))
            continue;
        if (const auto handle = focus_handle_of(static_cast<int>(i)); handle && handle->id() == id)
            return static_cast<int>(i);
    }
    return -1;
}

int Input::node_of_key(std::string_view key) const {
    const LayoutTree& t = tree();
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        if (t.nodes[i].shown && t.nodes[i].key == key)
            return static_cast<int>(i);
    }
    return -1;
}

// The path runs from the root down to the focused node: node 7 inside node 3 under the root gives
// 0, 3, 7. Capture walks it forwards and bubble backwards. It is empty only when the tree is.
std::vector<int> Input::focus_nodes() const {
    std::vector<int> path;
    if (tree().nodes.empty())
        return path;
    int n = focused_ ? node_of_handle(focused_->id()) : -1;
    if (n < 0) {
        // Nothing focused (or not drawn): keys go to the root.
        path.push_back(0);
        return path;
    }
    for (; n >= 0; n = tree().nodes[static_cast<std::size_t>(n)].parent) path.push_back(n);
    std::reverse(path.begin(), path.end());
    return path;
}

// ----- focus -----

void Input::focus(const FocusHandle& handle) {
    // Focusing the same handle again neither redraws nor scrolls it back into view.
    if (focused_ && *focused_ == handle)
        return;
    focused_ = handle;
    // The new element may not be in the tree yet. Clearing this makes follow_focus wait for it
    // instead of treating it as gone and moving focus elsewhere. The recorded place belonged to
    // the previous element, so it goes too.
    focus_drawn_ = false;
    focus_place_.reset();
    reveal_focus_ = true;
    // Views draw focus themselves (a field's border), and the focus ring
    // follows it: render again.
    surface_.redraw();
}

void Input::blur() {
    if (!focused_)
        return;
    // With no handle left, follow_focus has nothing to replace, so a deliberate blur is not passed
    // on to a neighbour. Observers hear of it from frame_laid_out, not from here.
    focused_.reset();
    focus_drawn_ = false;
    focus_place_.reset();
    surface_.redraw();
}

std::vector<Input::TabStop> Input::tab_order() const {
    std::vector<TabStop> stops;
    const LayoutTree& t = tree();
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const Handlers* h = behaviour_of(t.nodes[i]);
        if (h == nullptr || (!h->focus && !h->focusable_by_id))
            continue;
        const std::optional<FocusHandle> handle = focus_handle_of(static_cast<int>(i));
        // The element's own settings override those of its handle. A negative index keeps an
        // element out of the Tab order while it can still be focused by pointer or by code.
        const bool stop = h->tab_stop.value_or(handle->tab_stop());
        const int index = h->tab_index.value_or(handle->tab_index());
        if (!stop || index < 0)
            continue;
        // A handle may appear on one stop only. With stops A, A, B, a Tab from A would find the
        // first A, step to the second, and focus would return early as nothing changed, so B could
        // never be reached.
        const bool seen = std::any_of(stops.begin(), stops.end(),
                                      [&](const TabStop& s) { return s.handle == handle->id(); });
        if (!seen)
            stops.push_back({handle->id(), index, static_cast<int>(i)});
    }
    // The sort must be stable so that equal indexes stay in tree order: nodes 2, 3, 4, 5 with
    // indexes 1, 0, 1, 0 come out as 3, 5, 2, 4. move_focus and follow_focus depend on this
    // ordering.
    std::stable_sort(stops.begin(), stops.end(),
                     [](const TabStop& a, const TabStop& b) { return a.tab_index < b.tab_index; });
    return stops;
}

void Input::focus_next() {
    move_focus(true);
}

void Input::focus_previous() {
    move_focus(false);
}

void Input::move_focus(bool forward) {
    const std::vector<TabStop> stops = tab_order();
    if (stops.empty())
        return;
    const auto n = static_cast<int>(stops.size());
    // Used as it stands when nothing is focused or the focused element is not drawn: Tab starts at
    // the first stop and Shift+Tab at the last.
    int target = forward ? 0 : n - 1;
    const int node = focused_ ? node_of_handle(focused_->id()) : -1;
    if (node >= 0) {
        const auto at = std::find_if(stops.begin(), stops.end(),
                                     [&](const TabStop& s) { return s.handle == focused_->id(); });
        if (at != stops.end()) {
            const int i = static_cast<int>(at - stops.begin());
            // Wraps at both ends. Adding n before taking 1 away keeps the remainder from going
            // negative: with 3 stops, going back from 0 gives (0 + 3 - 1) % 3 = 2.
            target = forward ? (i + 1) % n : (i + n - 1) % n;
        } else {
            // Focus rests off the Tab order (an open list): continue from
            // where it would stand in it.
            const Handlers& h = *tree().nodes[static_cast<std::size_t>(node)].element->handlers;
            // A negative index is treated as 0 here, so that an element kept off the Tab order
            // still has a position to continue from.
            const int index = std::max(0, h.tab_index.value_or(focused_->tab_index()));
            auto before = [&](const TabStop& s) {
                return s.tab_index < index || (s.tab_index == index && s.order < node);
            };
            const auto first_after = std::find_if_not(stops.begin(), stops.end(), before);
            const int k = static_cast<int>(first_after - stops.begin());
            // With stops at nodes 2, 5 and 9, all of index 0, and focus on node 6, k is 2: forward
            // goes to node 9, and back goes to (2 + 3 - 1) % 3 = 1, which is node 5. When focus
            // stands after the last stop k equals n, and the remainder wraps it to the first.
            target = forward ? k % n : (k + n - 1) % n;
        }
    }
    const std::optional<FocusHandle> handle =
        focus_handle_of(stops[static_cast<std::size_t>(target)].order);
    focus(*handle);
}

void Input::follow_focus() {
    if (!focused_)
        return;
    const int node = node_of_handle(focused_->id());
    if (node >= 0) {
        // From now on a failed lookup means the element was removed, not that it is still to come.
        focus_drawn_ = true;
        const Handlers& h = *tree().nodes[static_cast<std::size_t>(node)].element->handlers;
        const int index = h.tab_index.value_or(focused_->tab_index());
        // A negative index has no place among the stops, so none is recorded for it.
        if (index < 0)
            return;
        // The rank is the number of stops with the same index that stand before this node. It is
        // renewed at each call while the element is drawn, so it describes the last layout that
        // still had it.
        std::size_t rank = 0;
        for (const TabStop& s : tab_order()) {
            if (s.tab_index == index && s.order < node)
                ++rank;
        }
        focus_place_ = FocusPlace{index, rank};
        return;
    }
    // Not drawn yet: focus given ahead of its element waits for it.
    if (!focus_drawn_)
        return;
    // The element that held focus is gone: a keyboard user would find
    // nothing focused, the next Tab would start over at the first control
    // and a screen reader would fall silent. Focus goes on to what now
    // stands in its place, as a Tab would show it.
    const std::vector<TabStop> stops = tab_order();
    // With no stop to go to, the handle stays focused. It is found again if its element comes
    // back, and otherwise the next layout tries once more.
    if (stops.empty())
        return;
    const TabStop* target = &stops.front();
    if (focus_place_) {
        const int index = focus_place_->tab_index;
        // Stops are in Tab order: those of the index, then those after it.
        const auto same = std::find_if(stops.begin(), stops.end(),
                                       [&](const TabStop& s) { return s.tab_index >= index; });
        // The range from same to after holds the stops that share the lost element's index. A lost
        // rank of 2 with two such stops left becomes min(2, 1) = 1, the last of them. If the range
        // is empty, the first stop of a higher index is taken, and failing that the very first
        // stop.
        const auto after =
            std::find_if(same, stops.end(), [&](const TabStop& s) { return s.tab_index > index; });
        if (same != after) {
            const auto count = static_cast<std::size_t>(after - same);
            target =
                &*(same + static_cast<std::ptrdiff_t>(std::min(focus_place_->rank, count - 1)));
        } else if (after != stops.end()) {
            target = &*after;
        }
    }
    // This clears the drawn flag and the recorded place. The call that follows finds the new
    // element in the same tree and records both again, so the recursion goes one level deep.
    focus(*focus_handle_of(target->order));
    // Drawn in this layout: its place is known at once.
    follow_focus();
}

void Input::set_keyboard_modality(bool keyboard) {
    if (keyboard_modality_ == keyboard)
        return;
    keyboard_modality_ = keyboard;
    // Only the focused element can look different after the switch, and only if it has a style for
    // visible focus, so at most one key is restyled.
    if (!focused_)
        return;
    const int node = node_of_handle(focused_->id());
    if (node < 0)
        return;
    const LayoutNode& nd = tree().nodes[static_cast<std::size_t>(node)];
    if (nd.element->handlers->focus_visible_style)
        surface_.restyle({nd.key});
}

Subscription Input::watch(Watch kind, const FocusHandle& handle,
                          std::function<void(const FocusChange&)> observer) {
    // In and Out look at the whole path, Focus and Blur at its end only. When focus moves from
    // field A to field B inside a panel, A gets Blur and B gets Focus, but the panel gets neither
    // In nor Out. When it moves from the panel itself to a field inside, the panel gets Blur but
    // no Out.
    return focus_observers_.add(
        [kind, handle, observer = std::move(observer)](const FocusChange& change) {
            bool fire = false;
            switch (kind) {
                case Watch::In:
                    fire = change.current.contains(handle) && !change.previous.contains(handle);
                    break;
                case Watch::Out:
                    fire = change.previous.contains(handle) && !change.current.contains(handle);
                    break;
                case Watch::Focus:
                    fire = change.current.ends_at(handle) && !change.previous.ends_at(handle);
                    break;
                case Watch::Blur:
                    fire = change.previous.ends_at(handle) && !change.current.ends_at(handle);
                    break;
            }
            if (fire)
                observer(change);
        });
}

Subscription Input::on_focus_in(const FocusHandle& handle,
                                std::function<void(const FocusChange&)> observer) {
    return watch(Watch::In, handle, std::move(observer));
}
Subscription Input::on_focus_out(const FocusHandle& handle,
                                 std::function<void(const FocusChange&)> observer) {
    return watch(Watch::Out, handle, std::move(observer));
}
Subscription Input::on_focus(const FocusHandle& handle,
                             std::function<void(const FocusChange&)> observer) {
    return watch(Watch::Focus, handle, std::move(observer));
}
Subscription Input::on_blur(const FocusHandle& handle,
                            std::function<void(const FocusChange&)> observer) {
    return watch(Watch::Blur, handle, std::move(observer));
}

// ----- keys and actions -----

bool Input::key_down(const KeyDownEvent& event) {
    // Done before any listener runs, so even a key that a listener consumes makes keyboard focus
    // visible.
    set_keyboard_modality(true);
    const std::vector<int> path = focus_nodes();
    if (path.empty())
        return scroll_by_key(event.keystroke, path);
    DispatchState state;
    {
        Running running(dispatching_, surface_);
        auto run = [&](int n, DispatchPhase phase) {
            const Handlers* h = behaviour_of(tree().nodes[static_cast<std::size_t>(n)]);
            if (h == nullptr)
                return;
            for (const Handlers::Key& k : h->key_down) {
                if (k.phase != phase || state.stopped)
                    continue;
                EventContext cx(*this, state, phase);
                k.listener(event, cx);
            }
        };
        for (auto it = path.begin(); it != path.end() && !state.stopped; ++it)
            run(*it, DispatchPhase::Capture);
        for (auto it = path.rbegin(); it != path.rend() && !state.stopped; ++it)
            run(*it, DispatchPhase::Bubble);
    }
    // Either flag means the key is used up: no binding, text input or scrolling follows.
    if (state.stopped || state.default_prevented)
        return true;

    // One entry for each node of the path, outermost first. A node without handlers adds an empty
    // context, so that positions still match depth in the path.
    std::vector<std::string_view> contexts;
    contexts.reserve(path.size());
    for (int n : path) {
        const Handlers* h = behaviour_of(tree().nodes[static_cast<std::size_t>(n)]);
        contexts.push_back(h != nullptr ? std::string_view(h->key_context) : std::string_view());
    }
    // The best binding first; an action that neither the focus path nor the
    // application handles falls through to the next binding of the
    // keystroke, and at last to text input.
    for (const auto& action : actions_for_keystroke(event.keystroke, contexts)) {
        // Each action starts with a fresh state, so flags set for one binding do not affect the
        // next.
        DispatchState action_state;
        if (dispatch_action_on(*action, path, action_state))
            return true;
        // A listener can pass the action on and stop it as well. It was not handled, but the
        // keystroke ends here and no further binding is tried.
        if (action_state.stopped)
            return true;
        if (dispatch_app_action(*action))
            return true;
    }
    const Keystroke& k = event.keystroke;
    // Shift is left out of the test because it is part of ordinary typing, while the other
    // modifiers mark a shortcut that must not insert its character.
    if (!k.key_char.empty() && !k.modifiers.control && !k.modifiers.alt && !k.modifiers.platform) {
        if (InputHandler* handler = focused_input_handler();
            handler && handler->accepts_text_input()) {
            Running running(dispatching_, surface_);
            handler->replace_text_from_input(std::nullopt, k.key_char);
            return true;
        }
    }
    return scroll_by_key(k, path);
}

bool Input::scroll_by_key(const Keystroke& k, const std::vector<int>& path) {
    // Only the bare keys scroll; with a modifier held they are left to other uses.
    if (k.modifiers.control || k.modifiers.alt || k.modifiers.platform || k.modifiers.shift)
        return false;
    // Keys that move the caret in a text field never scroll the page.
    if (InputHandler* handler = focused_input_handler(); handler && handler->accepts_text_input())
        return false;
    enum class Step : std::uint8_t { Line, Page, End };
    Step step;
    float sign;
    if (k.key == "up" || k.key == "down") {
        step = Step::Line;
        sign = k.key == "down" ? 1.0f : -1.0f;
    } else if (k.key == "pageup" || k.key == "pagedown") {
        step = Step::Page;
        sign = k.key == "pagedown" ? 1.0f : -1.0f;
    } else if (k.key == "home" || k.key == "end") {
        step = Step::End;
        sign = k.key == "end" ? 1.0f : -1.0f;
    } else {
        return false;
    }
    // The container around focus; else the one under the pointer; else the
    // first one in the window that can move.
    const LayoutTree& t = tree();
    std::vector<int> around = path;
    if (around.empty() && pointer_)
        around = t.hit_test(*pointer_);
    if (std::none_of(around.begin(), around.end(), [&](int n) {
            return t.nodes[static_cast<std::size_t>(n)].scroll_max.y > 0;
        })) {
        around.clear();
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const LayoutNode& nd = t.nodes[i];
            if (nd.shown && nd.style->overflow_y == Overflow::Scroll && nd.scroll_max.y > 0) {
                // Inserting at the front gives a path from the root to the container, in the same
                // order as a focus path, so the loop below can go from innermost to outermost in
                // either case.
                for (int m = static_cast<int>(i); m >= 0;
                     m = t.nodes[static_cast<std::size_t>(m)].parent)
                    around.insert(around.begin(), m);
                break;
            }
        }
    }
    for (auto it = around.rbegin(); it != around.rend(); ++it) {
        const LayoutNode& nd = t.nodes[static_cast<std::size_t>(*it)];
        if (!nd.shown || nd.style->overflow_y != Overflow::Scroll || nd.scroll_max.y <= 0)
            continue;
        // A page keeps one line of the last in view.
        const float view = nd.bounds.height - nd.style->border.top - nd.style->border.bottom;
        float next = nd.scroll.y;
        switch (step) {
            case Step::Line:
                next += sign * kKeyScrollLine;
                break;
            case Step::Page:
                // A view 600 high moves by 560. One only 60 high would move by 20, so the step is
                // raised to the 40 of a line.
                next += sign * std::max(kKeyScrollLine, view - kKeyScrollLine);
                break;
            case Step::End:
                next = sign > 0 ? nd.scroll_max.y : 0;
                break;
        }
        next = std::clamp(next, 0.0f, nd.scroll_max.y);
        // A container already at its end is passed over, and the key goes to the next one outside
        // it.
        if (next == nd.scroll.y)
            continue;
        set_scroll(nd, {nd.scroll.x, next});
        return true;
    }
    return false;
}

void Input::set_scroll(const LayoutNode& nd, Point offset) {
    const Handlers* h = behaviour_of(nd);
    // An element with its own scroll object keeps the offset there; otherwise it is kept under the
    // element's key for kept_scroll to return. The offset is stored as given, so callers clamp it
    // first.
    if (h != nullptr && h->scroll) {
        h->scroll->set_offset(offset);
    } else {
        kept_scroll_[nd.key] = offset;
    }
    surface_.relayout();
}

// Returns true when a container was moved. frame_laid_out keeps that as the wish to look again
// after the next layout, so nested containers are settled one by one until none has to move.
bool Input::reveal_focused() {
    if (!focused_)
        return false;
    const int n = node_of_handle(focused_->id());
    if (n < 0)
        return false;
    const LayoutTree& t = tree();
    const Rect target = t.nodes[static_cast<std::size_t>(n)].bounds;
    // The innermost container that must move moves now; the next layout
    // tells whether the ones around it must move too.
    for (int c = t.nodes[static_cast<std::size_t>(n)].parent; c >= 0;
         c = t.nodes[static_cast<std::size_t>(c)].parent) {
        const LayoutNode& nd = t.nodes[static_cast<std::size_t>(c)];
        if (nd.style->overflow_y != Overflow::Scroll || nd.scroll_max.y <= 0)
            continue;
        const float top = nd.bounds.y + nd.style->border.top;
        const float bottom = nd.bounds.bottom() - nd.style->border.bottom;
        // A little room, so that a focus ring drawn around the box shows too.
        const float margin =
            std::min(kRevealMargin, std::max(0.0f, (bottom - top - target.height) / 2));
        float next = nd.scroll.y;
        // For a view from 100 to 400 and a margin of 8, a target at 380 to 420 scrolls on by 420 +
        // 8 - 400 = 28, and one at 90 to 130 scrolls back by 18. A target taller than the view has
        // a margin of 0 and is lined up with the top.
        if (target.y - margin < top || target.height > bottom - top) {
            next += target.y - margin - top;
        } else if (target.bottom() + margin > bottom) {
            next += target.bottom() + margin - bottom;
        }
        next = std::clamp(next, 0.0f, nd.scroll_max.y);
        if (next != nd.scroll.y) {
            set_scroll(nd, {nd.scroll.x, next});
            // Moving this container shifts the target, so the bounds read above no longer serve to
            // judge the outer ones.
            return true;
        }
    }
    return false;
}

bool Input::dispatch_action(const Action& action) {
    DispatchState state;
    return dispatch_action_on(action, focus_nodes(), state);
}

bool Input::dispatch_action_on(const Action& action, const std::vector<int>& path,
                               DispatchState& state) {
    Running running(dispatching_, surface_);
    const std::string_view name = action.name();
    bool handled = false;
    auto run = [&](int n, DispatchPhase phase) {
        const Handlers* h = behaviour_of(tree().nodes[static_cast<std::size_t>(n)]);
        if (h == nullptr)
            return;
        for (const Handlers::ActionEntry& entry : h->actions) {
            // The first listener that handles the action ends the dispatch, even for other entries
            // on the same element.
            if (handled || state.stopped)
                return;
            if (entry.phase != phase || entry.name != name)
                continue;
            // Cleared before each listener, so that an earlier one passing the action on does not
            // speak for this one.
            state.propagate = false;
            EventContext cx(*this, state, phase);
            entry.listener(action, cx);
            handled = !state.propagate;
        }
    };
    for (auto it = path.begin(); it != path.end() && !handled && !state.stopped; ++it)
        run(*it, DispatchPhase::Capture);
    for (auto it = path.rbegin(); it != path.rend() && !handled && !state.stopped; ++it)
        run(*it, DispatchPhase::Bubble);
    return handled;
}

// ----- pointer -----

DispatchState Input::dispatch_mouse(const MouseEvent& event, Point position) {
    DispatchState state;
    const LayoutTree& t = tree();
    if (t.nodes.empty())
        return state;
    const std::vector<int> path = t.hit_test(position);
    // One flag for each node tells whether it lies under the pointer. Listeners run on elements
    // outside the pointer's path as well and are given this flag, so they can follow a drag or
    // notice a press elsewhere.
    std::vector<char> over(t.nodes.size(), 0);
    for (int n : path) over[static_cast<std::size_t>(n)] = 1;
    std::vector<int> order;
    for (int n : paint_order(t)) {
        const Handlers* h = behaviour_of(t.nodes[static_cast<std::size_t>(n)]);
        if (h != nullptr && (!h->mouse.empty() || !h->click.empty()))
            order.push_back(n);
    }
    const auto* up = std::get_if<MouseUpEvent>(&event);
    // A release with no recorded left press makes no click.
    const bool clicks = up != nullptr && up->button == MouseButton::Left && press_;
    Running running(dispatching_, surface_);
    // Capture goes in paint order, from the bottom up. The bubble loop goes in reverse, so what is
    // painted on top answers first and can stop the event for what lies below.
    for (int n : order) {
        for (const MouseListener& l :
             t.nodes[static_cast<std::size_t>(n)].element->handlers->mouse) {
            EventContext cx(*this, state, DispatchPhase::Capture);
            l(event, DispatchPhase::Capture, over[static_cast<std::size_t>(n)] != 0, cx);
            if (state.stopped)
                return state;
        }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const LayoutNode& nd = t.nodes[static_cast<std::size_t>(*it)];
        const bool is_over = over[static_cast<std::size_t>(*it)] != 0;
        for (const MouseListener& l : nd.element->handlers->mouse) {
            EventContext cx(*this, state, DispatchPhase::Bubble);
            l(event, DispatchPhase::Bubble, is_over, cx);
            if (state.stopped)
                return state;
        }
        // A click: the left button went down and up on the same element.
        if (clicks && is_over && pressed_.contains(nd.key)) {
            // The press recorded every element under it, so one that holds both points is clicked
            // even if its children differ: a press on a button's label and a release on its edge
            // click the button but not the label.
            const ClickEvent click{*press_, *up};
            for (const ClickListener& l : nd.element->handlers->click) {
                EventContext cx(*this, state, DispatchPhase::Bubble);
                l(click, cx);
                if (state.stopped)
                    return state;
            }
        }
    }
    return state;
}

void Input::restyle(const std::unordered_set<std::string>& before,
                    const std::unordered_set<std::string>& after, bool has_look(const Handlers&)) {
    std::vector<std::string> keys;
    auto changed = [&](const std::unordered_set<std::string>& a,
                       const std::unordered_set<std::string>& b) {
        // Only keys in one set and not the other matter. Going from root, list, a to root, list, b
        // looks up just a and b. Keys without a shown node, or without the look in question, are
        // dropped.
        for (const std::string& key : a) {
            if (b.contains(key))
                continue;
            const int n = node_of_key(key);
            if (n < 0)
                continue;
            const Handlers* h = behaviour_of(tree().nodes[static_cast<std::size_t>(n)]);
            if (h != nullptr && has_look(*h))
                keys.push_back(key);
        }
    };
    changed(before, after);
    changed(after, before);
    if (!keys.empty())
        surface_.restyle(std::move(keys));
}

namespace {
bool has_hover_look(const Handlers& h) {
    return static_cast<bool>(h.hover_style);
}
bool has_active_look(const Handlers& h) {
    return static_cast<bool>(h.active_style);
}
}  // namespace

void Input::set_hover(std::optional<Point> position) {
    std::unordered_set<std::string> now;
    if (position) {
        const LayoutTree& t = tree();
        for (int n : t.hit_test(*position)) now.insert(t.nodes[static_cast<std::size_t>(n)].key);
    }
    // A move within the same elements ends here, without any restyle.
    if (now == hovered_)
        return;
    std::unordered_set<std::string> before = std::move(hovered_);
    // The new set is in place before the restyle is asked for, since refine_style decides by
    // hovered_.
    hovered_ = std::move(now);
    restyle(before, hovered_, has_hover_look);
}

bool Input::mouse_down(const MouseDownEvent& event) {
    pointer_ = event.position;
    set_keyboard_modality(false);
    set_hover(event.position);
    const DispatchState state = dispatch_mouse(event, event.position);
    // Other buttons neither move focus nor start a press.
    if (event.button != MouseButton::Left)
        return state.default_prevented;
    const LayoutTree& t = tree();
    // The hit test is made afresh, because listeners have run and a frame they asked for may have
    // replaced the tree that dispatch_mouse used.
    const std::vector<int> path = t.hit_test(event.position);
    if (!state.default_prevented) {
        // The deepest focusable element under the pointer takes focus.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            if (const std::optional<FocusHandle> handle = focus_handle_of(*it)) {
                focus(*handle);
                break;
            }
        }
    }
    // Recorded even when the default was prevented: that holds back focus, not the pressed look or
    // the click to come.
    std::unordered_set<std::string> now;
    for (int n : path) now.insert(t.nodes[static_cast<std::size_t>(n)].key);
    std::unordered_set<std::string> before = std::move(pressed_);
    pressed_ = std::move(now);
    press_ = event;
    restyle(before, pressed_, has_active_look);
    return state.default_prevented;
}

bool Input::mouse_up(const MouseUpEvent& event) {
    pointer_ = event.position;
    set_hover(event.position);
    const DispatchState state = dispatch_mouse(event, event.position);
    // Must come after the dispatch, which needs press_ and pressed_ to recognise a click.
    // Releasing another button leaves the left press in place.
    if (event.button == MouseButton::Left)
        cancel_press();
    return state.default_prevented;
}

bool Input::mouse_move(const MouseMoveEvent& event) {
    pointer_ = event.position;
    set_hover(event.position);
    return dispatch_mouse(event, event.position).default_prevented;
}

void Input::pointer_left() {
    pointer_.reset();
    set_hover(std::nullopt);
}

void Input::cancel_press() {
    press_.reset();
    if (pressed_.empty())
        return;
    std::unordered_set<std::string> before = std::move(pressed_);
    // A moved-from set is in a valid but unspecified state, so it is cleared before it serves as
    // the new, empty one.
    pressed_.clear();
    restyle(before, pressed_, has_active_look);
}

bool Input::scroll_wheel(const ScrollWheelEvent& event) {
    pointer_ = event.position;
    set_hover(event.position);
    const DispatchState state = dispatch_mouse(event, event.position);
    if (state.default_prevented)
        return true;
    // Stopping the event does not hold back scrolling; only preventing the default does. A stopped
    // event still counts as used when nothing scrolled.
    return scroll_by(tree().hit_test(event.position), event.delta) || state.stopped;
}

bool Input::scroll_by(const std::vector<int>& path, Point delta) {
    const LayoutTree& t = tree();
    bool moved = false;
    // Each axis goes to the deepest container that can still move that way,
    // so a list at its end hands the wheel on to the page around it.
    for (const bool vertical : {true, false}) {
        const float d = vertical ? delta.y : delta.x;
        if (d == 0)
            continue;
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const LayoutNode& nd = t.nodes[static_cast<std::size_t>(*it)];
            const Overflow overflow = vertical ? nd.style->overflow_y : nd.style->overflow_x;
            if (overflow != Overflow::Scroll)
                continue;
            const float at = vertical ? nd.scroll.y : nd.scroll.x;
            const float max = vertical ? nd.scroll_max.y : nd.scroll_max.x;
            // A positive delta moves towards the start: at 100, a delta of 30 leads to 70. A
            // container that the clamp leaves where it is gets passed over.
            const float next = std::clamp(at - d, 0.0f, max);
            if (next == at)
                continue;
            Point offset = nd.scroll;
            (vertical ? offset.y : offset.x) = next;
            set_scroll(nd, offset);
            moved = true;
            break;
        }
    }
    return moved;
}

std::optional<Point> Input::kept_scroll(const std::string& key) const {
    const auto it = kept_scroll_.find(key);
    if (it == kept_scroll_.end())
        return std::nullopt;
    return it->second;
}

Cursor Input::cursor() const {
    if (!pointer_)
        return Cursor::Default;
    const LayoutTree& t = tree();
    const std::vector<int> path = t.hit_test(*pointer_);
    // The deepest element under the pointer that sets a cursor decides; those without one take it
    // from around them.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (const auto& c = t.nodes[static_cast<std::size_t>(*it)].style->cursor)
            return *c;
    }
    return Cursor::Default;
}

// ----- looks -----

bool Input::refine_style(const Element& element, const std::string& key, Style& style) const {
    const Handlers* h = element.handlers.get();
    if (h == nullptr || !h->has_looks())
        return false;
    bool changed = false;
    // The looks are applied in a fixed order of hover, active and visible focus, so a later one
    // wins where two set the same property.
    if (h->hover_style && hovered_.contains(key)) {
        h->hover_style(style);
        changed = true;
    }
    if (h->active_style && pressed_.contains(key)) {
        h->active_style(style);
        changed = true;
    }
    if (h->focus_visible_style && keyboard_modality_ && focused_) {
        std::optional<FocusHandle> handle = h->focus;
        if (!handle && h->focusable_by_id) {
            // A plain find, unlike focus_handle_of, so styling creates no handles. A key without a
            // handle cannot be the focused one.
            const auto it = keyed_focus_.find(key);
            if (it != keyed_focus_.end())
                handle = it->second;
        }
        if (handle && *handle == *focused_) {
            h->focus_visible_style(style);
            changed = true;
        }
    }
    return changed;
}

// ----- text input -----

InputHandler* Input::focused_input_handler(Rect* bounds) const {
    if (!focused_)
        return nullptr;
    for (const LayoutNode& nd : tree().nodes) {
        const Handlers* h = behaviour_of(nd);
        // The match is by the handle the input is tied to, which need not be the node's own focus
        // handle. The bounds are written only when a handler is found.
        if (h == nullptr || !h->input || !h->input_focus || !(*h->input_focus == *focused_))
            continue;
        if (bounds != nullptr)
            *bounds = nd.bounds;
        return h->input.get();
    }
    return nullptr;
}

bool Input::insert_clipboard_item(const ClipboardItem& item) {
    InputHandler* handler = focused_input_handler();
    if (handler == nullptr || !handler->accepts_text_input())
        return false;
    Running running(dispatching_, surface_);
    handler->insert_clipboard_item(item);
    return true;
}

// ----- accessibility -----

bool Input::accessible_press(int n) {
    // An index outside the current tree is refused rather than read.
    if (n < 0 || static_cast<std::size_t>(n) >= tree().nodes.size())
        return false;
    const Handlers* h = behaviour_of(tree().nodes[static_cast<std::size_t>(n)]);
    if (h == nullptr || !h->accessibility || !h->accessibility->press)
        return false;
    Running running(dispatching_, surface_);
    DispatchState state;
    EventContext cx(*this, state, DispatchPhase::Bubble);
    // Calls the element's press handler directly; no mouse event or click is produced.
    h->accessibility->press(cx);
    return true;
}

bool Input::accessible_set_value(int n, const std::optional<std::string>& value) {
    if (n < 0 || static_cast<std::size_t>(n) >= tree().nodes.size())
        return false;
    const Handlers* h = behaviour_of(tree().nodes[static_cast<std::size_t>(n)]);
    if (h == nullptr || !h->accessibility || !h->accessibility->set_value)
        return false;
    Running running(dispatching_, surface_);
    DispatchState state;
    EventContext cx(*this, state, DispatchPhase::Bubble);
    h->accessibility->set_value(value, cx);
    return true;
}

bool Input::accessible_focus(int n) {
    if (n < 0 || static_cast<std::size_t>(n) >= tree().nodes.size())
        return false;
    const std::optional<FocusHandle> handle = focus_handle_of(n);
    if (!handle)
        return false;
    focus(*handle);
    return true;
}

// ----- frames -----

void Input::frame_laid_out() {
    const LayoutTree& t = tree();
    // Keyed state of elements that are gone goes with them; the focused
    // element keeps its handle until focus has gone on from it.
    // Only the keys held here are looked for: a frame copies no key.
    std::unordered_set<std::string_view> shown;
    if (!keyed_focus_.empty() || !kept_scroll_.empty()) {
        for (const LayoutNode& nd : t.nodes) {
            if (nd.shown && (keyed_focus_.contains(nd.key) || kept_scroll_.contains(nd.key)))
                shown.insert(nd.key);
        }
    }
    // Hidden elements count as gone here. The focused handle is spared even without its element,
    // as focus may have been given before the element is drawn.
    std::erase_if(keyed_focus_, [&](const auto& kv) {
        return !shown.contains(kv.first) && !(focused_ && kv.second == *focused_);
    });
    std::erase_if(kept_scroll_, [&](const auto& kv) { return !shown.contains(kv.first); });
    // The tree may have moved under a pointer that stayed put.
    set_hover(pointer_);
    // Must come before the reveal below, so that the element focus has moved on to is the one
    // scrolled into view.
    follow_focus();
    // Focus that moved is brought into view, one container a layout.
    if (reveal_focus_)
        reveal_focus_ = reveal_focused();

    FocusPath now;
    if (focused_) {
        const int n = node_of_handle(focused_->id());
        // Gathers the focusable elements from the focused one outwards, then reverses them. If the
        // focused handle has no node yet the path stays empty, so observers hear of the focus only
        // once its element is drawn.
        for (int m = n; m >= 0; m = t.nodes[static_cast<std::size_t>(m)].parent) {
            if (const std::optional<FocusHandle> h = focus_handle_of(m))
                now.handles.push_back(h->id());
        }
        std::reverse(now.handles.begin(), now.handles.end());
    }
    if (now.handles == path_.handles)
        return;
    FocusChange change{std::move(path_), now};
    // The new path is stored before anyone is told, and the change holds its own copies of both
    // paths, so an observer that moves focus does not disturb what is being reported.
    path_ = std::move(now);
    focus_observers_.notify(change);
}

}  // namespace ui
