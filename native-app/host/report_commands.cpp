/*
 * Guards and sends the problem report, and guards the walking-pad sharing change. Both guards
 * compare the account generation taken at dispatch with the current one, then examine the view
 * state under its lock, so a command from before an account change is refused. The send is a
 * coroutine that queues a request to the account service and waits for its reply; it returns
 * nothing on success and a sentence on failure.
 */
#include "native-app/host/report_commands.hpp"

#include <utility>
#include <variant>

#include "auth/account_checks.hpp"
#include "runtime/channels.hpp"

namespace host {

std::optional<std::string> feedback_account(HostCells& host, std::uint64_t dispatch_generation,
                                            std::uint64_t request_id) {
    if (host.account_generation.load() != dispatch_generation)
        return std::nullopt;
    auto state = host.view_state.lock();
    if (state.poisoned())
        return std::nullopt;
    const AccountPanel& panel = state->account;
    // The request id ties the command to the report now marked as sending; one left from an
    // earlier report gets no account.
    if (!std::holds_alternative<ReportSending>(state->report.state) ||
        state->report.request_id != request_id || panel.phase != 1 || panel.busy ||
        !panel.profile || panel.profile->id.empty())
        return std::nullopt;
    // The id is copied out while the lock is still held, since `panel` refers into the guarded
    // record.
    return panel.profile->id;
}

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
    // While `sharing_account` is empty it differs from every number, so no change passes before
    // the sharing fields have been read.
    if (pad.sharing_account != sharing_generation || !panel.profile ||
        panel.profile->id != account_id || panel.busy)
        return false;
    // Whether the service offers sharing is decided after a fresh
    // production check, not from what the view last showed.
    return enable ? panel.phase == 1 : pad.sharing_enabled;
}

rt::Task<std::optional<std::string>> send_feedback(services::Handle services,
                                                   std::string account_id, std::string text) {
    if (auto online = services::require_online(services); !online)
        co_return online.error();
    const auto identity = services->account.current_identity();
    if (!identity)
        co_return identity.error();
    // The service's own identity is asked again, so the text is not sent under another account
    // than the one given.
    if (!identity->authenticated || identity->account_id != account_id)
        co_return std::string(kReportSignIn);
    auto validated = auth::validate_feedback_text(text);
    if (!validated)
        co_return validated.error();
    auto [reply, answer] = rt::oneshot<base::Status>();
    auth::request::SendFeedback feedback{std::move(*validated), std::move(reply)};
    if (!services->account.try_queue_service_request(std::move(feedback)))
        co_return std::string(kReportBusy);
    // Two layers: an empty optional means that no reply came, a filled one holds the status of the
    // request itself.
    std::optional<base::Status> outcome = co_await answer.recv();
    if (!outcome)
        co_return std::string(kReportCanceled);
    if (!*outcome)
        co_return outcome->error();
    co_return std::nullopt;
}

}  // namespace host
