// The host's tasks, as `NativeHost::create`, `apply_standings` and
// `start_step_bridge` spawn them (the worker, its watchdog and its send
// tasks are in worker.hpp, the follow-up in loaders.hpp).
//
// Minimal stand-ins, each in its own function with the inputs and the end
// it will keep:
//   - `relay_service_events` waits until the window signal closes;
//   - the device watchers post a change notice on each change of their
//     device's state, so the snapshot shows new readings;
//   - `run_artwork_loader` fetches nothing;
//   - `run_step_bridge` opens the publisher and writes a payload each
//     second with sharing off (the pad shows disconnected, never steps).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "native-app/host/native_host.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

namespace host {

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

}  // namespace host
