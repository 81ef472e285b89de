/*
 * Builds two plain values for start-up and hands them back: the root key bindings joined with the
 * text field's and cut into two batches, and a filled-in set of window options.
 */
#include "native-ui/window/startup.hpp"

#include <iterator>
#include <utility>

#include "native-ui/input/actions.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/widgets/controls/commands.hpp"
#include "native-ui/window/main_window.hpp"

namespace native_ui {

KeyBindingBatches key_binding_batches() {
    KeyBindingBatches batches;
    batches.first = root_key_bindings();
    std::vector<ui::KeyBinding> field = input::text_input_key_bindings();
    // The field list must hold at least `kFirstBatch` entries, or this steps past its end. Moving
    // elements out leaves the vector's size alone, so `split` and `end()` stay valid for the
    // second batch.
    const auto split = field.begin() + static_cast<std::ptrdiff_t>(input::kFirstBatch);
    batches.first.insert(batches.first.end(), std::make_move_iterator(field.begin()),
                         std::make_move_iterator(split));
    batches.second.assign(std::make_move_iterator(split), std::make_move_iterator(field.end()));
    return batches;
}

ui::WindowOptions main_window_options(std::string app_id, std::string title, ui::TitleBarMode mode,
                                      std::optional<ui::Placement> placement) {
    ui::WindowOptions options;
    options.app_id = std::move(app_id);
    options.title = std::move(title);
    options.title_bar = mode;
    options.placement = placement;
    options.size = kMainWindowSize;
    options.min_size = kMainWindowSize;
    options.focus = true;
    options.show = true;
    options.background = ui::theme_color(false, "background");
    return options;
}

}  // namespace native_ui
