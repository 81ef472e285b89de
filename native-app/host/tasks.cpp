#include "native-app/host/tasks.hpp"

#include <utility>

#include "native-app/host/blocking_jobs.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;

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

rt::Task<> watch_account_restoration(WatchdogContext context) {
    co_await context.priority.send(HostMessage::AccountChanged{});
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
