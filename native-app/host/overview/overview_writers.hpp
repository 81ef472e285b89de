// The overview's view-state writers: the tracking controls, the recognized
// games and their corrections, the validated workouts, the standings and
// their artwork, the presentation loads and the production connection.
// Each follows the host's writer protocol (host_cells.hpp): one change
// under the view-state lock, a wake-up only when the record changed, and,
// for those that take a generation, only while the account generation
// still holds it.
//
// Threads: any; the window-side ones run on the UI thread, the others on
// the worker and its loaders. Callers must not hold the view-state lock.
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

// ---------------------------------------------------------------- sentences

inline constexpr std::string_view kTrackingControlBusy =
    "A tracking control is already being applied.";
inline constexpr std::string_view kTrackingControlNotQueued =
    "The tracking control was not queued. Wait for the native host and retry.";
inline constexpr base::Sentence kRecognitionChangeNotQueued{
    "The recognition change was not queued. Wait for the native host and retry.",
    "native.host.recognitionNotQueued"};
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

// A locale key: step sharing is not offered by the service.
inline constexpr std::string_view kSharingUnavailableKey = "desktop.walkingPadSharingUnavailable";

// ---------------------------------------------------------------- window side

// Before a recognition correction is queued: only while the games are
// listed and no other correction is pending; then the key is pending, the
// old outcome is cleared and the window is woken. False: drop the command.
bool check_recognition_command(HostCells& host, const ApplicationKey& key);

void tracking_control_busy(HostCells& host);
void begin_tracking_control(HostCells& host);
// Also puts the sentence into the notice's tracking diagnostics.
void tracking_control_not_queued(HostCells& host);
void recognition_change_not_queued(HostCells& host, const ApplicationKey& key);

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

// ---------------------------------------------------------------- artwork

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

}  // namespace host
