// How both sign-in methods end: the service answers the verified e-mail code
// or the redeemed browser code with a confirmation body and the session
// cookie, and the cookie becomes the credential that get-session confirms.
// Nothing is stored before that confirmation succeeds.
//
// Caller: the sign-in operations, inside the account task and on its strand;
// the task state is the task's own and needs no lock. `read_sign_in_reply`
// is pure and runs anywhere.
#pragma once

#include <cstdint>
#include <string>

#include "native-core/auth/account_request.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/auth/account_task.hpp"
#include "native-core/auth/credentials/session_credential.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

// Reads a sign-in reply at `now` (Unix seconds): a refusal gives the
// refused-code sentence, an unusable body its transport sentence, a body
// that is not {"token": text} "Sign-in returned an invalid confirmation.
// Start again.", a bad Set-Cookie its cookie sentence, and a reply without a
// live session cookie that can be sent "Sign-in did not return a secure
// session cookie. Start again.". Otherwise the cookie-form credential.
base::Result<SessionCredential> read_sign_in_reply(const transport::TransportResponse& response,
                                                   std::int64_t now);

// Turns a sign-in reply into the confirmed, stored session: the
// Authenticated state, or the sentence that ended it.
rt::Task<base::Result<AccountState>> finish_cookie_sign_in(transport::TransportResponse response,
                                                           AccountTaskState& state,
                                                           AccountService service,
                                                           std::uint64_t generation);

// Exchanges the browser sign-in's 32-character code, with the pending
// attempt's state and PKCE verifier, for the session. The attempt is used
// up whatever happens: a code is redeemed at most once.
rt::Task<base::Result<AccountState>> redeem_browser_code(std::string code, AccountTaskState& state,
                                                         AccountService service,
                                                         std::uint64_t generation);

}  // namespace auth
