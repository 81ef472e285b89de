// The problem report and the walking-pad sharing change: both send the
// signed-in user's data on an explicit request, so both first check, under
// the view-state lock, that the request is still the one the window shows
// for the same account, and both write their outcome only into the block of
// that request.
//
// Threads: the worker task. The view-state lock is held only inside the two
// checks and the capability read, never across a wait. The report is handed
// to the account task without waiting for room: a busy account task fails
// it at once rather than holding up the worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-app/host/host_cells.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

inline constexpr std::string_view kReportSignInAgain = "Sign in again before sending a report.";
inline constexpr std::string_view kReportSignIn = "Sign in to send feedback.";
inline constexpr std::string_view kReportBusy = "Account service is busy. Retry later.";
inline constexpr std::string_view kReportCanceled = "Feedback submission canceled.";
inline constexpr std::string_view kSharingSaveErrorKey = "desktop.walkingPadSharingSaveError";

// The account the window showed for report `request_id`: only while the two
// generations agree, that report is being sent, and the account panel shows
// a signed-in (authenticated), idle account with an id.
std::optional<std::string> feedback_account(HostCells& host, std::uint64_t dispatch_generation,
                                            std::uint64_t request_id);

// Whether the sharing change still applies: the generations agree, the
// sharing block is loaded for `sharing_generation`, the panel shows
// `account_id` and is idle, and the consent is on (turning off) or the
// account is signed in (turning on).
bool sharing_change_allowed(HostCells& host, std::uint64_t dispatch_generation,
                            std::uint64_t sharing_generation, std::string_view account_id,
                            bool enable);

// Sends the report for `account_id` (the view's account): the network must
// be allowed, the account service must still have that account signed in,
// and the text must pass the report rules. Nothing on success, else the
// sentence.
rt::Task<std::optional<std::string>> send_feedback(services::Handle services,
                                                   std::string account_id, std::string text);

}  // namespace host
