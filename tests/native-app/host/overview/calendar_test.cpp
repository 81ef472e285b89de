/*
 * Checks how timestamps become local dates, times and week views. The format tests pass a
 * millisecond stamp and a zone straight to the formatters, while the week tests place rows in a
 * host view state and read back seven day buckets, oldest first and today last. The week rows are
 * built from one fixed "now" and one late-evening start, so their expected minutes follow from
 * those two values. The TZ test also changes the process environment, which it restores after each
 * case.
 */
#include "native-app/host/overview/calendar.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "native-app/host/view_state.hpp"

namespace {
namespace calendar_test {

using calendar::DayBucket;
using calendar::DaySegment;
using calendar::LocalDate;
using calendar::SpanKind;

// A failed lookup is recorded here but the null is still returned. The formatters read null as
// UTC, so missing zone data also shows up as wrong times in the callers.
const date::time_zone* sao_paulo() {
    const date::time_zone* zone = calendar::find_zone("America/Sao_Paulo");
    EXPECT_NE(zone, nullptr);
    return zone;
}

struct FormatCase {
    const char* zone;  // null: UTC
    std::int64_t unix_ms;
    const char* date_time;
};

TEST(CalendarFormat, DatesAndTimesInTheGivenZone) {
    // Negative stamps give dashes, but stamp 0 is valid even where the local date falls in 1969.
    // The upper bound is applied after the zone shift: 253402300800000 minus seven hours is still
    // 9999-12-31 17:00 in UTC, yet already year 10000 in Ho Chi Minh, hence dashes.
    const FormatCase cases[] = {
        {nullptr, -1, "— —"},
        {"America/Sao_Paulo", 0, "1969-12-31 21:00"},
        {nullptr, 0, "1970-01-01 00:00"},
        {"Asia/Ho_Chi_Minh", 1678501800000, "2023-03-11 09:30"},
        // The bound that shows is the local year's fourth digit: the limit in
        // milliseconds lies far beyond it.
        {nullptr, 253402300799999, "9999-12-31 23:59"},
        {nullptr, 253402300800000, "— —"},
        {"Asia/Ho_Chi_Minh", 253402300799999 - 7 * 3'600'000, "9999-12-31 23:59"},
        {"Asia/Ho_Chi_Minh", 253402300800000 - 7 * 3'600'000, "— —"},
        {nullptr, 185'480'451'503'999'999, "— —"},
        {nullptr, 185'480'451'504'000'000, "— —"},
        {nullptr, INT64_MIN, "— —"},
    };
    for (const FormatCase& c : cases) {
        const date::time_zone* zone = c.zone ? calendar::find_zone(c.zone) : nullptr;
        // Streaming a null zone name is fine: gtest prints a null pointer as "(null)".
        EXPECT_EQ(calendar::format_local_date_time(c.unix_ms, zone), c.date_time)
            << c.zone << " " << c.unix_ms;
    }
    // Each half gives its own single dash, which is why the combined form shows two.
    EXPECT_EQ(calendar::format_local_date(-1), "—");
    EXPECT_EQ(calendar::format_local_time(-1), "—");
    EXPECT_EQ(calendar::format_local_date(0, sao_paulo()), "1969-12-31");
    EXPECT_EQ(calendar::format_local_time(0, sao_paulo()), "21:00");
}

// Sets TZ (or unsets it) for one scope, as the desktop session would.
class ScopedTz {
  public:
    explicit ScopedTz(const char* value) {
        // The old value is copied into a string before the change, since setenv may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        // Null and "" differ: null removes the variable, "" leaves it set but empty. The final 1
        // overwrites an existing value.
        value ? setenv("TZ", value, 1) : unsetenv("TZ");
    }
    ~ScopedTz() { saved_ ? setenv("TZ", saved_->c_str(), 1) : unsetenv("TZ"); }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

  private:
    // Empty when TZ was unset on entry, so the destructor unsets it again instead of setting it to
    // "".
    std::optional<std::string> saved_;
};

TEST(CalendarZone, TheTzVariableNamesTheLocalZone) {
    // 2023-03-11 01:30 UTC: still the 10th in São Paulo.
    constexpr std::int64_t at = 1678498200000;
    const date::time_zone* system = calendar::zone_for_tz(nullptr);  // /etc/localtime
    // Taken as the baseline before TZ is touched; the cases without a text of their own must match
    // it on whatever machine runs the test.
    const std::string system_text = calendar::format_local_date_time(at, system);
    struct Case {
        const char* tz;     // null: unset
        const char* shown;  // null: as the system zone shows it
    };
    const Case cases[] = {
        {"America/Sao_Paulo", "2023-03-10 22:30"},
        {":Europe/Berlin", "2023-03-11 02:30"},
        {"Mars/Olympus_Mons", nullptr},  // unknown: the system zone, not UTC
        {":", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    host::HostViewState state;
    for (const Case& c : cases) {
        // Must stay a named local: the calls below that take no zone read TZ while it is alive.
        const ScopedTz tz(c.tz);
        const std::string name = c.tz ? c.tz : "(unset)";
        const std::string shown = c.shown ? c.shown : system_text;
        EXPECT_EQ(calendar::format_local_date_time(at, calendar::zone_for_tz(c.tz)), shown) << name;
        // Read again on each call: a change of TZ takes effect.
        EXPECT_EQ(calendar::format_local_date_time(at), shown) << name;
        const std::vector<DayBucket> week = calendar::group_playtime_by_day(state, at);
        ASSERT_FALSE(week.empty()) << name;
        // The first ten characters are the date, so today's bucket must be 2023-03-10 for São
        // Paulo but 2023-03-11 for Berlin.
        EXPECT_EQ(week.back().date, shown.substr(0, 10)) << name;
    }
}

TEST(CalendarDayStart, FollowsDaylightSavingChanges) {
    // Clocks went forward at midnight: the day starts at 01:00 and lasts 23 hours.
    const auto start = calendar::first_valid_local_minute(sao_paulo(), {2018, 11, 4});
    const auto next = calendar::first_valid_local_minute(sao_paulo(), {2018, 11, 5});
    ASSERT_TRUE(start && next);
    // 03:00 UTC would be midnight at UTC−3, but the clocks jump at that instant to UTC−2, so it
    // reads 01:00. The next midnight is 02:00 UTC, 23 hours later.
    EXPECT_EQ(*start, 1541300400000);  // 2018-11-04 03:00 UTC
    EXPECT_EQ(*next - *start, 23 * 3600 * 1000);
    EXPECT_EQ(calendar::format_local_time(*start, sao_paulo()), "01:00");

    // Clocks went back at 01:00 to midnight: midnight happens twice, the
    // earlier one counts.
    const auto havana =
        calendar::first_valid_local_minute(calendar::find_zone("America/Havana"), {2019, 11, 3});
    ASSERT_TRUE(havana);
    EXPECT_EQ(*havana, 1572753600000);  // 04:00 UTC, still on summer time

    EXPECT_EQ(calendar::first_valid_local_minute(nullptr, {1970, 1, 2}), 86400000);
    // 30 February does not exist, so there is no minute to return.
    EXPECT_FALSE(calendar::first_valid_local_minute(nullptr, {2023, 2, 30}));
}

// 2023-03-11 12:00 in Sao Paulo (no daylight saving that year, UTC−3).
constexpr std::int64_t kNow = 1678546800000;
constexpr std::uint64_t kLate = 1678501800000;  // 2023-03-10 23:30 local
constexpr std::uint64_t kHour = 3600000;

// A playtime row as the week reads it: title, start, end, tracked seconds.
struct Played {
    const char* title;
    std::uint64_t start_ms;
    std::uint64_t end_ms;
    std::uint64_t seconds;
};

// Rows go in unchecked, even ones that end before they start. Nothing else is set, so workouts
// stay unknown unless a test fills them in.
host::HostViewState with_rows(std::vector<Played> played) {
    host::PlaytimeRows rows;
    for (const Played& p : played) {
        host::PlaytimeRow row;
        row.title = p.title;
        row.started_at_ms = p.start_ms;
        row.ended_at_ms = p.end_ms;
        row.elapsed_secs = p.seconds;
        rows.rows.push_back(std::move(row));
    }
    host::HostViewState state;
    state.playtime = std::move(rows);
    return state;
}

host::WorkoutRow workout(const char* type, std::uint64_t start_ms, std::uint64_t end_ms) {
    host::WorkoutRow row;
    row.workout_type = type;
    row.started_at_ms = start_ms;
    row.ended_at_ms = end_ms;
    return row;
}

TEST(CalendarWeek, SessionAcrossMidnightCountsOnBothDays) {
    const auto state = with_rows({{"Quest", kLate, kLate + kHour, 3600}});
    const std::vector<DayBucket> week = calendar::group_playtime_by_day(state, kNow, sao_paulo());
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(week.front().date, "2023-03-05");
    EXPECT_EQ(week[5].date, "2023-03-10");
    // Minutes count from local midnight: 23:30 is 23 × 60 + 30 = 1410, and 1440 is the end of the
    // day. The other half hour opens the next bucket at 0.
    EXPECT_EQ(week[5].segments,
              (std::vector<DaySegment>{{"Quest", 1410, 1440, SpanKind::Playtime}}));
    EXPECT_EQ(week[5].playtime_minutes, 30u);
    EXPECT_EQ(week[6].segments, (std::vector<DaySegment>{{"Quest", 0, 30, SpanKind::Playtime}}));
    EXPECT_EQ(week[6].playtime_minutes, 30u);
    for (std::size_t i = 0; i < week.size(); ++i) {
        EXPECT_FALSE(week[i].workout_minutes) << i;  // signed out: unknown
        EXPECT_EQ(week[i].now_minute.has_value(), i == 6) << i;
    }
    EXPECT_EQ(week[6].now_minute, 720u);
}

TEST(CalendarWeek, CreditsTrackedTimeAndSkipsEmptySpans) {
    const auto state = with_rows({
        {"Paused", kLate, kLate + kHour, 1800},                      // half the wall time tracked
        {"Empty", kLate, kLate, 60},                                 // zero length
        {"Backwards", kLate + kHour, kLate, 60},                     // ends before it starts
        {"Blip", kLate + 2 * kHour, kLate + 2 * kHour + 20000, 20},  // under a minute
        {"Overstated", kLate + 3 * kHour, kLate + 3 * kHour + 600000, 99999},
    });
    const auto week = calendar::group_playtime_by_day(state, kNow, sao_paulo());
    ASSERT_EQ(week.size(), 7u);
    // Half of the hour was tracked, so the 30 minutes before midnight count as 15.
    EXPECT_EQ(week[5].playtime_minutes, 15u);
    // 15 of "Paused", 0 of "Blip" (20 s), 10 of "Overstated" (its wall length).
    EXPECT_EQ(week[6].playtime_minutes, 25u);
    // "Empty" and "Backwards" leave no segment, so the indexes below skip them.
    ASSERT_EQ(week[6].segments.size(), 3u);
    // 01:30 is minute 90. Twenty seconds would start and end in that same minute, so the segment
    // is widened to one minute to stay visible.
    EXPECT_EQ(week[6].segments[1], (DaySegment{"Blip", 90, 91, SpanKind::Playtime}));
    EXPECT_EQ(week[6].segments[2], (DaySegment{"Overstated", 150, 160, SpanKind::Playtime}));
}

TEST(CalendarWeek, WorkoutsKnownOrUnknown) {
    host::HostViewState state;
    // Loaded but empty means a known zero, unlike the sign-in message at the end, which leaves the
    // minutes unset.
    state.workouts = host::WorkoutsEmpty{"No validated workouts yet."};
    for (const DayBucket& day : calendar::group_playtime_by_day(state, kNow, sao_paulo()))
        EXPECT_EQ(day.workout_minutes, 0u) << day.date;

    state.workouts = host::WorkoutsLoaded{{workout("Walk", kLate + kHour, kLate + 2 * kHour),
                                           workout("Odd", kLate + 2 * kHour, kLate + kHour)},
                                          7};
    host::CurrentSessionView running;
    running.title = "Live";
    // Started at 11:00 with half of the hour tracked: the segment spans 660 to 720, but only 30
    // minutes are credited.
    running.started_at_ms = static_cast<std::uint64_t>(kNow) - kHour;
    running.elapsed_secs = 1800;
    state.current_session = running;
    const auto week = calendar::group_playtime_by_day(state, kNow, sao_paulo());
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(week[6].workout_minutes, 60u);
    EXPECT_EQ(week[6].playtime_minutes, 30u);  // the running session ends now
    // Playtime comes before workouts even though "Walk" began earlier, and the backwards "Odd" is
    // dropped.
    EXPECT_EQ(week[6].segments, (std::vector<DaySegment>{{"Live", 660, 720, SpanKind::Playtime},
                                                         {"Walk", 30, 90, SpanKind::Workout}}));

    state.workouts = host::WorkoutsMessage{"Sign in to view validated workouts."};
    for (const DayBucket& day : calendar::group_playtime_by_day(state, kNow, sao_paulo()))
        EXPECT_FALSE(day.workout_minutes) << day.date;
}

TEST(CalendarWeek, TheDaylightSavingDayIsScaledToItsLength) {
    // 01:00 to 12:30 of a 23-hour day: half of it.
    const std::vector<calendar::PlaytimeSpan> spans{
        {"Morning", 1541300400000, 1541341800000, 41400, SpanKind::Playtime}};
    // Index 1 counts one day back from 5 November. "Now" is 01:00 on the 5th, outside the bucket.
    const auto day = calendar::day_bucket_for_index(sao_paulo(), spans, {2018, 11, 5}, 1,
                                                    1541383200000 + kHour, true);
    ASSERT_TRUE(day);
    EXPECT_EQ(day->date, "2018-11-04");
    // 690 of the day's 1380 real minutes is half, drawn as 720 of 1440. The credited minutes below
    // stay unscaled.
    EXPECT_EQ(day->segments, (std::vector<DaySegment>{{"Morning", 0, 720, SpanKind::Playtime}}));
    EXPECT_EQ(day->playtime_minutes, 690u);
    EXPECT_FALSE(day->now_minute);  // not today
}

TEST(CalendarWeek, OutOfRangeNowGivesNoWeek) {
    const auto state = with_rows({{"Quest", kLate, kLate + kHour, 3600}});
    EXPECT_TRUE(calendar::group_playtime_by_day(state, -1, sao_paulo()).empty());
    EXPECT_TRUE(
        calendar::group_playtime_by_day(state, calendar::kLatestTimeMs + 1, sao_paulo()).empty());
    // A null zone is a valid argument and still gives a full week; only the time can be out of
    // range.
    EXPECT_EQ(calendar::group_playtime_by_day(state, kNow, nullptr).size(), 7u);
}

}  // namespace calendar_test
}  // namespace
