// The overview stage of a large window (hero, week, standings, recent
// sessions and its own global notice). UI thread only.
#pragma once

#include "kit/element.hpp"
#include "kit/view.hpp"
#include "lib/root_view.hpp"

namespace stage {

// Builds the stage for a window of `width` × `height` logical pixels; the
// root render puts it in place of the main scroll area.
ui::Element render_stage(native_ui::NativeUi& root, float width, float height,
                         ui::RenderContext& cx);

}  // namespace stage
