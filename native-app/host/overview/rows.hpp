// The overview's rows and the small view-state changes around them: the
// builders that turn the services' raw data (the tracker's status with the
// running and recent sessions, validated workouts, standings, discovered
// applications) into the display-ready members of `HostViewState`, the
// presentation pass that puts names and icons on rows, the tracking
// diagnostics of the global notice, the account reset, and the two helpers
// the automatic refresh keeps its follow-ups with (a cool-down per key and
// the check that a target changed).
//
// Builders take their input by value and return rows; they hold no lock.
// The record changes (`apply_*`, `clear_account_view`, the diagnostics,
// `correction_account_changed`) work on a record the caller has locked and
// cloned; the caller compares and publishes. Dates and times are local
// texts of `calendar` in the given zone (the system's by default).
//
// Threads: any; the host calls them from its worker, and
// `clear_account_view` also from the window's command dispatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/host/app_presentation.hpp"
#include "native-app/host/overview/calendar.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/classification/queues.hpp"
#include "native-core/leaderboard.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/services/session_tracker.hpp"

namespace host {

// ---- rows ----

// One recent local session. Its key is the session id, else
// "<application key>:<start ms>"; its title the session's, else the key.
PlaytimeRow playtime_row(local_store::SessionRecord entry,
                         const date::time_zone* zone = calendar::local_zone());
std::vector<PlaytimeRow> playtime_rows(std::vector<local_store::SessionRecord> entries,
                                       const date::time_zone* zone = calendar::local_zone());

WorkoutRow validated_workout_row(transport::Workout workout,
                                 const date::time_zone* zone = calendar::local_zone());
std::vector<WorkoutRow> validated_workout_rows(
    std::vector<transport::Workout> workouts, const date::time_zone* zone = calendar::local_zone());

// The display name of a region code ("euw1" → "Europe West"); any other
// code, the empty one included, is shown as it is.
std::string region_display_name(std::string_view code);

// One standings row; `player_id` is the signed-in player's, if any.
StandingsRow standings_row(leaderboard::Entry entry, std::optional<std::string_view> player_id);
// The loaded standings of a board, for the metric that was requested.
StandingsLoaded standings_rows(leaderboard::Board board, leaderboard::StandingsMetric metric,
                               std::optional<std::string_view> player_id);

// The evidence label of an application the user excluded, and of one the
// user confirmed as a game.
inline constexpr std::string_view kYourExclusion = "your exclusion";
inline constexpr std::string_view kYourConfirmation = "your confirmation";

// The recognized-games section of the discovered applications.
RecognitionLoaded presentation_rows(classification::DiscoveredApps discovered);

// The new recognition section, with the pending correction of the old one
// and its notice while the noticed application is still listed.
RecognitionSection carry_over_correction_state(const RecognitionSection& old_value,
                                               RecognitionSection new_value);

// ---- follow-up bookkeeping ----

// What a follow-up is about: a text and an optional second text (the
// automatic refresh's account id and player id).
struct CorrectionTarget {
    std::string text;
    std::optional<std::string> second;
};

// Whether the target, or the number (an account generation) it goes with,
// differs from the previous one's.
bool correction_target_changed(const std::optional<CorrectionTarget>& previous,
                               std::uint64_t previous_number, const CorrectionTarget& target,
                               std::uint64_t number);

// Keys (the automatic refresh's account keys) and the monotonic instant
// each last passed the cool-down.
template <class Key>
using CooldownMap = std::map<Key, base::MonoTime>;
// Entries this old are dropped whenever any key passes.
inline constexpr std::chrono::seconds kCooldownRetention{300};

// False (the map unchanged) while `key` passed less than `window` ago;
// otherwise prunes old entries, records `now` for the key and answers true.
template <class Key>
bool try_start_cooldown(CooldownMap<Key>& passed, const Key& key, base::MonoTime now,
                        std::chrono::nanoseconds window) {
    if (const auto it = passed.find(key); it != passed.end() && now - it->second < window)
        return false;
    std::erase_if(passed,
                  [&](const auto& entry) { return now - entry.second >= kCooldownRetention; });
    passed.insert_or_assign(key, now);
    return true;
}

// ---- changes of a locked record ----

// The view's code of a tracker status.
TrackingStatus recognition_status_code(services::TrackingStatus status);

// The tracker's status and running session. The session clock keeps its
// anchor while the tracker reports the same session with the same elapsed
// time, so the window's clock does not jump.
void apply_tracker_status(HostViewState& state, const services::TrackerStatus& status, bool busy,
                          const date::time_zone* zone = calendar::local_zone());

// Names and icons onto the current session, the playtime rows and the
// recognized-games rows.
void apply_presentation_to_rows(HostViewState& state, const PresentationMap& presentation);

// The tracking-control diagnostics: the suffix "\n\nTracking control: "
// (`kDiagnosticsSeparator`, view_state.hpp) and a detail on the global
// notice (or the whole notice when there was none). A notice carries at
// most one.
inline constexpr std::string_view kTrackingControlPrefix = "Tracking control: ";
void strip_tracking_diagnostics(HostViewState& state);
void append_tracking_diagnostics(HostViewState& state, std::string_view detail);

// The walking pad's sharing fields as they are without a loaded account:
// no account, off, nothing pending, no per-session steps, no message.
void clear_sharing(WalkingPadSection& pad);

// What an account change resets: the report, the recognized games, the
// workouts, the code-sent address, the walking pad's sharing fields, the
// week (regrouped at the clock's now) and the current player's standings
// marks.
void clear_account_view(HostViewState& state, const base::Clock& clock = base::system_clock(),
                        const date::time_zone* zone = calendar::local_zone());

inline constexpr base::Sentence kAccountChangedReview{
    "Account changed. Review the app again before saving this correction.",
    "native.host.accountChangedSavingRecognition"};

// A pending correction of `key` whose request belongs to another account
// generation is dropped with a notice.
void correction_account_changed(HostViewState& state, std::uint64_t request_generation,
                                std::uint64_t current_generation, const ApplicationKey& key);

}  // namespace host
