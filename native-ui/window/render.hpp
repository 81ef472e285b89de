// What the root render decides from the window's size: whether the window
// is large enough for the stage, how wide the session clock's digits are
// there, and how far the scrolling column is padded. The render itself is
// `NativeUi::render` (render.cpp): the header, the stage or the scrolling
// column with the sign-in panel, the settings page or the home panel, and
// the open option list.
#pragma once

#include <optional>

#include "native-ui/kit/geometry.hpp"

namespace native_ui {

// The smallest window that shows the stage, in logical px.
inline constexpr float kStageMinWidth = 1040;
inline constexpr float kStageMinHeight = 700;
// Windows narrower than this pad the scrolling column less.
inline constexpr float kNarrowWidth = 680;

// At least 1040 × 700.
bool wide_window(ui::Size viewport);
// The clock's digit width on the stage: a share of the window clamped
// between the stage's smallest and largest clock, rounded half away from
// zero (53 at 1040 × 700, 89 at 2560 × 1440 and larger).
float stage_clock_digit_size(ui::Size viewport);
// 16 px on each side below 680 px of width, 32 px from there.
float content_padding(float width);

}  // namespace native_ui
