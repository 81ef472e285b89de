/*
 * Turns the outcome of a command or a load into a single change of the shared view state. Writers
 * without a generation go through `publish`; those given one go through `update_view_if_current`,
 * so a result that belongs to an earlier account is dropped. Workouts, standings and playtime are
 * assigned whole, which is how a loading text gives way to rows, an empty sentence or a failure.
 * Corrections and tracking controls instead edit the section in place, and only when it holds
 * something to edit. A correction starts in `check_recognition_command`, whose pending mark a
 * later writer has to take away again.
 */
#include "native-app/host/overview/overview_writers.hpp"

#include <algorithm>
#include <limits>

#include "native-app/host/overview/calendar.hpp"

namespace host {
namespace {

// The week as it stands at the host clock's now.
void regroup_week(HostViewState& state, const base::Clock& clock) {
    // The clock's value is unsigned, so it is capped before the cast: 2^63 becomes 2^63 - 1
    // instead of a negative time.
    const auto now = static_cast<std::int64_t>(
        std::min<std::uint64_t>(clock.wall_ms(), std::numeric_limits<std::int64_t>::max()));
    // The grouping reads the record itself, so a caller stores its new workouts or playtime rows
    // first; the other order would group the previous ones.
    state.playtime_days = calendar::group_playtime_by_day(state, now);
}

// Run before a configuration's methods are applied and whenever the connection is lost, so that a
// method offered earlier cannot linger.
void no_sign_in_methods(AccountPanel& account) {
    account.email_sign_in_available = false;
    account.google_sign_in_available = false;
    account.riot_sign_in_available = false;
    account.apple_sign_in_available = false;
}

// The outcome of a correction for `key`: the pending mark goes when it is
// that key's.
void set_correction_outcome(RecognitionLoaded& loaded, const ApplicationKey& key, base::Text text) {
    // An empty mark equals no key, so nothing is reset then. With A pending and an outcome for B,
    // A stays pending while the notice becomes B's.
    if (loaded.pending_correction == key)
        loaded.pending_correction.reset();
    loaded.correction_notice = CorrectionNotice{key, std::move(text)};
}

}  // namespace

// ---------------------------------------------------------------- window side

bool check_recognition_command(HostCells& host, const ApplicationKey& key) {
    // The test and the mark happen under one hold of the lock. Were it released in between, two
    // commands could both find nothing pending and both be queued.
    auto state = host.view_state.lock();
    if (state.poisoned())
        return false;
    auto* loaded = std::get_if<RecognitionLoaded>(&state->recognition);
    // A pending correction of any application refuses the command, not just one for the same key.
    if (loaded == nullptr || loaded->pending_correction)
        return false;
    loaded->correction_notice.reset();
    loaded->pending_correction = key;
    // This writer does not use `publish`, so it has to wake the window itself.
    post_change_notice(host);
    return true;
}

void tracking_control_busy(HostCells& host) {
    // Only the detail changes: the busy mark belongs to the control that is still being applied.
    publish(host, [](HostViewState& state) {
        if (state.recognition_status)
            state.recognition_status->detail = std::string(kTrackingControlBusy);
    });
}

void begin_tracking_control(HostCells& host) {
    publish(host, [](HostViewState& state) {
        // Outside the condition, so the diagnostics of an earlier attempt go even when there is no
        // recognition status to mark busy.
        strip_tracking_diagnostics(state);
        if (state.recognition_status) {
            state.recognition_status->tracking_busy = true;
            state.recognition_status->detail.reset();
        }
    });
}

void tracking_control_not_queued(HostCells& host) {
    publish(host, [](HostViewState& state) {
        if (state.recognition_status) {
            // Takes back the mark set by `begin_tracking_control`, since no queued command will
            // finish this control.
            state.recognition_status->tracking_busy = false;
            state.recognition_status->detail = std::string(kTrackingControlNotQueued);
        }
        append_tracking_diagnostics(state, kTrackingControlNotQueued);
    });
}

void recognition_change_not_queued(HostCells& host, const ApplicationKey& key) {
    publish(host, [&key](HostViewState& state) {
        // Clearing the mark of `check_recognition_command` lets the next correction through. When
        // the games are no longer listed there is no mark to clear, and the sentence is dropped.
        if (auto* loaded = std::get_if<RecognitionLoaded>(&state.recognition))
            set_correction_outcome(*loaded, key, base::Text(kRecognitionChangeNotQueued));
    });
}

// ---------------------------------------------------------------- workouts

void show_workouts_sign_in(HostCells& host) {
    publish(host, [](HostViewState& state) {
        state.workouts = WorkoutsMessage{base::Text(kSignInForWorkouts)};
    });
}

bool show_workouts_loading(HostCells& host, std::uint64_t generation, bool older_page) {
    // The loading text replaces the rows for an older page too, so a caller that will append to
    // them has to take them before this call.
    return update_view_if_current(host, generation, [older_page](HostViewState& state) {
        state.workouts =
            WorkoutsLoading{base::Text(older_page ? kLoadingOlderWorkouts : kLoadingWorkouts)};
    });
}

bool apply_workouts_page(HostCells& host, std::uint64_t generation,
                         std::optional<std::uint64_t> next_cursor, std::vector<WorkoutRow> rows,
                         bool older_page) {
    const base::Clock& clock = host.clock;
    return update_view_if_current(host, generation, [&](HostViewState& state) {
        // The cursor is kept only beside rows; an empty result discards it together with whatever
        // the section showed.
        if (rows.empty())
            state.workouts = WorkoutsEmpty{base::Text(older_page ? kNoOlderWorkouts : kNoWorkouts)};
        else
            state.workouts = WorkoutsLoaded{std::move(rows), next_cursor};
        regroup_week(state, clock);
    });
}

bool workouts_account_changed(HostCells& host, std::uint64_t generation) {
    // The generation has to be the account's present one. If a load began under 4 and the account
    // is now at 5, passing 4 would write nothing and leave the loading text standing.
    return update_view_if_current(host, generation, [](HostViewState& state) {
        state.workouts = WorkoutsFailed{base::Text(kWorkoutsAccountChanged)};
    });
}

bool show_workouts_error(HostCells& host, std::uint64_t generation, std::string text) {
    return update_view_if_current(host, generation, [&text](HostViewState& state) {
        state.workouts = WorkoutsFailed{std::move(text)};
    });
}

// ---------------------------------------------------------------- standings

void show_standings_offline(HostCells& host) {
    publish(host, [](HostViewState& state) {
        state.standings = StandingsMessage{base::Text(kOfflineStandings)};
    });
}

void show_standings_loading(HostCells& host) {
    publish(host, [](HostViewState& state) {
        state.standings = StandingsLoading{base::Text(kLoadingStandings)};
    });
}

void show_standings_error(HostCells& host, std::string text) {
    publish(host,
            [&text](HostViewState& state) { state.standings = StandingsFailed{std::move(text)}; });
}

bool store_standings_rows(HostCells& host, std::uint64_t generation, StandingsLoaded standings) {
    // When the generation no longer holds, the section keeps what it had, for instance the text of
    // `show_standings_loading`.
    return update_view_if_current(host, generation, [&standings](HostViewState& state) {
        state.standings = std::move(standings);
    });
}

// ---------------------------------------------------------------- presentation

bool apply_presentation(HostCells& host, std::uint64_t generation, PresentationOutcome outcome) {
    const base::Clock& clock = host.clock;
    return update_view_if_current(host, generation, [&](HostViewState& state) {
        // A tracker that could not be read affects only the notice: the status, playtime and week
        // stay as they were, and the applications below are still applied.
        if (!outcome.tracker) {
            state.notice = std::move(outcome.tracker.error());
        } else {
            services::TrackerStatus& status = *outcome.tracker;
            // The sessions are taken out before the status is applied. A moved-from vector has no
            // specified contents, so the `clear` makes it surely empty for `apply_tracker_status`.
            std::vector<local_store::SessionRecord> recent = std::move(status.recent);
            status.recent.clear();
            apply_tracker_status(state, status, outcome.tracking_busy);
            // Without this request the load read only the session view, so missing sessions there
            // must not turn the playtime section into its empty sentence.
            if (outcome.overview_requested) {
                // A storage error outranks the rows: a status with an error and three sessions
                // shows the failure.
                if (status.error)
                    state.playtime = PlaytimeFailed{*status.error};
                else if (!recent.empty())
                    state.playtime = PlaytimeRows{playtime_rows(std::move(recent))};
                else
                    state.playtime = PlaytimeEmpty{base::Text(kNoPlaytime)};
                regroup_week(state, clock);
            }
        }
        // A failure replaces the whole section, including a pending correction and its outcome.
        // New rows are first merged with the old section, which is why it is passed in before
        // being overwritten.
        if (!outcome.applications)
            state.recognition = RecognitionFailed{std::move(outcome.applications.error())};
        else
            state.recognition =
                carry_over_correction_state(state.recognition, std::move(*outcome.applications));
        // Has to come last, so that the names and icons land on the rows just stored and not on
        // those they replaced.
        apply_presentation_to_rows(state, outcome.icons);
    });
}

bool apply_application_rows(HostCells& host, std::uint64_t generation,
                            std::optional<RecognitionLoaded> rows, const PresentationMap& icons) {
    return update_view_if_current(host, generation, [&](HostViewState& state) {
        if (rows)
            state.recognition = carry_over_correction_state(state.recognition, std::move(*rows));
        // Runs without new rows as well, which lets freshly cached names and icons reach the rows
        // already listed.
        apply_presentation_to_rows(state, icons);
    });
}

// ---------------------------------------------------------------- corrections

bool clear_correction(HostCells& host, std::uint64_t generation) {
    return update_view_if_current(host, generation, [](HostViewState& state) {
        // No key is given, so the mark and the outcome go whichever application they belong to;
        // `fail_correction` goes by key instead.
        if (auto* loaded = std::get_if<RecognitionLoaded>(&state.recognition)) {
            loaded->pending_correction.reset();
            loaded->correction_notice.reset();
        }
    });
}

bool fail_correction(HostCells& host, std::uint64_t generation, base::Text text,
                     const ApplicationKey& key) {
    return update_view_if_current(host, generation, [&](HostViewState& state) {
        if (auto* loaded = std::get_if<RecognitionLoaded>(&state.recognition))
            set_correction_outcome(*loaded, key, std::move(text));
    });
}

void refuse_stale_correction(HostCells& host, std::uint64_t queued_generation,
                             std::uint64_t current_generation, const ApplicationKey& key) {
    // The command was queued under an account that may be gone, so a write checked against its
    // generation would be refused. Both generations are handed on for the comparison instead.
    publish(host, [&](HostViewState& state) {
        correction_account_changed(state, queued_generation, current_generation, key);
    });
}

// ---------------------------------------------------------------- report, sharing, artwork

void apply_artwork_batch(HostCells& host, std::vector<ArtworkFetched> results) {
    publish(host, [&results](HostViewState& state) {
        // The batch is merged into a copy, which then replaces the stored map in one assignment.
        SharedMap<ArtworkKey, SharedImage>::Map stored = state.standings_artwork.get();
        bool added = false;
        for (ArtworkFetched& fetched : results) {
            if (!fetched.image)
                continue;
            // If a key occurs twice in a batch, the later picture wins.
            stored.insert_or_assign(std::move(fetched.key), std::move(*fetched.image));
            added = true;
        }
        // When every fetch failed the stored map is left alone, so the batch causes no change.
        if (added)
            state.standings_artwork = SharedMap<ArtworkKey, SharedImage>(std::move(stored));
    });
}

// ---------------------------------------------------------------- connection

void show_connection_checking(HostCells& host) {
    // Sharing is withdrawn for the duration of the check, but the sign-in methods stay as they are
    // until the outcome settles them.
    publish(host, [](HostViewState& state) {
        state.walking_pad.sharing_supported = false;
        state.connection = ConnectionState::Checking;
        state.connection_text = base::Text(kCheckingProduction);
    });
}

void apply_connection_ready(HostViewState& state, const backend::AppConfig& config,
                            bool browser_sign_in) {
    state.connection = ConnectionState::Connected;
    state.connection_text = base::Text(kProductionConnected);
    AccountPanel& account = state.account;
    // Starting from none means that a missing sign-in section, or one of a version other than 1,
    // leaves no method on offer.
    no_sign_in_methods(account);
    if (config.desktop_auth && config.desktop_auth->version == 1) {
        const backend::DesktopAuth& methods = *config.desktop_auth;
        // Both switches must be on. With every switch on but `browser_sign_in` false, email is the
        // only method offered.
        account.email_sign_in_available = methods.email_otp && config.email_otp_enabled;
        if (browser_sign_in) {
            account.google_sign_in_available = methods.google;
            account.riot_sign_in_available = methods.riot && config.riot_oauth_sign_in_enabled;
            account.apple_sign_in_available = methods.apple;
        }
    }
    WalkingPadSection& pad = state.walking_pad;
    pad.sharing_supported =
        config.desktop_movement_steps && config.desktop_movement_steps->version == 1;
    // Only the sentence about unavailable sharing is removed, as it has just become untrue;
    // another message stays.
    if (pad.sharing_supported && pad.sharing_message == kSharingUnavailableKey)
        pad.sharing_message.reset();
}

void show_connection_ready(HostCells& host, const backend::AppConfig& config) {
    // Worked out before `publish`, so the core is not questioned while the view state is locked.
    // Without a core the browser methods stay off.
    const bool browser_sign_in = host.services && host.services->network_allowed() &&
                                 host.services->accepts_sign_in_callbacks();
    publish(host,
            [&](HostViewState& state) { apply_connection_ready(state, config, browser_sign_in); });
}

void show_connection_failed(HostCells& host, std::string text) {
    publish(host, [&text](HostViewState& state) {
        state.connection = ConnectionState::Failed;
        state.connection_text = std::move(text);
        no_sign_in_methods(state.account);
        state.walking_pad.sharing_supported = false;
    });
}

void show_connection_offline(HostCells& host) {
    publish(host, [](HostViewState& state) {
        state.connection = ConnectionState::OfflinePreview;
        state.connection_text = base::Text(kOfflineConnection);
        no_sign_in_methods(state.account);
        state.walking_pad.sharing_supported = false;
    });
}

}  // namespace host
