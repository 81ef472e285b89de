// Stands in for the overview stage until the stage lands.
#include "stage/stage.hpp"

namespace stage {

ui::Element render_stage(native_ui::NativeUi& /*root*/, float /*width*/, float /*height*/,
                         ui::RenderContext& /*cx*/) {
    return ui::div();
}

}  // namespace stage
