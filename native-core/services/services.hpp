// The core services: the one shared record through which the background
// host, the window's callbacks and the core's own loops reach the session
// tracker, the account service and game recognition; its start-up and
// shutdown; and the short operations the host calls.
//
// Start-up takes "sessions.lock" in the data folder (one companion per data
// folder), opens the local store, starts operation telemetry and the account
// service, builds the session tracker and spawns the core's loops. Shutdown
// closes the account service, ends a running session as "companion_closed"
// and aborts the loops. Both run once; every caller of shutdown returns only
// after that one run has ended.
//
// Threads: start-up and shutdown run on the caller's thread (start-up before
// the window opens). The handle is shared across the UI thread, the
// runtime's workers and the blocking pool. The operations that take the
// tracker lock may wait for the local database or a process query: call
// them from the host's worker, a blocking job or a core loop's blocking job.
// `current_account`, `account_snapshot`, `require_online`,
// `ensure_running` and the two subscriptions take no tracker lock and are
// safe anywhere.
//
// Locks, in order: the shutdown lock, the tracker lock, the account
// service's identity-change lock (held shared across a store write that the
// account must not change under), the local store's connection mutexes. The
// account service's state lock is only ever held for a copy, so a reader of
// the account (the window's snapshot) never waits for the disk. The task-list
// lock is never held with the tracker lock. No lock is held across a wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/auth/account_service.hpp"
#include "native-core/auth/account_task.hpp"
#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/https/client.hpp"
#include "native-core/leaderboard.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/session_tracker.hpp"

namespace classification {
struct DiscoveredApps;
struct Recognition;
}  // namespace classification

namespace services {

// The account as the local store records it beside what it wrote.
inline local_store::AccountIdentity store_identity(const auth::AccountIdentity& identity) {
    return {identity.account_id, identity.generation, identity.authenticated};
}

// The four one-byte flags that start-up hands to `services::start`, in this
// order.
struct CoreStartFlags {
    std::uint8_t online = 0;             // the service may be reached
    std::uint8_t callbacks_allowed = 0;  // browser sign-in callbacks may arrive
    std::uint8_t installed = 0;          // the installed identity (telemetry with `online`)
    std::uint8_t account_mode = 0;       // the credential-vault profile: 0 installed, 2 otherwise

    friend bool operator==(const CoreStartFlags&, const CoreStartFlags&) = default;
};

// Failure texts.
inline constexpr std::string_view kInvalidDataFolder = "Invalid app-data directory.";
inline constexpr std::string_view kCannotCreateFolder =
    "Could not create the local history directory.";
inline constexpr std::string_view kCannotOpenLock = "Could not open the local history lock.";
inline constexpr std::string_view kHistoryInUse =
    "Local history is already in use or cannot be locked. Close the other companion instance "
    "before starting.";
inline constexpr std::string_view kProcessObservation = "Process observation unavailable: ";
inline constexpr std::string_view kStateUnavailable = "Native session state is unavailable.";
inline constexpr std::string_view kSessionChanged =
    "That play session has already changed. Refresh before stopping it.";
inline constexpr std::string_view kNetworkDisabled =
    "Network access is disabled for this native host.";
inline constexpr std::string_view kAccountChangedSharing =
    "Account changed. Refresh before changing movement sharing.";
inline constexpr std::string_view kHistoryUnavailable = "Local history is unavailable.";
inline constexpr std::string_view kAccountStateUnavailable = "Account state is unavailable.";
inline constexpr std::string_view kAccountChangedSaving =
    "Account changed before local data could be saved.";

inline constexpr std::string_view kLockFileName = "sessions.lock";
inline constexpr std::string_view kRecognitionFileName = "recognition.sqlite";

// Discovery results of game recognition, copied for one account identity,
// as a step that applies them to the tracker (it replaces `candidates`,
// `status_text` and `recognition_message`, and ends an automatically
// started session whose process the user excluded).
using RecognitionResults = std::function<void(SessionTracker&)>;

// What the core asks of game recognition.
class Recognition {
  public:
    virtual ~Recognition() = default;
    // A copy of the discovery results when they were computed for
    // `expected`; nothing while there are none for it; "Application
    // discovery unavailable." when recognition's state lock is poisoned.
    virtual base::Result<std::optional<RecognitionResults>> discovered_apps_snapshot(
        const local_store::AccountIdentity& expected) = 0;
    // A receiver of recognition's change watch, current version seen.
    virtual rt::WatchReceiver<rt::Unit> subscribe_changes() = 0;
    // The recognition state itself, for the recognition loop and the host.
    virtual classification::Recognition* state() { return nullptr; }
};

// Game recognition as `classification::open_recognition` opens it: its
// discovery results are what the classification pass last published, and
// its changes are the pass's publications.
std::shared_ptr<Recognition> open_game_recognition(const std::filesystem::path& database);

// The title presenter of this desktop: the catalog's title, else the
// executable's metadata.
TitlePresenter system_title_presenter();

// What lives under the tracker lock.
struct TrackerCell {
    std::unique_ptr<SessionTracker> tracker;
    // The step-sharing state last read, for the account-guarded consent write.
    std::optional<local_store::StepSharingCache> step_sharing;
    base::UniqueFd history_lock;  // "sessions.lock", held until the process ends
};

// The end of the one shutdown, which every later caller of shutdown waits
// for. `waiting` tells how many wait now: a test holds the first shutdown
// until the second caller is known to wait, so the order is never left to
// chance.
class ShutdownEnd {
  public:
    // By the one shutdown, at its very end (the final save included).
    void reach();
    // Returns once reach() has run.
    void wait();
    int waiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable reached_changed_;
    bool reached_ = false;
    int waiting_ = 0;
};

// The shared core record.
struct Services {
    Services(auth::AccountService account_service, rt::Handle runtime_handle, CoreStartFlags flags)
        : account(std::move(account_service)), runtime(std::move(runtime_handle)), options(flags) {}
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    auth::AccountService account;
    rt::Handle runtime;
    std::shared_ptr<Recognition> recognition;  // null while recognition is not wired
    rt::WatchSender<rt::Unit> tracker_changed;
    rt::WatchSender<rt::Unit> recognition_wake;
    base::Guarded<TrackerCell> tracker;
    base::Guarded<std::vector<rt::JoinHandle<void>>> tasks;
    CoreStartFlags options;
    // Held for the whole of shutdown, and by the host while it stores a
    // recognition correction, so that shutdown waits for it.
    std::mutex shutdown_lock;
    std::atomic<bool> shutting_down{false};
    // Reached once the one shutdown has run to its end (the final save
    // included); every later caller waits for it.
    ShutdownEnd shutdown_finished;

    bool network_allowed() const { return options.online != 0; }
    bool accepts_sign_in_callbacks() const { return options.callbacks_allowed != 0; }
    bool telemetry_enabled() const;
};

using Handle = std::shared_ptr<Services>;

// The receivers that start-up hands to the core's loops.
struct LoopReceivers {
    rt::WatchReceiver<bool> tick_wanted;
    // Present only when the network is allowed (the sync loop's).
    std::optional<rt::WatchReceiver<rt::Unit>> sync_wake;
};

// Spawns the core's background loops and registers each with
// `register_task`.
using LoopSpawner = std::function<void(const Handle&, LoopReceivers)>;

// Opens game recognition on "recognition.sqlite".
using RecognitionOpener =
    std::function<std::shared_ptr<Recognition>(const std::filesystem::path& database)>;

// What start-up builds the core from; the program's forms by default.
struct CoreDependencies {
    std::shared_ptr<auth::BrowserLauncher> browser;  // null: the system browser
    auth::AccountTaskBody account_task;              // null: auth::run_account_task
    auth::AccountHostPorts account_ports;
    platform::ProcessSource* processes = nullptr;  // null: the system's
    ForegroundProbe foreground;                    // null: the system's
    TitlePresenter present;                        // null: sessions get no title
    const base::Clock* clock = nullptr;            // null: the system clock
    RecognitionOpener open_recognition;            // null: no recognition yet
    LoopSpawner spawn_loops;                       // null: no loops
};

// ---- Start-up and shutdown ----

// Starts the core with the system browser launcher; the error is fatal for
// the caller.
base::Result<Handle> start(const std::filesystem::path& data_folder, const rt::Handle& runtime,
                           CoreStartFlags flags);
base::Result<Handle> start_core(const std::filesystem::path& data_folder, const rt::Handle& runtime,
                                CoreStartFlags flags, CoreDependencies dependencies);

// Creates the lock file's folder and takes "sessions.lock" without waiting.
base::Result<base::UniqueFd> lock_local_history(const std::filesystem::path& lock_path);

// Keeps the task in the task list (aborted instead when the list is
// unusable or shutdown has taken it already).
void register_task(const Handle& services, rt::JoinHandle<void> task);

// "The companion is shutting down." once shutdown has begun.
base::Status ensure_running(const Handle& services);

// The tracker's local store, or "Native session state is unavailable.".
base::Result<std::shared_ptr<local_store::LocalStore>> shared_handle(const Handle& services);

// Acts once: a later call, from any thread, waits until the first one has
// ended (the running session saved) and returns then, so that nothing its
// caller does next (the clean-exit mark, the instance lock's release) comes
// before the final save.
void shutdown(const Handle& services);

// ---- Operations for the host ----

// The update gate: true when nothing the core does would be cut short.
bool is_idle_for_update(const Handle& services);
base::Result<TrackerStatus> stop_play_session(const Handle& services, std::string_view upload_id);
base::Result<std::uint64_t> current_account(const Handle& services);
base::Result<auth::AccountState> account_snapshot(const Handle& services);
// Hands a validated callback's text to the account service when the network
// and callbacks are allowed; otherwise the text is dropped.
void submit_sign_in_callback(const Handle& services, std::string text);
base::Status require_online(const Handle& services);
base::Result<auth::ReplyReceiver> request_cancel_sign_in(const Handle& services);
base::Result<auth::ReplyReceiver> request_sign_out(const Handle& services);
void refresh_recent_sessions(const Handle& services);
void suspend_tracking(const Handle& services);
void resume_tracking(const Handle& services);
// The tick loop's periodic step.
void tick(const Handle& services);
base::Result<TrackerStatus> refresh_tracking_now(const Handle& services);
// True when recognition's results for the current account were applied.
base::Result<bool> apply_recognition_results(const Handle& services);
// The status with an empty recent list: the cheap form for frequent refreshes.
base::Result<TrackerStatus> session_view(const Handle& services);
base::Result<TrackerStatus> tracker_view(const Handle& services);
// The running applications recognition last published, when they were
// published for the current account (same id, generation and authenticated
// flag); otherwise an empty result for it. Recognition not opened gives an
// empty result too. Fails with the account's sentence when it cannot be
// read, and "Application discovery unavailable." when the published slot
// cannot be. No tracker lock.
base::Result<classification::DiscoveredApps> discovered_apps(const Handle& services);
rt::WatchReceiver<rt::Unit> subscribe_tracker(const Handle& services);
rt::WatchReceiver<rt::Unit> subscribe_account(const Handle& services);
base::Status set_movement_sharing(const Handle& services, std::string_view account_id,
                                  std::uint64_t generation, bool enabled);
// True when the interval was stored; false, without an error, when it breaks
// the interval limits or belongs to another account or generation.
base::Result<bool> record_movement_interval(const Handle& services, std::string_view account_id,
                                            std::uint64_t generation,
                                            const local_store::MovementStepInterval& interval);

// The public standings of one metric for the host's standings load: the
// refusal of `require_online` without sending anything, else one request on
// the service API client (no credential) and its checked board.
rt::Task<base::Result<leaderboard::Board>> fetch_standings(Handle services,
                                                           leaderboard::StandingsMetric metric);
// The same on another API client (null: none could be built).
rt::Task<base::Result<leaderboard::Board>> fetch_standings(
    Handle services, leaderboard::StandingsMetric metric,
    std::shared_ptr<const https::Client> client);

// Runs `tracker.save_movement_interval` with the account held still
// (`with_state_locked`), after checking that the service is open and its
// identity is still `expected`.
base::Result<bool> save_movement_interval_checked(
    const auth::AccountService& account, const auth::AccountIdentity& expected,
    SessionTracker& tracker, std::string_view account_id, std::uint64_t generation,
    const local_store::MovementStepInterval& interval);

// The interval limits: 0 < span <= 60000 ms, steps <= ceil(span / 200) + 5.
bool interval_within_limits(const local_store::MovementStepInterval& interval);

}  // namespace services
