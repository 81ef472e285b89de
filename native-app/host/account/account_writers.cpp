/*
 * Makes small, single-purpose changes to the account, report and sharing sections of the view
 * state. Most go through `update_view_if_current`, so a result from before an account change is
 * dropped, and its bool goes back to the caller; the two that undo a window-side mark use
 * `publish` and take no generation. A sharing change is claimed by `mark_sharing_pending` before
 * it is queued and released by `finish_sharing_change` or `clear_sharing_pending`.
 */
#include "native-app/host/account/account_writers.hpp"

#include <utility>

namespace host {

// ---------------------------------------------------------------- window side

bool mark_sharing_pending(HostCells& host, std::uint64_t sharing_generation,
                          std::string_view account_id) {
    auto state = host.view_state.lock();
    if (state.poisoned())
        return false;
    WalkingPadSection& pad = state->walking_pad;
    const auto& profile = state->account.profile;
    // The flag is tested and set under one lock, so of two changes started together only the first
    // gets through.
    if (pad.sharing_change_pending || pad.sharing_account != sharing_generation || !profile ||
        profile->id != account_id)
        return false;
    pad.sharing_change_pending = true;
    pad.sharing_message.reset();
    return true;
}

void clear_sharing_pending(HostCells& host) {
    publish(host, [](HostViewState& state) { state.walking_pad.sharing_change_pending = false; });
}

// Applies to whatever account is shown. The offline preview keeps its own phase and gets only the
// message and the cleared busy flag.
void account_request_not_queued(HostCells& host) {
    const bool online = host.online;
    publish(host, [online](HostViewState& state) {
        state.account.busy = false;
        state.account.phase = online ? AccountPhase::Error : AccountPhase::OfflinePreview;
        state.account.message = base::Text(kAccountRequestNotQueued);
    });
}

// ---------------------------------------------------------------- account panel

bool account_request_current(HostCells& host, std::uint64_t generation) {
    // The empty change is there for the generation check that comes with it.
    return update_view_if_current(host, generation, [](HostViewState&) {});
}

bool show_sending_code(HostCells& host, std::uint64_t generation) {
    return update_view_if_current(host, generation, [](HostViewState& state) {
        // The phase is left alone, so the panel stays on the step it was showing while the code is
        // sent.
        state.account.busy = true;
        state.account.message = base::Text(kSendingCode);
    });
}

bool show_sign_in_offline(HostCells& host, std::uint64_t generation) {
    return update_view_if_current(host, generation, [](HostViewState& state) {
        state.account.busy = false;
        state.account.phase = AccountPhase::OfflinePreview;
        state.account.message = base::Text(kOfflineNotice);
    });
}

bool show_account_error(HostCells& host, std::uint64_t generation, base::Text text) {
    return update_view_if_current(host, generation, [&text](HostViewState& state) {
        state.account.busy = false;
        state.account.phase = AccountPhase::Error;
        state.account.message = std::move(text);
    });
}

// ---------------------------------------------------------------- report, sharing, artwork

bool finish_report(HostCells& host, std::uint64_t generation, std::optional<std::string> failure,
                   std::uint64_t request_id) {
    return update_view_if_current(host, generation, [&](HostViewState& state) {
        // A report that has already failed, for instance because the account changed, is not
        // turned into a sent one by a late answer.
        if (state.report.request_id != request_id ||
            !std::holds_alternative<ReportSending>(state.report.state))
            return;
        if (failure)
            state.report.state = ReportFailed{std::move(*failure)};
        else
            state.report.state = ReportSent{};
    });
}

bool finish_sharing_change(HostCells& host, std::uint64_t generation,
                           std::optional<std::string> message) {
    // The flag and the message change together; an empty `message` removes the one shown before.
    return update_view_if_current(host, generation, [&message](HostViewState& state) {
        state.walking_pad.sharing_change_pending = false;
        state.walking_pad.sharing_message = std::move(message);
    });
}

}  // namespace host
