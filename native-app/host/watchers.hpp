// The host's small watchers: they turn changes made elsewhere into work for
// the worker or into window wake-ups. The devices' account watchers are in
// devices/device_watchers.hpp.
//
//   - `relay_service_events` follows the window signal, the overview-session
//     flag (published by the worker) and the core's tracker watch. While the
//     window is active, a tracker change queues AccountChanged (priority
//     queue) then TrackerChanged (command queue; the worker reloads the
//     presentation only when the applications on show changed), and while
//     the overview also shows a running game session the presentation is
//     reloaded every 60 seconds, counted from the last reload or from when
//     the session showed: the tracker's changes, which a running game makes
//     at every 2-second save, do not restart the minute. While the window is
//     inactive it waits for the window alone, so tracker changes stay unseen
//     and are answered, once, when the window comes back.
//   - `run_sign_out` hands the account task's answer to a sign-out or a
//     sign-in cancel to the worker.
//
// Each waits with `rt::select` (random start), so no source starves the
// others, and ends when a watch it follows loses its sender, when the host
// is gone or when a queue it sends on is closed (the message is dropped).
//
// Threads: runtime workers. No lock is held across a wait; the view state
// is never taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "native-app/host/host_cells.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/base/result.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/services.hpp"
#include "native-core/walking_pad/state.hpp"

namespace host {

rt::Task<> relay_service_events(rt::WatchReceiver<bool> window_signal,
                                rt::WatchReceiver<bool> overview_session,
                                rt::WatchReceiver<rt::Unit> tracker, HostQueueSender commands,
                                HostQueueSender priority);

// Waits for the reply of the sign-out or cancel request that was submitted
// under `generation`, clears `pending_account_request` when it still holds
// that generation, and sends AccountRequestFinished on the priority queue
// (a reply channel closed unanswered gives "Native account service is
// unavailable.").
rt::Task<> run_sign_out(auth::ReplyReceiver reply, std::uint64_t generation,
                        std::shared_ptr<HostCells> host, HostQueueSender priority);

}  // namespace host
