// How both sign-in methods end: the service answers the verified e-mail code
// or the redeemed browser code with a confirmation body and the session
// cookie, and the cookie becomes the credential that get-session confirms.
// `read_sign_in_reply` is the pure reading of that reply; the asynchronous
// steps run on the account task only, which owns the task state they change.
#pragma once

#include <cstdint>
#include <string>

#include "auth/session_credential.hpp"
#include "auth/transport.hpp"
#include "base/result.hpp"

namespace auth {

// Reads a sign-in reply at `now` (Unix seconds): a refusal gives the
// refused-code sentence, an unusable body its transport sentence, a body
// that is not {"token": text} "Sign-in returned an invalid confirmation.
// Start again.", a bad Set-Cookie its cookie sentence, and a reply without a
// live session cookie that can be sent "Sign-in did not return a secure
// session cookie. Start again.". Otherwise the cookie-form credential.
base::Result<SessionCredential> read_sign_in_reply(const transport::TransportResponse& response,
                                                   std::int64_t now);

}  // namespace auth
