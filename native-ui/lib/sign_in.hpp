// The sign-in panel: the e-mail, code and browser sign-in methods of the
// account set-up column and of the settings page's account section.
// UI thread only.
#pragma once

#include "kit/element.hpp"
#include "kit/view.hpp"
#include "lib/root_view.hpp"

namespace native_ui {

// Builds the panel from the root view's held state and its text fields.
ui::Element render_sign_in(NativeUi& root, ui::RenderContext& cx);

}  // namespace native_ui
