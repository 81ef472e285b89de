// The host worker: the one long-lived task that runs every window command
// and every internal follow-up, one message at a time, and the small tasks
// around its two queues: the account-restoration watchdog and the send
// tasks that deliver one message when a direct try-send found its channel
// full.
//
// The worker looks at the priority queue before the command queue on every
// wake-up, so Shutdown and the account messages overtake queued commands.
// It runs each message to its end (awaiting service calls, account
// requests, loads and settings reads) and publishes every outcome through
// the features' view-state writers (account/account_writers.hpp,
// overview/overview_writers.hpp, preferences/preference_writers.hpp, under
// the protocol of host_cells.hpp); a handler's failure ends as a view-state
// text, never as the end of the loop. A message whose account mapping
// changed the signed-in identity is followed by a presentation reload, so
// that the recognised games cleared with the old account come back. It
// ends after Shutdown, or when a queue closes; messages still queued then
// are dropped.
//
// States and transitions of the two queues and their worker:
//
//   commands (capacity 24)   ◀── enqueue [UI thread: try-send; a full queue
//                                shows the busy notice, a closed one the
//                                stopped notice, the command is dropped]
//                            ◀── follow-ups, artwork batches [host tasks]
//   priority (capacity 2)    ◀── Shutdown, AccountChanged,
//                                AccountRestorationSlow, AccountRequestFinished
//                                [send tasks that wait for room]
//
//   running ──message──▶ handling one message ──done──▶ running
//   running ──Shutdown──▶ shutting down the core [blocking pool] ──▶ ended
//   running ──a queue closed──▶ ended
//
// Invariants:
//   (1) Every wake-up takes the priority queue first: Shutdown and the
//       account messages overtake queued commands.
//   (2) One message at a time, each run to its end: no two handlers ever
//       change the view state at once.
//   (3) The UI thread never waits for a queue: a full command queue drops
//       the command with the busy notice.
//   (4) StartupPreferences is the first message the worker takes (queued
//       by `create` before anything else can be).
//   (5) Once ended the worker takes nothing more: messages still queued
//       are dropped, and `enqueue` shows the stopped notice.
//
// Threads: the worker is one task on the runtime's workers; it may move
// between them between awaits. It holds no lock across an await. Blocking
// reads (the settings rows, launch at login) go to the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>

#include "native-app/host/app_commands.hpp"
#include "native-app/host/host_cells.hpp"
#include "native-app/host/worker_context.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

// The task body; the context is moved in. `NativeHost::create` spawns it and
// then queues StartupPreferences, so that it is always the first message.
rt::Task<> run_worker(WorkerContext context);

// Follows a restoring account: at most 120 reads, 250 ms apart, while no
// account request is pending and the account generation stays the one read
// at the start. Sends at most one message on the priority queue:
// AccountChanged when the status leaves Restoring, the read's error text,
// or after the last attempt the slow-restoration notice.
rt::Task<> watch_account_restoration(WatchdogContext context);
inline constexpr std::size_t kRestorationAttempts = 120;
inline constexpr std::chrono::milliseconds kRestorationInterval{250};
inline constexpr base::Sentence kRestorationSlow{
    "Account restoration is taking longer than expected. Reopen the window to retry.",
    "native.host.accountRestorationSlow"};

// Waits for room on the priority queue and sends Shutdown; a closed queue
// drops it.
rt::Task<> send_shutdown(HostQueueSender priority);

// Waits for room on the priority queue and sends AccountChanged, so that the
// worker reads the account again after an account command was not queued.
rt::Task<> send_account_request(HostQueueSender priority);

// Waits for room and sends the code; a closed channel drops it.
rt::Task<> send_app_event(AppCommandSender sender, AppCommand code);

}  // namespace host
