// The first-run introduction screen, and the opening message that stands in
// for it until the host has read whether the introduction was completed.
// Both fill the whole window under the custom title bar. Holds no state:
// the root view's introduction flag, pending page and scroll position drive
// it. UI thread only.
#pragma once

#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/root_view/root_view.hpp"

namespace onboarding {

// Builds the whole window content while the introduction is open or the
// onboarding is not known yet: the root render returns it unchanged and
// builds nothing else.
ui::Element render_introduction(native_ui::NativeUi& root, ui::RenderContext& cx);

}  // namespace onboarding
