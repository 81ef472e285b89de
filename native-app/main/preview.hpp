// Aids that drive and check the program without the tray: the two keyboard
// actions (quit, close the active window) of every flavour, the development
// page memory and the development control of the offline preview, and the
// application-quit handler, whose last step gives a smoke run's verdict.
//
// The launch routine registers the actions and the quit handler, and starts
// development control once the main window is open when start-up accepted
// it. Threads: the action handlers, the page observer and the quit handler
// run on the UI thread; development control runs on a thread of its own
// that only reads standard input once and sends one code into
// `app_commands`. The quit handler borrows the launch cell only while it
// records the window and shuts the host down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "native-app/app_channels.hpp"
#include "native-app/instance/instance.hpp"
#include "native-app/main/crash_markers.hpp"
#include "native-app/main/main.hpp"
#include "native-app/window_memory/window_memory.hpp"
#include "native-core/base/result.hpp"
#include "native-core/services/services.hpp"
#include "native-ui/kit/input/action.hpp"

namespace local_store {
class LocalStore;
}
namespace ui {
class Window;
}

namespace native_preview {
WALKORA_UI_ACTION(native_preview, QuitPreview)
WALKORA_UI_ACTION(native_preview, ClosePreview)
}  // namespace native_preview

namespace main {

inline constexpr std::string_view kDevControlReady = "Native Preview: development control ready.";
inline constexpr std::string_view kDevControlInvalid =
    "Native Preview: invalid development control command.";
inline constexpr std::string_view kDevControlCouldNotStart =
    "Native development control could not start.";
inline constexpr std::string_view kDevPageNotSaved =
    "Native Preview: development page could not be saved.";
inline constexpr std::string_view kPlacementNotSaved = "Window placement could not be saved.";
inline constexpr std::string_view kSmokePassed =
    "Native Preview: offline window close/reopen/quit smoke passed.";
inline constexpr std::string_view kSmokeFailed = "Native Preview: offline window smoke failed.";

// The one command development control understands, line feed included.
inline constexpr std::string_view kDevControlQuit = "quit\n";
// The most development control reads of its one line.
inline constexpr std::size_t kDevControlLineLimit = 16;

// Registers the two actions, their handlers on the application and their
// global bindings: "secondary-q" quits, "secondary-w" closes the active
// window after the current update (closing the last one leaves the
// application running in the tray). Every flavour; UI thread.
void register_preview_actions();

// The last page a development run showed (0 overview, 1 settings) and where
// it is kept. Single-threaded: the UI thread's.
struct DevPageRecord {
    std::shared_ptr<local_store::LocalStore> store;
    std::uint8_t last_page = 0;
};

// Observer of the root view after each of its updates, with the page it
// shows: a new page is written once; a failed write prints one line on
// standard error and is not retried until the page changes again.
void save_dev_account_page(DevPageRecord& record, std::uint8_t page);

// Reads one line from `fd`: bytes up to and including the first line feed,
// at most 16 in all, retrying interrupted reads. True only when exactly
// "quit" and a line feed were read; end of input, a read error, a longer or
// shorter line and a carriage return make it false.
bool read_dev_control_command(int fd);

// The body of the development control thread: reads one command, prints the
// invalid-command line when it is not "quit", and in every case asks the
// application to quit with the forced push of the quit code.
void run_dev_control(app_channels::AppCommandSender sender, int fd);

// Starts the development control thread on standard input (`fd` in tests)
// and prints the ready line on standard output; fails with
// "Native development control could not start." when no thread can be made.
base::Status start_dev_control(app_channels::AppCommandSender sender, int fd = 0);

// Which once-only quit steps have run. The quit handler and start-up's
// shutdown share one record: each step runs on whichever path reaches it
// first and is skipped by the other, so that a failed placement save is
// reported once. UI thread only.
struct QuitProgress {
    bool telemetry_finished = false;
    bool host_shut_down = false;
    bool placements_saved = false;  // saved, or the failure reported
    bool services_shut_down = false;
    bool clean_exit_marked = false;
};

// What the quit handler needs, captured when the launch routine registers
// it. The two readers of the launch context are the launch routine's own:
// the main window (null when none is open) and the once-only end of the
// lifecycle telemetry.
struct QuitInputs {
    std::shared_ptr<LaunchCell> launch_cell;
    std::shared_ptr<window_memory::WindowMemory> placements;
    services::Handle services;
    std::shared_ptr<std::optional<instance::InstanceGuard>> instance_guard;
    std::shared_ptr<CrashRecorder> crash_recorder;  // null when recording is unavailable
    bool autostart = false;
    bool smoke = false;
    std::function<ui::Window*(LaunchContext&)> main_window;
    std::function<void(LaunchContext&)> finish_lifecycle_telemetry;
    // Without one, every step runs.
    std::shared_ptr<QuitProgress> progress;
};

// The program's quit inputs for a launch: its cell, placements, services,
// guard, recorder, flags and progress record, the open main window and the
// lifecycle telemetry of its context.
QuitInputs make_quit_inputs(const LaunchInputs& inputs);

// The quit steps: record the main window's placement, finish the lifecycle
// telemetry, shut the host down, save the placements (printing "Window
// placement could not be saved." on failure), shut the core services down
// (printing the tracker's storage error when the final save failed or the
// history was never usable), mark the clean exit and release the
// single-instance lock. Answers the
// smoke verdict in a smoke run, nothing otherwise.
std::optional<bool> run_quit_steps(const QuitInputs& inputs);

// The application-quit handler, run once inside the event loop when the
// application is asked to quit: the quit steps, then in a smoke run the
// verdict line; a failed smoke run ends the process at once with exit code
// 1.
void on_app_quit(const QuitInputs& inputs);

// Start-up's shutdown after the event loop returns, skipping every step the
// quit handler already ran: with a launch context, save the placements,
// finish the lifecycle telemetry, shut the host down and drop the context
// (the tray icon and the windows with it); then destroy the remaining
// windows, shut the core services down, mark the clean exit and release the
// single-instance lock. Answers the smoke verdict (false without a context).
bool run_shutdown_steps(const QuitInputs& inputs);

}  // namespace main
