// Stands in for the settings page until the page lands.
#include "lib/settings.hpp"

namespace native_ui {

ui::Element render_settings(NativeUi& /*root*/, ui::RenderContext& /*cx*/) {
    return ui::div();
}

}  // namespace native_ui
