#include "native-app/host/worker.hpp"

#include <utility>

namespace host {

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
    }
}

rt::Task<> watch_account_restoration(WatchdogContext context) {
    co_await context.priority.send(HostMessage::AccountChanged{});
}

rt::Task<> send_shutdown(HostQueueSender priority) {
    auto message = HostMessage(HostMessage::Shutdown{});
    co_await priority.send(std::move(message));
}

rt::Task<> send_account_request(HostQueueSender priority) {
    auto message = HostMessage(HostMessage::AccountChanged{});
    co_await priority.send(std::move(message));
}

rt::Task<> send_app_event(AppCommandSender sender, AppCommand code) {
    co_await sender.send(code);
}

}  // namespace host
