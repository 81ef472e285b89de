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
//   - the shared cells, the worker's messages and the publishing rule
//     are in host_cells.hpp; the tracking results, the standings artwork
//     refresh and the follow-up are the overview's (overview/).
//
// Threads: the UI thread calls the handle's operations, none of which waits
// for the worker; the host's tasks run on the runtime's workers and reach
// the state through `HostCells` (host_cells.hpp); slow work goes to the blocking pool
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
#include "native-app/host/host_cells.hpp"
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

inline constexpr base::Sentence kUiStateUnavailable{"Native UI state is unavailable.",
                                                    "native.host.stateUnavailable"};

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
    // Awaited by each suspend (true) or resume (false) step of the tracker
    // once the step before it has ended, before its job goes to the
    // blocking pool; empty: the job goes at once. Lets a test hold a save
    // as a slow disk would.
    std::function<rt::Task<>(bool suspending)> before_tracking_power_job;
};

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

    void run_tracking_power_step(bool suspending, std::function<void()> job,
                                 std::function<void()> then);

    std::shared_ptr<HostCells> cells_;
    HostQueueSender priority_;
    rt::WatchSender<bool> window_signal_;
    base::Guarded<std::optional<rt::JoinHandle<void>>> relay_task_;
    // The last suspend or resume step of the tracker: the next one waits
    // for it, so the saves keep the order of the system's notices. Empty
    // before the first.
    std::mutex tracking_power_mutex_;
    rt::JoinHandle<void> tracking_power_step_;
    std::function<rt::Task<>(bool suspending)> before_tracking_power_job_;  // set once, at create
    std::mutex app_events_mutex_;
    std::optional<AppCommandSender> app_events_;  // set once, never replaced
    // The update sentence last put into the notice.
    base::Guarded<std::optional<std::string>> update_notice_;
    std::atomic<bool> shutdown_started_{false};
};

}  // namespace host
