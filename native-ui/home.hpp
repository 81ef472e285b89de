// The home panel of the overview page for a signed-in account in a window
// too small for the stage. UI thread only.
#pragma once

#include "kit/element.hpp"
#include "kit/view.hpp"
#include "lib/root_view.hpp"

namespace home {

// Builds the panel; the root render places it in the main scroll area.
ui::Element render_home(native_ui::NativeUi& root, ui::RenderContext& cx);

}  // namespace home
