// Stands in for the home panel until the panel lands.
#include "home.hpp"

namespace home {

ui::Element render_home(native_ui::NativeUi& /*root*/, ui::RenderContext& /*cx*/) {
    return ui::div();
}

}  // namespace home
