// The settings page of the main window (page 1): account, heart-rate
// strap, walking pad, preferences, problem report and version line.
// UI thread only.
#pragma once

#include "kit/element.hpp"
#include "kit/view.hpp"
#include "lib/root_view.hpp"

namespace native_ui {

// Builds the page from the root view's held state; every intent leaves as
// a command through the root view's callback.
ui::Element render_settings(NativeUi& root, ui::RenderContext& cx);

}  // namespace native_ui
