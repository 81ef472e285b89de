// The first-run introduction screen. UI thread only.
#pragma once

#include "kit/element.hpp"
#include "kit/view.hpp"
#include "lib/root_view.hpp"

namespace onboarding {

// Builds the whole window content while the introduction is open: the root
// render returns it unchanged and builds nothing else.
ui::Element render_introduction(native_ui::NativeUi& root, ui::RenderContext& cx);

}  // namespace onboarding
