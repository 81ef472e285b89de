// The week section of the overview stage: one row per local day the host
// grouped, each a 24-hour track with the game sessions in the tint colour,
// the phone workouts in a thin lane of the secondary tint beneath them and,
// on today's row, a marker at the current minute; a header that sums the
// week, an hour axis and a legend.
//
// The host computes the days; this only lays them out, afresh on every
// render. A day's total is the playtime minutes the host counted for it.
// UI thread only.
#pragma once

#include <cstddef>

#include "native-app/host/view_state.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace native_ui {
class NativeUi;
}

namespace stage {

inline constexpr float kDayMinutes = 1440;
inline constexpr float kDayLabelWidth = 44;     // px; the axis lines up with it
inline constexpr float kDayDurationWidth = 84;  // px
inline constexpr float kMinimumBarWidth = 3;    // px: even a zero-length stretch shows

// Whether the week's last load failed: the failure row and its retry show
// (outside the offline preview) while there are days to show.
bool week_failed(const host::HostViewState& view);

// The whole section "stage-week"; `short_layout` (a window under 800 px
// high) tightens it and moves the legend into the header.
ui::Element render_week(const native_ui::NativeUi& view, bool short_layout);

// One day "stage-day-<index>": its short date, its track and its total.
ui::Element render_day_row(const native_ui::NativeUi& view, const host::PlaytimeDay& day,
                           std::size_t index, bool short_layout, float label_width = kDayLabelWidth,
                           float duration_width = kDayDurationWidth);

// One stretch of a day, placed by its minutes as a share of the track: a
// game session in the upper lane, a workout in the lower one.
ui::Element render_chart_cell(const host::PlaytimeDayEntry& interval, ui::Rgba workout_color,
                              ui::Rgba game_color);

}  // namespace stage
