// The service requests the account task serves for other subsystems:
// classification of an unrecognised application (evidence route, then the
// AI route), a page of validated workouts, session uploads, walking-pad step
// uploads and problem reports. Each handler sends with the session
// credential, turns the reply's status into the sentence the user reads and
// answers through the request's own reply channel, but only while the
// request's generation is still current; otherwise the answer is dropped
// and the waiter sees its channel closed.
//
// Caller: the account task's loop, on the task's strand. The task state is
// the task's own; store reads run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "native-core/auth/account_request.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/auth/account_task.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

// How long the catalog-evidence route rests after the service said it is
// not rolled out.
inline constexpr std::chrono::seconds classification_pause{86400};

inline constexpr std::string_view catalog_rollout_pending =
    "Catalog recognition awaits a separately authorized server rollout.";
inline constexpr std::string_view ai_rollout_pending =
    "AI classification awaits a separately authorized server rollout.";

// The two classification routes.
using ClassificationRoute =
    std::variant<transport::ApiRoute::ClassifyEvidence, transport::ApiRoute::Classify>;

// Sends a classification body with the classification sentences: the reply
// body of a 200, or the sentence for any other outcome.
rt::Task<base::Result<std::string>> send_classification_request(ClassificationRoute route,
                                                                transport::JsonBody body,
                                                                AccountTaskState& state,
                                                                AccountService service,
                                                                std::uint64_t generation);

// Serves one request of tags 11 to 15 submitted under `generation`.
rt::Task<> serve_service_request(AccountRequest request, AccountTaskState& state,
                                 AccountService service, std::uint64_t generation);

}  // namespace auth
