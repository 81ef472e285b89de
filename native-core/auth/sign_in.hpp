// The sign-in operations of the account task: restoring the saved session,
// the e-mail code and browser sign-ins, verification, sign-out, cancel and
// the periodic refresh (request tags 0 to 10).
//
// Caller: the account task's loop, one request at a time, on the task's own
// strand; the operation may change the task state freely. The loop settles
// the outcome: it publishes the state, or turns the sentence into a state,
// under the request's generation.
#pragma once

#include <cstdint>
#include <memory>

#include "native-core/auth/account_host.hpp"
#include "native-core/auth/account_request.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/auth/account_task.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

// Serves one sign-in request (tags 0 to 10) submitted under `generation`;
// yields the state to publish or the sentence that ended it.
rt::Task<base::Result<AccountState>> run_sign_in_operation(AccountRequest request,
                                                           AccountTaskState& state,
                                                           AccountService service,
                                                           std::uint64_t generation);

// Asks the service's client configuration whether it accepts the sign-in
// method on the desktop (0 google, 1 riot, 2 apple, 255 the e-mail code):
// nothing, or the sentence that refuses it.
rt::Task<base::Status> ensure_sign_in_method_enabled(std::shared_ptr<AccountHost> host,
                                                     std::uint8_t method);

}  // namespace auth
