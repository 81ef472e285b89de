/*
 * Runs the two worker commands that act for the signed-in account: sending a problem report and
 * changing step sharing. Each first checks the dispatch generation and the account against the
 * view, then does its slow part without the view-state lock, and writes the outcome through a
 * writer that checks the generation again. Refused commands go through that writer as well, so
 * that a report or change marked as under way gets its end. Afterwards the account state or the
 * sharing block is re-read.
 */
#include "native-app/host/account/report_commands.hpp"

#include <utility>
#include <variant>

#include "native-app/host/account/account_panel.hpp"
#include "native-app/host/account/account_writers.hpp"
#include "native-app/host/command_groups.hpp"
#include "native-app/host/overview/loaders.hpp"
#include "native-app/host/overview/overview_writers.hpp"
#include "native-core/auth/account_checks.hpp"
#include "native-core/runtime/channels.hpp"

namespace host {

std::optional<std::string> feedback_account(HostCells& host, std::uint64_t dispatch_generation,
                                            std::uint64_t request_id) {
    if (host.account_generation.load() != dispatch_generation)
        return std::nullopt;
    auto state = host.view_state.lock();
    if (state.poisoned())
        return std::nullopt;
    const AccountPanel& panel = state->account;
    // The report must still be the one being sent, and the panel signed in and idle; a busy panel
    // means an account operation is under way.
    if (!std::holds_alternative<ReportSending>(state->report.state) ||
        state->report.request_id != request_id || panel.phase != AccountPhase::Authenticated ||
        panel.busy || !panel.profile || panel.profile->id.empty())
        return std::nullopt;
    return panel.profile->id;
}

// Turning sharing on needs an authenticated panel, while turning it off needs only that it is on
// now. With the profile present, the phase Error and sharing enabled, a request to enable is
// refused and one to disable goes through.
bool sharing_change_allowed(HostCells& host, std::uint64_t dispatch_generation,
                            std::uint64_t sharing_generation, std::string_view account_id,
                            bool enable) {
    if (host.account_generation.load() != dispatch_generation)
        return false;
    auto state = host.view_state.lock();
    if (state.poisoned())
        return false;
    const AccountPanel& panel = state->account;
    const WalkingPadSection& pad = state->walking_pad;
    if (pad.sharing_account != sharing_generation || !panel.profile ||
        panel.profile->id != account_id || panel.busy)
        return false;
    // Whether the service offers sharing is decided after a fresh
    // production check, not from what the view last showed.
    return enable ? panel.phase == AccountPhase::Authenticated : pad.sharing_enabled;
}

// Gives back the failure text, or nothing once the service has accepted the report.
rt::Task<std::optional<std::string>> send_feedback(services::Handle services,
                                                   std::string account_id, std::string text) {
    if (auto online = services::require_online(services); !online)
        co_return online.error();
    // Asked of the service again, because the id came from the view, which can lag behind a change
    // of account.
    const auto identity = services->account.current_identity();
    if (!identity)
        co_return identity.error();
    if (!identity->authenticated || identity->account_id != account_id)
        co_return std::string(kReportSignIn);
    auto validated = auth::validate_feedback_text(text);
    if (!validated)
        co_return validated.error();
    auto [reply, answer] = rt::oneshot<base::Status>();
    auth::request::SendFeedback feedback{std::move(*validated), std::move(reply)};
    // Does not wait for room: a refused request ends the report at once with the busy text.
    if (!services->account.try_queue_service_request(std::move(feedback)))
        co_return std::string(kReportBusy);
    std::optional<base::Status> outcome = co_await answer.recv();
    // Two layers: an empty outcome means the reply slot was dropped unanswered, while a filled one
    // carries the service's own success or error.
    if (!outcome)
        co_return std::string(kReportCanceled);
    if (!*outcome)
        co_return outcome->error();
    co_return std::nullopt;
}

namespace {

rt::Task<> submit_report(WorkerContext& context, UiCommand::SubmitFeedback report,
                         std::uint64_t dispatch_generation) {
    HostCells& host = *context.host;
    std::optional<std::string> failure;
    const auto account = feedback_account(host, dispatch_generation, report.request_id);
    if (account)
        failure = co_await send_feedback(host.services, *account, std::move(report.message));
    else
        failure = std::string(kReportSignInAgain);
    // Written before the re-read, which may raise the generation; after that the writer would
    // refuse this outcome.
    finish_report(host, dispatch_generation, std::move(failure), report.request_id);
    co_await apply_account_state(context);
}

bool step_sharing_supported(HostCells& host) {
    auto state = host.view_state.lock();
    // A poisoned state counts as not supported.
    return !state.poisoned() && state->walking_pad.sharing_supported;
}

rt::Task<> change_sharing(WorkerContext& context, UiCommand::SetWalkingPadSharing change,
                          std::uint64_t dispatch_generation) {
    HostCells& host = *context.host;
    const bool enable = change.enabled;
    const bool allowed = sharing_change_allowed(host, dispatch_generation, change.sharing_account,
                                                change.account_id, enable);
    // Turning sharing on asks the service first whether it still offers it.
    if (allowed && enable)
        co_await check_production(context);
    // Read after the production check, to see what it left in the view. Turning sharing off
    // ignores the value, so consent can be withdrawn even when sharing is no longer offered.
    const bool supported = step_sharing_supported(host);

    std::optional<std::string> message;
    // The generation is compared again because the account may have changed during the production
    // check; nothing is saved then.
    if (allowed && host.account_generation.load() == dispatch_generation) {
        if (!enable || supported) {
            // Captures copies, as the job runs on the blocking pool. It passes on the service
            // generation the block was loaded for, not the dispatch generation.
            auto job = [services = host.services, account = change.account_id,
                        generation = change.sharing_account, enable] {
                return services::set_movement_sharing(services, account, generation, enable);
            };
            const base::Status saved = co_await rt::spawn_blocking(std::move(job));
            if (!saved)
                message = std::string(kSharingSaveErrorKey);
        } else {
            message = std::string(kSharingUnavailableKey);
        }
    }
    // Reached by a refused change as well, to release the pending flag that was set before
    // queueing.
    finish_sharing_change(host, dispatch_generation, std::move(message));
    // A refused change saved nothing, so the loaded block still stands and needs no new read.
    if (!allowed)
        co_return;
    // The consent may have changed under the block's generations: read it
    // again rather than trusting what was loaded for them.
    context.sharing_loaded.reset();
    const base::Result<std::uint64_t> service_generation = host.accounts.generation();
    const bool read = service_generation.has_value();
    co_await load_walking_pad_sharing(context, read, read ? *service_generation : 0);
}

}  // namespace

// A command of another kind matches neither branch and does nothing.
rt::Task<> handle_report_or_sharing_command(WorkerContext& context, UiCommand command,
                                            std::uint64_t dispatch_generation) {
    if (auto* report = std::get_if<UiCommand::SubmitFeedback>(&command.value))
        co_await submit_report(context, std::move(*report), dispatch_generation);
    else if (auto* change = std::get_if<UiCommand::SetWalkingPadSharing>(&command.value))
        co_await change_sharing(context, std::move(*change), dispatch_generation);
}

}  // namespace host
