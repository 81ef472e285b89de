// The worker's handling of one queued window command.
//
// The window has done its part on the UI thread already (checked the
// input, set busy flags and interim texts, stamped the account generation);
// the worker runs the command to its end against the services and writes
// every outcome through the writers. The overview, standings, older
// workouts, refresh and connection commands do nothing while the window is
// inactive. The command groups (correction, preferences, account, report
// and sharing) have handlers of their own (command_groups.hpp).
//
// The automatic refresh (`Refresh`) refreshes the presentation and, when a
// refresh of the signed-in account is due, the standings (minutes) and then
// the first workouts page through the command queue (inline when the queue
// is full). A refresh is due when the last one for the same account key is
// at least the delay old: 300 s while workouts and standings both show
// results, otherwise 5 s for a manual retry or a first try while workouts
// still prompt, else 30 s. While the workouts still prompt, a refresh that
// is not due schedules one delayed retry for the remaining time; right
// after a sign-in or a sign-out, before the account state is mapped, up to
// three 5 s retries. Whether a refresh is due is the cool-down of the
// account key (`try_start_cooldown`); whether one is still in flight for
// it compares the key and its generation (`correction_target_changed`).
//
// Threads: the worker, one command at a time; the tracker calls run on the
// blocking pool; the view state is locked only for the delay computation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "native-app/host/ui_command.hpp"
#include "native-app/host/view_state.hpp"
#include "native-app/host/worker_context.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

// Runs one queued window command to its end; `dispatch_generation` is the
// account generation the window stamped on it.
rt::Task<> handle_command(WorkerContext& context, UiCommand command,
                          std::uint64_t dispatch_generation);

inline constexpr std::chrono::seconds kSettledRefreshDelay{300};
inline constexpr std::chrono::seconds kQuickRefreshDelay{5};
inline constexpr std::chrono::seconds kRefreshDelay{30};
inline constexpr std::uint8_t kRefreshRetries = 3;

struct RefreshDelay {
    std::chrono::seconds delay{kRefreshDelay};
    // The workouts still show their first message (sign-in or offline).
    bool prompting = false;
    friend bool operator==(const RefreshDelay&, const RefreshDelay&) = default;
};

// The delay before the next automatic refresh, from the workouts and
// standings sections; `recorded`: a refresh for the key started before.
RefreshDelay next_refresh_delay(const HostViewState& state, bool manual, bool recorded);

// The outcome of a stop-session or resume-tracking request: a tracker
// status or an error text. Clears the busy marker in every case.
void apply_tracking_result(HostCells& host, base::Result<services::TrackerStatus> outcome);

}  // namespace host
