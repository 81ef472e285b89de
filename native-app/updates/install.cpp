/*
 * Carries one staged installer from launch to permission and records how it ended. The install job
 * launches the installer, which yields a pending hand-off, then re-checks the updater's state
 * under its lock and passes the hand-off down through the gate, the tracker's callback and the
 * account's callback to the point where it is authorized. The result travels back up the same
 * path: the tracker closes first, then the services shut down, then the restarting status is
 * published. The start-up job is separate and settles the acknowledgment and the telemetry it
 * releases.
 */
#include "native-app/updates/install.hpp"

#include <cstdio>

#include "native-app/updates/telemetry.hpp"
#include "native-core/operations.hpp"

namespace updates {
namespace {

constexpr std::string_view kInstallStateUnavailable = "Updater state is unavailable.";
constexpr std::string_view kNoLongerAvailable = "The staged update is no longer available.";
constexpr std::string_view kNoLongerAuthorized = "The staged update is no longer authorized.";
constexpr std::string_view kHostBusy = "Installation will wait for the tracking request to finish.";
constexpr std::string_view kSessionUnavailable = "Native session state is unavailable.";
constexpr std::string_view kShuttingDown = "The companion is shutting down.";
constexpr std::string_view kSuspended = "Tracking will resume after the computer wakes.";
constexpr std::string_view kSessionActive = "Installation will wait until the tracked game ends.";
constexpr std::string_view kHistoryError =
    "Resolve the local history error before installing an update.";

bool ready_to_install(UpdateStatus::Kind kind) {
    return kind == UpdateStatus::Kind::Downloaded || kind == UpdateStatus::Kind::Waiting;
}

}  // namespace

base::Status account_install_gate(InstallGatePorts& ports, update_install::InstallerHandoff handoff,
                                  const std::function<void()>& close_tracker_for_shutdown) {
    // The hand-off is consumed inside the callback, so a refusal by the port before it calls back
    // leaves the permission ungiven. The tracker closes only once the permission has succeeded;
    // closing it earlier would leave it shut after a refused install.
    return ports.close_account_for_install([&]() -> base::Status {
        auto permitted = update_install::authorize_handoff(std::move(handoff));
        if (permitted)
            close_tracker_for_shutdown();
        return permitted;
    });
}

base::Status install_gate(update_install::InstallerHandoff handoff, InstallGatePorts& ports) {
    if (ports.host_markers_set())
        return base::fail(std::string(kHostBusy));
    base::Status result = base::fail(std::string(kSessionUnavailable));
    const bool locked = ports.with_tracker_locked(
        [&](const TrackerGateState& tracker, const std::function<void()>& close_for_shutdown) {
            // The order picks the sentence when several conditions hold: a suspended tracker with
            // an active session reports the suspension.
            if (tracker.shutting_down)
                result = base::fail(std::string(kShuttingDown));
            else if (tracker.suspended)
                result = base::fail(std::string(kSuspended));
            else if (tracker.session_active)
                result = base::fail(std::string(kSessionActive));
            else if (tracker.history_error)
                result = base::fail(std::string(kHistoryError));
            else
                result = account_install_gate(ports, std::move(handoff), close_for_shutdown);
        });
    if (!locked)
        return base::fail(std::string(kSessionUnavailable));
    // The tracker callback has returned by now, so its lock is not held during the shutdown.
    if (result)
        ports.shutdown_services();
    return result;
}

base::Status install_staged_update_task(InstallTicket ticket, InstallGatePorts& ports,
                                        const update_install::InstallEnvironment& env) {
    auto measurement = operations::begin_operation(operations::Operation::UpdateInstall);
    const auto& updater = ticket.updater();
    const StagedUpdate& staged = ticket.staged();

    base::Status result = base::ok();
    {
        // Launching comes before the updater lock is taken, so the state may change meanwhile and
        // all of it is checked afterwards. The hand-off is declared outside the lock's scope and
        // so outlives it on the early refusals.
        auto handoff = update_install::launch_staged_installer(staged, env);
        if (!handoff) {
            result = tl::unexpected(handoff.error());
        } else {
            auto held = updater->lock_state();
            if (held.poisoned()) {
                result = base::fail(std::string(kInstallStateUnavailable));
            } else if (!held->staged) {
                result = base::fail(std::string(kNoLongerAvailable));
            } else {
                const UpdatePolicy policy = held->policy;
                // The same generation and an equal staged record tie the ticket to the current
                // state. The Automatic policy accepts both kinds of ticket, other policies except
                // Never accept just a non-automatic one, and a clock equal to the expiry is
                // already too late.
                const bool authorized =
                    updater->generation() == ticket.generation() && policy != UpdatePolicy::Never &&
                    (policy == UpdatePolicy::Automatic || !ticket.automatic()) &&
                    ready_to_install(held->status.kind) && *held->staged == staged &&
                    updater->clock().wall_ms() < staged.expires_at_ms;
                if (!authorized) {
                    result = base::fail(std::string(kNoLongerAuthorized));
                } else {
                    result = install_gate(std::move(*handoff), ports);
                    if (result) {
                        updater->store_and_publish(held, UpdateStatus::restarting(staged.version),
                                                   true);
                        held->staged.reset();
                        held->offer.reset();
                    }
                }
            }
        }
    }  // a hand-off still pending here has been canceled

    if (result) {
        operations::finish_operation(std::move(measurement), operations::Outcome::Success);
        (void)append_install_success(staged.version);
    } else if (ports.is_idle_for_update() && !ports.host_markers_set()) {
        operations::finish_operation(std::move(measurement), operations::Outcome::Failure);
        ticket.fail(result.error());
    } else {
        operations::finish_operation(std::move(measurement), operations::Outcome::Unavailable);
        ticket.return_to_waiting();
    }
    return result;
}

bool acknowledge_update_task(const std::filesystem::path& data_folder,
                             const update_install::InstallEnvironment& env) {
    const bool acknowledged = update_install::acknowledge_update(env).has_value();
    if (!acknowledged)
        std::fprintf(stderr, "%.*s\n", static_cast<int>(kRecoveryRetained.size()),
                     kRecoveryRetained.data());
    // Runs after a failed acknowledgment too, with the flag telling it which case it has.
    drain_claimed_telemetry(data_folder, acknowledged);
    return acknowledged;
}

}  // namespace updates
