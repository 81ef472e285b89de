// The devices' account watchers: they keep each device's selection with the
// account that made it and store the walking pad's steps for that account.
//
// `watch_heart_rate_account` and `watch_walking_pad_account` follow their
// device's state and the account watch. A device selected for an account
// generation that is no longer current (or when the account cannot be read)
// is stopped and its owner cleared; every wake-up then wakes the window, so
// new readings show. The walking-pad watcher also stores each step sample of
// the owned, current pad session.
//
// Each waits with `rt::select` (random start), so no source starves the
// others, and ends when a watch it follows loses its sender or when the
// host is gone.
//
// Threads: runtime workers; the step write runs on the blocking pool.
// Locks: a device's owner cell, then the account service's lock (through
// `AccountSource`), then the device state's lock (inside a stop request or
// the generation read). None is held across a wait; the view state is never
// taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "native-app/host/host_cells.hpp"
#include "native-core/base/result.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/services.hpp"
#include "native-core/walking_pad/state.hpp"

namespace host {

// Stores one step interval for the account and generation that owned it;
// runs on the blocking pool. Its outcome is not looked at.
using MovementRecorder = std::function<base::Result<bool>(
    std::string account_id, std::uint64_t generation, local_store::MovementStepInterval interval)>;
// The recorder of the core services (`services::record_movement_interval`).
MovementRecorder services_movement_recorder(services::Handle services);

// The host is held weakly: the watchers end at their next wake-up once it
// is gone.
rt::Task<> watch_heart_rate_account(std::weak_ptr<HostCells> host,
                                    rt::WatchReceiver<rt::Unit> device_changes,
                                    rt::WatchReceiver<rt::Unit> account_changes);
rt::Task<> watch_walking_pad_account(std::weak_ptr<HostCells> host,
                                     rt::WatchReceiver<rt::Unit> device_changes,
                                     rt::WatchReceiver<rt::Unit> account_changes,
                                     rt::BroadcastReceiver<walking_pad::StepSample> samples,
                                     MovementRecorder recorder);

}  // namespace host
