/*
 * Turns raw service records into display-ready rows, then edits those rows in place when
 * presentations, the tracker status or the account change. A batch builder moves each record into
 * its single-row builder, which derives the combined texts before it moves their source strings
 * away. Later passes rely on what the builders leave behind: an untitled session carries its key
 * as title, and an application starts with its identity as name. Correction state lives inside the
 * recognition section, so a rebuilt section gets it back through carry_over_correction_state. The
 * helpers at the top keep conversions between unsigned, signed and floating-point values in range.
 */
#include "native-app/host/overview/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "native-app/host/preferences/localization.hpp"

namespace host {
namespace {

// "–": start and end times are joined by an en dash, without blanks.
constexpr std::string_view kEnDash = "\xE2\x80\x93";

// The calendar's signed instant; instants beyond its range format as "—".
std::int64_t signed_ms(std::uint64_t unix_ms) {
    // The clamp comes before the cast because a larger value would turn negative: 2^63 becomes
    // 2^63 - 1 here instead of the smallest signed number, which would read as an instant far in
    // the past.
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(unix_ms, std::numeric_limits<std::int64_t>::max()));
}

std::string time_range(std::uint64_t start_ms, std::uint64_t end_ms, const date::time_zone* zone) {
    std::string range = calendar::format_local_time(signed_ms(start_ms), zone);
    range.append(kEnDash);
    range.append(calendar::format_local_time(signed_ms(end_ms), zone));
    return range;
}

// Round half away from zero; below zero and not-a-number give 0, 2^64 and
// beyond the largest count.
std::uint64_t whole_steps(double steps) {
    const double rounded = std::round(steps);
    // Not-a-number compares false with everything, so it needs its own test. Both tests must
    // precede the cast below, which is undefined for values outside the target range. 0.4 rounds
    // to 0 and ends here, while 0.5 rounds to 1 and goes on.
    if (std::isnan(rounded) || rounded <= 0)
        return 0;
    // The bound is written as 2^64 because the largest 64-bit count has no exact double. Every
    // double below 2^64 fits the integer, so the cast that follows is defined.
    if (rounded >= 18446744073709551616.0)  // 2^64
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

struct Region {
    std::string_view code;
    std::string_view name;
};

constexpr std::array<Region, 16> kRegions{{
    {"na1", "North America"},
    {"br1", "Brazil"},
    {"la1", "Latin America North"},
    {"la2", "Latin America South"},
    {"oc1", "Oceania"},
    {"jp1", "Japan"},
    {"kr", "Korea"},
    {"ru", "Russia"},
    {"tr1", "T\xC3\xBCrkiye"},
    {"euw1", "Europe West"},
    {"eun1", "Europe Nordic & East"},
    {"vn2", "Vietnam"},
    {"sg2", "Singapore"},
    {"tw2", "Taiwan"},
    {"th2", "Thailand"},
    {"ph2", "Philippines"},
}};

// Searches all three lists, since presentation_rows may file the same application under a
// different list once its category or label has changed.
bool lists_key(const RecognitionLoaded& loaded, const ApplicationKey& key) {
    const auto same = [&](const auto& row) { return row.key == key; };
    return std::any_of(loaded.games.begin(), loaded.games.end(), same) ||
           std::any_of(loaded.listed_apps.begin(), loaded.listed_apps.end(), same) ||
           std::any_of(loaded.other_apps.begin(), loaded.other_apps.end(), same);
}

// Splits a duration into whole seconds and the nanoseconds left over: 1,500,000,000 ns gives 1 and
// 500,000,000. The remainder stays below one billion, so it fits 32 bits. Zero and negative
// durations give the empty value, which keeps a negative count from wrapping in the unsigned
// fields.
ElapsedTime elapsed_of(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0)
        return {};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    return {static_cast<std::uint64_t>(secs.count()),
            static_cast<std::uint32_t>((elapsed - secs).count())};
}

// The result points into the map, so it is valid only while the caller's map lives and the entry
// stays in it. Null means the key has no presentation.
const AppPresentation* find_presentation(const PresentationMap& presentation,
                                         std::string_view key) {
    const auto it = presentation.find(key);
    return it == presentation.end() ? nullptr : &it->second;
}

// Shared by the game and application rows, which both look up by the identity in their key. A row
// without a presentation keeps the name and icon it has.
template <class Row>
void present_row(Row& row, const PresentationMap& presentation) {
    if (const AppPresentation* found = find_presentation(presentation, row.key.identity)) {
        row.name = found->display_name;
        row.icon = found->icon;
    }
}

}  // namespace

// ---------------------------------------------------------------- rows

PlaytimeRow playtime_row(local_store::SessionRecord entry, const date::time_zone* zone) {
    PlaytimeRow row;
    // The start time tells apart several sessions of one application that have no id: "chess"
    // started at 1000 gets the key "chess:1000".
    row.key = entry.upload_id ? *entry.upload_id
                              : fmt::format("{}:{}", entry.app_name, entry.started_at_ms);
    // The fallback copies the name rather than moving it, because app_key still needs it below. It
    // also makes title and app_key equal, which is how apply_presentation_to_rows recognizes a
    // session without its own title.
    row.title = entry.title ? std::move(*entry.title) : entry.app_name;
    row.time_range = time_range(entry.started_at_ms, entry.ended_at_ms, zone);
    // The date is that of the start, so a session running past midnight is listed under the day it
    // began.
    row.date = calendar::format_local_date(signed_ms(entry.started_at_ms), zone);
    // The name is moved out last, after the key and the title have read it.
    row.app_key = std::move(entry.app_name);
    row.elapsed_secs = entry.elapsed_secs;
    row.started_at_ms = entry.started_at_ms;
    row.ended_at_ms = entry.ended_at_ms;
    row.end_reason = static_cast<std::uint8_t>(entry.end_reason);
    return row;
}

std::vector<PlaytimeRow> playtime_rows(std::vector<local_store::SessionRecord> entries,
                                       const date::time_zone* zone) {
    std::vector<PlaytimeRow> rows;
    rows.reserve(entries.size());
    for (local_store::SessionRecord& entry : entries)
        rows.push_back(playtime_row(std::move(entry), zone));
    return rows;
}

WorkoutRow validated_workout_row(transport::Workout workout, const date::time_zone* zone) {
    WorkoutRow row;
    row.id = std::move(workout.workout_uuid);
    // As with playtime rows, the start decides the date, even when the workout ends on the next
    // day.
    row.date = calendar::format_local_date(signed_ms(workout.workout_start_ts), zone);
    row.time_range = time_range(workout.workout_start_ts, workout.workout_end_ts, zone);
    row.workout_type = std::move(workout.workout_type);
    row.duration_minutes = workout.workout_duration_minutes;
    row.overlap_minutes = workout.total_overlap_minutes;
    row.started_at_ms = workout.workout_start_ts;
    row.ended_at_ms = workout.workout_end_ts;
    row.matches = workout.total_matches;
    return row;
}

std::vector<WorkoutRow> validated_workout_rows(std::vector<transport::Workout> workouts,
                                               const date::time_zone* zone) {
    std::vector<WorkoutRow> rows;
    rows.reserve(workouts.size());
    for (transport::Workout& workout : workouts)
        rows.push_back(validated_workout_row(std::move(workout), zone));
    return rows;
}

// The match is exact and case-sensitive: "kr" gives "Korea", while "KR" comes back unchanged. The
// result is an owned string, so it does not depend on the lifetime of the code passed in.
std::string region_display_name(std::string_view code) {
    for (const Region& region : kRegions) {
        if (region.code == code)
            return std::string(region.name);
    }
    return std::string(code);
}

StandingsRow standings_row(leaderboard::Entry entry, std::optional<std::string_view> player_id) {
    StandingsRow row;
    row.player_id = entry.puuid;
    // A tag is joined with a blank and a number sign, so "Ann" with tag "ONE" shows as "Ann #ONE".
    // Without a tag the name stands alone, with no dangling sign.
    row.display_name = entry.tag_line.empty()
                           ? std::move(entry.game_name)
                           : fmt::format("{} #{}", entry.game_name, entry.tag_line);
    row.region = region_display_name(entry.region);
    // The combined text must be built before the two moves below empty its parts. A tier without a
    // division shows just the tier.
    row.tier_text = entry.tft_division ? fmt::format("{} {}", entry.tft_tier, *entry.tft_division)
                                       : entry.tft_tier;
    row.tier = std::move(entry.tft_tier);
    row.division = std::move(entry.tft_division);
    row.companion_species = std::move(entry.companion_species);
    row.companion_content_id = std::move(entry.companion_content_id);
    row.workout_streak = entry.workout_streak;
    row.validated_minutes = entry.validated_minutes;
    row.total_steps = whole_steps(entry.total_steps);
    row.tft_lp = entry.tft_lp;
    row.rank = entry.rank;
    row.verified = entry.verified;
    // Without a signed-in player no row is marked. The comparison uses the row's own copy of the
    // id.
    row.is_current_player = player_id && *player_id == row.player_id;
    return row;
}

StandingsLoaded standings_rows(leaderboard::Board board, leaderboard::StandingsMetric metric,
                               std::optional<std::string_view> player_id) {
    StandingsLoaded loaded;
    loaded.rows.reserve(board.entries.size());
    for (leaderboard::Entry& entry : board.entries)
        loaded.rows.push_back(standings_row(std::move(entry), player_id));
    // Uses the first marked row and its stored rank, not its position in the list, so a player in
    // the first row with rank 51 is told 51. When the board does not contain the player, the text
    // stays unset.
    const auto current =
        std::find_if(loaded.rows.begin(), loaded.rows.end(),
                     [](const StandingsRow& row) { return row.is_current_player; });
    if (current != loaded.rows.end())
        loaded.current_rank_text = fmt::format("Your current rank is #{}.", current->rank);
    loaded.month_text = board.month + " (UTC)";
    loaded.updated_text = "Updated " + board.last_updated;
    loaded.total_count = board.total_count;
    loaded.metric = metric;
    return loaded;
}

// Sorts the discovered applications into games, listed apps and other apps, keeping the discovery
// order within each group. Games are kept even when they cannot be selected and carry that as a
// flag; anything else that cannot be selected is left out.
RecognitionLoaded presentation_rows(classification::DiscoveredApps discovered) {
    using classification::Category;
    RecognitionLoaded loaded;
    std::vector<AppRow> unknown;
    for (classification::DiscoveredApp& app : discovered.apps) {
        const std::uint8_t flag = app.selectable ? 1 : 0;
        ApplicationKey key{std::move(app.process_name), app.start_time, app.pid};
        if (app.category == Category::game) {
            GameRow game;
            // The name is copied from the key before the key is moved into the row; the other
            // order would read an emptied string.
            game.name = key.identity;
            game.key = std::move(key);
            // The label is compared before it may be moved into the reason below. An empty label
            // leaves the reason at its default.
            game.confirmed_by_user = app.label == kYourConfirmation;
            if (!app.label.empty())
                game.reason = std::move(app.label);
            game.flag = flag;
            loaded.games.push_back(std::move(game));
            continue;
        }
        if (flag == 0)
            continue;
        AppRow row;
        row.name = key.identity;
        row.key = std::move(key);
        // The exclusion label counts only together with the category "other". An unknown
        // application takes the next branch whatever its label says.
        if (app.category == Category::other && app.label == kYourExclusion) {
            row.kind = AppRowKind::ExcludedByUser;
            loaded.listed_apps.push_back(std::move(row));
        } else if (app.category == Category::unknown) {
            // Unknown applications are held back so that they can follow the user's exclusions in
            // the listed apps, whichever was discovered first.
            unknown.push_back(std::move(row));
        } else {
            loaded.other_apps.push_back(std::move(row));
        }
    }
    loaded.listed_apps.insert(loaded.listed_apps.end(), std::make_move_iterator(unknown.begin()),
                              std::make_move_iterator(unknown.end()));
    loaded.note = localization::core_text(std::move(discovered.message));
    return loaded;
}

// Without this step a rebuilt section would lose a correction in progress. The pending correction
// is taken over unconditionally, the notice only if its application still appears. If either
// section is not in the loaded state, the new one is returned untouched.
RecognitionSection carry_over_correction_state(const RecognitionSection& old_value,
                                               RecognitionSection new_value) {
    const auto* old_loaded = std::get_if<RecognitionLoaded>(&old_value);
    auto* new_loaded = std::get_if<RecognitionLoaded>(&new_value);
    if (old_loaded == nullptr || new_loaded == nullptr)
        return new_value;
    new_loaded->pending_correction = old_loaded->pending_correction;
    if (old_loaded->correction_notice && lists_key(*new_loaded, old_loaded->correction_notice->key))
        new_loaded->correction_notice = old_loaded->correction_notice;
    return new_value;
}

// ---------------------------------------------------------------- correction flow

bool correction_target_changed(const std::optional<CorrectionTarget>& previous,
                               std::uint64_t previous_number, const CorrectionTarget& target,
                               std::uint64_t number) {
    // With no previous target the answer is true. An absent second text differs from a present but
    // empty one, and a number going from 4 to 5 is enough even when both texts match.
    return !previous || previous->text != target.text || previous->second != target.second ||
           previous_number != number;
}

// ---------------------------------------------------------------- record changes

TrackingStatus recognition_status_code(services::TrackingStatus status) {
    using Tracker = services::TrackingStatus;
    // The switch has no default label, so compilers that check enumerators can report one that is
    // added later. The return after it handles a value outside the enumerators.
    switch (status) {
        case Tracker::Off:
            return TrackingStatus::Off;
        case Tracker::Waiting:
            return TrackingStatus::Waiting;
        case Tracker::Identifying:
            return TrackingStatus::Identifying;
        case Tracker::IdentificationPaused:
            return TrackingStatus::IdentificationPaused;
        case Tracker::ServiceUnavailable:
            return TrackingStatus::ServiceUnavailable;
        case Tracker::GameNotIdentified:
            return TrackingStatus::GameNotIdentified;
        case Tracker::SignInRequired:
            return TrackingStatus::SignInRequired;
        case Tracker::Tracking:
            return TrackingStatus::Tracking;
        case Tracker::Paused:
            return TrackingStatus::Paused;
        case Tracker::StorageError:
            return TrackingStatus::StorageError;
    }
    return TrackingStatus::Identifying;
}

void apply_tracker_status(HostViewState& state, const services::TrackerStatus& status, bool busy,
                          const date::time_zone* zone) {
    state.recognition_status = RecognitionStatusView{
        .storage_ready = status.tracking.ready,
        .tracking_busy = busy,
        .code = recognition_status_code(status.tracking.status),
        .detail = localization::core_text(status.tracking.detail),
    };
    // Without a running session the old view is removed, clock anchor included, so the next
    // session starts from a new anchor.
    if (!status.session) {
        state.current_session.reset();
        return;
    }
    const services::SessionView& running = *status.session;
    CurrentSessionView next;
    next.elapsed_secs = running.elapsed_secs;
    next.auto_started = status.tracking.auto_started;
    next.started_at_ms = running.started_at_ms;
    next.upload_id = running.upload_id;
    next.app_name = running.app_name;
    next.title = running.title.value_or(running.app_name);
    next.started_text = calendar::format_local_date_time(signed_ms(running.started_at_ms), zone);

    const std::optional<CurrentSessionView>& previous = state.current_session;
    // The same session counts as a new report once its elapsed seconds differ: a second report of
    // 120 s keeps the anchor, a report of 121 s takes a new one. A previous view without an anchor
    // never counts as the same.
    const bool same_report = previous && previous->clock && previous->upload_id == next.upload_id &&
                             previous->app_name == next.app_name &&
                             previous->started_at_ms == next.started_at_ms &&
                             previous->elapsed_secs == next.elapsed_secs;
    // The previous view is read through a reference into the state, so this must happen before the
    // assignment below replaces it.
    next.clock = same_report ? previous->clock
                             : SessionClockAnchor{elapsed_of(running.elapsed), running.observed};
    state.current_session = std::move(next);
}

void apply_presentation_to_rows(HostViewState& state, const PresentationMap& presentation) {
    if (state.current_session) {
        const AppPresentation* found =
            find_presentation(presentation, state.current_session->app_name);
        // The icon is cleared when no presentation is found, unlike the playtime rows below, which
        // keep their icon in that case.
        state.current_session->icon = found ? found->icon : std::nullopt;
    }
    if (auto* playtime = std::get_if<PlaytimeRows>(&state.playtime)) {
        for (PlaytimeRow& row : playtime->rows) {
            const AppPresentation* found = find_presentation(presentation, row.app_key);
            if (found == nullptr)
                continue;
            row.icon = found->icon;
            // Only a session without a title of its own shows its key.
            if (row.title == row.app_key)
                row.title = found->display_name;
        }
    }
    if (auto* loaded = std::get_if<RecognitionLoaded>(&state.recognition)) {
        // After this pass the name no longer has to equal the identity, so lookups go through the
        // key and the pass can be repeated with newer presentations.
        for (GameRow& row : loaded->games) present_row(row, presentation);
        for (AppRow& row : loaded->listed_apps) present_row(row, presentation);
        for (AppRow& row : loaded->other_apps) present_row(row, presentation);
    }
}

void strip_tracking_diagnostics(HostViewState& state) {
    if (!state.notice)
        return;
    std::string& notice = state.notice->sentence;
    // A notice that begins with the prefix consists of diagnostics alone, so it is removed
    // entirely. The return matters because the local reference points into the notice just
    // destroyed.
    if (notice.starts_with(kTrackingControlPrefix)) {
        state.notice.reset();
        return;
    }
    // Cuts from the first separator to the end: "Saved." followed by the separator and "busy"
    // becomes "Saved." again. A notice without a separator is unchanged.
    if (const std::size_t at = notice.find(kDiagnosticsSeparator); at != std::string::npos)
        notice.resize(at);
}

void append_tracking_diagnostics(HostViewState& state, std::string_view detail) {
    // Stripping first makes the new detail replace the old one instead of piling up. It may also
    // remove the notice altogether, so the presence check has to come after it.
    strip_tracking_diagnostics(state);
    if (state.notice)
        state.notice->sentence.append(kDiagnosticsSeparator).append(detail);
    else
        state.notice = std::string(kTrackingControlPrefix).append(detail);
}

void clear_sharing(WalkingPadSection& pad) {
    pad.sharing_account.reset();
    pad.sharing_enabled = false;
    pad.sharing_change_pending = false;
    pad.pending_sessions = 0;
    pad.session_steps =
        SharedMap<std::string, SessionSteps>(SharedMap<std::string, SessionSteps>::Map{});
    pad.sharing_message.reset();
}

void clear_account_view(HostViewState& state, const base::Clock& clock,
                        const date::time_zone* zone) {
    state.report = ReportStatus{};
    state.recognition = RecognitionLoading{base::Text(kCheckingGames)};
    state.workouts = WorkoutsMessage{base::Text(kSignInForWorkouts)};
    state.account.code_sent_to.reset();
    clear_sharing(state.walking_pad);
    // The days are regrouped after the sharing fields are cleared, so the grouping is given the
    // state as it stands without an account.
    state.playtime_days = calendar::group_playtime_by_day(state, signed_ms(clock.wall_ms()), zone);
    // The standings rows stay loaded; just the rank text and the marks that tie them to the
    // previous player go.
    if (auto* loaded = std::get_if<StandingsLoaded>(&state.standings)) {
        loaded->current_rank_text.reset();
        for (StandingsRow& row : loaded->rows) row.is_current_player = false;
    }
}

void correction_account_changed(HostViewState& state, std::uint64_t request_generation,
                                std::uint64_t current_generation, const ApplicationKey& key) {
    auto* loaded = std::get_if<RecognitionLoaded>(&state.recognition);
    // Nothing happens while the generations agree, when the section is not loaded, or when the
    // pending correction is for a different application, so a late answer cannot cancel a newer
    // correction.
    if (request_generation == current_generation || loaded == nullptr ||
        loaded->pending_correction != key)
        return;
    loaded->pending_correction.reset();
    loaded->correction_notice = CorrectionNotice{key, base::Text(kAccountChangedReview)};
}

}  // namespace host
