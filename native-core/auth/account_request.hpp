// The requests of the account task and the message that carries one on the
// account service's bounded channel. Other subsystems build requests, the
// account service registers them under a request generation, and the
// account task serves them one at a time. Plain values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/oauth/browser.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/base/result.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/runtime/channels.hpp"

namespace auth {

// The account status. States and transitions (who performs each in
// brackets; every state the account task stores carries the request
// generation it answers, and a state of an older generation is dropped):
//
//   start ──▶ Restoring ──RestoreSession [task]──┬─▶ Authenticated
//                                                ├─▶ Offline (saved session,
//                                                │   service not reached)
//                                                ├─▶ SignedOut
//                                                └─▶ Error
//   SignedOut, Error, Offline* ──SendEmailCode──▶ OtpSent
//   OtpSent ──VerifyEmailCode──▶ Authenticated
//   any* ──StartBrowserSignIn──▶ OauthPending ──callback, return or code──▶
//                                                Authenticated
//   OauthPending ──attempt expired──▶ Error
//   Authenticated ──Refresh, VerifyAccount──▶ Authenticated, Offline,
//                                            SignedOut (session refused)
//   any ──SignOut, CancelSignIn [service, then task]──▶ SignedOut
//
// * Not while the task holds a usable saved session: Authenticated's, and
//   Offline's until it expires. SendEmailCode, VerifyEmailCode and
//   StartBrowserSignIn are then refused [task] with "Sign out of the saved
//   account before starting another sign-in.", which settles as a failed
//   step does: Offline, with that sentence. Offline starts a sign-in only
//   once its saved session is no longer usable.
//
// A failed sign-in step [task, `state_after_failure`] leaves OauthPending
// while its browser attempt still runs, Offline while a valid saved session
// remains, Error otherwise; the sentence is the state's message.
//
// Invariants:
//   (1) The state is only ever written by the account task (and by the
//       service itself for SignOut and CancelSignIn), under the state lock.
//   (2) Error, Offline, SignedOut and Authenticated are the settled
//       statuses: the service is idle (`is_idle`) and an install may take
//       the account (`close_for_install`) only in one of them with no
//       request pending.
//   (3) A browser callback is taken only while the status is OauthPending.
//   (4) Only Authenticated counts as signed in for the identity the rest
//       of the core compares (`AccountIdentity::authenticated`).
enum class AccountStatus : std::uint8_t {
    Restoring,
    SignedOut,
    OtpSent,
    OauthPending,
    Authenticated,
    Error,
    Offline,
};

// The status's own text ("restoring", "signed_out", "otp_sent",
// "oauth_pending", "authenticated", "error", "offline"), and back: nothing
// for a text this build does not know.
std::string_view to_text(AccountStatus status);
std::optional<AccountStatus> parse_account_status(std::string_view text);

// The account state that the account task computes and every reader copies.
struct AccountState {
    AccountStatus status = AccountStatus::Restoring;
    std::optional<AccountUser> account;
    std::optional<std::string> expires_at;  // the saved session's, as stored
    std::optional<std::string> message;
    friend bool operator==(const AccountState&, const AccountState&) = default;
};

// SignedOut with no account, no expiry and no message.
AccountState signed_out_state();
// The status with the session's account and expiry, and the message.
AccountState account_state(AccountStatus status, const SavedSession& session,
                           std::optional<std::string> message);

// A page of validated workouts with the id of the account whose session
// fetched it (the caller compares it with the current account).
struct WorkoutsPage {
    transport::Workouts workouts;
    std::string account_id;
};

// Which walking-pad steps to share next: the sync loop's resume position,
// the sessions to pass over this round, and the store to read them from.
struct StepBatchQuery {
    std::string resume_position;  // an upload id
    std::vector<std::string> skip;
    std::shared_ptr<local_store::LocalStore> store;
};

// How a step upload went.
namespace step_share {
// The reply to the upload (any status but 401, not judged here) and the
// batch it answers.
struct Sent {
    transport::ServiceResponse response;
    local_store::StepUploadBatch batch;
};
// The sentence, with the batch when one was sent.
struct Failed {
    std::string sentence;
    std::optional<local_store::StepUploadBatch> batch;
};
struct NothingToUpload {};
}  // namespace step_share
using StepShareOutcome =
    std::variant<step_share::Sent, step_share::Failed, step_share::NothingToUpload>;

// The requests, in tag order: the variant's index is the request's tag.
namespace request {
struct RestoreSession {};
struct SendEmailCode {
    std::string email;
};
struct VerifyEmailCode {
    std::string email;
    std::string code;
};
struct StartBrowserSignIn {
    std::uint8_t provider = 0;  // 0 google, 1 riot, 2 apple
};
struct CompleteBrowserCallback {
    std::string callback;  // at most 2048 bytes
};
struct BrowserReturn {
    BrowserOutcome outcome;
};
struct RedeemBrowserCode {
    std::string code;  // as typed
};
struct VerifyAccount {};
struct SignOut {};
struct CancelSignIn {};
struct Refresh {};
// A lookup's failure when there is no session to send it with: unknown
// applications wait until the user signs in.
inline constexpr std::string_view kClassifySignIn = "Sign in to classify uncached apps.";

// The service requests carry their own reply channel.
struct Classify {
    bool ai_fallback = false;
    bool background = false;
    bool lookup = false;
    std::string document;  // JSON text
    rt::OneshotSender<base::Result<std::string>> reply;
};
struct LoadValidatedWorkouts {
    std::optional<std::uint64_t> cursor;
    rt::OneshotSender<base::Result<WorkoutsPage>> reply;
};
struct ShareGameSessions {
    std::string document;  // JSON text
    rt::OneshotSender<base::Result<std::string>> reply;
};
struct ShareWalkingPadSteps {
    StepBatchQuery query;
    std::string account_id;  // the account the steps must belong to
    rt::OneshotSender<StepShareOutcome> reply;
};
struct SendFeedback {
    std::string text;
    rt::OneshotSender<base::Status> reply;
};
}  // namespace request

using AccountRequest =
    std::variant<request::RestoreSession, request::SendEmailCode, request::VerifyEmailCode,
                 request::StartBrowserSignIn, request::CompleteBrowserCallback,
                 request::BrowserReturn, request::RedeemBrowserCode, request::VerifyAccount,
                 request::SignOut, request::CancelSignIn, request::Refresh, request::Classify,
                 request::LoadValidatedWorkouts, request::ShareGameSessions,
                 request::ShareWalkingPadSteps, request::SendFeedback>;

inline std::uint8_t request_tag(const AccountRequest& request) {
    return static_cast<std::uint8_t>(request.index());
}

// The requests from this tag on are served for other subsystems and carry
// their own reply channel; those before it are sign-in requests.
inline constexpr std::uint8_t first_service_request_tag = 11;
static_assert(std::is_same_v<std::variant_alternative_t<first_service_request_tag, AccountRequest>,
                             request::Classify>);

using AccountReply = base::Result<AccountState>;

// One message of the request channel.
struct QueuedAccountRequest {
    rt::OneshotSender<AccountReply> reply;  // empty when nobody awaits an answer
    AccountRequest request;
    std::uint64_t generation = 0;
};

}  // namespace auth
