// Dates and times as the user sees them, in the computer's local time zone:
// the date and time labels of playtime rows and the seven-day chart of the
// home screen, where each local day shows its played and validated workout
// minutes and the sessions drawn as spans across the day.
//
// Days follow the zone's daylight-saving rules: a local day may last 23 or
// 25 hours and may start at a time other than midnight. Every operation
// takes the zone it works in; the forms without one use the system's local
// zone (`local_zone`). Nothing here fails with a message: out-of-range times
// format as "—", an unusable current time gives an empty week, and a day
// without a computable start is left out of the week.
//
// Threads: any; the zone database is read-only once loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/host/view_state.hpp"

namespace date {
class time_zone;
}

namespace calendar {

// The last Unix millisecond the program formats; later and negative times
// show as kNoDate.
inline constexpr std::int64_t kLatestTimeMs = 185480451503999999;
// One em dash.
inline constexpr std::string_view kNoDate = "\xE2\x80\x94";
// Minutes of a drawn day, whatever its real length.
inline constexpr std::uint32_t kDayMinutes = 1440;

using SpanKind = host::SpanKind;

// One stretch of play or one workout, as the week counts it; built from the
// view state, never stored.
struct PlaytimeSpan {
    std::string title;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint64_t seconds = 0;  // the tracked length
    SpanKind kind = SpanKind::Playtime;

    friend bool operator==(const PlaytimeSpan&, const PlaytimeSpan&) = default;
};

// One day's drawn part of a span, and one local calendar day of the week:
// the records the view state stores.
using DaySegment = host::PlaytimeDayEntry;
using DayBucket = host::PlaytimeDay;

// A calendar date (proleptic Gregorian).
struct LocalDate {
    std::int32_t year = 1970;
    std::uint32_t month = 1;  // 1..12
    std::uint32_t day = 1;    // 1..31

    friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// The local zone: the one the TZ variable names, as every other program on
// the desktop shows it, else the system's (/etc/localtime); null when the
// zone database knows neither, in which case the operations below work in
// UTC. TZ is read on each call; a zone is looked up only when it changed.
const date::time_zone* local_zone();
// The zone for a value of TZ (nothing: unset): ":Area/City" and "Area/City"
// name a zone of the database; any other value, or none, gives the system's
// zone rather than UTC.
const date::time_zone* zone_for_tz(const char* tz);
// A zone by its database name ("America/Sao_Paulo"); null when unknown.
const date::time_zone* find_zone(std::string_view name);

// "%Y-%m-%d", "%H:%M", and both joined by one blank; kNoDate for a negative
// time, one above kLatestTimeMs, or one whose local year has more than four
// digits.
std::string format_local_date(std::int64_t unix_ms, const date::time_zone* zone);
std::string format_local_time(std::int64_t unix_ms, const date::time_zone* zone);
std::string format_local_date_time(std::int64_t unix_ms, const date::time_zone* zone);
std::string format_local_date(std::int64_t unix_ms);
std::string format_local_time(std::int64_t unix_ms);
std::string format_local_date_time(std::int64_t unix_ms);

// The local date of an instant, under the same limits as the formatting.
std::optional<LocalDate> local_date_of(std::int64_t unix_ms, const date::time_zone* zone);

// The first instant of local day `day`: the first of its wall times 00:00,
// 00:01, … 24:00 that exists in the zone (the earlier one when it exists
// twice), in Unix milliseconds; nothing when none does.
std::optional<std::int64_t> first_valid_local_minute(const date::time_zone* zone, LocalDate day);

// The spans of the week from the view state: local playtime rows, the
// running session (ending now), then validated workouts (titled by their
// workout type).
std::vector<PlaytimeSpan> week_spans(const host::HostViewState& state, std::int64_t now_ms);
// Whether the validated workouts are known: rows, or the section's empty state.
bool workouts_known(const host::HostViewState& state);

// The bucket of the day `days_before` days before `today`; nothing when the
// day has no computable start or end.
std::optional<DayBucket> day_bucket_for_index(const date::time_zone* zone,
                                              const std::vector<PlaytimeSpan>& spans,
                                              LocalDate today, std::uint32_t days_before,
                                              std::int64_t now_ms, bool workouts_known);

// The seven local days ending today, oldest first (fewer when a day cannot
// be built); empty when `now_ms` is out of range.
std::vector<DayBucket> group_playtime_by_day(const host::HostViewState& state, std::int64_t now_ms,
                                             const date::time_zone* zone);
std::vector<DayBucket> group_playtime_by_day(const host::HostViewState& state, std::int64_t now_ms);

}  // namespace calendar
