#include "native-app/host/tasks.hpp"

#include <utility>

#include "native-app/host/blocking_jobs.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;

// How often the step-bridge stand-in writes.
constexpr auto kStepBridgeInterval = 1s;
constexpr auto kFollowUpMargin = 50ms;

}  // namespace

// ---------------------------------------------------------------- stand-ins

rt::Task<> run_worker(WorkerContext context) {
    HostCells& host = *context.host;
    for (;;) {
        auto priority = context.priority.recv();
        auto commands = context.commands.recv();
        auto next = co_await rt::select_biased(std::move(priority), std::move(commands));
        std::optional<HostMessage> message =
            next.index() == 0 ? std::move(std::get<0>(next)) : std::move(std::get<1>(next));
        if (!message)
            co_return;  // a queue closed
        if (std::holds_alternative<HostMessage::Shutdown>(message->value)) {
            abort_artwork_loader(host);
            auto core = host.services;
            auto job = [core] { services::shutdown(core); };
            co_await rt::spawn_blocking(std::move(job));
            co_return;
        }
        // Every other message waits for the worker's handlers.
    }
}

rt::Task<> relay_service_events(rt::WatchReceiver<bool> window_signal,
                                rt::WatchReceiver<bool> /*worker_signal*/,
                                rt::WatchReceiver<rt::Unit> /*tracker*/,
                                HostQueueSender /*commands*/, HostQueueSender /*priority*/) {
    for (;;) {
        const bool changed = co_await window_signal.changed();
        if (!changed)
            co_return;
    }
}

rt::Task<> watch_heart_rate_account(std::shared_ptr<HostCells> host,
                                    rt::WatchReceiver<rt::Unit> device_changes,
                                    rt::WatchReceiver<rt::Unit> /*account_changes*/) {
    for (;;) {
        const bool changed = co_await device_changes.changed();
        if (!changed)
            co_return;
        post_change_notice(*host);
    }
}

rt::Task<> watch_walking_pad_account(std::shared_ptr<HostCells> host,
                                     rt::WatchReceiver<rt::Unit> device_changes,
                                     rt::WatchReceiver<rt::Unit> /*account_changes*/,
                                     rt::BroadcastReceiver<walking_pad::StepSample> /*samples*/) {
    for (;;) {
        const bool changed = co_await device_changes.changed();
        if (!changed)
            co_return;
        post_change_notice(*host);
    }
}

rt::Task<> watch_account_restoration(WatchdogContext context) {
    co_await context.priority.send(HostMessage::AccountChanged{});
}

rt::Task<> run_artwork_loader(std::vector<ArtworkKey> /*keys*/,
                              std::uint64_t /*artwork_generation*/,
                              std::uint64_t /*account_generation*/,
                              std::shared_ptr<artwork::ArtworkStore> /*client*/,
                              HostQueueSender /*commands*/) {
    co_return;
}

rt::Task<> run_step_bridge(std::filesystem::path folder,
                           std::weak_ptr<walking_pad::WalkingPadState> pad,
                           std::shared_ptr<OwnerCell> owner, AccountSource accounts,
                           const base::Clock* clock) {
    auto open = [folder = std::move(folder)] { return open_step_bridge_blocking(folder); };
    auto opened = co_await rt::spawn_blocking(std::move(open));
    if (!opened)
        co_return;
    std::optional<step_bridge::StepPublisher> publisher = std::move(*opened);
    rt::Interval ticks(kStepBridgeInterval);
    for (;;) {
        co_await ticks.tick();
        if (pad.expired())
            co_return;
        auto write = [publisher = std::move(*publisher), pad, accounts, owner, clock]() mutable {
            return write_step_payload_blocking(std::move(publisher), pad, accounts, owner,
                                               StepBridgeAccess{}, *clock);
        };
        publisher.reset();
        auto written = co_await rt::spawn_blocking(std::move(write));
        if (!written)
            co_return;
        publisher.emplace(std::move(written->first));
    }
}

// ---------------------------------------------------------------- send tasks

rt::Task<> send_shutdown(HostQueueSender priority) {
    auto message = HostMessage(HostMessage::Shutdown{});
    co_await priority.send(std::move(message));
}

rt::Task<> send_app_event(AppCommandSender sender, AppCommand code) {
    co_await sender.send(code);
}

rt::Task<> send_delayed_follow_up(std::chrono::nanoseconds delay, std::shared_ptr<HostCells> host) {
    const auto pause = std::chrono::duration_cast<rt::Duration>(delay) + kFollowUpMargin;
    co_await rt::sleep(pause);
    host->follow_up_pending->store(false);
    auto refresh =
        HostMessage(HostMessage::Command{UiCommand::Refresh{0}, host->account_generation.load()});
    co_await host->commands.send(std::move(refresh));
}

}  // namespace host
