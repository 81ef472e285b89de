// The core's background loops: the tick loop, the status loop, the
// account-sync loop, the library rescan loop, the recognition loop and the
// sync loop, and the spawner that start-up hands them to.
//
// Each loop is one task of the runtime that lives from start-up to
// shutdown: it waits for one of its wake-up sources, runs one unit of work
// and waits for it to finish before it waits again, so at most one unit of
// each loop is ever in flight and wake-ups that come meanwhile fold into
// the next run (the signals are watches: many raises wake a receiver once).
// Work that blocks (the tracker lock, SQLite, launcher scans, HTTP) runs on
// the blocking pool as one job; its outcome is dropped and the loop goes on.
// Periodic timers skip missed ticks, so a long job, a system sleep or a
// stalled worker gives at most one late tick, never a burst.
//
// A loop stops when it finds `shutting_down` set before its next unit of
// work, when every sender of its signal is gone, or when shutdown aborts it
// (a blocking job already running then finishes unseen).
//
// Threads: the loops run on the runtime's workers. The tracker lock is
// taken inside blocking jobs and, briefly, by the recognition loop and the
// sync loop on a worker; it is never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "native-core/backend.hpp"
#include "native-core/base/result.hpp"
#include "native-core/foreground_events.hpp"
#include "native-core/https/client.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/services.hpp"

namespace services {

inline constexpr std::chrono::seconds kTickPeriod{2};
inline constexpr std::chrono::seconds kRescanPeriod{30};
inline constexpr std::chrono::seconds kFullPassPeriod{300};
inline constexpr std::chrono::seconds kForegroundPassPeriod{30};
inline constexpr std::chrono::seconds kForegroundPollPeriod{2};
inline constexpr std::chrono::seconds kSyncPause{300};
inline constexpr std::chrono::seconds kSyncSettle{5};
// Step batches asked for in one sync cycle.
inline constexpr int kStepRequestsPerCycle = 4;
// A session batch this large asks for another sync cycle.
inline constexpr std::size_t kFullSessionBatch = 50;

// The sync loop's sentences (never shown: a cycle's failure only ends it).
inline constexpr std::string_view kSignInToShare = "Sign in to share game sessions.";
inline constexpr std::string_view kAccountBusy = "Account service is busy.";
inline constexpr std::string_view kSessionSharingCanceled = "Session sharing canceled.";
inline constexpr std::string_view kStepsAccountChanged =
    "Account changed before sharing WalkingPad steps.";
inline constexpr std::string_view kStepSharingCanceled = "WalkingPad step sharing canceled.";

// A running foreground listener as the recognition loop sees it: its
// events, and what keeps its hook thread running (dropping it stops the
// thread).
struct ForegroundFeed {
    rt::WatchReceiver<foreground_events::ForegroundEvent> events;
    std::shared_ptr<void> owner;
};

// What the recognition loop drives.
struct RecognitionPorts {
    // One classification pass: full, or of the foreground process alone.
    // Runs on a worker (the pass hands its own scans to the blocking pool);
    // the failure sentence of a pass that failed.
    std::function<rt::Task<base::Status>(bool foreground_only)> run_pass;
    // Starts the foreground listener, or says why it cannot. Blocking.
    std::function<base::Result<ForegroundFeed>()> start_listener;
    // The process of the foreground window; 0 for none. Blocking.
    ForegroundProbe foreground_pid;
};

// One step of the launcher library scan. Blocking.
using ScanStep = std::function<void()>;

// Where the sync loop's production check goes.
struct SyncPorts {
    // The service API client; null when it cannot be built. Called on the
    // blocking pool. Unset: `backend::shared_api_client`.
    std::function<std::shared_ptr<const https::Client>()> api_client;
    std::chrono::milliseconds config_timeout = backend::kConfigTimeout;
};

// ---- The loops ----

// One unit of a loop's work, awaited before the loop waits again.
using LoopUnit = std::function<rt::Task<>()>;

rt::Task<> run_tick_loop(Handle services, rt::WatchReceiver<bool> tick_wanted);
rt::Task<> run_status_loop(Handle services, rt::WatchReceiver<rt::Unit> recognition_changed);
rt::Task<> run_account_sync_loop(Handle services, rt::WatchReceiver<rt::Unit> account_changes);
rt::Task<> run_library_rescan_loop(Handle services, ScanStep scan_step);
rt::Task<> run_recognition_loop(Handle services, rt::WatchReceiver<rt::Unit> recognition_wake,
                                RecognitionPorts ports);
rt::Task<> run_sync_loop(Handle services, rt::WatchReceiver<rt::Unit> sync_wake, SyncPorts ports);

// The tick loop with another unit of work than `services::tick` on the
// blocking pool.
rt::Task<> run_tick_loop(Handle services, rt::WatchReceiver<bool> tick_wanted, LoopUnit tick_unit);
// The account-sync and status loops' shape: the unit at once, then once
// after every change of `signal` (changes made while it runs fold into one).
rt::Task<> run_signal_loop(Handle services, rt::WatchReceiver<rt::Unit> signal, LoopUnit unit);

// ---- Their blocking jobs ----

// `services::tick`.
void tick_blocking(const Handle& services);
// Applies the account service's identity to the tracker and raises
// `tracker_changed` (also when the tracker lock is poisoned); nothing once
// shutdown has begun.
void account_sync_blocking(const Handle& services);
// `services::apply_recognition_results`.
void publish_status_blocking(const Handle& services);

// Stores a failed pass's sentence as the tracker's recognition message and
// raises `tracker_changed`, unless that sentence is stored already.
void note_recognition_failure(const Handle& services, const std::string& sentence);

// ---- Spawning ----

struct LoopPorts {
    RecognitionPorts recognition;
    ScanStep scan_step;  // unset: no library rescan loop
    SyncPorts sync;
    // The catalog refresh task; unset: none.
    std::function<rt::Task<>()> catalog_refresh;
};

// Spawns the loops in start-up's order and registers each: the tick loop,
// the status loop (when recognition is wired), the account-sync loop, the
// library rescan loop, the catalog refresh, the recognition loop and, with
// the `sync_wake` receiver (online only), the sync loop.
LoopSpawner loop_spawner(LoopPorts ports);

// The program's loops for the data folder: the system's foreground
// listener and probe, the launcher scan of game recognition, the catalog
// refresh and the shared API client.
LoopSpawner system_loop_spawner(std::filesystem::path data_folder, bool network_allowed);

}  // namespace services
