// The view-state writers: apart from the record's own operations, every
// change to the host's `HostViewState` goes through one of these. Each makes
// one kind of change under one protocol: lock the record (a poisoned lock
// changes nothing), copy it, change it, compare, and only when it changed
// post one unit on the window's wake-up channel (a full channel already
// holds a wake-up that covers this change; a closed one has nobody left to
// tell). Outcomes of background work become fields of the record, never
// dialogs; the texts are the host's English sentences (the window maps them
// to locale keys) or, for a few fields, locale keys.
//
// Two groups, both over the shared cells:
//   - window-side writers, called by the window's command dispatch on the UI
//     thread before and after it queues a command: they mark a change as
//     pending, or report that a command was not queued;
//   - worker-side writers, called by the worker, the command handling and
//     the loaders to publish outcomes. Those that take a generation apply
//     only while `account_generation` still holds it (compared under the
//     view-state lock, so an outcome and the account change that makes it
//     stale are ordered) and answer whether they applied; a stale input is
//     dropped without a word.
//
// Threads: any. The lock is held for one copy, one change, one comparison
// and at most one non-blocking send; no writer waits or does I/O under it.
// Callers must not hold the view-state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-app/host/host_cells.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/backend.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/services/session_tracker.hpp"

namespace host {

// ---------------------------------------------------------------- the protocol

// The unguarded form is `publish` (host_cells.hpp). The guarded form: the
// change applies only while `account_generation` equals `generation`; true
// when it applied (changed or not), false when the generation is stale or
// the lock poisoned.
template <class Change>
bool update_view_if_current(HostCells& host, std::uint64_t generation, Change&& change) {
    auto state = host.view_state.lock();
    if (state.poisoned() || host.account_generation.load() != generation)
        return false;
    const HostViewState before = *state;
    change(*state);
    if (*state != before)
        post_change_notice(host);
    return true;
}

// ---------------------------------------------------------------- sentences

inline constexpr std::string_view kTrackingControlBusy =
    "A tracking control is already being applied.";
inline constexpr std::string_view kTrackingControlNotQueued =
    "The tracking control was not queued. Wait for the native host and retry.";
inline constexpr std::string_view kIntroductionNotQueued =
    "The introduction preference was not queued.";
inline constexpr std::string_view kThemeNotQueued =
    "The theme request was not queued. Retry when the native host is available.";
inline constexpr base::Sentence kRecognitionChangeNotQueued{
    "The recognition change was not queued. Wait for the native host and retry.",
    "native.host.recognitionNotQueued"};
inline constexpr base::Sentence kAccountRequestNotQueued{
    "The account request was not queued. Wait for the current operation and retry.",
    "native.host.accountNotQueued"};
inline constexpr base::Sentence kSendingCode{"Sending code…", "native.host.sendingCode"};
inline constexpr base::Sentence kLoadingWorkouts{"Loading validated workouts…",
                                                 "native.host.loadingWorkouts"};
inline constexpr base::Sentence kLoadingOlderWorkouts{"Loading older validated workouts…",
                                                      "native.host.loadingOlderWorkouts"};
inline constexpr base::Sentence kNoWorkouts{"No validated workouts yet.",
                                            "native.host.noWorkoutsYet"};
inline constexpr base::Sentence kNoOlderWorkouts{"No older validated workouts.",
                                                 "native.host.noOlderWorkouts"};
inline constexpr base::Sentence kWorkoutsAccountChanged{
    "Account changed while workouts were loading. Retry.",
    "native.host.accountChangedLoadingWorkouts"};
inline constexpr base::Sentence kLoadingStandings{"Loading public standings…",
                                                  "native.host.loadingStandings"};
inline constexpr base::Sentence kNoPlaytime{"No local playtime sessions yet.",
                                            "native.host.noPlaytimeYet"};
inline constexpr base::Sentence kProductionConnected{"Production connected",
                                                     "native.host.productionConnected"};
inline constexpr base::Sentence kPreferencesUnreadable{"Desktop preferences could not be read.",
                                                       "native.host.preferencesReadFailed"};
// A locale key: step sharing is not offered by the service.
inline constexpr std::string_view kSharingUnavailableKey = "desktop.walkingPadSharingUnavailable";

// ---------------------------------------------------------------- window side

// Before a recognition correction is queued: only while the games are
// listed and no other correction is pending; then the key is pending, the
// old outcome is cleared and the window is woken. False: drop the command.
bool check_recognition_command(HostCells& host, const ApplicationKey& key);
// Before a sharing change is queued: only while no change is pending, the
// sharing block was loaded for `sharing_generation` and the signed-in
// account is `account_id`; then the change is pending and the sharing
// message cleared, without a wake-up (later writers report). False: drop it.
bool mark_sharing_pending(HostCells& host, std::uint64_t sharing_generation,
                          std::string_view account_id);
void clear_sharing_pending(HostCells& host);

void tracking_control_busy(HostCells& host);
void begin_tracking_control(HostCells& host);
// Also puts the sentence into the notice's tracking diagnostics.
void tracking_control_not_queued(HostCells& host);

void begin_introduction_save(HostCells& host);
void introduction_not_queued(HostCells& host);
// Only when `sequence` is not older than the stored theme sequence.
void theme_not_queued(HostCells& host, std::uint64_t sequence);
void recognition_change_not_queued(HostCells& host, const ApplicationKey& key);
void account_request_not_queued(HostCells& host);

// ---------------------------------------------------------------- account panel

// No change; whether the account request of `generation` is still current.
bool account_request_current(HostCells& host, std::uint64_t generation);
bool show_sending_code(HostCells& host, std::uint64_t generation);
bool show_sign_in_offline(HostCells& host, std::uint64_t generation);
bool show_account_error(HostCells& host, std::uint64_t generation, base::Text text);

// ---------------------------------------------------------------- workouts

void show_workouts_sign_in(HostCells& host);
bool show_workouts_loading(HostCells& host, std::uint64_t generation, bool older_page);
// Rows: loaded with the cursor (an older page's caller has already appended
// them to the rows shown); none: the empty sentence. The week is regrouped
// at the host clock's now either way.
bool apply_workouts_page(HostCells& host, std::uint64_t generation,
                         std::optional<std::uint64_t> next_cursor, std::vector<WorkoutRow> rows,
                         bool older_page);
bool workouts_account_changed(HostCells& host, std::uint64_t generation);
bool show_workouts_error(HostCells& host, std::uint64_t generation, std::string text);

// ---------------------------------------------------------------- standings

void show_standings_offline(HostCells& host);
void show_standings_loading(HostCells& host);
void show_standings_error(HostCells& host, std::string text);
bool store_standings_rows(HostCells& host, std::uint64_t generation, StandingsLoaded standings);

// ---------------------------------------------------------------- presentation

// What one presentation load found.
struct PresentationOutcome {
    // The tracker's view, or why it could not be read.
    base::Result<services::TrackerStatus> tracker;
    // Whether the overview asked for it: only then are the playtime rows and
    // the week rebuilt.
    bool overview_requested = false;
    bool tracking_busy = false;
    // The recognized games, or the discovery's failure text.
    base::Result<RecognitionLoaded> applications;
    // Names and icons by application key text.
    PresentationMap icons;
};
bool apply_presentation(HostCells& host, std::uint64_t generation, PresentationOutcome outcome);
// New rows replace the section (keeping its pending correction and, while
// its application is still listed, the correction outcome); none leaves it.
bool apply_application_rows(HostCells& host, std::uint64_t generation,
                            std::optional<RecognitionLoaded> rows, const PresentationMap& icons);

// ---------------------------------------------------------------- corrections

bool clear_correction(HostCells& host, std::uint64_t generation);
bool fail_correction(HostCells& host, std::uint64_t generation, base::Text text,
                     const ApplicationKey& key);
void refuse_stale_correction(HostCells& host, std::uint64_t queued_generation,
                             std::uint64_t current_generation, const ApplicationKey& key);

// ---------------------------------------------------------------- report, sharing, artwork

// Only while the report `request_id` is being sent: sent, or failed with the
// text.
bool finish_report(HostCells& host, std::uint64_t generation, std::optional<std::string> failure,
                   std::uint64_t request_id);
bool finish_sharing_change(HostCells& host, std::uint64_t generation,
                           std::optional<std::string> message);
// Each picture replaces one stored under the same key; failed fetches add
// nothing. The worker checks the batch's generations first.
void apply_artwork_batch(HostCells& host, std::vector<ArtworkFetched> results);

// ---------------------------------------------------------------- connection

void show_connection_checking(HostCells& host);
// Connected; the sign-in methods the configuration enables (the browser
// ones only when the core may use the network and accepts sign-in
// callbacks) and whether step sharing is offered.
void show_connection_ready(HostCells& host, const backend::AppConfig& config);
void show_connection_failed(HostCells& host, std::string text);
void show_connection_offline(HostCells& host);

// The same change on a record, for the writer above; `browser_sign_in` is
// whether the core both allows the network and accepts sign-in callbacks.
void apply_connection_ready(HostViewState& state, const backend::AppConfig& config,
                            bool browser_sign_in);

// ---------------------------------------------------------------- preferences

void begin_open_at_login_change(HostCells& host);
void finish_open_at_login_change(HostCells& host, const base::Result<bool>& outcome);
void load_open_at_login_state(HostCells& host, const base::Result<bool>& outcome);
// Success keeps the larger sequence but applies the choice even from an
// older request; a failure shows its text only when not older.
void apply_theme_result(HostCells& host, const std::optional<std::string>& failure, Theme theme,
                        std::uint64_t sequence);
void load_preferences(HostCells& host, Theme theme, bool portuguese, bool vietnamese);
void preferences_unreadable(HostCells& host);
void apply_language(HostCells& host, resources::Language language);
void language_not_saved(HostCells& host, std::string text);
void finish_introduction_save(HostCells& host, const std::optional<std::string>& failure);
// The onboarding row: its flag, absent, or a failed read (whose text is
// dropped: the introduction shows again).
void load_onboarding_state(HostCells& host, const base::Result<std::optional<bool>>& row);
void onboarding_state_unavailable(HostCells& host);

}  // namespace host
