// The sign-in and account commands of the window (request an e-mailed code,
// verify it, start a browser sign-in, redeem the browser's code, re-verify
// the saved account): each becomes one account request that the account
// task runs, and its reply goes into the sign-in panel.
//
// Threads: the worker task, one command at a time. `run_auth_request` waits
// for room on the account task's channel and then for its reply; no lock is
// held across either wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native-app/host/ui_command.hpp"
#include "native-core/auth/account_request.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

inline constexpr std::string_view kAccountServiceUnavailable =
    "Native account service is unavailable.";

// The address as the code request sends it: Unicode white space trimmed
// from both ends, ASCII letters lower-cased (other letters as typed).
std::string normalize_email(std::string_view email);

// The account request of a sign-in command; nothing for any other command.
std::optional<auth::AccountRequest> sign_in_request(const UiCommand& command);

// Registers the request, queues it (waiting for room) with a reply slot and
// awaits the account task's answer. The refusal of the registration, or
// "Native account service is unavailable." when the task has ended or drops
// the reply unanswered.
rt::Task<auth::AccountReply> run_auth_request(auth::AccountRequest request,
                                              auth::AccountService service);

}  // namespace host
