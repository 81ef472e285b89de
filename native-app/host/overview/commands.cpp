/*
 * Sends a dequeued command through one chain of type tests to a loader, a group handler or a
 * blocking tracker call, and awaits it before returning. The automatic refresh keeps its progress
 * in the worker context between calls: retry count, start times by account key, sequence number
 * and the refresh in flight. It starts loading once the online, generation, in-flight and cooldown
 * tests have passed in that order. Tracker calls end in apply_tracking_result, which writes the
 * view state first and then releases the busy flag.
 */
#include "native-app/host/overview/commands.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "native-app/host/command_groups.hpp"
#include "native-app/host/overview/loaders.hpp"
#include "native-app/host/overview/presentation.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-app/host/overview/workouts.hpp"
#include "native-core/leaderboard.hpp"
#include "native-core/services/services.hpp"

namespace host {
namespace {

// What the in-flight check compares: the account key as a target.
CorrectionTarget target_of(const RefreshKey& key) {
    return CorrectionTarget{key.account_id, key.player_id};
}

// A stop or resume: the tracker call waits for the local database.
template <class Call>
rt::Task<> run_tracking_control(HostCells& host, Call call) {
    // An error is handed on rather than ending the task early, because apply_tracking_result is
    // what clears the busy flag.
    base::Result<services::TrackerStatus> outcome = co_await rt::spawn_blocking(std::move(call));
    apply_tracking_result(host, std::move(outcome));
}

// `manual` shortens the delay in some states but does not bypass the cooldown. The presentation is
// refreshed even when offline, since that step precedes the online test.
rt::Task<> automatic_refresh(WorkerContext& context, bool manual) {
    HostCells& host = *context.host;
    const std::shared_ptr<HostCells>& shared = context.host;
    context.overview_requested = true;
    co_await refresh_presentation(context);
    if (!host.online)
        co_return;

    // Read after the wait above, so an account change during the presentation refresh is noticed
    // here.
    const std::uint64_t generation = host.account_generation.load();
    if (context.mapped_generation != generation) {
        // The account changed (a sign-in, a sign-out) and its state is not
        // mapped yet.
        if (context.retry_count < kRefreshRetries) {
            // The count returns to zero once a refresh starts below, so an account that stays
            // unmapped cannot keep rescheduling itself.
            ++context.retry_count;
            schedule_follow_up(shared, kQuickRefreshDelay);
        }
        co_return;
    }
    if (!context.cached_account)
        co_return;
    const CachedAccount& account = *context.cached_account;
    const RefreshKey key{account.account_id, account.player_id};

    // A record of another account or generation does not block, so a new sign-in can start its
    // refresh while the old one still waits for its workouts.
    if (const auto& running = context.in_flight_refresh;
        running && !correction_target_changed(target_of(running->key), running->account_generation,
                                              target_of(key), account.generation))
        co_return;  // its workouts follow-up has not run yet

    const base::MonoTime now = host.runtime.now();
    std::optional<base::MonoTime> recorded;
    // Copied out before try_start_cooldown works on the same map; the remaining time at the end is
    // measured from this earlier start.
    if (const auto found = context.refresh_times.find(key); found != context.refresh_times.end())
        recorded = found->second;

    RefreshDelay next;
    {
        // The lock ends with this block and is not held across the waits below. A poisoned state
        // leaves the defaults: 30 s and no prompting.
        auto view = host.view_state.lock();
        if (!view.poisoned())
            next = next_refresh_delay(*view, manual, recorded.has_value());
    }

    if (try_start_cooldown(context.refresh_times, key, now, next.delay)) {
        context.retry_count = 0;
        const std::uint64_t sequence = ++context.refresh_sequence;
        // Set before the standings are awaited; the follow-up message carries the same sequence
        // number to tie it to this refresh.
        context.in_flight_refresh = InFlightRefresh{key, sequence, account.generation};
        co_await load_standings(context, leaderboard::StandingsMetric::minutes);
        // try_send does not wait for room: the queue is emptied by the worker running this code,
        // so waiting here could stall it.
        auto follow_up = HostMessage(HostMessage::RefreshWorkouts{sequence});
        if (host.commands.try_send(std::move(follow_up)) == rt::SendStatus::Full)
            co_await refresh_workouts(context, sequence);
        co_return;
    }
    if (next.prompting) {
        // Dereferencing relies on try_start_cooldown accepting a key that has no recorded start.
        const auto since = now - *recorded;
        // With a 30 s delay and a start 12 s ago, 18 s remain; the clamp keeps the result from
        // going negative.
        const auto remaining = since >= next.delay ? std::chrono::nanoseconds::zero()
                                                   : std::chrono::nanoseconds(next.delay - since);
        schedule_follow_up(shared, remaining);
    }
}

}  // namespace

RefreshDelay next_refresh_delay(const HostViewState& state, bool manual, bool recorded) {
    const bool workouts_settled = std::holds_alternative<WorkoutsLoaded>(state.workouts) ||
                                  std::holds_alternative<WorkoutsEmpty>(state.workouts);
    const bool prompting = std::holds_alternative<WorkoutsMessage>(state.workouts);
    // Settled is defined by exclusion, so a new alternative of the standings variant counts as
    // settled unless it is listed here.
    const bool standings_settled = !std::holds_alternative<StandingsMessage>(state.standings) &&
                                   !std::holds_alternative<StandingsLoading>(state.standings) &&
                                   !std::holds_alternative<StandingsFailed>(state.standings);
    RefreshDelay next{kRefreshDelay, prompting};
    // The settled case is tested first, so a manual refresh over shown results still waits 300 s.
    // While prompting, a first automatic try gets 5 s and one with a recorded start gets 30 s.
    if (workouts_settled && standings_settled)
        next.delay = kSettledRefreshDelay;
    else if (manual || (prompting && !recorded))
        next.delay = kQuickRefreshDelay;
    return next;
}

rt::Task<> handle_command(WorkerContext& context, UiCommand command,
                          std::uint64_t dispatch_generation) {
    HostCells& host = *context.host;
    if (WindowCommands::has(command) && !host.window_active.load())
        co_return;

    if (std::holds_alternative<UiCommand::RefreshOverview>(command.value)) {
        context.overview_requested = true;
        co_await refresh_presentation(context);
        // Loads the first page directly, with neither the cooldown nor the in-flight record of the
        // automatic refresh.
        if (host.online)
            co_await load_workouts(context, std::nullopt, false);
    } else if (const auto* refresh = std::get_if<UiCommand::Refresh>(&command.value)) {
        co_await automatic_refresh(context, refresh->manual);
    } else if (const auto* standings = std::get_if<UiCommand::LoadStandings>(&command.value)) {
        co_await load_standings(context, standings->metric);
    } else if (const auto* older = std::get_if<UiCommand::LoadOlderWorkouts>(&command.value)) {
        co_await load_workouts(context, older->cursor, true);
    } else if (const auto* stop = std::get_if<UiCommand::StopSession>(&command.value)) {
        // The handle and key are captured by value because the call runs on another thread.
        auto call = [core = host.services, key = stop->upload_id] {
            return services::stop_play_session(core, key);
        };
        co_await run_tracking_control(host, std::move(call));
    } else if (std::holds_alternative<UiCommand::ResumeTracking>(command.value)) {
        auto call = [core = host.services] { return services::refresh_tracking_now(core); };
        co_await run_tracking_control(host, std::move(call));
    } else if (std::holds_alternative<UiCommand::CorrectRecognition>(command.value)) {
        co_await handle_correction_command(context, std::move(command), dispatch_generation);
    } else if (PreferenceCommands::has(command)) {
        co_await handle_preference_command(context, std::move(command), dispatch_generation);
    } else if (ReportOrSharingCommands::has(command)) {
        co_await handle_report_or_sharing_command(context, std::move(command), dispatch_generation);
    } else if (std::holds_alternative<UiCommand::CheckConnection>(command.value)) {
        co_await check_production(context);
    } else if (std::holds_alternative<UiCommand::UpdateAction>(command.value)) {
        // The window sends it to the application itself.
    } else {
        // The account commands, and the device commands the window never
        // queues (they end there without a request).
        co_await handle_account_command(context, std::move(command), dispatch_generation);
    }
}

void apply_tracking_result(HostCells& host, base::Result<services::TrackerStatus> outcome) {
    if (!outcome) {
        const std::string& error = outcome.error();
        publish(host, [&error](HostViewState& state) {
            // The status record may be absent; the diagnostics line below is added either way.
            if (state.recognition_status) {
                state.recognition_status->tracking_busy = false;
                state.recognition_status->detail = error;
            }
            append_tracking_diagnostics(state, error);
        });
    } else {
        // Copied under its own lock, which is released before publish runs. A poisoned
        // presentation leaves the map empty.
        PresentationMap presentation;
        {
            auto latest = host.presentation.lock();
            if (!latest.poisoned())
                presentation = *latest;
        }
        publish(host, [&](HostViewState& state) {
            apply_tracker_status(state, *outcome, false);
            apply_presentation_to_rows(state, presentation);
            strip_tracking_diagnostics(state);
        });
    }
    // Last and always, so that a poisoned state never blocks the next
    // stop or resume for good.
    host.tracking_control_busy.store(false);
}

}  // namespace host
