// The background host between the services and the window.
//
// This is the minimal form start-up builds: it holds the services handle,
// the `online` flag, the start-at-login record and the first `app_commands`
// sender, runs no worker and shuts down once. The background-host subsystem
// replaces it. Start-up calls it on the UI thread; the handle is shared
// across threads. One lock: the host's state mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_channels.hpp"
#include "host/ui_command.hpp"
#include "host/view_state.hpp"
#include "launch_at_login.hpp"
#include "services/services.hpp"
#include "updates/updater.hpp"

namespace host {

// The host's UI wake-up: unit messages, capacity 1; one message stands for
// any number of view-state changes.
using WakeReceiver = rt::Receiver<rt::Unit>;

// A message for the host's own task. The window shell queues only the
// report that the main window was shown.
enum class HostMessage : std::uint8_t { WindowShown = 0 };

class NativeHost {
  public:
    // `NativeHost::new`: the host and the receiver of its UI wake-ups.
    static std::pair<std::shared_ptr<NativeHost>, WakeReceiver> create(
        services::Handle services, const rt::Handle& runtime, bool online,
        std::optional<launch_at_login::StartupRecord> startup);

    // Stores the sender the host uses for the window's update button. The
    // first sender stays; a later one is dropped.
    void connect_app_events(app_channels::AppCommandSender sender);

    // Sends the window's update-button action (7 plus the button's choice
    // 0 or 1) on the connected sender; a code that does not fit is handed to
    // a short task that waits for room. Does nothing before a sender is
    // connected.
    void send_update_button_action(std::uint8_t choice);

    // Starts the step-bridge writer for `folder`.
    void start_step_bridge(const std::filesystem::path& folder);

    // Acts once (later calls do nothing).
    void shutdown();

    // ---- the window's side ----
    // A copy of the view state, its texts in the chosen language. This
    // host has nothing to show yet: an empty state in English.
    HostViewState ui_snapshot() const;
    // The window's commands; this host takes none yet.
    void dispatch_ui_command(UiCommand command);
    // The updater's latest publication, for the window's update button.
    void set_update_status(updates::StatusPublication status);
    std::optional<updates::StatusPublication> update_status() const;
    // Whether the main window is shown and not minimized.
    void set_window_active(bool active) { window_active_.store(active); }
    bool window_active() const { return window_active_.load(); }
    // Replaces the window-visible watch value; answers the previous one.
    bool replace_window_visible(bool visible) { return window_visible_.exchange(visible); }
    bool window_visible() const { return window_visible_.load(); }
    // Queues a message for the host's task.
    void enqueue(HostMessage message);
    // Stops the artwork loader while nobody sees the window.
    void abort_artwork_loader() { artwork_aborts_.fetch_add(1); }
    // The system goes to sleep, or wakes up.
    void on_system_suspend() { suspended_.store(true); }
    void on_system_resume() { suspended_.store(false); }

    // What tests read of the above.
    std::uint64_t shown_reports() const { return shown_reports_.load(); }
    std::uint64_t artwork_aborts() const { return artwork_aborts_.load(); }
    std::uint64_t commands_received() const { return commands_received_.load(); }
    bool suspended() const { return suspended_.load(); }

    // The two markers the install gate and the idle-install watch read: a
    // stop-session or resume-tracking request being served, and the id of
    // an account request sent from the window that has not finished (0:
    // none). This host serves neither, so both stay clear.
    bool tracking_control_busy() const { return tracking_control_busy_.load(); }
    std::uint64_t pending_account_request() const { return pending_account_request_.load(); }
    // Either marker set.
    bool busy_for_update() const {
        return tracking_control_busy() || pending_account_request() != 0;
    }

    bool online() const { return online_; }
    bool is_shut_down() const { return shut_down_.load(); }
    bool has_app_events() const;
    std::optional<std::filesystem::path> step_bridge_folder() const;

  private:
    NativeHost(services::Handle services, bool online,
               std::optional<launch_at_login::StartupRecord> startup, rt::Sender<rt::Unit> wake,
               rt::Handle runtime)
        : services_(std::move(services)),
          online_(online),
          startup_(std::move(startup)),
          wake_(std::move(wake)),
          runtime_(std::move(runtime)) {}

    services::Handle services_;
    bool online_;
    std::optional<launch_at_login::StartupRecord> startup_;
    rt::Sender<rt::Unit> wake_;
    rt::Handle runtime_;
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> tracking_control_busy_{false};
    std::atomic<std::uint64_t> pending_account_request_{0};
    std::atomic<bool> window_active_{false};
    std::atomic<bool> window_visible_{false};
    std::atomic<bool> suspended_{false};
    std::atomic<std::uint64_t> shown_reports_{0};
    std::atomic<std::uint64_t> artwork_aborts_{0};
    std::atomic<std::uint64_t> commands_received_{0};

    mutable std::mutex mutex_;
    std::optional<app_channels::AppCommandSender> app_events_;
    std::optional<std::filesystem::path> step_bridge_;
    std::optional<updates::StatusPublication> update_status_;
};

}  // namespace host
