#include "main/update_tasks.hpp"

#include <optional>

#include "operations.hpp"
#include "updates/check.hpp"

namespace main {

rt::Task<> run_update_handoff(updates::InstallTicket ticket,
                              std::shared_ptr<updates::InstallGatePorts> ports,
                              update_install::InstallEnvironment env,
                              app_channels::AppCommandSender sender) {
    auto shared_ticket = std::make_shared<updates::InstallTicket>(std::move(ticket));
    auto job = [shared_ticket, ports, env]() -> base::Status {
        return updates::install_staged_update_task(std::move(*shared_ticket), *ports, env);
    };
    auto installed = co_await rt::spawn_blocking(std::move(job));
    if (installed)
        sender.force_push(app_channels::AppCommand::Quit);
}

rt::Task<> run_daily_update_check(std::shared_ptr<updates::Updater> updater, bool delay_first) {
    if (delay_first)
        co_await rt::sleep(kDailyCheckPeriod);
    for (;;) {
        auto check = updates::run_background_check(updater);
        co_await std::move(check);
        co_await rt::sleep(kDailyCheckPeriod);
    }
}

rt::Task<> watch_idle_install(IdleInstallInputs inputs, std::shared_ptr<updates::Updater> updater,
                              app_channels::AppCommandSender sender) {
    if (!inputs.record_unavailable) {
        inputs.record_unavailable = [] {
            operations::finish_operation(
                operations::begin_operation(operations::Operation::UpdateInstall),
                operations::Outcome::Unavailable);
        };
    }
    std::optional<rt::MonoTime> blocked_since;
    std::optional<rt::MonoTime> ready_since;
    for (;;) {
        co_await rt::sleep(kIdleInstallPass);
        const bool blocked = inputs.blocked();
        const bool pending = updater->auto_install_pending();
        const auto now = rt::now();
        if (blocked && pending) {
            if (!blocked_since)
                blocked_since = now;
            if (now - *blocked_since >= kBlockedInstallReport) {
                inputs.record_unavailable();
                blocked_since.reset();
            }
        } else {
            blocked_since.reset();
        }
        if (pending && !blocked) {
            if (!ready_since)
                ready_since = now;
            // Sent on every pass until the install has begun; a full or
            // closed channel drops it.
            if (now - *ready_since >= kIdleInstallSettle)
                (void)sender.try_send(app_channels::AppCommand::InstallWhenIdle);
        } else {
            ready_since.reset();
        }
    }
}

}  // namespace main
