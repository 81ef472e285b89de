// The asynchronous forms of the service sends, for tasks on the runtime:
// `transport::send_request` (the account task's sends) and
// `backend::check_production` (the account host's and the host's production
// check).
//
// Each runs its blocking transfer on the runtime's blocking pool and awaits
// it. When the awaiting task is aborted or dropped, the transfer's
// cancellation is set, so curl stops at its next progress check instead of
// running on unseen; its outcome is then dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "native-core/auth/transport/transport.hpp"
#include "native-core/backend.hpp"
#include "native-core/runtime/wait.hpp"

namespace transport {

// Over the shared API client.
rt::Task<base::Result<TransportResponse>> send_request(ApiRoute route,
                                                       std::optional<std::string> credential,
                                                       std::optional<JsonBody> body,
                                                       https::Cancellation cancel = {});
// Over a given client (tests).
rt::Task<base::Result<TransportResponse>> send_request(std::shared_ptr<const https::Client> client,
                                                       ApiRoute route,
                                                       std::optional<std::string> credential,
                                                       std::optional<JsonBody> body,
                                                       https::Cancellation cancel = {});

}  // namespace transport

namespace backend {

// Over the shared API client with the 8-second time-out.
rt::Task<base::Result<AppConfig>> check_production(https::Cancellation cancel = {});
// Over a given client and time-out (tests).
rt::Task<base::Result<AppConfig>> check_production(std::shared_ptr<const https::Client> client,
                                                   std::chrono::milliseconds timeout,
                                                   https::Cancellation cancel = {});

}  // namespace backend
