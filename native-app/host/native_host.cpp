/*
 * Builds the background host, connects its devices, worker, watchers and queues, and carries the
 * window's and the system's requests to them. NativeHost::create makes the channels first, then
 * the devices, then the shared cells, and only then spawns the tasks that use those cells. Tasks
 * and handle meet in HostCells: messages go in through the queues, and ui_snapshot reads the
 * results back as one localized copy with live device cards. Device data is shown only while the
 * account generation that owns it is current, a check repeated in the snapshot and on resume.
 * Suspend and resume of the tracker form a chain of tasks, each waiting for the one before.
 */
#include "native-app/host/native_host.hpp"

#include <chrono>
#include <utility>

#include "native-app/host/devices/device_watchers.hpp"
#include "native-app/host/devices/devices.hpp"
#include "native-app/host/devices/step_bridge_writer.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-app/host/preferences/localization.hpp"
#include "native-app/host/watchers.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/build_settings.hpp"
#include "native-core/heart_rate/simulation.hpp"
#include "native-core/walking_pad/simulation.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ble::Central> program_central(bool online) {
    // The installed and local builds talk to BlueZ (no adapter while BlueZ
    // is not on the system bus); the offline preview and the stand-in client
    // show the simulated pad and strap.
    return ble::central_for_build(!online || build_settings::current().simulated_devices,
                                  {walking_pad::preview_pad(), heart_rate::preview_strap()});
}

// Whether a device card belongs to the account generation `current`.
bool owned_by(OwnerCell& cell, const base::Result<std::uint64_t>& current) {
    // The lock ends with this call, so the caller reads the device without holding the owner cell.
    // A poisoned cell, an absent owner and a failed generation reading all answer no, which keeps
    // the card empty in doubt.
    auto owner = cell.lock();
    return !owner.poisoned() && current && owner->has_value() && (*owner)->generation == *current;
}

// Two failed readings count as the same whatever their errors; a failure beside a value counts as
// a change.
bool same_reading(const base::Result<std::uint64_t>& a, const base::Result<std::uint64_t>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || *a == *b;
}

std::optional<UpdateStatusView> update_offer(const UpdaterReport& report, UpdatePolicy policy) {
    using Kind = UpdaterReport::Kind;
    // The policy matters only once a download is complete. Never hides the Downloaded and Waiting
    // offers but not Available or Downloading; Automatic is passed on as a flag, so Downloaded
    // gives UpdateReady with true. Kinds not listed yield no offer.
    const bool automatic = policy == UpdatePolicy::Automatic;
    const bool never = policy == UpdatePolicy::Never;
    switch (report.kind) {
        case Kind::Available:
            return UpdateAvailable{report.version};
        case Kind::Downloading:
            return UpdateDownloading{report.version, report.percent};
        case Kind::Downloaded:
            if (never)
                return std::nullopt;
            return UpdateReady{report.version, automatic};
        case Kind::Waiting:
            if (never)
                return std::nullopt;
            return UpdateWaiting{report.version, automatic};
        default:
            return std::nullopt;
    }
}

// Resume of one device: its selection survives only for the account that
// made it; any other owner, or none, stops the device first.
template <class Device>
void resume_device(const Device& device, OwnerCell& cell, const AccountSource& accounts) {
    // Held to the end of the function, so the owner cannot change between the comparison and the
    // device's resume.
    auto owner = cell.lock();
    if (owner.poisoned() || !owner->has_value()) {
        device.request_stop();
        device.resume();
        return;
    }
    // A failed reading is treated like another account: without a known current generation the
    // selection cannot be shown to belong to anyone.
    const auto current = accounts.generation();
    if (current && *current == (*owner)->generation) {
        device.resume();
        return;
    }
    // The owner is cleared and the stop requested before the resume, so the device does not come
    // back on the previous account's selection. With owner 4 and current generation 5, the cell
    // ends empty.
    owner->reset();
    device.request_stop();
    device.resume();
}

// One suspend or resume of the tracker: after the step before it (and
// `before`, when given), the job on the blocking pool (the tracker's lock
// may be held across a save), then `then`. `then` runs also when the step
// is dropped (a shutdown), so that whoever waits for it (the system's
// sleep) is let go.
rt::Task<> tracking_power_step(rt::JoinHandle<void> previous, bool suspending,
                               std::function<rt::Task<>(bool)> before, std::function<void()> job,
                               std::function<void()> then, std::shared_ptr<HostCells> host) {
    // The call sits in a destructor so that it happens on each way out of the started coroutine,
    // including destruction of its frame while it is suspended.
    struct Then {
        std::function<void()> call;
        ~Then() {
            if (call)
                call();
        }
    };
    const Then after{std::move(then)};
    // The first step has an empty handle and nothing to wait for. How the earlier step ended is
    // ignored on purpose: a dropped suspend must not block the resume behind it.
    if (previous) {
        auto ended = co_await previous.join();
        (void)ended;
    }
    // `before` is a parameter and so lives in the coroutine frame, which keeps the callable and
    // its captures alive while the task it returned is awaited.
    if (before) {
        auto held = before(suspending);
        co_await std::move(held);
    }
    auto ran = co_await rt::spawn_blocking(std::move(job));
    (void)ran;
    // Sent after the job has ended, so a snapshot taken in response can show its effect. `after`
    // is destroyed later still, so `then` follows this notice.
    post_change_notice(*host);
}

}  // namespace

// ---------------------------------------------------------------- the handle

std::pair<std::shared_ptr<NativeHost>, WakeReceiver> NativeHost::create(
    services::Handle services, const rt::Handle& runtime, bool online,
    std::optional<launch_at_login::StartupRecord> startup, HostParts parts) {
    // Two separate queues let Shutdown and other priority messages get in even when ordinary
    // commands have filled theirs.
    auto [command_sender, command_receiver] = rt::channel<HostMessage>(kCommandQueueCapacity);
    auto [priority_sender, priority_receiver] = rt::channel<HostMessage>(kPriorityQueueCapacity);
    auto [wake_sender, wake_receiver] = rt::wake_channel();
    auto [window_signal, window_signal_receiver] = rt::watch<bool>(false);

    const base::Clock& clock = parts.clock ? *parts.clock : base::system_clock();
    std::shared_ptr<ble::Central> central =
        parts.central ? std::move(parts.central) : program_central(online);
    AccountSource accounts =
        parts.accounts ? std::move(*parts.accounts) : services_account_source(services);

    // Each device's session is spawned with its state; its watcher follows.
    auto strap = HeartRateDevice::start(runtime, central, clock);
    // The subscriptions are taken before the device is moved into the shared cells and before its
    // watcher is spawned, so changes between these points are not lost to the watcher.
    auto strap_changes = strap.state()->subscribe();
    auto strap_accounts = services::subscribe_account(services);
    auto pad = WalkingPadDevice::start(runtime, central, clock);
    auto pad_changes = pad.state()->subscribe();
    auto pad_samples = pad.state()->subscribe_samples();
    auto pad_accounts = services::subscribe_account(services);

    auto cells =
        std::make_shared<HostCells>(runtime, services, std::move(accounts), clock, online,
                                    std::make_shared<const HeartRateDevice>(std::move(strap)),
                                    std::make_shared<const WalkingPadDevice>(std::move(pad)),
                                    command_sender, std::move(wake_sender));
    runtime.spawn(
        watch_heart_rate_account(cells, std::move(strap_changes), std::move(strap_accounts)));
    runtime.spawn(watch_walking_pad_account(cells, std::move(pad_changes), std::move(pad_accounts),
                                            std::move(pad_samples),
                                            services_movement_recorder(services)));

    // An offline host gets no artwork client. A failure to build one is not an error for the host:
    // the cell stays as it was and creation goes on.
    if (online) {
        const auto& settings = build_settings::current();
        if (auto client = artwork::build_artwork_client(
                128, {.origin = settings.artwork_client_origin, .ca_file = settings.ca_file}))
            cells->artwork_client = std::move(*client);
    }
    // Both clients are stored before the worker is spawned below, because the worker may use the
    // cells as soon as it runs.
    cells->api_client = std::move(parts.api_client);

    // The sending end goes to the worker and the receiving end to the relay, which lets the worker
    // steer the relay without knowing of it.
    auto [overview_session, overview_session_receiver] = rt::watch<bool>(false);
    WorkerContext worker{.host = cells,
                         .priority = std::move(priority_receiver),
                         .commands = std::move(command_receiver),
                         .overview_session = std::move(overview_session),
                         .catalog = cells->companion_catalog,
                         .startup = std::move(startup)};
    runtime.spawn(parts.worker ? parts.worker(std::move(worker)) : run_worker(std::move(worker)));

    // The constructor is private, so std::make_shared cannot call it.
    auto host = std::shared_ptr<NativeHost>(
        new NativeHost(cells, priority_sender, std::move(window_signal)));
    host->before_tracking_power_job_ = std::move(parts.before_tracking_power_job);
    {
        auto relay = runtime.spawn(relay_service_events(
            std::move(window_signal_receiver), std::move(overview_session_receiver),
            services::subscribe_tracker(services), command_sender, priority_sender));
        // The handle is kept so that stop_background_tasks can abort the relay.
        auto slot = host->relay_task_.lock();
        if (!slot.poisoned())
            slot->emplace(std::move(relay));
        // Poisoned: the relay runs detached.
    }

    WatchdogContext watchdog{cells, priority_sender};
    runtime.spawn(parts.account_watchdog ? parts.account_watchdog(std::move(watchdog))
                                         : watch_account_restoration(std::move(watchdog)));

    // A fresh queue of 24 always has room; were it ever full, the start-up
    // message would be dropped.
    (void)command_sender.try_send(HostMessage::StartupPreferences{});
    return {std::move(host), std::move(wake_receiver)};
}

NativeHost::~NativeHost() {
    shutdown();
}

// The mutex lets this run on a different thread from the button action, and the test under it
// makes the first sender win.
void NativeHost::connect_app_events(AppCommandSender sender) {
    std::lock_guard lock(app_events_mutex_);
    if (!app_events_)
        app_events_.emplace(std::move(sender));
}

void NativeHost::send_update_button_action(UpdateButtonAction action) {
    AppCommand code = AppCommand::UpdateButtonAvailable;
    switch (action) {
        case UpdateButtonAction::TakeAvailable:
            break;
        case UpdateButtonAction::InstallReady:
            code = AppCommand::UpdateButtonReady;
            break;
        default:
            return;
    }
    std::optional<AppCommandSender> sender;
    {
        // The sender is copied out so that the lock is not held during the send or the spawn.
        // Before connect_app_events has run there is no sender, and the action is dropped.
        std::lock_guard lock(app_events_mutex_);
        sender = app_events_;
    }
    if (!sender)
        return;
    if (sender->try_send(code) == rt::SendStatus::Full)
        cells_->runtime.spawn(send_app_event(std::move(*sender), code));
}

void NativeHost::start_step_bridge(const std::filesystem::path& folder) {
    // Only a weak pointer goes to the writer, so the writer's argument does not by itself keep the
    // pad's state alive.
    const std::weak_ptr<walking_pad::WalkingPadState> pad = cells_->walking_pad->state();
    cells_->runtime.spawn(
        run_step_bridge(folder, pad, cells_->walking_pad_owner, cells_->accounts, &cells_->clock));
}

void NativeHost::stop_background_tasks() {
    set_window_active(false);
    std::optional<rt::JoinHandle<void>> relay;
    {
        auto slot = relay_task_.lock();
        if (slot.poisoned())
            return;
        // Taking the handle out leaves the slot empty, so a second call finds nothing to abort.
        // The abort itself comes after the slot's lock is released.
        relay = std::exchange(*slot, std::nullopt);
    }
    if (relay)
        relay->abort();
}

void NativeHost::shutdown() {
    // The atomic exchange lets exactly one caller through, even with two threads calling at once.
    // An explicit shutdown followed by the destructor therefore runs the sequence once.
    if (shutdown_started_.exchange(true))
        return;
    cells_->heart_rate->request_shutdown();
    cells_->walking_pad->request_shutdown();
    stop_background_tasks();
    if (priority_.try_send(HostMessage::Shutdown{}) == rt::SendStatus::Full)
        cells_->runtime.spawn(send_shutdown(priority_));
    // Closed: the worker has ended already.
}

HostViewState NativeHost::ui_snapshot() const {
    HostCells& host = *cells_;
    // Held until the function returns, so the copy and the live cards are put together without a
    // publish in between.
    auto locked = host.view_state.lock();
    if (locked.poisoned()) {
        HostViewState fallback = HostViewState::initial(host.online);
        fallback.playtime = PlaytimeFailed{base::Text(kUiStateUnavailable)};
        fallback.notice = base::Text(kUiStateUnavailable);
        return fallback;
    }
    HostViewState snapshot = *locked;
    // This first reading is what the device owners are compared with; a second one at the end
    // shows whether it still held while the cards were filled.
    const base::Result<std::uint64_t> first = host.accounts.generation();

    if (owned_by(*host.heart_rate_owner, first)) {
        HeartRateView strap = host.heart_rate->view();
        snapshot.heart_rate.devices = std::move(strap.devices);
        snapshot.heart_rate.selected = std::move(strap.selected);
        snapshot.heart_rate.message_key = heart_rate_message_key(strap.message);
        snapshot.heart_rate.bpm = strap.bpm;
        snapshot.heart_rate.status = strap.status;
    }
    if (owned_by(*host.walking_pad_owner, first)) {
        WalkingPadView pad = host.walking_pad->view();
        snapshot.walking_pad.steps = pad.steps;
        snapshot.walking_pad.devices = std::move(pad.devices);
        snapshot.walking_pad.selected = std::move(pad.selected);
        snapshot.walking_pad.status = pad.status;
        snapshot.walking_pad.message_key = walking_pad_message_key(pad.message);
    }

    // Sharing read for another account, or one the window no longer shows
    // as signed in, never reaches the window.
    if (const auto& sharing_account = snapshot.walking_pad.sharing_account) {
        bool keep = first && *first == *sharing_account;
        if (keep) {
            const auto account = host.accounts.snapshot();
            std::optional<std::string> signed_in;
            if (account && account->account)
                signed_in = account->account->id;
            std::optional<std::string> shown;
            if (snapshot.account.profile)
                shown = snapshot.account.profile->id;
            // The ids are compared as optionals: signed out on both sides counts as equal, signed
            // in on one side only does not. Without an account snapshot the sharing data is
            // dropped.
            keep = account && signed_in == shown;
        }
        if (!keep)
            clear_sharing(snapshot.walking_pad);
    }

    // The account changed while the cards were read: show neither.
    const base::Result<std::uint64_t> second = host.accounts.generation();
    // If the first reading was 7 and this one is 8, the cards may mix two accounts, so both are
    // reset to empty sections. The rest of the snapshot is kept.
    if (!same_reading(first, second)) {
        snapshot.heart_rate = HeartRateSection{};
        snapshot.walking_pad = WalkingPadSection{};
    }

    // Last, and on the copy only: the host's state stays English, which set_update_status relies
    // on when it compares notices.
    localization::localize_snapshot_texts(snapshot);
    return snapshot;
}

void NativeHost::set_update_status(const UpdaterReport& report, UpdatePolicy policy) {
    // Taken before publish locks the view state and held across it, so two updater reports cannot
    // interleave between the remembered sentence and the notice.
    auto remembered = update_notice_.lock();
    if (remembered.poisoned())
        return;
    const std::optional<UpdateStatusView> offer = update_offer(report, policy);
    publish(*cells_, [&](HostViewState& state) {
        state.update_status = offer;
        state.update_announcement = offer.has_value() && report.announce;
        if (offer) {
            // The offer replaces the sentence an earlier status left, unless
            // something else has been noticed since.
            std::optional<std::string> previous = std::exchange(*remembered, std::nullopt);
            // If the notice still reads as the remembered sentence, it is cleared; if another
            // message has replaced it, that one stays. The remembered sentence is forgotten in
            // both cases.
            if (previous && state.notice == previous)
                state.notice.reset();
        } else if (report.announce && report.sentence) {
            state.notice = *report.sentence;
            *remembered = *report.sentence;
        }
    });
}

void NativeHost::run_tracking_power_step(bool suspending, std::function<void()> job,
                                         std::function<void()> then) {
    // The exchange and the spawn must happen as one step. Otherwise two callers could take the
    // same previous handle, or an empty one, and their jobs could run side by side. With the lock,
    // a suspend followed by a resume makes the resume join the suspend.
    std::lock_guard lock(tracking_power_mutex_);
    rt::JoinHandle<void> previous = std::exchange(tracking_power_step_, {});
    tracking_power_step_ = cells_->runtime.spawn(
        tracking_power_step(std::move(previous), suspending, before_tracking_power_job_,
                            std::move(job), std::move(then), cells_));
}

void NativeHost::on_system_suspend(std::function<void()> saved) {
    // The devices are told directly, ahead of the tracker's step, because that step may wait for
    // an earlier one and for a save.
    cells_->heart_rate->suspend();
    cells_->walking_pad->suspend();
    // The services handle is captured by value, so the job on the blocking pool does not depend on
    // this object still existing.
    std::function<void()> job = [core = cells_->services] { services::suspend_tracking(core); };
    run_tracking_power_step(true, std::move(job), std::move(saved));
    // Announces the device change at once; the tracking step posts its own notice when it ends.
    post_change_notice(*cells_);
}

void NativeHost::on_system_resume() {
    std::function<void()> job = [core = cells_->services] { services::resume_tracking(core); };
    // The window's refresh reads the resumed tracker.
    std::function<void()> then = [weak = std::weak_ptr<HostCells>(cells_)] {
        if (auto cells = weak.lock(); cells && cells->window_active.load())
            host::enqueue(*cells, HostMessage::WindowShown{});
    };
    run_tracking_power_step(false, std::move(job), std::move(then));
    // The devices do not wait for the tracker's step just queued; each is checked against its own
    // owner, so one may keep its selection while the other is stopped.
    resume_device(*cells_->heart_rate, *cells_->heart_rate_owner, cells_->accounts);
    resume_device(*cells_->walking_pad, *cells_->walking_pad_owner, cells_->accounts);
    post_change_notice(*cells_);
}

}  // namespace host
