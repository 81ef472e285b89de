// Core start-up and shutdown.

#include "native-core/services/services.hpp"

#include <system_error>
#include <utility>

#include "native-core/app_presentation/names.hpp"
#include "native-core/auth/oauth/browser.hpp"
#include "native-core/auth/platform/url_opener.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/operations.hpp"
#include "native-core/operations_sender.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/services/loops.hpp"
#include "native-core/services/recognition_status.hpp"

namespace services {

namespace {

vault::VaultProfile vault_profile(std::uint8_t mode) {
    switch (mode) {
        case 0:
            return vault::VaultProfile::installed;
        case 1:
            return vault::VaultProfile::preview;
        // Every value other than 0 and 1 lands here, so an unexpected mode selects the local
        // profile instead of failing start-up.
        default:
            return vault::VaultProfile::local;
    }
}

// Whether this system lets the companion see its processes: the process
// list must at least find the companion itself.
base::Status check_process_observation(platform::ProcessSource& source) {
    if (!source.status(platform::current_pid()))
        return base::fail(std::string(kProcessObservation) + "unsupported");
    return base::ok();
}

class ClassifierRecognition final : public Recognition {
  public:
    explicit ClassifierRecognition(classification::Recognition opened)
        : opened_(std::move(opened)) {}

    base::Result<std::optional<RecognitionResults>> discovered_apps_snapshot(
        const local_store::AccountIdentity& expected) override {
        // The slot stays locked only while the result is checked and copied. A poisoned slot is an
        // error, whereas an empty one, or one computed for another account, is an ordinary empty
        // answer.
        auto published = opened_.published->slot().lock();
        if (published.poisoned())
            return base::fail(std::string(classification::kDiscoveryUnavailable));
        if (!*published || (*published)->account != expected)
            return std::optional<RecognitionResults>{};
        // The closure owns its copy of the result, so the caller can apply it later under the
        // tracker lock without holding the slot's lock, and a newer publication can't change it
        // midway.
        RecognitionResults apply = [apps = **published](SessionTracker& tracker) {
            recognition_status(tracker, apps);
        };
        return std::optional<RecognitionResults>(std::move(apply));
    }
    rt::WatchReceiver<rt::Unit> subscribe_changes() override {
        return opened_.published->subscribe_changes();
    }
    classification::Recognition* state() override { return &opened_; }

  private:
    classification::Recognition opened_;
};

}  // namespace

std::shared_ptr<Recognition> open_game_recognition(const std::filesystem::path& database) {
    // Recognition is opened on the folder, so only the parent of the given path is used and its
    // file name is ignored.
    return std::make_shared<ClassifierRecognition>(
        classification::open_recognition(database.parent_path()));
}

TitlePresenter system_title_presenter() {
    return [](std::uint32_t pid, std::string_view name,
              std::uint64_t started) -> std::optional<SessionTitle> {
        auto title = app_presentation::present_process(pid, name, started);
        if (!title)
            return std::nullopt;
        return SessionTitle{std::move(title->display_name), title->source};
    };
}

bool Services::telemetry_enabled() const {
    return operations::telemetry_enabled(options.online != 0, options.installed != 0);
}

base::Result<base::UniqueFd> lock_local_history(const std::filesystem::path& lock_path) {
    const std::filesystem::path folder = lock_path.parent_path();
    // A bare file name has no parent. It is refused here, so the lock never ends up in whatever
    // the working directory happens to be.
    if (folder.empty())
        return base::fail(std::string(kInvalidDataFolder));
    std::error_code error;
    // The error-code form doesn't throw for file system errors, and a folder that exists already
    // is no error. The check after it also refuses a path that is there but is not a folder.
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error))
        return base::fail(std::string(kCannotCreateFolder));
    // Never truncated, written or deleted: only its lock matters.
    auto attempt = base::try_lock_file(lock_path, base::LockLinks::follow);
    switch (attempt.outcome) {
        case base::FileLockAttempt::Outcome::locked:
            return std::move(attempt.file);
        case base::FileLockAttempt::Outcome::open_failed:
            return base::fail(std::string(kCannotOpenLock));
        // Both outcomes share one sentence, which names both causes: another holder, or a file
        // that can't be locked.
        case base::FileLockAttempt::Outcome::held:
        case base::FileLockAttempt::Outcome::lock_failed:
            break;
    }
    return base::fail(std::string(kHistoryInUse));
}

base::Result<Handle> start(const std::filesystem::path& data_folder, const rt::Handle& runtime,
                           CoreStartFlags flags) {
    CoreDependencies dependencies;
    dependencies.browser =
        std::make_shared<auth::SystemBrowserLauncher>(runtime, auth::platform::xdg_open());
    dependencies.present = system_title_presenter();
    dependencies.open_recognition = open_game_recognition;
    dependencies.spawn_loops = system_loop_spawner(data_folder, flags.online != 0);
    return start_core(data_folder, runtime, flags, std::move(dependencies));
}

base::Result<Handle> start_core(const std::filesystem::path& data_folder, const rt::Handle& runtime,
                                CoreStartFlags flags, CoreDependencies dependencies) {
    // The tracker is given the addresses of the clock and the process source, so those a caller
    // passes in must outlive the core.
    const base::Clock& clock =
        dependencies.clock != nullptr ? *dependencies.clock : base::system_clock();
    platform::ProcessSource& processes = dependencies.processes != nullptr
                                             ? *dependencies.processes
                                             : platform::system_process_source();

    // Taken before the store is opened, so a second companion on the same folder is turned away
    // before it touches the database. Until it moves into the tracker cell the lock belongs to
    // this function, and an early return gives it up.
    auto history_lock = lock_local_history(data_folder / kLockFileName);
    if (!history_lock)
        return base::fail(std::move(history_lock.error()));

    const bool telemetry = operations::telemetry_enabled(flags.online != 0, flags.installed != 0);
    operations::start_recorder(runtime, telemetry);
    if (telemetry) {
        // An install id that can't be loaded is skipped; start-up goes on without one.
        if (auto id = operations::load_install_id(data_folder))
            operations::set_install_id(*id);
    }

    auto store = local_store::open_local_store(data_folder, clock.wall_ms());
    TrackerStart start;
    // Unreadable history is not fatal: the tracker starts with the error text in place of the
    // recent sessions.
    if (auto recent = store->recent_sessions()) {
        start.recent = std::move(*recent);
    } else {
        start.history_error = std::move(recent.error());
    }

    auto [sync_wake, sync_wake_receiver] = rt::watch(rt::Unit{});
    // The first receiver is dropped at once, since nothing here reads it; later readers subscribe
    // through the sender.
    auto [tracker_changed, first_changed_receiver] = rt::watch(rt::Unit{});
    { auto dropped = std::move(first_changed_receiver); }
    auto [tick_wanted, tick_wanted_receiver] = rt::watch(false);

    auth::AccountServiceSettings account_settings;
    account_settings.profile = vault_profile(flags.account_mode);
    account_settings.network_enabled = flags.online != 0;
    account_settings.callback_support = flags.callbacks_allowed != 0;
    account_settings.host_ports = std::move(dependencies.account_ports);
    auth::AccountTaskBody task_body = dependencies.account_task
                                          ? std::move(dependencies.account_task)
                                          : auth::AccountTaskBody(auth::run_account_task);
    auth::AccountService account = auth::start_account_service(
        runtime, std::move(account_settings), dependencies.browser, std::move(task_body));

    // From here on a failure must close the account service: its task keeps
    // a handle of its own and would otherwise run on.
    if (auto observed = check_process_observation(processes); !observed) {
        account.close();
        return base::fail(std::move(observed.error()));
    }

    // An unusable store doesn't end start-up either. The tracker is still built and carries the
    // reason, unlike the process check above, which fails the whole start.
    if (auto usable = store->usable(); !usable) {
        start.local_data_ok = false;
        start.local_data_error = std::move(usable.error());
    }

    // `tracker_changed` is copied because the shared record keeps a sender of the same watch. The
    // other two senders are moved, so this function keeps none of them.
    TrackerDependencies tracker_dependencies{
        .store = store,
        .processes = &processes,
        .foreground = dependencies.foreground ? std::move(dependencies.foreground)
                                              : system_foreground_probe(),
        .present = std::move(dependencies.present),
        .clock = &clock,
        .channels = {std::move(sync_wake), tracker_changed, std::move(tick_wanted)},
    };
    auto tracker =
        std::make_unique<SessionTracker>(std::move(tracker_dependencies), std::move(start));

    std::shared_ptr<Recognition> recognition;
    // Without an opener the pointer stays null, which the record allows.
    if (dependencies.open_recognition)
        recognition = dependencies.open_recognition(data_folder / kRecognitionFileName);

    auto [recognition_wake, unused_wake_receiver] = rt::watch(rt::Unit{});
    { auto dropped = std::move(unused_wake_receiver); }

    // The record is filled in completely before the loops are spawned, so no loop can meet a
    // missing tracker or an unset sender.
    auto services = std::make_shared<Services>(std::move(account), runtime, flags);
    services->recognition = std::move(recognition);
    services->tracker_changed = std::move(tracker_changed);
    services->recognition_wake = std::move(recognition_wake);
    {
        // Nobody else has the record yet, so the lock is free and needs no poison check. The block
        // releases it before the loops start, as their first unit of work may want it.
        auto cell = services->tracker.lock();
        cell->tracker = std::move(tracker);
        cell->history_lock = std::move(*history_lock);
        // Nothing was written yet, so this always writes (the row of a
        // session left by the last run is gone) and wakes the tick loop.
        cell->tracker->persist();
    }

    if (dependencies.spawn_loops) {
        // The tick receiver has existed since before the first save, so the wake raised by that
        // save is still there for the loop to find.
        LoopReceivers receivers{std::move(tick_wanted_receiver), std::nullopt};
        // Offline the field stays empty and the receiver dies with this function, so no sync loop
        // is started.
        if (flags.online != 0)
            receivers.sync_wake = std::move(sync_wake_receiver);
        dependencies.spawn_loops(services, std::move(receivers));
    }
    return services;
}

void register_task(const Handle& services, rt::JoinHandle<void> task) {
    auto tasks = services->tasks.lock();
    // The flag is read under the list lock, and shutdown sets it before taking that lock. A task
    // is therefore either in the list when shutdown empties it, or sees the flag and is aborted
    // here; none slips between.
    if (tasks.poisoned() || services->shutting_down.load()) {
        task.abort();
        return;
    }
    tasks->push_back(std::move(task));
}

base::Status ensure_running(const Handle& services) {
    // This holds only for the moment of the call: shutdown may begin right after it returns ok.
    if (services->shutting_down.load())
        return base::fail(std::string(kShuttingDown));
    return base::ok();
}

base::Result<std::shared_ptr<local_store::LocalStore>> shared_handle(const Handle& services) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    // The caller gets shared ownership, so it can use the store after the tracker lock is
    // released.
    return cell->tracker->shared_store();
}

void ShutdownEnd::reach() {
    {
        std::lock_guard lock(mutex_);
        // Set once and not reset, so a caller that arrives after the end returns from `wait`
        // immediately.
        reached_ = true;
    }
    reached_changed_.notify_all();
}

void ShutdownEnd::wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Waiting releases the mutex, which lets `waiting` read the count and `reach` set the flag.
    // The predicate covers spurious wake-ups and an end reached before the wait began.
    reached_changed_.wait(lock, [this] { return reached_; });
    --waiting_;
}

int ShutdownEnd::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void shutdown(const Handle& services) {
    // The atomic exchange picks exactly one caller to do the work, even when two arrive together.
    if (services->shutting_down.exchange(true)) {
        // The host's worker and the quit path both call this; the one that
        // comes second must not go on (remove the crash marker, release the
        // instance lock) while the first is still saving the session.
        services->shutdown_finished.wait();
        return;
    }
    // Declared before the guard below, so it is destroyed after it: waiters are released only once
    // the shutdown lock is free. Being a destructor, it also runs when an exception unwinds, so
    // they aren't left waiting.
    struct Finished {
        ShutdownEnd& end;
        ~Finished() { end.reach(); }
    } finished{services->shutdown_finished};
    services->account.close();
    std::lock_guard shutdown_guard(services->shutdown_lock);
    {
        auto cell = services->tracker.lock();
        // With a poisoned tracker the session is not closed, but the tasks below are still
        // aborted.
        if (!cell.poisoned())
            cell->tracker->close_for_shutdown();
    }
    std::vector<rt::JoinHandle<void>> tasks;
    {
        auto list = services->tasks.lock();
        // The handles are moved out and the list left empty, so the aborts run without the list
        // lock.
        if (!list.poisoned())
            tasks = std::exchange(*list, {});
    }
    // Comes after the tracker is closed, so the session's end doesn't depend on the loops. Abort
    // only requests the stop; nothing here waits for the tasks to finish.
    for (auto& task : tasks) task.abort();
}

}  // namespace services
