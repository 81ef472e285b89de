// Stands in for the sign-in panel until the panel lands.
#include "lib/sign_in.hpp"

namespace native_ui {

ui::Element render_sign_in(NativeUi& /*root*/, ui::RenderContext& /*cx*/) {
    return ui::div();
}

}  // namespace native_ui
