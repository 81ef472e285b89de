// The process entry: command line, launch environment, data folder, build
// flavours, and the start-up and shutdown of the whole program.
//
// `main::main` runs on the process's main thread, which is also the UI
// thread: it checks the launch, builds the runtime and the two app channels,
// starts every service and then hands the thread to the Qt event loop. The
// pure helpers below (parsing, environment checks, data folder, smoke
// storage) run first, before any thread exists, and take no locks; tests call
// them with any flavour and any environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/app_channels.hpp"
#include "native-app/host/native_host.hpp"
#include "native-app/instance/instance.hpp"
#include "native-app/lib.hpp"
#include "native-app/main/crash_markers.hpp"
#include "native-app/tray/tray.hpp"
#include "native-app/update_install/install_job.hpp"
#include "native-app/updates/updater.hpp"
#include "native-app/window_memory/window_memory.hpp"
#include "native-core/base/result.hpp"
#include "native-core/operations.hpp"
#include "native-core/services/services.hpp"
#include "native-ui/window/main_window.hpp"

namespace main {

// The build flavour, fixed per executable at build time.
enum class BuildKind : std::uint8_t {
    Installed = 1,       // the product
    LocalOAuth = 2,      // refuses every launch
    OfflinePreview = 3,  // development build: never signs in, can run smoke checks
};

// What the flavour changes.
struct FlavourValues {
    std::string_view application_id;
    std::string_view display_name;
    std::string_view data_folder_name;
    std::uint8_t instance_kind;      // the hand-over byte of the launch pipe
    std::uint8_t callbacks_allowed;  // whether browser sign-in callbacks may arrive
    std::uint8_t account_mode;       // the vault profile of the account service
    bool lifecycle_telemetry;
    std::string_view executable_name;  // the program file this flavour is built as
};

const FlavourValues& flavour_values(BuildKind kind);

// The parsed command line.
struct LaunchOptions {
    std::optional<lib::SignInCallback> callback;  // at most one
    bool autostart = false;                       // never set together with a callback
    bool smoke = false;
    bool online = false;  // always true for the installed flavour
    bool installed = false;
    bool after_update_rollback = false;
    bool local_oauth = false;  // never set: the local build refuses every launch
};

// The flavour as the options name it: installed, else local OAuth, else the
// offline preview.
BuildKind flavour_of(const LaunchOptions& options);

// This launch's request: the command line's callback when it holds one,
// else a probe for a launch at login ("--autostart"), else a plain open.
lib::LaunchRequest take_launch_callback(const LaunchOptions& options);

inline constexpr std::string_view kSmokeMarkerName = ".walkora-native-smoke";
inline constexpr std::string_view kSmokeMarkerContent = "offline-fixture-v1";
inline constexpr std::string_view kSmokeFolderPrefix = "walkora-native-preview-smoke-";
inline constexpr std::string_view kDevControlProtocol = "stdio-v1";

// The sentence of a smoke run started by hand; also that of an unreadable
// smoke folder.
inline constexpr std::string_view kRunSmokeChecks =
    "Run smoke checks with `node scripts/native-smoke.mjs`.";
inline constexpr std::string_view kNoAppDataDirectory =
    "The OS application-data directory is unavailable.";
inline constexpr std::string_view kSmokeDidNotComplete =
    "Native window close/reopen smoke did not complete.";

// The environment variables a launch reads, taken once at the start of the
// process, before any thread exists. A variable that is set but empty is
// still set.
struct LaunchEnvironment {
    std::optional<std::string> dev_control;      // WALKORA_NATIVE_DEV_CONTROL
    std::optional<std::string> dev_directory;    // WALKORA_NATIVE_DEV_DIRECTORY
    std::optional<std::string> smoke_directory;  // WALKORA_NATIVE_SMOKE_DIRECTORY
    std::optional<std::string> step_bridge_dir;  // WALKORA_WOW_STEP_BRIDGE_DIR
    std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
    std::optional<std::string> home;             // HOME
    std::optional<std::string> tmpdir;           // TMPDIR

    static LaunchEnvironment from_process();
};

// Turns the arguments (program path already skipped) into options for this
// flavour, or the sentence of the first refused argument or combination.
base::Result<LaunchOptions> parse_launch_options(BuildKind kind, std::span<const std::string> args);

// The development variables. Returns whether development control was
// accepted (only the offline preview flavour accepts it), or the refusal.
base::Result<bool> check_development_variables(const LaunchOptions& options,
                                               const LaunchEnvironment& env);

// The flavour's data folder inside the user's data home: `$XDG_DATA_HOME`
// when it is absolute, else `$HOME/.local/share`. Does not create it.
base::Result<std::filesystem::path> app_data_directory(bool installed,
                                                       const LaunchEnvironment& env);

// Validates the disposable folder of a smoke run: a real directory (not a
// symbolic link) directly inside the canonical temporary folder, named
// "walkora-native-preview-smoke-…" and holding the runner's marker file.
// Returns its canonical path.
base::Result<std::filesystem::path> check_smoke_directory(const std::filesystem::path& path,
                                                          const LaunchEnvironment& env);

// The flags that start-up hands to the core services.
services::CoreStartFlags core_start_flags(const LaunchOptions& options);

// The smoke verdict from the window counters of the launch routine; false
// when the launch routine never built its context.
struct WindowCounters {
    std::uint32_t openings = 0;
    std::uint32_t closings = 0;
};
bool smoke_verdict(bool autostart, const std::optional<WindowCounters>& counters);

// The lifecycle operations of one run: "app.start" at launch, "window.open"
// and "window.close" around each main window, "app.quit" once at the end.
// Nothing is recorded unless `enabled` (the installed flavour, online).
struct LifecycleTelemetry {
    // Records one operation as "success"; the program's is
    // `record_lifecycle_operation`.
    std::function<void(operations::Operation)> record;
    bool enabled = false;
    bool window_open = false;  // a main window is open and "window.open" was recorded
    bool finished = false;     // "app.quit" was recorded

    void record_if_enabled(operations::Operation operation) const {
        if (enabled && record)
            record(operation);
    }
};

// Records `operation` as "success" in the operations telemetry; after
// "app.quit" it also wakes the telemetry sender.
void record_lifecycle_operation(operations::Operation operation);

// Once: records "window.close" when a window is still counted open, then
// "app.quit". Quit handler and shutdown both call it; the second does
// nothing.
void finish_lifecycle_telemetry(LifecycleTelemetry& telemetry);

// The background update tasks the app-command task starts, as function
// objects so that the command handling can be exercised without a network.
// `update_action`: 0 download the offered update, 1 check (or install a
// staged one), 2 install.
struct UpdateStarters {
    std::function<void(std::uint8_t action, bool busy, bool host_busy)> run_update_action;
    std::function<void(updates::UpdatePolicy policy)> apply_update_policy;
    std::function<void(updates::InstallTicket ticket)> run_update_handoff;
};

// Opens a main window; the program's is native_ui::open_main_window.
using WindowOpener =
    std::function<base::Result<native_ui::WindowHandle>(native_ui::MainWindowOptions)>;

// The per-run record of the UI side, built by the launch routine once the
// tray exists; empty before that and for good when the launch was refused.
struct LaunchContext {
    // Null when the desktop has no tray host and the launch was
    // interactive: the main window is then the only surface, and closing
    // it quits.
    std::unique_ptr<tray::Tray> tray;
    LifecycleTelemetry telemetry;
    std::shared_ptr<host::NativeHost> host;
    std::string_view application_id;
    std::string_view display_name;
    std::shared_ptr<window_memory::WindowMemory> placements;
    std::optional<native_ui::WindowHandle> window;  // the open main window
    // The page a development run keeps showing; never in the installed
    // flavour.
    std::optional<native_ui::Page> dev_page;
    WindowCounters windows;  // main-window openings and closings

    // What the window and command handling reach through the record.
    UpdateStarters update_tasks;
    std::shared_ptr<update_install::InstallGatePorts> install_gate_ports;
    WindowOpener open_window;
    // The desktop's high-contrast setting; nothing when it cannot be read.
    std::function<std::optional<bool>()> high_contrast;
    // Quits the application (the tray-less close).
    std::function<void()> quit;
    // The windows are being closed by the close-all code, not by the user.
    bool windows_closed_by_command = false;
};

// A single-threaded shared cell with a checked mutable borrow: the UI
// thread's launch routine, its tasks and handlers, and shutdown all reach
// the `LaunchContext` through it. A second borrow while one is active is a
// programming error.
class LaunchCell {
  public:
    class Borrow {
      public:
        explicit Borrow(LaunchCell& cell);
        ~Borrow() { cell_.borrowed_ = false; }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        std::optional<LaunchContext>& operator*() { return cell_.value_; }
        std::optional<LaunchContext>* operator->() { return &cell_.value_; }

      private:
        LaunchCell& cell_;
    };

    Borrow borrow_mut() { return Borrow(*this); }

  private:
    std::optional<LaunchContext> value_;
    bool borrowed_ = false;
};

struct QuitProgress;

// What start-up hands to the launch callback of the event loop.
struct LaunchInputs {
    rt::Handle runtime;
    LaunchOptions options;
    services::CoreStartFlags flags;
    std::shared_ptr<host::NativeHost> host;
    host::WakeReceiver host_wake;
    std::shared_ptr<LaunchCell> launch_cell;
    std::shared_ptr<window_memory::WindowMemory> placements;
    services::Handle services;
    std::shared_ptr<std::optional<instance::InstanceGuard>> instance_guard;
    std::shared_ptr<CrashRecorder> crash_recorder;  // null when recording is unavailable
    std::shared_ptr<updates::Updater> updater;
    updates::UpdateStatusReceiver update_status;
    app_channels::AppCommandReceiver app_commands;
    app_channels::AppCommandSender app_command_sender;
    app_channels::LaunchRequestReceiver launch_requests;
    bool dev_control = false;  // always false in the installed flavour
    // Shared by the quit handler and start-up's shutdown (see preview.hpp).
    std::shared_ptr<QuitProgress> quit_progress;
};

// Clears, in place, every argument that is a sign-in callback URL, so that
// its token cannot be read from the process's command line once copied.
void hide_callback_arguments(int argc, char** argv);

// The smoke window driver: three times, it waits 2 seconds and then sends
// one code and waits until it is accepted: close all windows, show the main
// window, quit. Failed sends are ignored.
rt::Task<> run_smoke_window_driver(app_channels::AppCommandSender sender);

// The process entry of every flavour. Reads the arguments and the process
// environment, runs start-up, the event loop and shutdown, and returns the
// exit code: 0 for an orderly end (also a launch handed to the running
// instance), 1 after printing "Walkora: <sentence>" on standard error.
int main(BuildKind kind, int& argc, char** argv);

}  // namespace main
