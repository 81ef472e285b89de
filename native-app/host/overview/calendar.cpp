/*
 * Converts Unix milliseconds to local dates and times, and groups playtime and workouts into the
 * last seven local days. group_playtime_by_day finds today's date, gathers all spans once through
 * week_spans, and has day_bucket_for_index cut them to each day. Day limits come from
 * first_valid_local_minute, so days of 23 or 25 hours and days whose midnight is skipped are
 * measured by their real length. A null zone means UTC throughout. The overloads without a zone
 * use local_zone, which keeps its last lookup per thread.
 */
#include "native-app/host/overview/calendar.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <type_traits>
#include <variant>

namespace calendar {
namespace {

// 128 bits wide, so that products of two 64-bit values below cannot overflow before they are
// divided.
__extension__ typedef unsigned __int128 Wide;

using Ms = std::chrono::milliseconds;
using SysMs = date::sys_time<Ms>;
using LocalMs = date::local_time<Ms>;

// The wall time of an instant in the zone (UTC without one).
LocalMs to_local(const date::time_zone* zone, std::int64_t unix_ms) {
    // Without a zone the same millisecond count is simply relabelled as local time.
    const SysMs instant{Ms{unix_ms}};
    if (zone == nullptr)
        return LocalMs{instant.time_since_epoch()};
    return zone->to_local(instant);
}

// A date with the time elapsed since its local midnight.
struct Civil {
    date::year_month_day ymd;
    date::hh_mm_ss<Ms> time{Ms{0}};
};

// The local calendar date and clock time of an instant the program formats.
std::optional<Civil> civil(std::int64_t unix_ms, const date::time_zone* zone) {
    // Negative instants and those past kLatestTimeMs have no civil form, and the formatters turn
    // that into kNoDate.
    if (unix_ms < 0 || unix_ms > kLatestTimeMs)
        return std::nullopt;
    // The whole day count first: beyond four-digit years the year type of
    // the library no longer holds the result.
    const std::int64_t rough_days = unix_ms / 86'400'000;
    if (rough_days > 2'932'896 + 1)  // 9999-12-31 and a day of offsets
        return std::nullopt;
    LocalMs local;
    // The zone lookup can throw; the caller then gets no date instead of an exception.
    try {
        local = to_local(zone, unix_ms);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Flooring to whole days splits the wall time into a date and a remainder of less than 24
    // hours.
    const auto day = date::floor<date::days>(local);
    Civil out{date::year_month_day{day}, date::hh_mm_ss<Ms>{local - day}};
    const int year = static_cast<int>(out.ymd.year());
    if (!out.ymd.ok() || year < 0 || year > 9999)
        return std::nullopt;
    return out;
}

// Zero padding gives each part a fixed width, so these texts sort in date order.
std::string date_text(const date::year_month_day& ymd) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Seconds are cut off, not rounded: 09:59:59 gives 09:59.
std::string time_text(const date::hh_mm_ss<Ms>& time) {
    return fmt::format("{:02}:{:02}", time.hours().count(), time.minutes().count());
}

date::year_month_day to_ymd(LocalDate day) {
    return date::year_month_day{date::year{day.year}, date::month{day.month}, date::day{day.day}};
}

LocalDate from_ymd(const date::year_month_day& ymd) {
    return LocalDate{static_cast<std::int32_t>(static_cast<int>(ymd.year())),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// Stays at the largest value instead of wrapping. The test subtracts from the maximum, since a + b
// itself could wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Whole minutes, rounded down and capped at what 32 bits hold.
std::uint32_t minutes_of(std::uint64_t seconds) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(seconds / 60, std::numeric_limits<std::uint32_t>::max()));
}

// (x − s) × 1440 / (n − s), with s ≤ x ≤ n and n > s.
std::uint32_t scaled_minute(std::uint64_t x, std::uint64_t s, std::uint64_t n) {
    // The result is a share of the real day, not a clock reading. On a 23-hour day whose clock
    // jumps from 02:00 to 03:00, noon is 11 hours after the start, so 11 × 1440 / 23 gives 688; on
    // a 24-hour day noon gives 720.
    const Wide scaled = static_cast<Wide>(x - s) * kDayMinutes / (n - s);
    return static_cast<std::uint32_t>(scaled);
}

}  // namespace

// Follows the TZ convention in which a leading colon may precede the name, so ":Europe/Berlin"
// finds Europe/Berlin. A null, empty or unknown name falls through to the system's zone, and null
// comes back when that cannot be read either.
const date::time_zone* zone_for_tz(const char* tz) {
    if (tz != nullptr) {
        std::string_view name(tz);
        if (name.starts_with(':'))
            name.remove_prefix(1);
        if (!name.empty()) {
            if (const date::time_zone* zone = find_zone(name))
                return zone;
        }
    }
    // The library reads only /etc/localtime here.
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return nullptr;
    }
}

const date::time_zone* local_zone() {
    const char* tz = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    // Per thread, so that no lock is needed; the zones themselves live as
    // long as the database.
    thread_local std::optional<std::optional<std::string>> seen;
    // The outer optional of seen tells whether this thread has looked yet, the inner one whether
    // TZ was set. A null zone is remembered too, so a failed lookup is not repeated until TZ
    // changes.
    thread_local const date::time_zone* zone = nullptr;
    std::optional<std::string> value;
    if (tz != nullptr)
        value = tz;
    // Compares the text of TZ, not its pointer, so a changed value is noticed on the next call. A
    // change of the system's zone with the same TZ is not.
    if (!seen || *seen != value) {
        zone = zone_for_tz(tz);
        seen = std::move(value);
    }
    return zone;
}

// Turns the library's exception for an unknown name into null.
const date::time_zone* find_zone(std::string_view name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<LocalDate> local_date_of(std::int64_t unix_ms, const date::time_zone* zone) {
    auto c = civil(unix_ms, zone);
    if (!c)
        return std::nullopt;
    return from_ymd(c->ymd);
}

std::string format_local_date(std::int64_t unix_ms, const date::time_zone* zone) {
    auto c = civil(unix_ms, zone);
    return c ? date_text(c->ymd) : std::string(kNoDate);
}

std::string format_local_time(std::int64_t unix_ms, const date::time_zone* zone) {
    auto c = civil(unix_ms, zone);
    return c ? time_text(c->time) : std::string(kNoDate);
}

std::string format_local_date_time(std::int64_t unix_ms, const date::time_zone* zone) {
    return format_local_date(unix_ms, zone) + " " + format_local_time(unix_ms, zone);
}

std::string format_local_date(std::int64_t unix_ms) {
    return format_local_date(unix_ms, local_zone());
}
std::string format_local_time(std::int64_t unix_ms) {
    return format_local_time(unix_ms, local_zone());
}
std::string format_local_date_time(std::int64_t unix_ms) {
    return format_local_date_time(unix_ms, local_zone());
}

// Start of a local day as Unix milliseconds: the first whole minute from midnight on that the
// zone's clock really shows. Gives nothing for an invalid date or when the zone lookup fails.
std::optional<std::int64_t> first_valid_local_minute(const date::time_zone* zone, LocalDate day) {
    const date::year_month_day ymd = to_ymd(day);
    if (!ymd.ok())
        return std::nullopt;
    const date::local_seconds midnight{date::local_days{ymd}};
    // The limit includes the next midnight. A day that a zone skips entirely, such as 2011-12-30
    // in Pacific/Apia, thus starts at the same instant as the following day and has length zero.
    for (int offset = 0; offset <= 86'400; offset += 60) {
        const date::local_seconds wall = midnight + std::chrono::seconds{offset};
        if (zone == nullptr)
            return std::chrono::duration_cast<Ms>(wall.time_since_epoch()).count();
        date::local_info info;
        try {
            info = zone->get_info(wall);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // When the clock jumps from 00:00 to 01:00, the first 60 candidates do not exist and 01:00
        // becomes the start of the day.
        if (info.result == date::local_info::nonexistent)
            continue;
        auto instant = wall.time_since_epoch() - info.first.offset;
        // A repeated wall time belongs to two instants, and the day starts at the earlier. For
        // offsets of 2 and 1 hours, midnight is 22:00 or 23:00 UTC, and 22:00 is taken.
        if (info.result == date::local_info::ambiguous)
            instant = std::min(instant, wall.time_since_epoch() - info.second.offset);
        return std::chrono::duration_cast<Ms>(instant).count();
    }
    return std::nullopt;
}

// An empty list counts as known: it means no workouts, whereas the other states leave the workout
// minutes unset.
bool workouts_known(const host::HostViewState& state) {
    return std::holds_alternative<host::WorkoutsLoaded>(state.workouts) ||
           std::holds_alternative<host::WorkoutsEmpty>(state.workouts);
}

std::vector<PlaytimeSpan> week_spans(const host::HostViewState& state, std::int64_t now_ms) {
    std::vector<PlaytimeSpan> spans;
    if (const auto* playtime = std::get_if<host::PlaytimeRows>(&state.playtime)) {
        for (const host::PlaytimeRow& row : playtime->rows) {
            spans.push_back(PlaytimeSpan{row.title, row.started_at_ms, row.ended_at_ms,
                                         row.elapsed_secs, SpanKind::Playtime});
        }
    }
    // The running session has no end yet, so its span reaches to now. A negative clock is raised
    // to zero, as span times are unsigned.
    if (state.current_session) {
        const host::CurrentSessionView& running = *state.current_session;
        spans.push_back(PlaytimeSpan{running.title, running.started_at_ms,
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)),
                                     running.elapsed_secs, SpanKind::Playtime});
    }
    if (const auto* loaded = std::get_if<host::WorkoutsLoaded>(&state.workouts)) {
        for (const host::WorkoutRow& row : loaded->rows) {
            // The times are unsigned, so a workout that ends before it starts gets zero seconds
            // here instead of a huge wrapped difference.
            const std::uint64_t seconds = row.ended_at_ms < row.started_at_ms
                                              ? 0
                                              : (row.ended_at_ms - row.started_at_ms) / 1000;
            spans.push_back(PlaytimeSpan{row.workout_type, row.started_at_ms, row.ended_at_ms,
                                         seconds, SpanKind::Workout});
        }
    }
    return spans;
}

std::optional<DayBucket> day_bucket_for_index(const date::time_zone* zone,
                                              const std::vector<PlaytimeSpan>& spans,
                                              LocalDate today, std::uint32_t days_before,
                                              std::int64_t now_ms, bool known) {
    // Counting in local calendar days keeps the step right across clock changes; taking off
    // multiples of 24 hours could land on the wrong date.
    const date::local_days today_days{to_ymd(today)};
    const date::year_month_day day{today_days - date::days{days_before}};
    const date::year_month_day next{today_days - date::days{days_before} + date::days{1}};
    const auto start = first_valid_local_minute(zone, from_ymd(day));
    const auto next_start = first_valid_local_minute(zone, from_ymd(next));
    // Both limits must lie at or after 1970, since the arithmetic below is unsigned.
    if (!start || !next_start || *start < 0 || *next_start < 0)
        return std::nullopt;
    const auto s = static_cast<std::uint64_t>(*start);
    const auto n = static_cast<std::uint64_t>(*next_start);

    DayBucket bucket;
    std::uint64_t playtime_seconds = 0;
    std::uint64_t workout_seconds = 0;
    for (const PlaytimeSpan& span : spans) {
        // Spans are half-open: one that ends exactly at the start of the day, or starts exactly at
        // its end, belongs to the neighbouring day.
        if (span.end_ms <= span.start_ms || span.end_ms <= s || span.start_ms >= n)
            continue;
        const std::uint64_t a = std::max(span.start_ms, s);
        const std::uint64_t b = std::min(span.end_ms, n);
        if (a >= b)
            continue;
        const std::uint64_t wall = span.end_ms - span.start_ms;
        const std::uint64_t tracked = std::min(span.seconds, wall / 1000);
        // Tracked time can be shorter than the wall time, so each day gets a share in proportion
        // to its overlap. A session from 23:00 to 01:00 with 3600 tracked seconds credits 3600 ×
        // 3,600,000 / 7,200,000 = 1800 seconds to each day. Tracked time is first capped at the
        // wall time.
        const auto credited =
            static_cast<std::uint64_t>(static_cast<Wide>(tracked) * (b - a) / wall);
        std::uint64_t& total = span.kind == SpanKind::Workout ? workout_seconds : playtime_seconds;
        total = saturating_add(total, credited);

        std::uint32_t start_minute = 0;
        std::uint32_t end_minute = 0;
        // Keeps scaled_minute from dividing by zero on a day of length zero.
        if (n > s) {
            start_minute = scaled_minute(a, s, n);
            end_minute = scaled_minute(b, s, n);
        }
        // A short span still gets one minute of width. The start is at most 1439, because the span
        // begins before the day ends, so the widened end fits within the day.
        end_minute = std::min(std::max(end_minute, start_minute + 1), kDayMinutes);
        bucket.segments.push_back(DaySegment{span.title, start_minute, end_minute, span.kind});
    }
    bucket.date = date_text(day);
    // Seconds are summed before rounding down, so two sessions of 45 seconds count as one minute
    // instead of none.
    bucket.playtime_minutes = minutes_of(playtime_seconds);
    if (known)
        bucket.workout_minutes = minutes_of(workout_seconds);
    // Only today's bucket gets a marker for the present. A time outside the day is clamped to its
    // start or end.
    if (days_before == 0 && n > s) {
        const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
        bucket.now_minute = now >= s ? scaled_minute(std::min(now, n), s, n) : 0;
    }
    return bucket;
}

std::vector<DayBucket> group_playtime_by_day(const host::HostViewState& state, std::int64_t now_ms,
                                             const date::time_zone* zone) {
    const auto today = local_date_of(now_ms, zone);
    if (!today)
        return {};
    const std::vector<PlaytimeSpan> spans = week_spans(state, now_ms);
    const bool known = workouts_known(state);
    std::vector<DayBucket> week;
    // Runs from six days ago to today, so the oldest day comes first. The test compares before it
    // decrements, which lets the unsigned counter stop after 0. A day without usable limits is
    // left out, so the week can hold fewer than seven buckets.
    for (std::uint32_t i = 7; i-- > 0;) {
        if (auto bucket = day_bucket_for_index(zone, spans, *today, i, now_ms, known))
            week.push_back(std::move(*bucket));
    }
    return week;
}

std::vector<DayBucket> group_playtime_by_day(const host::HostViewState& state,
                                             std::int64_t now_ms) {
    return group_playtime_by_day(state, now_ms, local_zone());
}

}  // namespace calendar
