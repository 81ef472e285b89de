/*
 * Coroutines that drive the updater: a user's action, a policy change, the installer hand-off, the
 * daily check and the idle watch. Work that may block, such as saving a policy, installing or
 * asking whether the program is busy, goes to the blocking pool and is awaited. Results leave
 * through the updater itself or as command codes sent to the application. The daily check and the
 * idle watch loop without an exit of their own, while the others run once and return.
 */
#include "native-app/main/update_tasks.hpp"

#include <optional>

#include "native-app/updates/artifact_url.hpp"
#include "native-app/updates/check.hpp"
#include "native-app/updates/download.hpp"
#include "native-app/updates/feed.hpp"
#include "native-core/operations.hpp"

namespace main {
namespace {

constexpr std::string_view kFeedUrlInvalid = "The update feed URL is invalid.";

// The download of the offered update, or a fresh check when the offer has
// expired.
rt::Task<> download_offered_update(std::shared_ptr<updates::Updater> updater) {
    updates::OfferExpiry expiry = updates::OfferExpiry::NoOffer;
    {
        // The lock lives only in this block, so it is released before any co_await below. A
        // poisoned state ends the action without touching the offer.
        auto held = updater->lock_state();
        if (held.poisoned())
            co_return;
        expiry = updates::offer_expired(*held, updater->clock().wall_ms());
    }
    if (expiry == updates::OfferExpiry::NoOffer)
        co_return;
    if (expiry == updates::OfferExpiry::NotExpired) {
        auto download = updates::download_update(updater, true, true);
        co_await std::move(download);
        co_return;
    }

    // Only an expired offer gets this far. The feed address is tested before the recheck starts,
    // so an address that is not allowed becomes a failed status and starts no check.
    if (!updater->has_configuration())
        co_return;
    const updates::UpdaterConfig& config = *updater->config();
    if (!updates::is_allowed_artifact_url(config.feed_url, config.plain_http_allowed)) {
        updater->set_status(updates::UpdateStatus::failed(std::string(kFeedUrlInvalid)), true);
        co_return;
    }
    const updates::CheckStart start = updater->recheck_expired_offer(true);
    if (!start.started)
        co_return;
    // Measured only once the recheck has really started; a refused start leaves no operation
    // behind. The generation from that start goes into the check.
    auto measurement = operations::begin_operation(operations::Operation::UpdateCheck);
    auto check = updates::check_for_update(updater, start.generation, true);
    const updates::CommitResult outcome = co_await std::move(check);
    (void)updates::finish_update_operation(std::move(measurement), outcome);
}

}  // namespace

rt::Task<> run_update_action(std::shared_ptr<updates::Updater> updater, UpdateAction action,
                             bool tracking_busy, bool host_busy) {
    switch (action) {
        case UpdateAction::DownloadOffered: {
            auto download = download_offered_update(updater);
            co_await std::move(download);
            co_return;
        }
        case UpdateAction::Check:
        case UpdateAction::Install: {
            // Both actions share one handler; this flag is true for Install and false for Check.
            const bool only_when_staged = action == UpdateAction::Install;
            auto handled =
                updates::handle_update_action(updater, tracking_busy, host_busy, only_when_staged);
            co_await std::move(handled);
            co_return;
        }
    }
    // Any other code is no action of ours.
}

rt::Task<> apply_update_policy(std::shared_ptr<updates::Updater> updater,
                               updates::UpdatePolicy policy) {
    // The policy file and the staging folder are file work.
    auto job = [updater, policy] { updater->set_policy(policy); };
    auto applied = co_await rt::spawn_blocking(std::move(job));
    if (!applied)
        co_return;
    // A policy that could not be saved is "never" now: no check follows.
    const bool checks =
        policy == updates::UpdatePolicy::AskFirst || policy == updates::UpdatePolicy::Automatic;
    // The policy is read back rather than assumed. If Automatic was chosen but another policy is
    // in force by now, for instance through a later choice, no check starts for the outdated one.
    if (!checks || updater->policy() != policy)
        co_return;
    auto check = updates::run_background_check(updater);
    co_await std::move(check);
}

rt::Task<> run_update_handoff(updates::InstallTicket ticket,
                              std::shared_ptr<update_install::InstallGatePorts> ports,
                              update_install::InstallEnvironment env,
                              app_channels::AppCommandSender sender) {
    // The shared pointer lets the job be copied without copying the ticket. The job moves the
    // ticket out, so it must run only once.
    auto shared_ticket = std::make_shared<updates::InstallTicket>(std::move(ticket));
    auto job = [shared_ticket, ports, env]() -> base::Status {
        return update_install::install_staged_update_task(std::move(*shared_ticket), *ports, env);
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
        // The day counts from the end of the previous check, so a check lasting two minutes shifts
        // the next one by two minutes.
        co_await rt::sleep(kDailyCheckPeriod);
    }
}

rt::Task<> watch_idle_install(IdleInstallInputs inputs, std::shared_ptr<updates::Updater> updater,
                              app_channels::AppCommandSender sender) {
    // The default begins and finishes the operation in one go: it marks that an install could not
    // happen and measures no work.
    if (!inputs.record_unavailable) {
        inputs.record_unavailable = [] {
            operations::finish_operation(
                operations::begin_operation(operations::Operation::UpdateInstall),
                operations::Outcome::Unavailable);
        };
    }
    // After each pass at most one of these is set: the first while a pending install is blocked,
    // the second while it is free to start. With nothing pending both are empty, so a new wait
    // starts from zero.
    std::optional<rt::MonoTime> blocked_since;
    std::optional<rt::MonoTime> ready_since;
    for (;;) {
        co_await rt::sleep(kIdleInstallPass);
        const bool pending = updater->auto_install_pending();
        // The core's verdict matters only to an update that waits. It waits
        // for the tracker lock, which a history write may hold: never on a
        // worker.
        bool blocked = true;
        if (pending) {
            auto probe = [verdict = inputs.blocked] { return verdict(); };
            auto probed = co_await rt::spawn_blocking(std::move(probe));
            // A probe that could not complete counts as blocked, so an unknown state never leads
            // to an install.
            blocked = !probed || *probed;
        }
        // Taken after the probe, so time spent waiting for its answer counts towards the periods
        // below.
        const auto now = rt::now();
        if (blocked && pending) {
            if (!blocked_since)
                blocked_since = now;
            // Blocked from second 0, the report comes on the first pass at or after 3600 seconds.
            // Clearing the start makes the next blocked pass begin a new hour, so a long block is
            // reported about hourly and not on every pass.
            if (now - *blocked_since >= kBlockedInstallReport) {
                inputs.record_unavailable();
                blocked_since.reset();
            }
        } else {
            blocked_since.reset();
        }
        if (pending && !blocked) {
            // The first free pass only starts the clock. If that is at second 10, the difference
            // is 0 and nothing is sent; the next pass, at about second 15, reaches the 5 seconds
            // and sends.
            if (!ready_since)
                ready_since = now;
            // Sent on every pass until the install has begun; a full or
            // closed channel drops it.
            if (now - *ready_since >= kIdleInstallSettle)
                (void)sender.try_send(app_channels::AppCommand::InstallWhenIdle);
        } else {
            // One blocked pass discards the time gained, so the free period must be unbroken as
            // seen by the passes.
            ready_since.reset();
        }
    }
}

}  // namespace main
