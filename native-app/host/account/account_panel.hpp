// The account panel's state: the account service's state turned into the
// view state's account section, the walking-pad step-sharing block of the
// signed-in account, and the problem report when the account changes under
// it or the report never reached the worker.
//
// Generations: every write checks, under the view-state lock, that
// `account_generation` still holds the value read before the slow work, so
// the result of an older account operation is dropped. A change of the
// signed-in identity raises the generation itself and clears everything of
// the old account before the new profile is written. While an account
// request is pending (`pending_account_request` not 0) the state is not
// re-read: the request's own result maps it.
//
// The account service is read through the host's `AccountSource` (the
// services' by default); the sharing reads (consent, per-session step
// totals) are database reads and run on the blocking pool.
//
// Threads: the worker for the operations on `WorkerContext`; the UI thread
// (the command dispatch) for `invalidate_pending_report` and
// `report_not_queued`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-app/host/host_cells.hpp"
#include "native-app/host/view_state.hpp"
#include "native-app/host/worker_context.hpp"
#include "native-core/auth/account_request.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

inline constexpr std::string_view kReportAccountChanged =
    "The account changed before the report finished. Please try again.";
inline constexpr std::string_view kReportNotQueued = "The report was not queued. Please try again.";
// A locale key: the sharing choice could not be read.
inline constexpr std::string_view kSharingReadErrorKey = "desktop.walkingPadSharingReadError";

// The panel's phase and busy flag for an account status; the offline
// preview is always OfflinePreview.
struct PanelPhase {
    AccountPhase phase = AccountPhase::SignedOut;
    bool busy = false;
    friend bool operator==(const PanelPhase&, const PanelPhase&) = default;
};
PanelPhase panel_phase(auth::AccountStatus status, bool online);

// Writes the account section from `state` while the generation is still
// `generation`; caches the account and the mapped generation for the
// worker. A new signed-in identity clears the old account's sections and
// leaves the presentation for the worker to reload. True when it wrote.
bool map_account_status(WorkerContext& context, const auth::AccountState& state,
                        std::uint64_t generation);

// Reads the account state and maps it, then reloads the sharing block;
// nothing while an account request is pending.
rt::Task<> apply_account_state(WorkerContext& context);

// The outcome of an e-mail code request for `email`: remembers the address
// when the code went out, and maps the state. Gives back the failure text.
std::optional<std::string> apply_code_sent(WorkerContext& context,
                                           base::Result<auth::AccountState> outcome,
                                           std::optional<std::string> email,
                                           std::uint64_t generation);

// After any other account request `request_id` finished: releases the
// pending mark (unless a newer request owns it), re-reads the state and
// shows `error` when the re-read left the panel as it was.
rt::Task<> apply_account_result(WorkerContext& context, std::uint64_t request_id,
                                std::optional<base::Text> error);

// The restoration watchdog's notice, while it still applies; otherwise the
// state is re-read.
rt::Task<> show_account_restoring(WorkerContext& context, base::Text notice,
                                  std::uint64_t generation);

// Reloads the sharing block of the cached account for the account service
// generation `service_generation` (when `generation_read`); a failed read
// shows the read-error key.
rt::Task<> load_walking_pad_sharing(WorkerContext& context, bool generation_read,
                                    std::uint64_t service_generation);

// Before a new sign-in: fails a report still being sent and raises the
// account generation. The new generation (unchanged on a poisoned state).
std::uint64_t invalidate_pending_report(HostCells& host);

// The report `request_id` did not reach the worker: it fails while it is
// still the one being sent under `generation`.
void report_not_queued(HostCells& host, std::uint64_t generation, std::uint64_t request_id);

}  // namespace host
