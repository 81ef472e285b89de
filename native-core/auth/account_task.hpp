// The account task: the one task that owns the signed-in session and serves
// every `AccountRequest` in channel order, refreshing the session by itself
// after 30 seconds without a request. Also owns the task's own state and the
// cancellable send that every network request of the task goes through.
//
// Callers: the account service spawns `run_account_task` when it starts; the
// sign-in operations, the authorized requests and the service request
// handlers run inside it and receive its `AccountTaskState` by reference.
//
// Thread: the account task's own strand on the runtime. `AccountTaskState`
// is touched only from inside the task and needs no lock. The account
// service's state lock is taken only through the service's own short
// operations (generation, pending flag, publishing), never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native-core/auth/account_host.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/oauth/oauth.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

// A refresh comes only after this long without any request.
inline constexpr std::chrono::seconds idle_refresh_after{30};

inline constexpr std::string_view sign_in_canceled = "Sign-in request canceled.";

// An open browser sign-in and the generation of the request that opened it.
struct PendingAttempt {
    oauth::OAuthAttempt attempt;
    std::uint64_t generation = 0;
};

// What the account task owns for its whole life.
struct AccountTaskState {
    std::optional<SavedSession> saved_session;  // the session in memory
    std::optional<PendingAttempt> pending_attempt;
    // The last successful re-check of the saved session with the service.
    std::optional<rt::MonoTime> last_verified;
    // Until then the catalog-evidence classification route is not tried.
    std::optional<rt::MonoTime> classification_pause_until;
    std::shared_ptr<AccountHost> host;
};

// Sends one request through the task's host unless a newer request
// generation supersedes it: fails with "Sign-in request canceled." without
// sending when the generation has already moved on, and abandons the send
// (its transfer is stopped) when the generation changes, or the service
// goes, while the reply is awaited. Otherwise the send's own result.
rt::Task<base::Result<transport::ServiceResponse>> await_unless_canceled(
    transport::ApiRoute route, std::optional<std::string> header_value,
    std::optional<transport::JsonBody> body, std::shared_ptr<AccountHost> host,
    AccountService service, std::uint64_t generation);

// What serves the sign-in requests (tags 0 to 10): `run_sign_in_operation`
// in the program (sign_in.hpp), a stand-in in tests of the loop.
using SignInOperation = std::function<rt::Task<base::Result<AccountState>>(
    AccountRequest request, AccountTaskState& state, AccountService service,
    std::uint64_t generation)>;

// Serves the request channel until every sender is gone. Without a
// `sign_in`, the sign-in requests go to `run_sign_in_operation`.
rt::Task<> serve_account_requests(AccountTaskState& state,
                                  rt::Receiver<QueuedAccountRequest>& requests,
                                  AccountService service, SignInOperation sign_in = nullptr);

// The task body the account service spawns: builds the host port and an
// empty task state, then serves requests.
rt::Task<> run_account_task(AccountTaskStart start);

}  // namespace auth
