// The host's tasks, as `NativeHost::create`, `shutdown` and
// `schedule_follow_up` spawn them; the watchers and relays, the artwork
// loader and the step-bridge writer have their own files.
//
// The send tasks are complete. The others are minimal stand-ins, each in
// its own function with the inputs and the end it will keep:
//   - `run_worker` reads the priority queue before the command queue, ends
//     on Shutdown (after aborting the artwork loader and shutting the core
//     down) or when a queue closes, and handles no other message yet;
//   - `watch_account_restoration` sends AccountChanged once.
#pragma once

#include <chrono>
#include <memory>

#include "native-app/host/native_host.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

namespace host {

rt::Task<> run_worker(WorkerContext context);

rt::Task<> watch_account_restoration(WatchdogContext context);

// Waits for room on the priority queue and sends Shutdown; a closed queue
// drops it.
rt::Task<> send_shutdown(HostQueueSender priority);

// Waits for room and sends the code; a closed channel drops it.
rt::Task<> send_app_event(AppCommandSender sender, AppCommand code);

// Sleeps `delay` plus 50 ms, clears the pending flag and queues a
// `Refresh` with manual 0 under the account generation of that moment.
rt::Task<> send_delayed_follow_up(std::chrono::nanoseconds delay, std::shared_ptr<HostCells> host);

}  // namespace host
