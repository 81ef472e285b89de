/*
 * Brings the program up as a tray application and then steers it through commands. The launch
 * routine prepares the desktop side, may hold a login launch until a tray host appears, then
 * builds the tray, fills the shared launch cell and starts the background tasks. Those tasks wait
 * on channels and either post work to the UI thread or send a command that comes back through the
 * same path. Handlers borrow the cell for short stretches and treat an empty one as a launch not
 * yet done. Update commands are first judged from a few facts, then handed to a starter.
 */
#include "native-app/main/launch.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <mutex>
#include <utility>

#include "native-app/lib.hpp"
#include "native-app/main/install_gate_ports.hpp"
#include "native-app/main/launch_trace.hpp"
#include "native-app/main/main_window.hpp"
#include "native-app/main/preview.hpp"
#include "native-app/main/update_tasks.hpp"
#include "native-app/main/window_events.hpp"
#include "native-app/platform/sleep_watch.hpp"
#include "native-app/system_motion/platform/desktop_settings.hpp"
#include "native-app/system_motion/system_motion.hpp"
#include "native-app/update_install/update_install.hpp"
#include "native-core/build_settings.hpp"
#include "native-core/platform/shared_library.hpp"

namespace main {
namespace {

using Decision = UpdateDecision;
using Kind = UpdateDecision::Kind;
using updates::UpdateStatus;

// These bytes reach the starter as they are and are cast to UpdateAction there, so they must stay
// in step with the values of that enum.
constexpr std::uint8_t kDownload = 0;
constexpr std::uint8_t kCheck = 1;
constexpr std::uint8_t kInstall = 2;

// Posts work to the UI thread from any thread, as long as the target lives.
// Detaching happens on the UI thread before the target goes away, so a
// wake-up racing the teardown finds no target instead of a dangling one.
class UiPoster {
  public:
    explicit UiPoster(QObject* target) : target_(target) {}

    void post(std::function<void()> work) {
        // The lock is held across the queueing as well as the check, so a detach on the UI thread
        // cannot finish between the two. After a detach the work is dropped without a word to the
        // caller.
        std::lock_guard lock(mutex_);
        if (target_ != nullptr)
            QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
    }

    void detach() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

  private:
    std::mutex mutex_;
    QObject* target_;
};

void record_install_unavailable() {
    // Begun and finished in one go: no install starts here, and the pair only leaves a record that
    // one was put off.
    operations::finish_operation(operations::begin_operation(operations::Operation::UpdateInstall),
                                 operations::Outcome::Unavailable);
}

// The post-update acknowledgement on the blocking pool; its result is
// reported by the job itself.
rt::Task<> acknowledge_update(std::filesystem::path data_folder, std::string_view executable_name) {
    // The folder is moved into the job, but the executable name stays a view, so the text behind
    // it must outlive the job on the blocking pool.
    auto job = [folder = std::move(data_folder), executable_name] {
        auto env = update_install::InstallEnvironment::system();
        env.executable_name = executable_name;
        return update_install::acknowledge_update_task(folder, env);
    };
    (void)co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

std::string tray_refusal_line(std::string_view display_name) {
    return std::string(display_name) + " " + std::string(tray::kRefusingToRunInvisibly);
}

// A pure choice with no side effects. With a staged update, nothing busy and a policy other than
// Never, CheckForUpdates gives InstallNow with action 1 as the fallback; with the host busy the
// same command gives plain action 1.
UpdateDecision decide_update(AppCommand code, const UpdateFacts& facts) {
    const bool blocked = facts.busy || facts.host_busy;
    const auto action = [](std::uint8_t k) {
        return Decision{Kind::Action, k, false, false, false};
    };
    // The fallback is for installs the user asked for: if no ticket can be had, the given action
    // runs instead, so the command still has an effect.
    const auto install_now = [](std::uint8_t fallback_action) {
        return Decision{Kind::InstallNow, fallback_action, true, false, false};
    };
    switch (code) {
        case AppCommand::CheckForUpdates:
            if (facts.staged && !blocked && !facts.never)
                return install_now(kCheck);
            return action(kCheck);
        case AppCommand::UpdateButtonAvailable:
            if (!facts.staged && facts.available)
                return action(kDownload);
            return {};
        case AppCommand::UpdateButtonReady:
            // Unlike a check, which still runs under the policy Never, this button does nothing
            // then, nor when no update is staged.
            if (!facts.staged || facts.never)
                return {};
            // A blocked install still goes out as action 2. The busy flags travel with it, so the
            // action can tell why it may not proceed.
            if (blocked)
                return action(kInstall);
            return install_now(kInstall);
        case AppCommand::InstallWhenIdle:
            // Being blocked is tested before being staged, so a busy program defers even with
            // nothing staged. The unavailable record is asked for only when an install was really
            // held back: staged and not under Never.
            if (blocked)
                return {Kind::Defer, 0, false, false, facts.staged && !facts.never};
            if (!facts.staged || facts.never)
                return {};
            // Automatic and without a fallback: if the update cannot be taken after all, nothing
            // else happens.
            return {Kind::InstallNow, 0, false, true, false};
        default:
            return {};
    }
}

namespace {

// Code 4. A window that has closed is reported, and counted as closed, on a
// later turn of the UI thread. A show taken before that report (the close
// and the show queued together, as a slow launch leaves the smoke driver's
// codes, or a tray click right after a close) waits for it, so that it
// opens a new window once the old one has gone rather than find the old
// one half gone.
void show_main_window(const std::shared_ptr<LaunchCell>& cell,
                      const std::function<void(std::function<void()>)>& post) {
    // Each posted retry tests again, so the wait lasts as many turns as the close needs. The retry
    // holds its own copies of the cell and the poster. Without a poster there is no later turn to
    // wait for, and the window is handled at once.
    if (post && native_ui::close_pending()) {
        post([cell, post] { show_main_window(cell, post); });
        return;
    }
    auto borrowed = cell->borrow_mut();
    // The cell is empty until the launch has built its context; a show that comes earlier has no
    // effect.
    if (*borrowed)
        open_or_activate_main_window(**borrowed);
}

// The policy a tray policy command chooses.
updates::UpdatePolicy chosen_policy(AppCommand code) {
    switch (code) {
        case AppCommand::SetPolicyAskFirst:
            return updates::UpdatePolicy::AskFirst;
        case AppCommand::SetPolicyAutomatic:
            return updates::UpdatePolicy::Automatic;
        case AppCommand::SetPolicyNever:
            return updates::UpdatePolicy::Never;
        // The caller passes only the four policy commands, so this branch stands for
        // SetPolicyManual.
        default:
            return updates::UpdatePolicy::Manual;
    }
}

}  // namespace

void handle_app_command(UiTaskContext& tasks, AppCommand code) {
    switch (code) {
        case AppCommand::SetPolicyManual:
        case AppCommand::SetPolicyAskFirst:
        case AppCommand::SetPolicyAutomatic:
        case AppCommand::SetPolicyNever: {
            // Copied out so that the borrow of the cell ends before the call; whatever the starter
            // reaches can then borrow the cell itself.
            std::function<void(updates::UpdatePolicy)> apply;
            {
                auto cell = tasks.cell->borrow_mut();
                if (*cell)
                    apply = (*cell)->update_tasks.apply_update_policy;
            }
            if (apply)
                apply(chosen_policy(code));
            return;
        }
        case AppCommand::ShowMainWindow:
            show_main_window(tasks.cell, tasks.post);
            return;
        case AppCommand::CloseAllWindows: {
            {
                auto cell = tasks.cell->borrow_mut();
                // Set before the windows are told to close, so it is in place when the closing is
                // reported. With no window open this command closes nothing, and the flag stays as
                // it was.
                if (*cell && native_ui::open_window_count() != 0)
                    (*cell)->windows_closed_by_command = true;
            }
            if (tasks.close_all_windows)
                tasks.close_all_windows();
            return;
        }
        case AppCommand::CheckForUpdates:
        case AppCommand::UpdateButtonAvailable:
        case AppCommand::UpdateButtonReady:
        case AppCommand::InstallWhenIdle:
            break;
        case AppCommand::Quit:
            if (tasks.quit)
                tasks.quit();
            return;
        default:
            return;  // 10 is not assigned
    }

    // The update decision.
    UpdateStarters starters;
    // Starters and host state are taken in one short borrow. The updater is questioned afterwards,
    // with the cell free again.
    bool host_busy = false;
    {
        auto cell = tasks.cell->borrow_mut();
        if (!*cell || !tasks.updater)
            return;
        starters = (*cell)->update_tasks;
        host_busy = (*cell)->host && (*cell)->host->busy_for_update();
    }
    updates::Updater& updater = *tasks.updater;
    const UpdateStatus status = updater.status();
    UpdateFacts facts;
    // Without an idle check the core counts as not busy, and only the host can then block an
    // install.
    facts.busy = tasks.core_idle ? !tasks.core_idle() : false;
    facts.host_busy = host_busy;
    // An update put off earlier is in Waiting, not Downloaded, but is just as ready to install, so
    // both count as staged.
    facts.staged =
        status.kind == UpdateStatus::Kind::Downloaded || status.kind == UpdateStatus::Kind::Waiting;
    facts.never = updater.policy() == updates::UpdatePolicy::Never;
    facts.available = status.kind == UpdateStatus::Kind::Available;
    const UpdateDecision decision = decide_update(code, facts);

    const auto run_action = [&](std::uint8_t action) {
        if (starters.run_update_action)
            starters.run_update_action(action, facts.busy, facts.host_busy);
    };
    switch (decision.kind) {
        case Kind::Nothing:
            return;
        case Kind::Action:
            run_action(decision.action);
            return;
        case Kind::InstallNow: {
            // The facts are only a snapshot: the updater may have moved on since its status was
            // read. Taking the ticket is the real test, and an empty one means there is nothing to
            // install now.
            auto ticket = updater.take_installable_update(decision.automatic);
            if (ticket) {
                // The ticket is moved into the handoff, which from here on answers for it.
                if (starters.run_update_handoff)
                    starters.run_update_handoff(std::move(*ticket));
            } else if (decision.fallback) {
                run_action(decision.action);
            }
            return;
        }
        case Kind::Defer:
            // The record is made only for an update that was ready, but the updater is told of the
            // deferral in either case.
            if (decision.record_unavailable && tasks.record_install_unavailable)
                tasks.record_install_unavailable();
            updater.mark_waiting();
            return;
    }
}

// Runs on the UI thread for each publication the follower posts. The policy is read before the
// cell is borrowed and goes to the tray and the host together with the status, so both show the
// same pair.
void apply_update_state(UiTaskContext& tasks, const updates::StatusPublication& published) {
    const updates::UpdatePolicy policy =
        tasks.updater ? tasks.updater->policy() : updates::UpdatePolicy::Manual;
    auto cell = tasks.cell->borrow_mut();
    if (!*cell)
        return;
    LaunchContext& context = **cell;
    // There is no tray when a launch by the user found no notification area or the icon could not
    // be built.
    if (context.tray)
        context.tray->set_update_state(published.status, policy);
    context.host->set_update_status(updates::host_report(published), policy);
    refresh_main_window(context);
}

void refresh_from_host(UiTaskContext& tasks) {
    auto cell = tasks.cell->borrow_mut();
    if (*cell)
        refresh_main_window(**cell);
}

// Addresses that fail validation are skipped without stopping the rest. Of three with one invalid,
// two are submitted, and each of these two asks for the main window.
void accept_sign_in_callbacks(UiTaskContext& tasks, const std::vector<std::string>& urls) {
    if (!tasks.callbacks_allowed)
        return;
    for (const std::string& url : urls) {
        auto callback = lib::validate_sign_in_callback(url);
        if (!callback)
            continue;
        if (tasks.submit_callback)
            tasks.submit_callback(callback->to_owned_text());
        (void)tasks.sender.try_send(AppCommand::ShowMainWindow);
    }
}

rt::Task<> forward_launch_requests(app_channels::LaunchRequestReceiver requests,
                                   std::shared_ptr<UiTaskContext> tasks) {
    for (;;) {
        // Two levels of emptiness: an empty entry means the channel has closed and ends the task,
        // while an entry without a callback is a plain second launch that only wants the window
        // shown.
        auto entry = co_await requests.recv();
        if (!entry)
            co_return;
        if (*entry) {
            // A callback on an instance that takes none has no effect.
            if (!tasks->callbacks_allowed)
                continue;
            if (tasks->submit_callback)
                tasks->submit_callback((**entry).to_owned_text());
        }
        (void)tasks->sender.try_send(AppCommand::ShowMainWindow);
    }
}

rt::Task<> handle_app_commands(app_channels::AppCommandReceiver commands,
                               std::shared_ptr<UiTaskContext> tasks) {
    for (;;) {
        auto code = co_await commands.recv();
        if (!code)
            co_return;
        // The command is copied and the context shared, so the queued work holds all it needs even
        // if this task ends first. Commands are handled on the UI thread in the order they were
        // received.
        auto work = [tasks, command = *code] { handle_app_command(*tasks, command); };
        tasks->post(std::move(work));
    }
}

rt::Task<> follow_update_state(updates::UpdateStatusReceiver status,
                               std::shared_ptr<UiTaskContext> tasks) {
    for (;;) {
        // The current state is posted before the first wait, so the tray and the window get the
        // state the updater already had, not just later changes. False from the wait ends the
        // task.
        auto work = [tasks, published = status.read()] { apply_update_state(*tasks, published); };
        tasks->post(std::move(work));
        const bool changed = co_await status.changed();
        if (!changed)
            co_return;
    }
}

rt::Task<> refresh_on_host_wake(host::WakeReceiver wake, std::shared_ptr<UiTaskContext> tasks) {
    for (;;) {
        // The message serves only as a signal. Its content is not passed on, because the refresh
        // works from the launch context at the time it runs.
        auto message = co_await wake.recv();
        if (!message)
            co_return;
        auto work = [tasks] { refresh_from_host(*tasks); };
        tasks->post(std::move(work));
    }
}

void record_lifecycle_operation(operations::Operation operation) {
    operations::record_operation(operations::OperationRecord{
        operation, operations::Outcome::Success, std::chrono::steady_clock::now(),
        std::chrono::system_clock::now(), true});
    // The quit record is the last of the run, so the sender is woken for it at once instead of
    // being left to its own timing.
    if (operation == operations::Operation::AppQuit)
        operations::wake_sender();
}

void finish_lifecycle_telemetry(LifecycleTelemetry& telemetry) {
    // More than one quit path may call this. With a window open the first call records WindowClose
    // and then AppQuit; a second call records nothing.
    if (telemetry.finished)
        return;
    if (telemetry.window_open) {
        // Cleared before recording, so this window's close is not counted again.
        telemetry.window_open = false;
        telemetry.record_if_enabled(operations::Operation::WindowClose);
    }
    telemetry.finished = true;
    telemetry.record_if_enabled(operations::Operation::AppQuit);
}

// The actions arrive on the UI thread and only spawn tasks there, so slow update work never blocks
// it. The lambdas hold shared references, which keep the updater and the gate ports alive as long
// as the starters.
UpdateStarters program_update_starters(const rt::Handle& runtime,
                                       std::shared_ptr<updates::Updater> updater,
                                       std::shared_ptr<update_install::InstallGatePorts> ports,
                                       app_channels::AppCommandSender sender) {
    UpdateStarters starters;
    starters.run_update_action = [runtime, updater](std::uint8_t action, bool busy,
                                                    bool host_busy) {
        // The byte is tested before the cast, so a value above the last known action is dropped
        // instead of becoming an enum value without a name.
        if (action > static_cast<std::uint8_t>(UpdateAction::Install))
            return;
        runtime.spawn(
            run_update_action(updater, static_cast<UpdateAction>(action), busy, host_busy));
    };
    starters.apply_update_policy = [runtime, updater](updates::UpdatePolicy policy) {
        runtime.spawn(apply_update_policy(updater, policy));
    };
    starters.run_update_handoff = [runtime, ports = std::move(ports),
                                   sender = std::move(sender)](updates::InstallTicket ticket) {
        if (!ports) {
            // Without the gate nothing may install; the update stays staged.
            ticket.return_to_waiting();
            return;
        }
        runtime.spawn(run_update_handoff(std::move(ticket), ports,
                                         update_install::InstallEnvironment::system(), sender));
    };
    return starters;
}

LaunchPlatform program_platform() {
    LaunchPlatform platform;
    platform.tray = tray_icon::make_tray_library();
    platform.settings = desktop_settings::make_desktop_settings();
    platform.quit = [] { QCoreApplication::quit(); };
    return platform;
}

struct LaunchRoutine::State {
    LaunchPlatform platform;
    // Declared ahead of the listeners, the watches and the timer, so it is destroyed after them;
    // the poster takes its address at construction.
    QObject context;  // queued work dies with it
    std::shared_ptr<UiPoster> poster = std::make_shared<UiPoster>(&context);
    std::unique_ptr<system_motion::SystemMotionListener> motion;
    std::unique_ptr<sleep_watch::SleepWatch> sleep;
    // Kept for the destructor, which aborts these tasks.
    std::vector<rt::JoinHandle<void>> ui_tasks;
    QMetaObject::Connection quit_handler;
    // A launch at login waiting for a tray host: the rest of the launch's
    // inputs, the watch and the time limit.
    std::optional<LaunchInputs> waiting;
    std::unique_ptr<tray_icon::HostWatch> tray_watch;
    QTimer tray_wait;
};

LaunchRoutine::LaunchRoutine(LaunchPlatform platform) : state_(std::make_unique<State>()) {
    state_->platform = std::move(platform);
    tasks_ = std::make_shared<UiTaskContext>();
}

LaunchRoutine::~LaunchRoutine() {
    // Detached first: a task that is still running while the aborts below take hold can then post
    // nothing to a target about to go.
    state_->poster->detach();
    for (auto& task : state_->ui_tasks) task.abort();
    QObject::disconnect(state_->quit_handler);
    // The observer is set for the whole process and would otherwise stay in place after this
    // routine is gone.
    native_ui::set_window_closed_observer(nullptr);
}

// Runs the steps that need no tray, then goes on at once or waits. True means that the launch was
// not refused so far, which includes a login launch still waiting for its tray host; the later
// outcome is not returned.
bool LaunchRoutine::initialize_launch(LaunchInputs inputs, bool smoke_directory_set) {
    LaunchPlatform& platform = state_->platform;
    // 1.
    if (smoke_directory_set)
        print_output_line(kInitializationEnter);

    // 2. Only an explicit quit ends the application.
    QApplication::setQuitOnLastWindowClosed(false);

    // 3. The identity the desktop groups the windows and the tray under.
    const FlavourValues& flavour = flavour_values(flavour_of(inputs.options));
    // The length is passed along because a string view need not end in a null character.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(
        flavour.application_id.data(), static_cast<int>(flavour.application_id.size())));
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(
        flavour.display_name.data(), static_cast<int>(flavour.display_name.size())));

    // 4. Before any window opens, so the first one already draws with the
    // desktop's motion setting.
    auto poster = state_->poster;
    auto post = [poster](std::function<void()> work) { poster->post(std::move(work)); };
    if (platform.start_motion_listener && platform.settings)
        state_->motion =
            system_motion::start_listener(platform.settings, system_motion::program_context(post));
    launch_trace::mark("motion_setting");

    // 5. Suspend and resume.
    // The system sleeps once the running session is ended and saved.
    state_->sleep = sleep_watch::watch_sleep(
        [host = std::weak_ptr(inputs.host)](bool sleeping, sleep_watch::Ready ready) {
            // Held weakly, so the watch does not keep the host alive. Once the host is gone there
            // is no session to save, and ready is called at once so that nothing holds up the
            // sleep.
            auto alive = host.lock();
            if (!alive) {
                ready();
                return;
            }
            if (sleeping)
                alive->on_system_suspend(std::move(ready));
            else
                alive->on_system_resume();
        });

    launch_trace::mark("sleep_watch");

    // 6. The quit handler: the quit steps run while the event loop still
    // exists; the shutdown of main::main skips those that already ran.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The quit inputs are taken here, while the launch inputs are still whole; further down
        // they are moved away.
        state_->quit_handler =
            QObject::connect(app, &QCoreApplication::aboutToQuit,
                             [quit = make_quit_inputs(inputs)] { on_app_quit(quit); });
    }

    // 7.
    native_ui::init();
    launch_trace::mark("fonts_resources");
    // 8.
    register_preview_actions();

    // The desktop starts its autostart programs and its panel together: a
    // launch at login gives a tray host a bounded time to come before it
    // refuses to run invisibly. A launch by the user does not wait.
    if (inputs.options.autostart && platform.tray && !platform.tray->host_available()) {
        // No window is built while it waits.
        ::platform::release_deferred_loads();
        auto watch = platform.tray->watch_host([this] { tray_host_changed(); });
        // If no watch can be set up, the inputs have not been moved yet and the launch goes on
        // below, where a missing host makes it refuse.
        if (watch) {
            state_->waiting = std::move(inputs);
            state_->tray_watch = std::move(watch);
            state_->tray_wait.setSingleShot(true);
            QObject::connect(&state_->tray_wait, &QTimer::timeout, &state_->context,
                             [this] { stop_waiting_for_tray(); });
            // The first of two events ends the wait: a host turning up or this time limit. Both
            // lead to the same function.
            state_->tray_wait.start(platform.tray_host_wait);
            return true;
        }
    }
    return launch_with_tray(std::move(inputs));
}

void LaunchRoutine::tray_host_changed() {
    // A change can also be a host going away, which does not end the wait. Several changes in a
    // row may queue several calls; the first takes the inputs and the others find none.
    if (!state_->waiting || !state_->platform.tray->host_available())
        return;
    // Not from inside the watch's own call: stopping drops the watch.
    QTimer::singleShot(0, &state_->context, [this] { stop_waiting_for_tray(); });
}

void LaunchRoutine::stop_waiting_for_tray() {
    if (!state_->waiting)
        return;
    state_->tray_wait.stop();
    state_->tray_watch.reset();
    LaunchInputs inputs = std::move(*state_->waiting);
    // Moving the inputs out leaves the optional set, so it is reset by hand. Otherwise a second
    // call would launch again from emptied inputs.
    state_->waiting.reset();
    (void)launch_with_tray(std::move(inputs));
}

// The second half of the launch, reached directly or after the wait. It asks for the tray host
// afresh, so a wait that ran out and one that succeeded need no separate handling.
bool LaunchRoutine::launch_with_tray(LaunchInputs inputs) {
    LaunchPlatform& platform = state_->platform;
    const FlavourValues& flavour = flavour_values(flavour_of(inputs.options));
    auto poster = state_->poster;
    auto post = [poster](std::function<void()> work) { poster->post(std::move(work)); };

    // 9. The tray.
    const host::HostViewState snapshot = inputs.host->ui_snapshot();
    std::unique_ptr<tray::Tray> tray;
    const bool host_available = platform.tray && platform.tray->host_available();
    if (host_available) {
        tray::TrayRequest request{
            inputs.app_command_sender,
            std::string(flavour.application_id),
            std::string(flavour.display_name),
            snapshot.preferences.language,
            inputs.updater && inputs.updater->has_configuration(),
            inputs.updater ? inputs.updater->policy() : updates::UpdatePolicy::Manual,
            {}};
        auto built = tray::build_tray(*platform.tray, std::move(request));
        // An icon that cannot be built leaves the tray null and is treated below just like a
        // desktop without a tray host.
        if (built)
            tray = std::move(*built);
    }
    if (!tray) {
        // A launch at login without an icon would run invisibly: refused.
        // On a desktop without a tray host a launch by the user still runs,
        // with its window as the only surface.
        if (inputs.options.autostart) {
            ::platform::release_deferred_loads();
            print_error_line(tray_refusal_line(flavour.display_name));
            if (platform.quit)
                platform.quit();
            return false;
        }
        print_error_line(std::string(flavour.display_name) +
                         " found no notification area on this desktop; closing its window quits.");
    }

    launch_trace::mark("tray");

    // 10.
    LifecycleTelemetry telemetry;
    telemetry.record = platform.record ? platform.record : record_lifecycle_operation;
    telemetry.enabled =
        operations::telemetry_enabled(inputs.options.online, inputs.options.installed);
    // Recorded only once the tray question is settled, so a login launch refused above leaves no
    // start record.
    telemetry.record_if_enabled(operations::Operation::AppStart);

    // 11.
    {
        // Filled in completely before it enters the cell, because the handlers take a filled cell
        // as a launch whose parts are ready.
        LaunchContext context;
        context.tray = std::move(tray);
        context.telemetry = std::move(telemetry);
        context.host = inputs.host;
        context.application_id = flavour.application_id;
        context.display_name = flavour.display_name;
        context.placements = inputs.placements;
        // Ports given by the platform win, then those over the core services. With neither there
        // is no gate, and the starters return any ticket to waiting. This must be set before the
        // starters below, which receive it.
        context.install_gate_ports = platform.install_gate_ports ? platform.install_gate_ports
                                     : inputs.services
                                         ? make_install_gate_ports(inputs.services, inputs.host)
                                         : nullptr;
        context.update_tasks =
            platform.update_tasks
                ? *platform.update_tasks
                : program_update_starters(inputs.runtime, inputs.updater,
                                          context.install_gate_ports, inputs.app_command_sender);
        context.open_window = platform.open_window;
        auto settings = platform.settings;
        context.high_contrast = [settings]() -> std::optional<bool> {
            return settings ? settings->high_contrast() : std::nullopt;
        };
        context.quit = platform.quit;
        // The borrow ends with this block, so that opening the window in the next step can borrow
        // the cell again.
        auto cell = inputs.launch_cell->borrow_mut();
        *cell = std::move(context);
    }

    // 12. A launch at login starts with the tray icon only.
    if (!inputs.options.autostart) {
        auto cell = inputs.launch_cell->borrow_mut();
        open_or_activate_main_window(**cell);
        launch_trace::mark("window_shown");
    }
    ::platform::release_deferred_loads();

    // 13.
    if (platform.run_update_acknowledgement && inputs.updater) {
        // A file name from the build settings takes precedence; when it is empty, the flavour's
        // own executable name is used.
        const std::string& renamed = build_settings::current().program_file_name;
        (void)inputs.runtime.spawn(acknowledge_update(
            inputs.updater->data_folder(),
            renamed.empty() ? flavour.executable_name : std::string_view(renamed)));
    }

    // 14.
    if (inputs.dev_control) {
        // By now the tray and perhaps a window exist, so a failure asks the application to quit as
        // well as returning false. The UI tasks have not been started at this point.
        if (auto started = start_dev_control(inputs.app_command_sender); !started) {
            print_error_line(kDevControlFailed);
            if (platform.quit)
                platform.quit();
            return false;
        }
    }

    // 15.
    native_ui::set_window_closed_observer([cell = inputs.launch_cell](std::size_t open) {
        // The observer holds its own reference to the cell, so it does not depend on the inputs,
        // which end with this function.
        window_events::on_last_window_closed(*cell, open);
    });

    // 16. The four UI tasks.
    UiTaskContext& tasks = *tasks_;
    // All fields are set before the first spawn: the tasks may start on other threads at once and
    // read the sender, the poster and the callback flag without a lock.
    tasks.cell = inputs.launch_cell;
    tasks.updater = inputs.updater;
    tasks.sender = inputs.app_command_sender;
    tasks.post = post;
    tasks.callbacks_allowed = flavour.callbacks_allowed != 0;
    tasks.submit_callback = [core = inputs.services](std::string text) {
        services::submit_sign_in_callback(core, std::move(text));
    };
    tasks.core_idle = [core = inputs.services] { return services::is_idle_for_update(core); };
    tasks.record_install_unavailable = record_install_unavailable;
    tasks.quit = platform.quit;
    tasks.close_all_windows = native_ui::close_all_windows;

    const rt::Handle& runtime = inputs.runtime;
    // Each receiver is moved into its task, which becomes its only reader. Closing the sending
    // side is what ends the task in the ordinary way.
    state_->ui_tasks.push_back(
        runtime.spawn(forward_launch_requests(std::move(inputs.launch_requests), tasks_)));
    state_->ui_tasks.push_back(
        runtime.spawn(handle_app_commands(std::move(inputs.app_commands), tasks_)));
    // Without a status to follow, this task is left out and the other three run alone.
    if (inputs.update_status)
        state_->ui_tasks.push_back(
            runtime.spawn(follow_update_state(std::move(inputs.update_status), tasks_)));
    state_->ui_tasks.push_back(
        runtime.spawn(refresh_on_host_wake(std::move(inputs.host_wake), tasks_)));
    return true;
}

void run_launch_callback(LaunchRoutine& routine, LaunchInputs inputs, bool smoke_directory_set) {
    if (smoke_directory_set)
        print_output_line(kLaunchCallbackEnter);
    // The routine runs on a later turn of the loop; the inputs travel in a
    // shared box because queued calls must be copyable.
    auto box = std::make_shared<LaunchInputs>(std::move(inputs));
    // The routine is captured by reference, so it must outlive the queued call. The box is emptied
    // when the call runs, which happens once.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&routine, box, smoke_directory_set] {
            routine.initialize_launch(std::move(*box), smoke_directory_set);
        },
        Qt::QueuedConnection);
    // The queued call cannot run before this function returns to the loop, so this line is printed
    // ahead of the routine's own initialization line.
    if (smoke_directory_set)
        print_output_line(kLaunchCallbackExit);
}

}  // namespace main
