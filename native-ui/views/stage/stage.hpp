// The overview stage: the overview page of a window at least 1040 x 700 px.
// A main column holds the global notice, the hero (what is tracked now,
// with the session clock, the tracking buttons and the two device tiles)
// and the week (week.hpp); a 372 px rail holds the standings and the
// recent sessions (rows.hpp). Each of the four sections slides in once,
// staggered (blocks.hpp), unless reduced motion is on.
//
// A pure function of the root view's held state, the window size, the
// theme, the language and the reduced-motion flag, rebuilt on every render;
// it keeps nothing of its own and reaches the host only by commands sent
// through the root view's callback. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/root_view/root_view.hpp"

namespace stage {

inline constexpr float kRailWidth = 372;        // px
inline constexpr float kMaxStageWidth = 1520;   // px
inline constexpr float kDeviceTileWidth = 232;  // px
inline constexpr std::size_t kStandingsShown = 5;
inline constexpr std::size_t kSessionsShown = 4;

// Below this height the hero, the day rows and the week legend tighten.
inline constexpr float kShortBelowHeight = 800;
// Below this width the stage's padding and column gap are 36 px, else 56.
inline constexpr float kNarrowBelowWidth = 1280;

// The measures the window size decides.
struct StageMetrics {
    bool short_layout = false;
    float padding = 56;             // px: left, right and between the columns
    float clock_size = 112;         // px: the session clock's font size
    float clock_line_height = 110;  // px
};
StageMetrics stage_metrics(float width, float height);

// What the hero says is happening, from the tracker's status block.
enum class HeroKind : std::uint8_t { Playing, Connecting, Attention, NotIdentified, Paused, Ready };
HeroKind hero_kind(const host::HostViewState& view);

// Builds the stage for a window of `width` x `height` logical pixels; the
// root render puts it in place of the main scroll area.
ui::Element render_stage(native_ui::NativeUi& root, float width, float height,
                         ui::RenderContext& cx);

// One device tile of the hero: its title, and the reading when there is one,
// else the device's status.
ui::Element render_device_tile(bool dark, std::string id, std::string title, std::string status,
                               std::optional<std::string> reading);

}  // namespace stage
