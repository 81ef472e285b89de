/*
 * Builds the shared host with its wake-up receiver and serves the window's calls. One mutex guards
 * the app command sender, the step bridge folder and the update status, while flags and counters
 * are atomics used without it. Update button choices go out on the sender stored by
 * connect_app_events, and are dropped while none is stored.
 */
#include "host.hpp"

#include "host/localization.hpp"

namespace host {
namespace {

// Parameters are taken by value because the task outlives the call that spawns it.
rt::Task<> send_when_room(app_channels::AppCommandSender sender, app_channels::AppCommand code) {
    co_await sender.send(code);
}

}  // namespace

std::pair<std::shared_ptr<NativeHost>, WakeReceiver> NativeHost::create(
    services::Handle services, const rt::Handle& runtime, bool online,
    std::optional<launch_at_login::StartupRecord> startup) {
    auto [wake, wake_receiver] = rt::wake_channel();
    // The constructor is private, so make_shared could not call it.
    auto host = std::shared_ptr<NativeHost>(
        new NativeHost(std::move(services), online, std::move(startup), std::move(wake), runtime));
    return {std::move(host), std::move(wake_receiver)};
}

void NativeHost::connect_app_events(app_channels::AppCommandSender sender) {
    std::lock_guard lock(mutex_);
    if (!app_events_)
        app_events_.emplace(std::move(sender));
}

void NativeHost::send_update_button_action(std::uint8_t choice) {
    std::optional<app_channels::AppCommandSender> sender;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the send runs without the mutex; a shutdown meanwhile clears the field
        // but not this copy.
        sender = app_events_;
    }
    if (!sender || choice > 1)
        return;
    const auto code = static_cast<app_channels::AppCommand>(7 + choice);
    // Only a full channel gets a waiting task; any other failure drops the code.
    if (sender->try_send(code) == rt::SendStatus::Full)
        runtime_.spawn(send_when_room(std::move(*sender), code));
}

void NativeHost::start_step_bridge(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    step_bridge_ = folder;
}

void NativeHost::shutdown() {
    // The exchange lets one caller through even when several threads arrive together.
    if (shut_down_.exchange(true))
        return;
    std::lock_guard lock(mutex_);
    // Releasing the sender lets `app_commands` close once the shell's own
    // senders are gone.
    app_events_.reset();
}

bool NativeHost::has_app_events() const {
    std::lock_guard lock(mutex_);
    return app_events_.has_value();
}

std::optional<std::filesystem::path> NativeHost::step_bridge_folder() const {
    std::lock_guard lock(mutex_);
    return step_bridge_;
}

HostViewState NativeHost::ui_snapshot() const {
    HostViewState snapshot = HostViewState::initial(online_);
    localization::localize_snapshot_texts(snapshot);
    return snapshot;
}

void NativeHost::dispatch_ui_command(UiCommand /*command*/) {
    commands_received_.fetch_add(1);
}

void NativeHost::set_update_status(updates::StatusPublication status) {
    std::lock_guard lock(mutex_);
    update_status_ = std::move(status);
}

std::optional<updates::StatusPublication> NativeHost::update_status() const {
    std::lock_guard lock(mutex_);
    return update_status_;
}

void NativeHost::enqueue(HostMessage message) {
    if (message == HostMessage::WindowShown)
        shown_reports_.fetch_add(1);
}

}  // namespace host
