// Authorized service requests: the one routine through which the account
// task sends a request that needs the signed-in session. It attaches the
// credential, sends under cancellation, keeps a cookie the service
// refreshed, forgets a session the service rejected and refuses a reply that
// belongs to a superseded request. Each caller names its own sentences.
//
// Caller: the service request handlers, inside the account task, on its
// strand. The task state needs no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "native-core/auth/account_service.hpp"
#include "native-core/auth/account_task.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

struct AuthorizedRequest {
    transport::ApiRoute route;
    std::optional<transport::JsonBody> body;
    // For a missing or unusable session, e.g. "Sign in to send feedback.".
    std::string sign_in_text;
    // For a session the service rejected.
    std::string again_text;
    // For a reply that came after a newer request superseded this one.
    std::string canceled_text;
    std::uint64_t generation = 0;
    // For a credential that lapsed between the session check and the copy
    // that is sent; `sign_in_text` when the caller names none.
    std::optional<std::string> lapsed_text;
};

// Every status but 401 comes back to the caller, which reads it.
rt::Task<base::Result<transport::ServiceResponse>> send_authorized_request(
    AuthorizedRequest request, AccountTaskState& state, AccountService service);

}  // namespace auth
