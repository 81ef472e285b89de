#include "native-app/main/main.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <QApplication>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

#include "native-app/launch_at_login.hpp"
#include "native-app/main/launch.hpp"
#include "native-app/main/launch_trace.hpp"
#include "native-app/main/preview.hpp"
#include "native-app/main/process_entry.hpp"
#include "native-app/main/update_tasks.hpp"
#include "native-app/quit_signals.hpp"
#include "native-core/base/files/state_file.hpp"
#include "native-core/base/panic.hpp"
#include "native-core/base/text.hpp"
#include "native-core/platform/session_bus.hpp"
#include "native-core/platform/shared_library.hpp"
#include "native-ui/kit/text/text.hpp"

namespace main {
namespace {

constexpr std::string_view kLocalOAuthRefused =
    "This build does not contain the local OAuth capability.";
constexpr std::string_view kInstalledIdentityOnly =
    "Installed identity is selected only by its separately packaged artifact.";
constexpr std::string_view kOneCallbackOnly = "Only one sign-in callback may be supplied.";
constexpr std::string_view kUnknownOption =
    "Supported options: --autostart, --smoke, --online, the installed artifact marker, or one "
    "sign-in callback.";
constexpr std::string_view kSmokeIsOffline =
    "Smoke verification is always offline; remove --online.";
constexpr std::string_view kInstalledNoSmoke =
    "Installed identity cannot use disposable smoke storage.";
constexpr std::string_view kNoCallbacks = "This artifact cannot receive browser sign-in callbacks.";
constexpr std::string_view kCallbackSchemePrefix = "com.walkora.desktop:";

constexpr std::string_view kDevControlNeedsPreview =
    "Development control requires the isolated offline preview artifact.";
constexpr std::string_view kUnsupportedDevControl =
    "Unsupported native development control protocol.";
constexpr std::string_view kDevStorageRefused =
    "Disposable development storage requires offline development control.";

constexpr std::string_view kSmokeNotReal = "Smoke storage must be a real disposable directory.";
constexpr std::string_view kSmokeInvalid = "Invalid smoke storage.";
constexpr std::string_view kNoTempStorage = "OS temporary storage is unavailable.";
constexpr std::string_view kSmokeNotFromRunner =
    "Smoke storage must be created by the external offline smoke runner.";

constexpr FlavourValues kInstalled{
    "com.walkora.desktop", "Walkora", "com.walkora.desktop", 3, 1, 0, true, "walkora"};
constexpr FlavourValues kLocalOAuth{"com.walkora.desktop.native-local",
                                    "Walkora (Local)",
                                    "com.walkora.desktop.native-preview",
                                    2,
                                    1,
                                    2,
                                    false,
                                    "walkora-local"};
constexpr FlavourValues kOfflinePreview{"com.walkora.desktop.native-preview",
                                        "Walkora (Preview)",
                                        "com.walkora.desktop.native-preview",
                                        1,
                                        0,
                                        2,
                                        false,
                                        "walkora-preview"};

tl::unexpected<std::string> refuse(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

std::optional<std::string> read_variable(const char* name) {
    // Read once at start-up, before any other thread exists.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// The canonical form of an existing path, resolving every link.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical;
}

}  // namespace

const FlavourValues& flavour_values(BuildKind kind) {
    switch (kind) {
        case BuildKind::Installed:
            return kInstalled;
        case BuildKind::LocalOAuth:
            return kLocalOAuth;
        case BuildKind::OfflinePreview:
            break;
    }
    return kOfflinePreview;
}

BuildKind flavour_of(const LaunchOptions& options) {
    if (options.installed)
        return BuildKind::Installed;
    if (options.local_oauth)
        return BuildKind::LocalOAuth;
    return BuildKind::OfflinePreview;
}

lib::LaunchRequest take_launch_callback(const LaunchOptions& options) {
    if (options.callback)
        return lib::LaunchRequest::callback(*options.callback);
    if (options.autostart)
        return lib::LaunchRequest::probe();
    return lib::LaunchRequest::open();
}

LaunchEnvironment LaunchEnvironment::from_process() {
    LaunchEnvironment env;
    env.dev_control = read_variable("WALKORA_NATIVE_DEV_CONTROL");
    env.dev_directory = read_variable("WALKORA_NATIVE_DEV_DIRECTORY");
    env.smoke_directory = read_variable("WALKORA_NATIVE_SMOKE_DIRECTORY");
    env.step_bridge_dir = read_variable("WALKORA_WOW_STEP_BRIDGE_DIR");
    env.xdg_data_home = read_variable("XDG_DATA_HOME");
    env.home = read_variable("HOME");
    env.tmpdir = read_variable("TMPDIR");
    return env;
}

base::Result<LaunchOptions> parse_launch_options(BuildKind kind,
                                                 std::span<const std::string> args) {
    if (kind == BuildKind::LocalOAuth)
        return refuse(kLocalOAuthRefused);
    const bool installed = kind == BuildKind::Installed;

    LaunchOptions options;
    for (const std::string& arg : args) {
        // Arguments arrive as raw bytes; one that is not UTF-8 is no option
        // of ours, whatever it starts with.
        if (!base::is_valid_utf8(arg))
            return refuse(kUnknownOption);
        if (arg == "--smoke") {
            options.smoke = true;
        } else if (arg == "--online") {
            options.online = true;
        } else if (arg == "--autostart") {
            options.autostart = true;
        } else if (arg == "--installed-identity") {
            if (!installed)
                return refuse(kInstalledIdentityOnly);
        } else if (arg == "--after-update-rollback" && installed) {
            options.after_update_rollback = true;
        } else if (std::string_view(arg).starts_with(kCallbackSchemePrefix)) {
            // The second candidate is refused before it is looked at.
            if (options.callback)
                return refuse(kOneCallbackOnly);
            auto callback = lib::validate_sign_in_callback(arg);
            if (!callback)
                return base::fail(std::move(callback.error()));
            options.callback = *callback;
        } else {
            return refuse(kUnknownOption);
        }
    }

    if (options.smoke && options.online)
        return refuse(kSmokeIsOffline);
    if (installed && options.smoke)
        return refuse(kInstalledNoSmoke);
    if (installed)
        options.online = true;
    if (!installed && options.callback)
        return refuse(kNoCallbacks);

    if (options.callback)
        options.autostart = false;
    options.installed = installed;
    options.local_oauth = false;
    return options;
}

base::Result<bool> check_development_variables(const LaunchOptions& options,
                                               const LaunchEnvironment& env) {
    // Only the offline preview flavour knows development control; the
    // installed flavour refuses the variable whatever it holds.
    bool dev_control = false;
    if (env.dev_control) {
        if (*env.dev_control != kDevControlProtocol)
            return refuse(kUnsupportedDevControl);
        if (flavour_of(options) != BuildKind::OfflinePreview)
            return refuse(kDevControlNeedsPreview);
        dev_control = true;
    }
    // No flavour of this build keeps its data in a development folder, so
    // the variable is refused rather than silently ignored: a run that asked
    // for disposable storage must never write into the real data folder.
    if (env.dev_directory)
        return refuse(kDevStorageRefused);
    return dev_control;
}

base::Result<std::filesystem::path> app_data_directory(bool installed,
                                                       const LaunchEnvironment& env) {
    std::filesystem::path base;
    if (env.xdg_data_home && std::filesystem::path(*env.xdg_data_home).is_absolute()) {
        base = *env.xdg_data_home;
    } else if (env.home && std::filesystem::path(*env.home).is_absolute()) {
        // A relative home would put the data wherever the process was
        // started from.
        base = std::filesystem::path(*env.home) / ".local" / "share";
    } else {
        return refuse(kNoAppDataDirectory);
    }
    return base / flavour_values(installed ? BuildKind::Installed : BuildKind::OfflinePreview)
                      .data_folder_name;
}

base::Result<std::filesystem::path> check_smoke_directory(const std::filesystem::path& path,
                                                          const LaunchEnvironment& env) {
    // "x/.." and a trailing separator are resolved by name first: lstat of
    // "link/" or "link/sub/.." would otherwise follow the link the check is
    // meant to catch.
    std::filesystem::path own = path.lexically_normal();
    if (!own.has_filename() && own != own.root_path())
        own = own.parent_path();

    struct stat info {};
    if (own.empty() || ::lstat(own.c_str(), &info) != 0)
        return refuse(kRunSmokeChecks);
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return refuse(kSmokeNotReal);

    const auto canonical = canonical_path(own);
    if (!canonical)
        return refuse(kSmokeInvalid);

    const std::string temp_name = env.tmpdir && !env.tmpdir->empty() ? *env.tmpdir : "/tmp";
    const auto temp = canonical_path(temp_name);
    if (!temp)
        return refuse(kNoTempStorage);

    if (!canonical->has_parent_path() || canonical->parent_path() != *temp ||
        canonical->filename().empty())
        return refuse(kSmokeNotFromRunner);
    const std::string name = canonical->filename().string();
    if (!base::is_valid_utf8(name) || !std::string_view(name).starts_with(kSmokeFolderPrefix))
        return refuse(kSmokeNotFromRunner);

    // The runner writes the marker itself, so a link, a FIFO or anything
    // longer than the expected text is not its marker.
    const auto marker =
        base::read_state_file(*canonical / kSmokeMarkerName, kSmokeMarkerContent.size());
    if (!marker.ok() || !base::is_valid_utf8(marker.bytes) || marker.bytes != kSmokeMarkerContent)
        return refuse(kSmokeNotFromRunner);
    return *canonical;
}

services::CoreStartFlags core_start_flags(const LaunchOptions& options) {
    if (options.installed)
        return {1, 1, 1, 0};
    const std::uint8_t local_oauth = options.local_oauth ? 1 : 0;
    const std::uint8_t online = options.local_oauth || options.online ? 1 : 0;
    return {online, local_oauth, 0, 2};
}

bool smoke_verdict(bool autostart, const std::optional<WindowCounters>& counters) {
    if (!counters)
        return false;
    if (autostart)
        return counters->openings >= 1;
    return counters->openings >= 2 && counters->closings >= 1;
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

namespace {

using app_channels::AppCommand;

constexpr auto kSmokeStepDelay = std::chrono::seconds(2);
// The first window comes well within this; a launch at login that waits
// for a tray host, or one that fails, does not hold the host's requests longer.
constexpr auto kDeferredLoadsHeldAtMost = std::chrono::milliseconds(1000);
// The product name of the fatal-error line, whatever the flavour.
constexpr std::string_view kProductName = "Walkora";

void write_stderr_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The one line of a fatal error, then exit code 1.
int fail_launch(std::string_view text) {
    std::string line(kProductName);
    line.append(": ").append(text);
    write_stderr_line(line);
    return 1;
}

}  // namespace

LaunchCell::Borrow::Borrow(LaunchCell& cell) : cell_(cell) {
    base::check(!cell.borrowed_, "launch cell is already borrowed");
    cell.borrowed_ = true;
}

void hide_callback_arguments(int argc, char** argv) {
    // A sign-in callback carries a token that other local users could read
    // in /proc/<pid>/cmdline for as long as this process runs. Once copied,
    // its bytes leave the argument area.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]).starts_with(kCallbackSchemePrefix))
            std::memset(argv[i], 0, std::strlen(argv[i]));
    }
}

rt::Task<> run_smoke_window_driver(app_channels::AppCommandSender sender) {
    const AppCommand codes[] = {AppCommand::CloseAllWindows, AppCommand::ShowMainWindow,
                                AppCommand::Quit};
    for (const AppCommand code : codes) {
        co_await rt::sleep(kSmokeStepDelay);
        co_await sender.send(code);  // a refused send is ignored
    }
}

int main(BuildKind kind, int& argc, char** argv) {
    // Checking: options, environment, session, data folder.
    const LaunchEnvironment env = LaunchEnvironment::from_process();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    hide_callback_arguments(argc, argv);
    auto parsed = parse_launch_options(kind, args);
    if (!parsed)
        return fail_launch(parsed.error());
    const LaunchOptions options = std::move(*parsed);

    const auto dev_control = check_development_variables(options, env);
    if (!dev_control)
        return fail_launch(dev_control.error());

    if (auto session = launch_at_login::check_session_stub(); !session)
        return fail_launch(session.error());
    launch_trace::mark("options");

    std::filesystem::path data_folder;
    if (options.smoke) {
        if (!env.smoke_directory)
            return fail_launch(kRunSmokeChecks);
        auto smoke = check_smoke_directory(*env.smoke_directory, env);
        if (!smoke)
            return fail_launch(smoke.error());
        data_folder = std::move(*smoke);
    } else {
        auto folder = app_data_directory(options.installed, env);
        if (!folder)
            return fail_launch(folder.error());
        data_folder = std::move(*folder);
    }
    launch_trace::mark("data_folder");

    // Preparing: the runtime and the two app channels.
    // Two workers, I/O and timers, and the blocking pool.
    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>();
    } catch (const std::exception& error) {
        return fail_launch(error.what());
    }
    const rt::Handle handle = runtime->handle();

    auto [command_sender, command_receiver] = app_channels::make_app_commands();
    auto [request_sender, request_receiver] = app_channels::make_launch_requests();

    // On this desktop a service manager or a terminal asks a program to end
    // with SIGTERM or SIGINT, and a closed terminal sends SIGHUP; each
    // becomes the quit code, as the tray's quit item would send it.
    std::unique_ptr<quit_signals::Watch> quit_watch;
    if (auto watch = quit_signals::start(
            [sender = command_sender] { sender.force_push(AppCommand::Quit); })) {
        quit_watch = std::move(*watch);
    } else {
        write_stderr_line(watch.error());
    }
    launch_trace::mark("runtime");

    // The hand-over identity: kind 3 installed, else 1 plus the local-OAuth
    // flag; callbacks for the installed and the local-OAuth flavour only.
    const FlavourValues& flavour = flavour_values(flavour_of(options));
    auto acquired = instance::acquire_single_instance(
        data_folder, take_launch_callback(options), std::move(request_sender),
        static_cast<instance::InstanceKind>(flavour.instance_kind), flavour.callbacks_allowed);
    if (!acquired)
        return fail_launch(acquired.error());
    if (std::holds_alternative<instance::Forwarded>(*acquired))
        return 0;
    auto instance_guard = std::make_shared<std::optional<instance::InstanceGuard>>(
        std::move(std::get<instance::Primary>(*acquired).guard));
    launch_trace::mark("instance_lock");
    // This is the instance that shows the window: its fonts are read
    // meanwhile, beside the steps up to the toolkit.
    ui::start_reading_font_configuration();
    // The core's and the host's first requests (the session's restore, the
    // service check) open the Secret Service and the network stack on the
    // blocking pool; they wait for the first window (the launch routine
    // releases them) so the toolkit's start does not queue behind them for
    // the loader.
    platform::hold_deferred_loads(kDeferredLoadsHeldAtMost);

    std::shared_ptr<CrashRecorder> crash_recorder;
    if (auto recorder = open_crash_recorder(data_folder)) {
        crash_recorder = std::move(*recorder);
        install_crash_panic_hook(crash_recorder);
    } else {
        write_stderr_line("Native crash recording is unavailable for this session.");
    }

    launch_trace::mark("crash_recorder");
    auto [updater, update_status] = updates::init_updater(data_folder);
    launch_trace::mark("updater");

    const services::CoreStartFlags flags = core_start_flags(options);
    auto started = services::start(data_folder, handle, flags);
    if (!started)
        return fail_launch(started.error());
    services::Handle core = std::move(*started);
    launch_trace::mark("databases");

    updates::claim_update_telemetry(data_folder);

    auto shared = services::shared_handle(core);
    if (!shared)
        return fail_launch(shared.error());
    auto placements = window_memory::load(*shared, handle);
    launch_trace::mark("window_memory");

    std::optional<launch_at_login::StartupRecord> startup;
    if (options.installed) {
        auto again = services::shared_handle(core);
        if (!again)
            return fail_launch(again.error());
        auto record = launch_at_login::read_startup_initialized(*again);
        if (!record)
            return fail_launch(record.error());
        startup = std::move(*record);
    }

    auto [native_host, host_wake] =
        host::NativeHost::create(core, handle, options.online, std::move(startup));
    native_host->connect_app_events(command_sender);
    if (!options.smoke && env.step_bridge_dir)
        native_host->start_step_bridge(*env.step_bridge_dir);
    launch_trace::mark("host");

    QApplication application(argc, argv);
    launch_trace::mark("toolkit");
    // The framework has no open-URL or reopen hook on this desktop: the
    // scheme handler starts a new process with the URL, which reaches this
    // instance through the launch hand-over like any later launch.

    // This is the first instance, so the command line's callback is not
    // forwarded anywhere.
    if (options.callback)
        services::submit_sign_in_callback(core, options.callback->to_owned_text());

    auto launch_cell = std::make_shared<LaunchCell>();

    // No update task starts without an updater configuration.
    if (updater->has_configuration()) {
        handle.spawn(run_daily_update_check(updater, options.after_update_rollback));
        IdleInstallInputs idle_inputs;
        idle_inputs.blocked = [core, native_host] {
            return !services::is_idle_for_update(core) || native_host->busy_for_update();
        };
        handle.spawn(watch_idle_install(std::move(idle_inputs), updater, command_sender));
    }
    if (options.smoke)
        handle.spawn(run_smoke_window_driver(command_sender));

    // Running: the event loop; the launch routine starts inside it.
    auto routine = std::make_unique<LaunchRoutine>(program_platform());
    LaunchInputs inputs{handle,
                        options,
                        flags,
                        native_host,
                        std::move(host_wake),
                        launch_cell,
                        placements,
                        core,
                        instance_guard,
                        crash_recorder,
                        updater,
                        std::move(update_status),
                        std::move(command_receiver),
                        command_sender,
                        std::move(request_receiver),
                        *dev_control,
                        std::make_shared<QuitProgress>()};
    // Shutdown reaches what the quit handler reaches, and skips what it did.
    std::optional<QuitInputs> shutdown = make_quit_inputs(inputs);
    const bool smoke_directory_set = env.smoke_directory.has_value();
    QTimer::singleShot(0, [&routine, &inputs, smoke_directory_set] {
        launch_trace::mark("event_loop");
        run_launch_callback(*routine, std::move(inputs), smoke_directory_set);
    });
    QApplication::exec();
    routine.reset();  // the UI tasks end with the loop

    // Shutting down: the steps the quit handler did not run.
    const bool verdict = run_shutdown_steps(*shutdown);
    shutdown.reset();
    launch_cell.reset();
    instance_guard.reset();
    core = {};
    runtime->shutdown();  // waits at most 2 seconds, then abandons what still runs

    if (options.smoke && !verdict)
        return fail_launch(kSmokeDidNotComplete);
    return 0;
}

}  // namespace main

namespace process_entry {

constexpr int kMallocArenas = 1;
// The size from which a block gets a mapping of its own, returned to the
// system when freed: the C library's starting value, held fixed.
constexpr int kMallocMmapThreshold = 128 << 10;

int run(int build_kind, int& argc, char** argv) {
    launch_trace::mark("entry");
    // First, while the process has one thread.
    platform::keep_session_bus_unstarted();
    // One malloc heap for every thread, unless the user chose otherwise.
    // The C library gives each thread that allocates a heap of its own (up
    // to eight per core); ours mostly wait, and each such heap held a few
    // hundred kilobytes, mostly free, for the life of the program. Small
    // allocations still come from each thread's own cache, without a lock.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        ::mallopt(M_ARENA_MAX, kMallocArenas);
    // Window-sized pictures go back to the system when freed. Left to
    // itself, the C library raises this threshold to the largest mapped
    // block freed so far (and keeps twice that free at the heap's top): after
    // one full-screen picture was freed, the next ones came from the heap,
    // and when the window shrank or went to the tray, some 13 MB of freed
    // pictures stayed in the heap for the life of the program. Holding the
    // threshold also holds the heap's trim threshold at its default.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr)
        ::mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    return main::main(static_cast<main::BuildKind>(build_kind), argc, argv);
}

}  // namespace process_entry
