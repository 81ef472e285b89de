// The launch routine and the four UI tasks.
//
// The launch routine runs once on the UI thread when the event loop
// starts: quit behaviour, the reduced-motion watch, the suspend and resume
// observers, the quit handler, the UI module, the tray, the
// `LaunchContext`, the main window (not for a launch at login), the
// start-up acknowledgement of an update, and the four UI tasks.
//
// The UI tasks are coroutines on the runtime's workers that wait on
// `launch_requests`, `app_commands`, the updater's status watch and the
// host's wake-ups, and hand each piece of work to the UI thread as a queued
// call (`UiTaskContext::post`); the UI thread never waits for them. Every
// queued call borrows the launch cell for its own duration only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/app_channels.hpp"
#include "native-app/main/main.hpp"
#include "native-app/platform/tray_icon.hpp"
#include "native-core/runtime/runtime.hpp"

namespace desktop_settings {
class DesktopSettings;
}

namespace main {

using app_channels::AppCommand;

inline constexpr std::string_view kDevControlFailed = "Native development control could not start.";
inline constexpr std::string_view kInitializationEnter = "Native launch initialization: enter";

// The line of a launch that has no tray icon to show: the display name,
// a blank, then the refusal.
std::string tray_refusal_line(std::string_view display_name);

// ---- the update decision of codes 6 to 9 ----

struct UpdateFacts {
    bool busy = false;       // the core is not idle for an update
    bool host_busy = false;  // the host's tracking control is busy or a request pending
    bool staged = false;     // the status is Downloaded or Waiting
    bool never = false;      // the policy is never
    bool available = false;  // the status is Available
};

struct UpdateDecision {
    enum class Kind : std::uint8_t {
        Nothing,
        Action,      // run update action `action`
        InstallNow,  // take the installable update; else, with `fallback`, action `action`
        Defer,       // mark the update waiting, recording "unavailable" when asked
    };
    Kind kind = Kind::Nothing;
    std::uint8_t action = 0;  // 0 download, 1 check, 2 install
    bool fallback = false;
    bool automatic = false;  // InstallNow for the idle install
    bool record_unavailable = false;

    friend bool operator==(const UpdateDecision&, const UpdateDecision&) = default;
};

// What code 6 (check), 7 (the update button while available), 8 (the update
// button while ready) or 9 (install when idle) does; Nothing for any other
// code.
UpdateDecision decide_update(AppCommand code, const UpdateFacts& facts);

// ---- the UI tasks ----

// What the UI tasks and their queued calls use. Built once by the launch
// routine; shared by the tasks (runtime threads) and the queued calls (UI
// thread). The function members are set once and only called afterwards.
struct UiTaskContext {
    std::shared_ptr<LaunchCell> cell;
    std::shared_ptr<updates::Updater> updater;
    app_channels::AppCommandSender sender;
    // Runs work on the UI thread, from any thread; dropped once the UI side
    // has gone.
    std::function<void(std::function<void()>)> post;
    bool callbacks_allowed = false;
    // services::submit_sign_in_callback.
    std::function<void(std::string)> submit_callback;
    // Whether the core would let an update install now.
    std::function<bool()> core_idle;
    // Records "update.install" as "unavailable".
    std::function<void()> record_install_unavailable;
    std::function<void()> quit;
    std::function<void()> close_all_windows;
};

// The queued calls, UI thread.
void handle_app_command(UiTaskContext& tasks, AppCommand code);
void apply_update_state(UiTaskContext& tasks, const updates::StatusPublication& published);
void refresh_from_host(UiTaskContext& tasks);

// The open-URL handler's work: each valid callback is handed to the
// services and sends its own code 4; invalid ones are dropped silently.
void accept_sign_in_callbacks(UiTaskContext& tasks, const std::vector<std::string>& urls);

rt::Task<> forward_launch_requests(app_channels::LaunchRequestReceiver requests,
                                   std::shared_ptr<UiTaskContext> tasks);
rt::Task<> handle_app_commands(app_channels::AppCommandReceiver commands,
                               std::shared_ptr<UiTaskContext> tasks);
rt::Task<> follow_update_state(updates::UpdateStatusReceiver status,
                               std::shared_ptr<UiTaskContext> tasks);
rt::Task<> refresh_on_host_wake(host::WakeReceiver wake, std::shared_ptr<UiTaskContext> tasks);

// ---- the launch routine ----

// What the routine takes from the desktop; tests replace each part.
struct LaunchPlatform {
    std::shared_ptr<tray_icon::TrayLibrary> tray;
    // The settings source of the motion watch and the high-contrast read.
    std::shared_ptr<desktop_settings::DesktopSettings> settings;
    std::function<void()> quit;                         // ends the event loop
    WindowOpener open_window;                           // empty: native_ui::open_main_window
    std::function<void(operations::Operation)> record;  // empty: record_lifecycle_operation
    bool start_motion_listener = true;
    // How long a launch at login waits for a tray host to appear.
    std::chrono::milliseconds tray_host_wait{30'000};
    bool run_update_acknowledgement = true;
    // The update tasks; the program's when empty.
    std::optional<UpdateStarters> update_tasks;
    // The install gate's ports; the program's when null.
    std::shared_ptr<updates::InstallGatePorts> install_gate_ports;
};

// The program's desktop: Qt's tray, the GNOME settings, QCoreApplication.
LaunchPlatform program_platform();

// Owns what the launch routine starts on the UI thread. Dropping it (after
// the event loop returned) stops the UI tasks and drops queued calls that
// have not run.
class LaunchRoutine {
  public:
    explicit LaunchRoutine(LaunchPlatform platform);
    ~LaunchRoutine();
    LaunchRoutine(const LaunchRoutine&) = delete;
    LaunchRoutine& operator=(const LaunchRoutine&) = delete;

    // `main::initialize_launch`. Answers whether the launch went on; false
    // when it was refused (the application is then quitting). A launch at
    // login that finds no tray host goes on once one appears, or is refused
    // when `tray_host_wait` has passed without one; it answers true while it
    // waits.
    bool initialize_launch(LaunchInputs inputs, bool smoke_directory_set);

    const std::shared_ptr<UiTaskContext>& tasks() const { return tasks_; }

  private:
    // From the tray on (steps 9 to 16).
    bool launch_with_tray(LaunchInputs inputs);
    void tray_host_changed();
    void stop_waiting_for_tray();

    struct State;
    std::unique_ptr<State> state_;
    std::shared_ptr<UiTaskContext> tasks_;
};

// The program's update tasks. The download, check, install and policy
// tasks are started here once they exist in this build; the installer
// hand-off runs now.
UpdateStarters program_update_starters(const rt::Handle& runtime,
                                       std::shared_ptr<updates::Updater> updater,
                                       std::shared_ptr<updates::InstallGatePorts> ports,
                                       app_channels::AppCommandSender sender);

}  // namespace main
