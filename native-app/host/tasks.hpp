// The host's tasks, as `NativeHost::create`, `shutdown`, `apply_standings`,
// `schedule_follow_up` and `start_step_bridge` spawn them.
//
// The send tasks are complete. The others are minimal stand-ins, each in
// its own function with the inputs and the end it will keep:
//   - `run_worker` reads the priority queue before the command queue, ends
//     on Shutdown (after aborting the artwork loader and shutting the core
//     down) or when a queue closes, and handles no other message yet;
//   - `relay_service_events` waits until the window signal closes;
//   - the device watchers post a change notice on each change of their
//     device's state, so the snapshot shows new readings;
//   - `watch_account_restoration` sends AccountChanged once;
//   - `run_artwork_loader` fetches nothing;
//   - `run_step_bridge` opens the publisher and writes a payload each
//     second with sharing off (the pad shows disconnected, never steps).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "native-app/host/native_host.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

namespace host {

rt::Task<> run_worker(WorkerContext context);

rt::Task<> relay_service_events(rt::WatchReceiver<bool> window_signal,
                                rt::WatchReceiver<bool> worker_signal,
                                rt::WatchReceiver<rt::Unit> tracker, HostQueueSender commands,
                                HostQueueSender priority);

rt::Task<> watch_heart_rate_account(std::shared_ptr<HostCells> host,
                                    rt::WatchReceiver<rt::Unit> device_changes,
                                    rt::WatchReceiver<rt::Unit> account_changes);
rt::Task<> watch_walking_pad_account(std::shared_ptr<HostCells> host,
                                     rt::WatchReceiver<rt::Unit> device_changes,
                                     rt::WatchReceiver<rt::Unit> account_changes,
                                     rt::BroadcastReceiver<walking_pad::StepSample> samples);

rt::Task<> watch_account_restoration(WatchdogContext context);

// The standings-artwork loader for the missing keys of one artwork
// generation; its batches go to the command queue.
rt::Task<> run_artwork_loader(std::vector<ArtworkKey> keys, std::uint64_t artwork_generation,
                              std::uint64_t account_generation,
                              std::shared_ptr<artwork::ArtworkStore> client,
                              HostQueueSender commands);

// The step-bridge writer of one add-on folder. It never keeps the pad
// alive.
rt::Task<> run_step_bridge(std::filesystem::path folder,
                           std::weak_ptr<walking_pad::WalkingPadState> pad,
                           std::shared_ptr<OwnerCell> owner, AccountSource accounts,
                           const base::Clock* clock);

// Waits for room on the priority queue and sends Shutdown; a closed queue
// drops it.
rt::Task<> send_shutdown(HostQueueSender priority);

// Waits for room and sends the code; a closed channel drops it.
rt::Task<> send_app_event(AppCommandSender sender, AppCommand code);

// Sleeps `delay` plus 50 ms, clears the pending flag and queues a
// `Refresh` with manual 0 under the account generation of that moment.
rt::Task<> send_delayed_follow_up(std::chrono::nanoseconds delay, std::shared_ptr<HostCells> host);

}  // namespace host
