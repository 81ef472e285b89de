// `NativeHost`: the one background host between the core services and the
// main window. It owns the view state the window shows, the two message
// queues of the host worker, the capacity-1 wake-up that tells the window
// to take a new snapshot, the two device handles with their owner cells,
// and the small cells that the host's tasks and the UI thread share.
//
// What it does now:
//   - `create` builds everything, spawns the devices' sessions, the worker
//     and its restoration watchdog (worker.hpp) and the watchers and relays
//     (watchers.hpp), and queues StartupPreferences. The artwork loader
//     (artwork_loader.hpp) and the step-bridge writer
//     (step_bridge_writer.hpp) are started by `apply_standings` and
//     `start_step_bridge`.
//   - the UI thread's operations: `enqueue` (a full queue or a stopped
//     worker becomes the global notice), `ui_snapshot` (the record plus the
//     live device cards, localized), the window's active flag and signal,
//     the update offer, system suspend and resume, the update button's
//     codes, the step bridge's start and `shutdown` (once; also when the
//     last handle goes). `dispatch_ui_command` is the window's command
//     callback (dispatch.hpp).
//   - the worker's host operations on the shared cells: publishing,
//     tracking results, the standings artwork refresh, the follow-up.
//
// Publishing: lock the view state; when poisoned change nothing; otherwise
// clone, change, compare, and on a change push one unit on the wake-up
// channel without waiting (a pending unit absorbs it).
//
// Threads: the UI thread calls the handle's operations, none of which waits
// for the worker; the host's tasks run on the runtime's workers and reach
// the state through `HostCells`; slow work goes to the blocking pool
// (blocking_jobs.hpp).
//
// Locks, outer first:
//   - the update notice, then the view state (`set_update_status`);
//   - the view state, then, while `ui_snapshot` holds it: the account
//     service's own lock (generation), the heart-rate owner cell, the
//     heart-rate state, the walking-pad owner cell, the walking-pad state,
//     the account service's lock again (snapshot, generation). Code holding
//     any of those must never wait for the view state;
//   - an owner cell, then the account service's lock, then the device
//     state (resume). The owner cells are never held across a device read
//     in the snapshot;
//   - the artwork-loader slot and the relay slot are never held together
//     with the view state.
// The account service's lock is only ever held for a copy (a store write
// that the account must not change under holds it still without it), so
// the snapshot waits for no database commit; suspend and resume leave the
// tracker, whose lock a tick holds across its save, to the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/host/app_commands.hpp"
#include "native-app/host/devices/devices.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-app/host/startup_record.hpp"
#include "native-app/host/ui_command.hpp"
#include "native-app/host/update_offer.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/artwork.hpp"
#include "native-core/auth/account_request.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/https/client.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/services.hpp"

namespace host {

// ---------------------------------------------------------------- messages

// One finished artwork fetch: the picture, or nothing when it failed.
struct ArtworkFetched {
    ArtworkKey key;
    std::optional<SharedImage> image;
};

// The message of the worker's two queues; the tag is the variant's index.
struct HostMessage {
    // A window command and the account generation it was queued under.
    struct Command {
        UiCommand command;
        std::uint64_t account_generation = 0;
    };
    struct AccountChanged {};
    struct AccountRestorationSlow {
        base::Text notice;
        std::uint64_t account_generation = 0;
    };
    // An account request ended: its error text or the account state.
    struct AccountRequestFinished {
        std::variant<std::string, auth::AccountState> outcome;
        std::uint64_t account_generation = 0;
    };
    struct StartupPreferences {};
    struct WindowShown {};
    struct PresentationChanged {};
    // The workouts refresh with this sequence number; the loader checks the
    // account generation itself.
    struct RefreshWorkouts {
        std::uint64_t sequence = 0;
    };
    struct Shutdown {};
    struct ArtworkBatch {
        std::vector<ArtworkFetched> results;
        std::uint64_t artwork_generation = 0;
        std::uint64_t account_generation = 0;
    };
    // The tracker's status changed (every save of a running session
    // included): the running session and the status are read again; the
    // presentation is reloaded only when the applications on show changed.
    struct TrackerChanged {};

    using Value =
        std::variant<Command, AccountChanged, AccountRestorationSlow, AccountRequestFinished,
                     StartupPreferences, WindowShown, PresentationChanged, RefreshWorkouts,
                     Shutdown, ArtworkBatch, TrackerChanged>;

    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, HostMessage> &&
                 std::is_constructible_v<Value, T>)
    HostMessage(T&& message)  // NOLINT: messages convert implicitly
        : value(std::forward<T>(message)) {}

    std::size_t tag() const { return value.index(); }

    Value value;
};

using HostQueueSender = rt::Sender<HostMessage>;
using HostQueueReceiver = rt::Receiver<HostMessage>;
inline constexpr std::size_t kCommandQueueCapacity = 24;
inline constexpr std::size_t kPriorityQueueCapacity = 2;

// The window's wake-up: unit messages, capacity 1; one message stands for
// any number of view-state changes.
using WakeSender = rt::Sender<rt::Unit>;
using WakeReceiver = rt::Receiver<rt::Unit>;

inline constexpr base::Sentence kHostBusy{
    "The native host is busy. Wait for the current operation, then retry.", "native.host.busy"};
inline constexpr base::Sentence kHostStopped{"The native host has stopped.", "native.host.stopped"};
inline constexpr base::Sentence kUiStateUnavailable{"Native UI state is unavailable.",
                                                    "native.host.stateUnavailable"};

// ---------------------------------------------------------------- shared cells

// Where the host reads the signed-in account: the account service
// generation and the account state. The services' by default.
struct AccountSource {
    std::function<base::Result<std::uint64_t>()> generation;
    std::function<base::Result<auth::AccountState>()> snapshot;
};
AccountSource services_account_source(services::Handle services);

// Whom a device's selection belongs to; nobody before the first device
// command and after the account moved on.
using OwnerCell = base::Guarded<std::optional<ble::DeviceOwner>>;

// The running standings-artwork loader.
using TaskSlot = base::Guarded<std::optional<rt::JoinHandle<void>>>;

// The companion catalog, downloaded at most once at a time (one permit).
struct CompanionCatalogCache {
    rt::Semaphore gate{1};
    base::Guarded<std::optional<artwork::CompanionCatalog>> catalog;
    // When the catalog is due for a refresh; none before the first. Read
    // and written under the gate.
    std::optional<rt::MonoTime> refresh_deadline;
};

// What the handle and the host's tasks share. Built once by `create`.
struct HostCells {
    HostCells(rt::Handle runtime_handle, services::Handle core, AccountSource account_source,
              const base::Clock& host_clock, bool online_host, HeartRateDevice strap,
              WalkingPadDevice pad, HostQueueSender command_sender, WakeSender wake_sender)
        : runtime(std::move(runtime_handle)),
          services(std::move(core)),
          accounts(std::move(account_source)),
          clock(host_clock),
          online(online_host),
          heart_rate(std::move(strap)),
          walking_pad(std::move(pad)),
          view_state(HostViewState::initial(online_host)),
          commands(std::move(command_sender)),
          wake(std::move(wake_sender)) {}

    const rt::Handle runtime;
    const services::Handle services;
    const AccountSource accounts;
    const base::Clock& clock;
    const bool online;

    const HeartRateDevice heart_rate;
    const std::shared_ptr<OwnerCell> heart_rate_owner = std::make_shared<OwnerCell>();
    const WalkingPadDevice walking_pad;
    const std::shared_ptr<OwnerCell> walking_pad_owner = std::make_shared<OwnerCell>();

    base::Guarded<HostViewState> view_state;
    const HostQueueSender commands;  // for follow-ups and artwork batches
    const WakeSender wake;

    // Raised when an account operation starts or the signed-in identity
    // changes; stamped on queued commands and results.
    std::atomic<std::uint64_t> account_generation{0};
    // The account generation of the account request in flight; 0: none.
    std::atomic<std::uint64_t> pending_account_request{0};
    // A stop-session or resume-tracking request is in flight.
    std::atomic<bool> tracking_control_busy{false};

    TaskSlot artwork_loader_slot;
    // Written only under the artwork-loader slot's lock, so that no loader
    // is stored after the window went inactive.
    std::atomic<bool> window_active{false};
    // Online only; without it standings artwork is never fetched.
    std::shared_ptr<artwork::ArtworkStore> artwork_client;
    // The service API client of the connection check and the standings;
    // empty: the shared one.
    std::shared_ptr<const https::Client> api_client;
    // Shared by every artwork loader for the host's life.
    const std::shared_ptr<CompanionCatalogCache> companion_catalog =
        std::make_shared<CompanionCatalogCache>();
    std::atomic<std::uint64_t> artwork_generation{0};
    // True while a delayed follow-up refresh is scheduled.
    const std::shared_ptr<std::atomic<bool>> follow_up_pending =
        std::make_shared<std::atomic<bool>>(false);
    // The latest application names and icons, kept by the worker.
    base::Guarded<PresentationMap> presentation;
};

// What the worker is given (worker.hpp).
struct WorkerContext;

// What the account-restoration watchdog is given.
struct WatchdogContext {
    std::shared_ptr<HostCells> host;
    HostQueueSender priority;
};

// Parts a caller may replace; each empty one is the program's.
struct HostParts {
    // Both devices' radio; the program's: BlueZ online, the simulated world
    // in the offline preview.
    std::shared_ptr<ble::Central> central;
    // Stamps device readings and reads the wall clock for step payloads.
    const base::Clock* clock = nullptr;
    std::optional<AccountSource> accounts;
    std::function<rt::Task<>(WorkerContext)> worker;
    std::function<rt::Task<>(WatchdogContext)> account_watchdog;
    // The service API client of the host's own requests; empty: the shared
    // one.
    std::shared_ptr<const https::Client> api_client;
};

// ---------------------------------------------------------------- operations on the cells

// A change notice: one unit on the wake-up channel, never waiting.
void post_change_notice(const HostCells& host);

// The publishing rule. True when the record changed.
template <class Change>
bool publish(HostCells& host, Change&& change) {
    auto state = host.view_state.lock();
    if (state.poisoned())
        return false;
    const HostViewState before = *state;
    change(*state);
    if (*state == before)
        return false;
    post_change_notice(host);
    return true;
}

// Queues on the command queue without waiting; a full queue or a stopped
// worker becomes the notice and the message is dropped.
bool enqueue(HostCells& host, HostMessage message);

// Stores the window's active flag (under the loader slot's lock); going
// inactive aborts the artwork loader.
void set_window_active(HostCells& host, bool active);
void abort_artwork_loader(HostCells& host);

// The outcome of a stop-session or resume-tracking request: a tracker
// status or an error text. Clears the busy marker in every case.
void apply_tracking_result(HostCells& host, base::Result<services::TrackerStatus> outcome);

// After `standings` was written: prunes the artwork the rows no longer need
// and, while the window is active and the host has an artwork client,
// restarts the loader for what is missing.
void apply_standings(const std::shared_ptr<HostCells>& host);

// Schedules one `Refresh` (manual 0) after `delay` plus 50 ms; a request
// while one is pending is dropped.
void schedule_follow_up(const std::shared_ptr<HostCells>& host, std::chrono::nanoseconds delay);

// The artwork keys the loaded standings rows need, sorted, without
// duplicates.
std::vector<ArtworkKey> needed_artwork(const HostViewState& state);

// ---------------------------------------------------------------- the handle

class NativeHost {
  public:
    // The host and the receiving end of its wake-up channel.
    static std::pair<std::shared_ptr<NativeHost>, WakeReceiver> create(
        services::Handle services, const rt::Handle& runtime, bool online,
        std::optional<launch_at_login::StartupRecord> startup, HostParts parts = {});

    NativeHost(const NativeHost&) = delete;
    NativeHost& operator=(const NativeHost&) = delete;
    // The shutdown sequence, unless it already ran.
    ~NativeHost();

    // ---- start-up ----
    // Keeps the first sender of `app_commands`; a later one is dropped.
    void connect_app_events(AppCommandSender sender);
    // Starts the step-bridge writer for the add-on folder.
    void start_step_bridge(const std::filesystem::path& folder);
    // Acts once: the devices are told to shut down, the background tasks
    // are aborted and Shutdown goes to the worker's priority queue (through
    // a spawned sender when that is full). Never waits.
    void shutdown();

    // ---- the window's side (UI thread) ----
    HostViewState ui_snapshot() const;
    void dispatch_ui_command(UiCommand command);
    // UpdateButtonAvailable or UpdateButtonReady on `app_commands`;
    // a full channel hands the code to a task that waits for room.
    void send_update_button_action(UpdateButtonAction action);
    bool enqueue(HostMessage message) { return host::enqueue(*cells_, std::move(message)); }
    void set_window_active(bool active) { host::set_window_active(*cells_, active); }
    void abort_artwork_loader() { host::abort_artwork_loader(*cells_); }
    // Replaces the window signal's value; answers the previous one.
    bool replace_window_signal(bool active) { return window_signal_.send_replace(active); }
    bool window_signal() const { return window_signal_.peek(); }
    rt::WatchReceiver<bool> subscribe_window_signal() const { return window_signal_.subscribe(); }
    void set_update_status(const UpdaterReport& report, UpdatePolicy policy);
    // The system is about to sleep: the devices are told at once; the
    // tracker's suspend (a running session ends at its last observation and
    // is saved) runs on the blocking pool, after any earlier suspend or
    // resume, and `saved` is called once it has ended (on a runtime thread;
    // also when the runtime drops the step). Never waits.
    void on_system_suspend(std::function<void()> saved = {});
    // The system woke up: the tracker's resume runs on the blocking pool
    // after the suspend's save, the devices resume at once, and a shown
    // window is refreshed once tracking has resumed. Never waits.
    void on_system_resume();
    // The window counts as inactive; the relay is aborted.
    void stop_background_tasks();

    // ---- markers the install gate reads ----
    bool tracking_control_busy() const { return cells_->tracking_control_busy.load(); }
    std::uint64_t pending_account_request() const { return cells_->pending_account_request.load(); }
    bool busy_for_update() const {
        return tracking_control_busy() || pending_account_request() != 0;
    }

    bool online() const { return cells_->online; }
    bool is_shut_down() const { return shutdown_started_.load(); }
    bool window_active() const { return cells_->window_active.load(); }
    const std::shared_ptr<HostCells>& cells() const { return cells_; }

  private:
    NativeHost(std::shared_ptr<HostCells> cells, HostQueueSender priority,
               rt::WatchSender<bool> window_signal)
        : cells_(std::move(cells)),
          priority_(std::move(priority)),
          window_signal_(std::move(window_signal)) {}

    void run_tracking_power_step(std::function<void()> job, std::function<void()> then);

    std::shared_ptr<HostCells> cells_;
    HostQueueSender priority_;
    rt::WatchSender<bool> window_signal_;
    base::Guarded<std::optional<rt::JoinHandle<void>>> relay_task_;
    // The last suspend or resume step of the tracker: the next one waits
    // for it, so the saves keep the order of the system's notices. Empty
    // before the first.
    std::mutex tracking_power_mutex_;
    rt::JoinHandle<void> tracking_power_step_;
    std::mutex app_events_mutex_;
    std::optional<AppCommandSender> app_events_;  // set once, never replaced
    // The update sentence last put into the notice.
    base::Guarded<std::optional<std::string>> update_notice_;
    std::atomic<bool> shutdown_started_{false};
};

}  // namespace host
