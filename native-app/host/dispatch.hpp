// The window's command dispatch: what the host does on the UI thread with
// each `UiCommand` before (or instead of) its worker. Per command it either
// prepares the view state (a busy flag, a pending mark, a progress text) and
// queues the command for the worker stamped with an account generation, or
// calls a device or account operation directly, or forwards the update
// button to the application. When a command cannot be queued it undoes what
// it prepared and names the lost request in the view state; the queue's
// own notice ("The native host is busy. …") is written as well.
//
// Nothing here waits: locks are short, queue sends never block, and a send
// that must wait (the account-request release, the sign-out reply) runs in
// a spawned task.
//
// Generations: a queued command carries the account generation it was
// prepared under; the sign-in commands first raise it, so that every result
// of an older account operation is dropped by the worker's writers.
//
// The small marks and undos it writes are the features' window-side
// writers (account/account_writers.hpp, overview/overview_writers.hpp,
// preferences/preference_writers.hpp); the report check and the
// account-request start are here.
//
// Locks: the view state alone, or one device owner cell with, under it, the
// account service's lock and then the device state's lock. Never both the
// view state and an owner cell.
//
// Threads: the UI thread (the helpers below also from tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "native-app/host/host_cells.hpp"
#include "native-app/host/ui_command.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/base/sentence.hpp"

namespace host {

// The longest report, in UTF-16 code units after trimming.
inline constexpr std::size_t kReportCharacterLimit = 2000;

// The length of a UTF-8 text in UTF-16 code units.
std::size_t count_report_characters(std::string_view text);

inline constexpr base::Sentence kUpdatingAccount{"Updating account…",
                                                 "native.host.updatingAccount"};
inline constexpr base::Sentence kSigningOut{"Signing out…", "native.host.signingOut"};
inline constexpr base::Sentence kCancellingSignIn{"Cancelling sign-in…",
                                                  "native.host.cancellingSignIn"};
inline constexpr std::string_view kSignInBeforeReport = "Sign in before sending a report.";
inline constexpr std::string_view kReportLength = "Enter a message between 1 and 2000 characters.";
inline constexpr std::string_view kReportOffline =
    "Sending reports is unavailable in the offline preview.";
// The whole dispatch of one command, after the shutdown check; the update
// button's action goes to `NativeHost::send_update_button_action` instead.
void dispatch_command(const std::shared_ptr<HostCells>& host, const HostQueueSender& priority,
                      UiCommand command);

// ---- the report ----

struct FeedbackCheck {
    bool accepted = false;
    std::uint64_t generation = 0;  // read on entry
};

// Moves an idle report, or one of an older request id, to `Sending`, or to
// `Failed` with the reason (offline, not signed in, length); a report that
// is sending, or finished under this id or a later one, stays. Wakes the
// window in every case. Nothing when the view state is poisoned.
std::optional<FeedbackCheck> validate_feedback(HostCells& host, std::uint64_t request_id,
                                               std::string_view message);

// ---- the account requests ----

// Raises the account generation, clears everything that belongs to the
// account and shows the panel busy with `text`. Nothing (the generation
// included) when the view state is poisoned.
void begin_account_request(HostCells& host, const base::Sentence& text);

// Asks the services to sign out (`sign_out`) or to cancel the sign-in. A
// refusal becomes the panel's message; an accepted request starts as an
// account request ("Signing out…", "Cancelling sign-in…") and a task hands
// its reply to the worker.
void begin_sign_out(const std::shared_ptr<HostCells>& host, const HostQueueSender& priority,
                    bool sign_out);

}  // namespace host
