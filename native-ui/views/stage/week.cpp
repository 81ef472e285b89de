/*
 * Draws the week as one row per day, each a track from midnight to midnight with bars for what was
 * recorded. `render_week` picks the header's detail text and hands each day to `render_day_row`,
 * which places its intervals through `render_chart_cell`. Bars and the line for the current time
 * share one conversion from minutes to percent, and the hour axis lines up with them only while
 * its side columns match those of the day rows. Days already held stay visible after a failed
 * load, with a message and a retry button below them.
 */
#include "native-ui/views/stage/week.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/builders.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/views/stage/blocks.hpp"

namespace stage {

namespace {

// The share of a day `minutes` make, in percent of the track.
float day_percent(float minutes) {
    // With 1440 minutes to the day, 360 gives 25 percent. The argument is a float, so the division
    // keeps its fraction.
    return minutes / kDayMinutes * 100;
}

// The sum runs in 64 bits and is capped at the largest 32-bit value, so an absurd total shows as
// huge instead of wrapping round to a small one.
std::uint32_t week_total(const std::vector<host::PlaytimeDay>& days) {
    std::uint64_t total = 0;
    for (const host::PlaytimeDay& day : days) total += day.playtime_minutes;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

// The pointer leads into the view state and must not outlive it; it is null for any state but a
// failure.
const std::string* week_message(const host::HostViewState& view) {
    if (const auto* failed = std::get_if<host::PlaytimeFailed>(&view.playtime))
        return &failed->text.sentence;
    return nullptr;
}

// Element trees read best laid out as trees.
// clang-format off
ui::Element failure_row(const native_ui::NativeUi& view, bool dark) {
    const std::string* message = week_message(view.state());
    return ui::div().margin_top(ui::rems(0.25f)).flex_row().items_center().gap(ui::rems(0.75f))
        .child(ui::div().flex_1().min_w(ui::px(0)).truncate().text_size(ui::px(11))
            .text_color(ui::theme_color(dark, "textDim")).child(message ? *message : std::string()))
        .child(render_retry_button(view, "stage-week-retry",
                                   localized(view.language(), "native.thisWeek")));
}

// The empty boxes on both sides and the gap repeat the columns of a day row, which keeps the hours
// under the track. Changing a width or the gap in one place shifts the labels against the bars.
ui::Element axis_row(bool dark) {
    ui::Element labels = ui::div().flex_1().flex_row().justify_between();
    for (const char* hour : {"00", "06", "12", "18", "24"}) labels.child(ui::text(hour));
    return ui::div().margin_top(ui::rems(0.25f)).flex_row().gap(ui::rems(0.75f))
        .text_size(ui::px(10)).text_color(ui::theme_color(dark, "textDim"))
        .child(ui::div().w(ui::px(kDayLabelWidth)).flex_none())
        .child(std::move(labels))
        .child(ui::div().w(ui::px(kDayDurationWidth)).flex_none());
}
// clang-format on

}  // namespace

bool week_failed(const host::HostViewState& view) {
    return std::holds_alternative<host::PlaytimeFailed>(view.playtime);
}

// clang-format off
ui::Element render_chart_cell(const host::PlaytimeDayEntry& interval, ui::Rgba workout_color,
                              ui::Rgba game_color) {
    // A start past midnight is held at the track's right edge.
    const float start = static_cast<float>(std::min<std::uint32_t>(interval.start_minute, 1440));
    // The minutes are unsigned, so an end before its start would wrap to a giant width; it becomes
    // 0 instead, and the minimum width still leaves a sliver. An interval from 600 to 690 is 90
    // minutes long, 6.25 percent of a 1440-minute day.
    const float length = interval.end_minute < interval.start_minute
        ? 0.0f
        : static_cast<float>(interval.end_minute - interval.start_minute);
    // The kind picks the lane: games fill 0 to 12 px, workouts 14 to 19 px, so a workout during a
    // game stays visible below it.
    const bool workout = interval.kind == host::SpanKind::Workout;
    return ui::div().absolute().left(ui::pct(day_percent(start))).w(ui::pct(day_percent(length)))
        .min_w(ui::px(kMinimumBarWidth)).rounded(ui::px(2))
        .top(ui::px(workout ? 14 : 0)).h(ui::px(workout ? 5 : 12))
        .bg(workout ? workout_color : game_color);
}

ui::Element render_day_row(const native_ui::NativeUi& view, const host::PlaytimeDay& day,
                           std::size_t index, bool short_layout, float label_width,
                           float duration_width) {
    const bool dark = view.field_dark();
    const resources::Language language = view.language();
    // Today is the day that carries a current minute; no dates are compared.
    const bool today = day.now_minute.has_value();
    const std::string date = parse_date_parts(day.date, language);
    const std::string duration = format_duration(day.playtime_minutes, language);
    std::string label = fmt::format("{} · {}", date, duration);
    // Missing and zero workout minutes both add nothing to the spoken label.
    if (day.workout_minutes && *day.workout_minutes != 0) {
        label += " · ";
        label += localized(language, "native.workoutMinutes",
                           {{"minutes", std::to_string(*day.workout_minutes)}});
    }

    ui::Element day_label = ui::div().w(ui::px(label_width)).flex_none().truncate()
        .text_size(ui::px(12)).child(date);
    if (today)
        day_label.font_weight(600);
    else
        day_label.text_color(ui::theme_color(dark, "textDim"));

    // Both lane colours are looked up once for the whole day.
    const ui::Rgba game = ui::theme_color(dark, "tint");
    const ui::Rgba workout = ui::theme_color(dark, "tintSecondary");
    // The height of 19 px holds both lanes, while the background covers only the upper 12 px, the
    // game lane. The track is positioned so that the absolute bars measure from it and not from
    // the row.
    ui::Element track = ui::div().flex_1().h(ui::px(19)).relative()
        .child(ui::div().absolute().top(ui::px(0)).left(ui::px(0)).right(ui::px(0)).h(ui::px(12))
            .rounded(ui::px(4)).bg(ui::theme_color(dark, "surfaceOverlay")))
        .add_children(ui::children(day.segments, [&](const host::PlaytimeDayEntry& interval) {
            return render_chart_cell(interval, workout, game);
        }))
        .add_children(ui::when(today, [&] {
            const float now = static_cast<float>(std::min<std::uint32_t>(*day.now_minute, 1440));
            // The line runs from 3 px above the track to 3 px below it, 25 px in all.
            return ui::div().absolute().left(ui::pct(day_percent(now))).top(ui::px(-3))
                .w(ui::px(1)).h(ui::px(25)).bg(ui::theme_color(dark, "text"));
        }));

    ui::Element total = ui::div().w(ui::px(duration_width)).flex_none().text_right()
        .text_size(ui::px(12));
    // A day without playtime shows a dim en dash, while the row's spoken label still gives the
    // zero duration in words.
    if (day.playtime_minutes > 0)
        total.child(duration);
    else
        total.text_color(ui::theme_color(dark, "textDim")).child("\xE2\x80\x93");

    return ui::div().set_id(fmt::format("stage-day-{}", index)).flex_row().items_center()
        .gap(ui::rems(0.75f)).h(ui::px(short_layout ? 21 : 28))
        .role(ui::Role::Label).accessible_label(std::move(label))
        .child(std::move(day_label)).child(std::move(track)).child(std::move(total));
}

ui::Element render_week(const native_ui::NativeUi& view, bool short_layout) {
    const host::HostViewState& state = view.state();
    const bool dark = view.field_dark();
    const resources::Language language = view.language();
    const std::vector<host::PlaytimeDay>& days = state.playtime_days;
    const std::uint32_t total = week_total(days);
    const std::string legend = localized(language, "native.noWeek");

    // The legend must appear once whenever there are days. A tall window has it under the axis, so
    // the detail is the total alone, or nothing when the total is 0; a short one has no such line,
    // so the legend joins the total or stands alone.
    std::optional<std::string> detail;
    if (!days.empty() && total > 0) {
        std::string last_week = localized(language, "native.lastSevenDays",
                                          {{"duration", format_duration(total, language)}});
        detail = short_layout ? fmt::format("{} · {}", last_week, legend) : std::move(last_week);
    } else if (!days.empty() && short_layout) {
        detail = legend;
    }

    ui::Element section = ui::div().set_id("stage-week").flex_none().flex_col().border_top(1)
        .border_color(ui::theme_color(dark, "separator")).padding_top(ui::px(short_layout ? 14 : 20))
        .accessible_label(localized(language, "native.dayActivity"))
        .child(render_section_header(localized(language, "native.thisWeek"), std::move(detail), dark));
    // Without days there is no chart to explain, so the axis, the legend and the failure row are
    // left out too.
    if (days.empty())
        return std::move(section).child(render_caption(localized(language, "native.emptyWeek"), dark));

    return std::move(section)
        .child(ui::div().set_id("stage-week-days").margin_top(ui::rems(0.75f)).flex_col()
            .add_children(ui::children(days, [&](std::size_t index, const host::PlaytimeDay& day) {
                return render_day_row(view, day, index, short_layout);
            })))
        .add_children(ui::when(week_failed(state) &&
                                   state.account.phase != host::AccountPhase::OfflinePreview,
                               [&] { return failure_row(view, dark); }))
        .child(axis_row(dark))
        .add_children(ui::when(!short_layout, [&] {
            return ui::div().margin_top(ui::rems(0.75f)).text_size(ui::px(11))
                .text_color(ui::theme_color(dark, "textDim")).child(legend);
        }));
}
// clang-format on

}  // namespace stage
