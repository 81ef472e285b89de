// The host's loaders of this file: the public standings, the production
// connection check and the delayed follow-up refresh.
//
// A loader returns nothing: its whole outcome is what it publishes through
// the overview's writers (overview_writers.hpp). It never retries; a
// failure leaves one sentence in its section, and the next attempt comes
// from a command or the automatic refresh. Only the loaded standings
// depend on the account generation; the status texts and the connection
// check do not.
//
// Threads: the two loads run inside the worker task, one at a time; the
// follow-up is a task of its own that sleeps, clears a flag and sends.
#pragma once

#include <chrono>
#include <memory>

#include "native-app/host/worker_context.hpp"
#include "native-core/leaderboard.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

// The standings of one metric. Nothing at all while the window is inactive;
// the offline preview's sentence without a request; otherwise the loading
// text, then the failure text or the rows (dropped when the account changed
// meanwhile), and in every case after a fetch the artwork refresh.
rt::Task<> load_standings(WorkerContext& context, leaderboard::StandingsMetric metric);

// The production connection check: the offline preview's state without a
// request; otherwise checking, then connected with the sign-in methods and
// step sharing of the configuration, or failed with the check's sentence.
rt::Task<> check_production(WorkerContext& context);

// Sleeps `delay` plus 50 ms, clears the follow-up pending flag and queues an
// automatic `Refresh` under the account generation of that moment (waiting
// for room; a closed queue drops it).
rt::Task<> send_delayed_follow_up(std::chrono::nanoseconds delay, std::shared_ptr<HostCells> host);
inline constexpr std::chrono::milliseconds kFollowUpMargin{50};

// Schedules one `Refresh` (manual 0) after `delay` plus 50 ms; a request
// while one is pending is dropped.
void schedule_follow_up(const std::shared_ptr<HostCells>& host, std::chrono::nanoseconds delay);

}  // namespace host
