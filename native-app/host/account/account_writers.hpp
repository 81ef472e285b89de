// The account panel's view-state writers: the sign-in panel's progress and
// errors, the account request's window-side marks, the walking-pad sharing
// change and the problem report. Each follows the host's writer protocol
// (host_cells.hpp): one change under the view-state lock, a wake-up only
// when the record changed, and, for those that take a generation, only
// while the account generation still holds it.
//
// Threads: any; the window-side ones run on the UI thread, the others on
// the worker. Callers must not hold the view-state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-app/host/host_cells.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/base/sentence.hpp"

namespace host {

// ---------------------------------------------------------------- sentences

inline constexpr base::Sentence kAccountRequestNotQueued{
    "The account request was not queued. Wait for the current operation and retry.",
    "native.host.accountNotQueued"};
inline constexpr base::Sentence kSendingCode{"Sending code…", "native.host.sendingCode"};

// ---------------------------------------------------------------- window side

// Before a sharing change is queued: only while no change is pending, the
// sharing block was loaded for `sharing_generation` and the signed-in
// account is `account_id`; then the change is pending and the sharing
// message cleared, without a wake-up (later writers report). False: drop it.
bool mark_sharing_pending(HostCells& host, std::uint64_t sharing_generation,
                          std::string_view account_id);
void clear_sharing_pending(HostCells& host);
void account_request_not_queued(HostCells& host);

// ---------------------------------------------------------------- account panel

// No change; whether the account request of `generation` is still current.
bool account_request_current(HostCells& host, std::uint64_t generation);
bool show_sending_code(HostCells& host, std::uint64_t generation);
bool show_sign_in_offline(HostCells& host, std::uint64_t generation);
bool show_account_error(HostCells& host, std::uint64_t generation, base::Text text);

// ---------------------------------------------------------------- report and sharing

// Only while the report `request_id` is being sent: sent, or failed with the
// text.
bool finish_report(HostCells& host, std::uint64_t generation, std::optional<std::string> failure,
                   std::uint64_t request_id);
bool finish_sharing_change(HostCells& host, std::uint64_t generation,
                           std::optional<std::string> message);

}  // namespace host
