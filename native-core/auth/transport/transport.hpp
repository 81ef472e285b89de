// The account task's requests to the service: the twelve routes, the request
// builder with its fixed headers, the send with its reply rules, the reading
// of Set-Cookie into the session credential, the refused-code sentences and
// the small reply records (error body, acknowledgement, workouts page).
//
// Callers: the account task (through its host port), game recognition's and
// the sync loop's requests as served by the account task.
//
// `build_request` and the readers are pure and run anywhere. The sends block
// on the network: run `send_request_blocking` on the blocking pool, never on
// a runtime worker. The only shared state is `backend`'s once-built client
// and header values; nothing here takes a lock of its own.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native-core/auth/credentials/session_credential.hpp"
#include "native-core/backend.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/https/client.hpp"
#include "native-core/platform/system_info.hpp"

namespace transport {

inline constexpr std::string_view kAppOrigin = "com.walkora.desktop:/";
// The platform the service knows this program as.
inline constexpr std::string_view kPlatform = "windows";
// What a caller's cancellation ends a send with.
inline constexpr std::string_view kCanceledSentence = backend::kCanceledSentence;
inline constexpr std::string_view kUnreachableSentence =
    "Could not reach sign-in. Check your connection and retry.";

// ---- Routes ----

struct ApiRoute {
    struct ValidatedWorkouts {  // 0
        std::string puuid;
    };
    struct OlderValidatedWorkouts {  // 1
        std::uint64_t cursor = 0;
        std::string puuid;
    };
    struct SendVerificationOtp {};   // 2
    struct SignInEmailOtp {};        // 3
    struct GetSession {};            // 4
    struct SignOut {};               // 5
    struct ExchangeBrowserToken {};  // 6
    struct Classify {                // 7
        bool background = false;
        bool lookup = false;
    };
    struct ClassifyEvidence {};    // 8
    struct PlaySessions {};        // 9
    struct DesktopMovementSteps {  // 10
        std::string expected_account_id;
    };
    struct Feedback {};  // 11

    using Variant =
        std::variant<ValidatedWorkouts, OlderValidatedWorkouts, SendVerificationOtp, SignInEmailOtp,
                     GetSession, SignOut, ExchangeBrowserToken, Classify, ClassifyEvidence,
                     PlaySessions, DesktopMovementSteps, Feedback>;
    Variant value;

    template <class Route>
        requires std::is_constructible_v<Variant, Route&&>
    ApiRoute(Route&& route)
        : value(std::forward<Route>(route)) {}  // NOLINT(google-explicit-constructor)

    // The route number, 0 to 11.
    std::size_t number() const { return value.index(); }
};

// A request body: the compact JSON text of a value.
class JsonBody {
  public:
    JsonBody(const nlohmann::json& value);          // NOLINT(google-explicit-constructor)
    JsonBody(const nlohmann::ordered_json& value);  // NOLINT(google-explicit-constructor)
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// Prepares `route` on `client`'s origin with the fixed headers, the
// credential (Authorization for "Bearer ...", Cookie otherwise) and the body.
// Never fails: a header value that is not header text, or a path segment
// that would leave the route, marks the request as not sendable, and sending
// it then fails without a connection.
https::Request build_request(const https::Client& client, ApiRoute route,
                             std::optional<std::string> credential, std::optional<JsonBody> body);

// The two platform header texts; `build_request` uses the process's own
// (`os_version_text`, `device_model_text`).
struct PlatformHeaders {
    std::optional<std::string> os_version;
    std::optional<std::string> device_model;
};
https::Request build_request(const https::Client& client, ApiRoute route,
                             std::optional<std::string> credential, std::optional<JsonBody> body,
                             const PlatformHeaders& platform);

// ---- Sending ----

struct TransportResponse {
    std::uint16_t status = 0;
    std::vector<std::string> set_cookies;  // every valid Set-Cookie value, in reply order
    // The body bytes, or the sentence that stands in its place.
    base::Result<std::string> body = std::string();
};
using ServiceResponse = TransportResponse;

// Sends a request of the account task and reads the reply: status,
// Set-Cookie values and a JSON body of at most 131072 bytes. The status is
// not judged. Fails with "Could not initialize native sign-in transport." or
// "Could not reach sign-in. Check your connection and retry."; a cancelled
// send ends with "Sign-in request canceled." and its transfer is stopped.
// Blocking: run it on the blocking pool. The overload without a client uses
// the shared API client; tests pass their own.
base::Result<TransportResponse> send_request_blocking(const https::Client* client, ApiRoute route,
                                                      std::optional<std::string> credential,
                                                      std::optional<JsonBody> body,
                                                      const https::Cancellation& cancel);
base::Result<TransportResponse> send_request_blocking(ApiRoute route,
                                                      std::optional<std::string> credential,
                                                      std::optional<JsonBody> body,
                                                      const https::Cancellation& cancel);

// ---- Platform header values ----

// The X-OS-Version and X-Device-Model texts of this process, computed once.
const std::optional<std::string>& os_version_text();
const std::optional<std::string>& device_model_text();

// `text` when it is an acceptable X-OS-Version for `platform` ("windows":
// "<major> (<build>)", both positive decimal 32-bit numbers, at most 64
// bytes), else nothing.
std::optional<std::string> os_version(std::string_view text, std::string_view platform);

// The X-Device-Model text from the firmware's names, or nothing.
std::optional<std::string> device_model();
// The same rule on given names: unreachable names, or no product name, give
// nothing; an unreadable manufacturer counts as empty.
std::optional<std::string> device_model_from(const std::optional<platform::BiosNames>& names);

// ---- Replies ----

// The body of a refused request.
struct ErrorBody {
    std::optional<std::string> code;
    std::optional<std::string> error;
};
base::Result<ErrorBody> read_error_body(std::string_view body);

// The body of an accepted upload.
struct Acknowledgement {
    bool success = false;
};
base::Result<Acknowledgement> read_acknowledgement(std::string_view body);

// The sentence for a refused e-mail-code or session reply.
std::string describe_otp_failure(const TransportResponse& response);

// One validated workout.
struct Workout {
    std::string workout_uuid;
    std::string workout_type;
    std::uint64_t workout_start_ts = 0;
    std::uint64_t workout_end_ts = 0;
    double workout_duration_minutes = 0;
    double total_overlap_minutes = 0;
    std::uint32_t total_matches = 0;
    std::uint32_t top4_matches = 0;
};

// One page of validated workouts, newest first.
struct Workouts {
    std::vector<Workout> workouts;
    std::uint32_t total_workouts = 0;
    std::optional<std::uint64_t> next_cursor;  // the older page's cursor
};

// The JSON forms: unknown keys skipped, a key given twice refused, each
// record also read as an array of its values in field order (a page may
// leave off its cursor there; the others are exact).
strict_json::Record<ErrorBody> json_record(strict_json::Tag<ErrorBody>);
strict_json::Record<Acknowledgement> json_record(strict_json::Tag<Acknowledgement>);
strict_json::Record<Workout> json_record(strict_json::Tag<Workout>);
strict_json::Record<Workouts> json_record(strict_json::Tag<Workouts>);

// Reads a page; fails with "Account data was invalid. Retry later.".
base::Result<Workouts> read_workouts(std::string_view body);
// The page's invariants for a request made with `cursor` (or none): a next
// cursor that is not 0 and is below the request's, durations finite and not
// negative, no workout ending before it starts. Fails with "Workout data was
// invalid. Retry later.".
base::Status check_workouts_page(const Workouts& page, std::optional<std::uint64_t> cursor);
// Both of the above, in order.
base::Result<Workouts> read_workouts_page(std::string_view body,
                                          std::optional<std::uint64_t> cursor);

// ---- Set-Cookie and the session credential ----

// Where the session cookie read from a reply lands: the value and its expiry
// second. An empty value with expiry 0 means the service removed it.
struct CookieSlot {
    std::string value;
    std::int64_t expires_at = 0;
};

// Reads the reply's Set-Cookie values in order into `slot`; yields whether a
// session cookie was among them (the last one wins); a refused reply leaves
// the slot as it was. `api_host` is the host its Domain may name; the
// overload without it uses the compiled-in origin's.
base::Result<bool> read_session_cookie(std::span<const std::string> set_cookies, CookieSlot& slot,
                                       std::int64_t now);
base::Result<bool> read_session_cookie(std::span<const std::string> set_cookies, CookieSlot& slot,
                                       std::int64_t now, std::string_view api_host);

// Folds the reply's session cookie into `credential`; yields whether it
// changed. A failure leaves the credential as it was.
base::Result<bool> absorb_set_cookie(auth::SessionCredential& credential,
                                     std::span<const std::string> set_cookies, std::int64_t now);
base::Result<bool> absorb_set_cookie(auth::SessionCredential& credential,
                                     std::span<const std::string> set_cookies, std::int64_t now,
                                     std::string_view api_host);

// The host of the compiled-in API origin.
const std::string& api_host();

}  // namespace transport
