// The behaviour an element carries besides its look: focus, key context,
// listeners, interaction looks, scrolling, text input and accessibility.
// Render functions set it through Element's builders; the window's Input
// reads it from the laid-out tree. Elements share it copy-on-write, so a
// copied element never changes its original. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/input/action.hpp"
#include "native-ui/kit/input/events.hpp"
#include "native-ui/kit/input/focus.hpp"
#include "native-ui/kit/input/input_handler.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/scroll.hpp"

namespace ui {

struct Handlers {
    // Focus.
    std::optional<FocusHandle> focus;
    bool focusable_by_id = false;  // a handle kept by the window under the element's key
    std::optional<bool> tab_stop;  // unset: the handle's
    std::optional<int> tab_index;  // unset: the handle's
    std::string key_context;

    // Looks while hovered, pressed, and focused by keyboard.
    std::function<void(Style&)> hover_style;
    std::function<void(Style&)> active_style;
    std::function<void(Style&)> focus_visible_style;

    // Listeners.
    struct Key {
        DispatchPhase phase;
        KeyListener listener;
    };
    struct ActionEntry {
        std::string name;
        DispatchPhase phase;
        ActionListener listener;
    };
    std::vector<Key> key_down;
    std::vector<ActionEntry> actions;
    std::vector<MouseListener> mouse;
    std::vector<ClickListener> click;

    // Scrolling.
    std::optional<ScrollHandle> scroll;
    std::optional<ScrollAnchor> anchor;

    // Text input for this focus handle, in this element's box.
    std::optional<FocusHandle> input_focus;
    std::shared_ptr<InputHandler> input;

    std::optional<Accessibility> accessibility;

    bool has_looks() const { return hover_style || active_style || focus_visible_style; }
};

}  // namespace ui
