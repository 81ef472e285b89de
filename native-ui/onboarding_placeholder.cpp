// Stands in for the introduction screen until the screen lands.
#include "onboarding.hpp"

namespace onboarding {

ui::Element render_introduction(native_ui::NativeUi& /*root*/, ui::RenderContext& /*cx*/) {
    return ui::div();
}

}  // namespace onboarding
