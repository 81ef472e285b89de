// The main window's keyboard behaviour besides the text fields: how its
// buttons reach the root view's handlers, and the floating option list of an
// open theme or language selector. The root view's own steps (focus_next,
// focus_previous, the selector keys and the choice) are NativeUi's.
//
// Focus moves along tab stops in tab-index order, equal indices in tree
// order. While a list is open it holds the focus; Tab, Escape, a choice and
// any focus movement close it back into its trigger. UI thread only.
#pragma once

#include <functional>
#include <vector>

#include "native-ui/kit/tree/element.hpp"
#include "native-ui/root_view/root_view.hpp"

namespace native_ui {

// Makes `element` call `handler` with the root view on a click, on Activate
// (Enter or Space) while it has focus, and on an accessibility press; a
// press after the root view went does nothing.
ui::Element on_press(ui::Element element, NativeUi& root, std::function<void(NativeUi&)> handler);

// The open list ("preference-options") placed below its trigger, as wide as
// the trigger, in a layer as large as the window; nothing while no list is
// open. A press outside it closes it, except on its own trigger, whose
// click toggles it.
std::vector<ui::Element> render_option_list(NativeUi& root, bool dark);

}  // namespace native_ui
