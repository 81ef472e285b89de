// The checks of the sign-in operations that need no network: whether the
// service enables a sign-in method on the desktop, the form of an e-mailed
// code and of a typed browser code, whether a browser attempt is still open,
// and the request bodies of the e-mail code and the browser-code exchange.
// Together with their sentences. Pure functions of their inputs; only the
// account task calls them, but any thread may.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/auth/oauth/oauth.hpp"
#include "native-core/backend.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"

namespace auth {

namespace sign_in_sentence {
inline constexpr std::string_view invalid_operation = "Invalid account operation.";
inline constexpr std::string_view sign_out_first =
    "Sign out of the saved account before starting another sign-in.";
inline constexpr std::string_view canceled = "Sign-in request canceled.";
inline constexpr std::string_view code_not_sent =
    "The server did not confirm sending the code. Retry.";
inline constexpr std::string_view bad_email_code = "Enter the six-digit email code.";
inline constexpr std::string_view browser_not_opened =
    "Could not open the system browser. Cancel and retry.";
inline constexpr std::string_view browser_failed = "Browser sign-in failed. Start again.";
inline constexpr std::string_view no_attempt = "No active browser sign-in. Start again.";
inline constexpr std::string_view attempt_expired = "Browser sign-in expired. Start again.";
inline constexpr std::string_view attempt_gone =
    "That sign-in attempt expired or was canceled. Start again.";
inline constexpr std::string_view needs_rollout =
    "Desktop sign-in needs a server rollout. Local tracking is still available.";
inline constexpr std::string_view method_disabled =
    "That sign-in method is not enabled for desktop.";
inline constexpr std::string_view revocation_unconfirmed =
    "Signed out on this computer. Server revocation was not confirmed; the saved credential was "
    "removed.";
inline constexpr std::string_view finish_in_browser =
    "Finish sign-in in your browser. This attempt expires in five minutes.";
inline constexpr std::string_view invalid_confirmation =
    "Sign-in returned an invalid confirmation. Start again.";
inline constexpr std::string_view no_secure_cookie =
    "Sign-in did not return a secure session cookie. Start again.";
}  // namespace sign_in_sentence

// The method byte of the e-mail code; 0, 1 and 2 are the browser providers.
inline constexpr std::uint8_t email_code_method = 255;
// The only version of the desktop sign-in section this program understands.
inline constexpr std::uint32_t desktop_auth_version = 1;
inline constexpr std::size_t email_code_length = 6;
// The application id the browser launcher is given.
inline constexpr std::string_view desktop_application_id = "com.walkora.desktop";

// Whether the service's desktop sign-in section lets the method through:
// method 0 reads google, 1 riot, 2 apple, any other value the e-mail code.
// A missing section, or one of another version, refuses every method.
base::Status sign_in_method_allowed(const std::optional<backend::DesktopAuth>& section,
                                    std::uint8_t method);

// Exactly six ASCII digits, nothing trimmed.
base::Status check_email_code(std::string_view code);

// The account task's open browser attempt and the generation of the request
// that opened it (account_task.hpp).
struct PendingAttempt;

// The attempt, or "No active browser sign-in. Start again.".
base::Result<std::reference_wrapper<const PendingAttempt>> pending_attempt(
    const std::optional<PendingAttempt>& slot);

// Whether the attempt belongs to `generation` and its deadline lies after
// `now`; reaching the deadline counts as expired.
bool attempt_is_live(const PendingAttempt& pending, std::uint64_t generation, base::MonoTime now);

// The attempt's checks of a callback URL or a typed code, asked under
// `generation` by the service `asking`: an attempt of another generation
// counts as gone, whatever the text says.
base::Result<std::string> parse_attempt_callback(const PendingAttempt& pending,
                                                 std::string_view callback,
                                                 std::uint64_t generation, ServiceIdentity asking,
                                                 const base::Clock& clock);
base::Result<std::string> accept_attempt_code(const PendingAttempt& pending, std::string_view typed,
                                              std::uint64_t generation, ServiceIdentity asking,
                                              const base::Clock& clock);

// The typed recovery code without Unicode white space at either end (a
// pasted code often carries a trailing newline).
std::string_view trim_typed_code(std::string_view typed);

// The request bodies, keys in the order the service documents.
nlohmann::ordered_json send_code_body(std::string_view email);
nlohmann::ordered_json verify_code_body(std::string_view email, std::string_view code);
nlohmann::ordered_json sign_out_body();
nlohmann::ordered_json redemption_body(std::string_view code, const oauth::OAuthAttempt& attempt);

}  // namespace auth
