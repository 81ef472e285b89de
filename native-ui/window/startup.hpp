// What the UI's start-up hands to the kit, as values the tests can read:
// the window's key bindings in the two batches they are installed in, and
// the options the main window opens with. `init` and `open_main_window`
// (main_window.hpp) use them.
//
// The bindings: Tab and Shift-Tab move focus and Enter and Space activate
// everywhere; inside an element with the text field's key context its own
// bindings win for the same keystroke, so Enter submits a field instead of
// activating. The first batch holds the four global bindings and the
// field's first nineteen, the second the field's other nine.
//
// UI thread only (bindings name registered actions).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/window/window.hpp"

namespace native_ui {

struct KeyBindingBatches {
    std::vector<ui::KeyBinding> first;
    std::vector<ui::KeyBinding> second;
};
KeyBindingBatches key_binding_batches();

// The main window's options: the remembered placement as it is, or
// windowed at 420 x 500 centred on the primary display; never smaller than
// 420 x 500; focused and shown on open; the title bar `mode` asks for.
ui::WindowOptions main_window_options(std::string app_id, std::string title, ui::TitleBarMode mode,
                                      std::optional<ui::Placement> placement);

}  // namespace native_ui
