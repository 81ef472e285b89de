/*
 * Decides, without any network call, whether a sign-in step may go ahead, and builds the JSON
 * bodies for the steps that do. A refusal comes back as the sentence for the user. For browser
 * sign-ins the generation is compared before the callback or typed code is handed to the oauth
 * checks, so text meant for a superseded attempt is never examined. Nothing here changes the
 * attempt or keeps state of its own.
 */
#include "native-core/auth/sign_in_checks.hpp"

#include "native-core/auth/account_task.hpp"
#include "native-core/base/text.hpp"

namespace auth {

// The version is judged before the switches: a section of version 2 with google on still refuses
// method 0, with the rollout sentence and not the disabled one.
base::Status sign_in_method_allowed(const std::optional<backend::DesktopAuth>& section,
                                    std::uint8_t method) {
    // An older service, or one whose desktop sign-in has changed shape,
    // cannot finish any sign-in this program starts.
    if (!section || section->version != desktop_auth_version)
        return base::fail(std::string(sign_in_sentence::needs_rollout));
    bool enabled = false;
    switch (method) {
        case 0:
            enabled = section->google;
            break;
        case 1:
            enabled = section->riot;
            break;
        case 2:
            enabled = section->apple;
            break;
        // Takes 255 and also any unassigned value, so a new browser method needs its own case or
        // it follows the e-mail switch.
        default:
            enabled = section->email_otp;
            break;
    }
    if (!enabled)
        return base::fail(std::string(sign_in_sentence::method_disabled));
    return base::ok();
}

base::Status check_email_code(std::string_view code) {
    // Byte-wise: full-width digits and blanks are not the code the service
    // sent, and trimming would hide a paste that caught something else.
    bool valid = code.size() == email_code_length;
    // Length and digits are both needed: "12345" plus a newline has six bytes but fails here,
    // while six full-width digits take 18 bytes in UTF-8 and already failed on length.
    for (const char c : code) valid = valid && base::is_ascii_digit(c);
    if (!valid)
        return base::fail(std::string(sign_in_sentence::bad_email_code));
    return base::ok();
}

base::Result<std::reference_wrapper<const PendingAttempt>> pending_attempt(
    const std::optional<PendingAttempt>& slot) {
    if (!slot)
        return base::fail(std::string(sign_in_sentence::no_attempt));
    // Refers into the slot without copying, so the result must not be used once the slot is reset
    // or replaced, as forget_local_session does.
    return std::cref(*slot);
}

bool attempt_is_live(const PendingAttempt& pending, std::uint64_t generation, base::MonoTime now) {
    // With a deadline of 100 the attempt is live at 99 and over at 100.
    return pending.generation == generation && now < pending.attempt.deadline;
}

base::Result<std::string> parse_attempt_callback(const PendingAttempt& pending,
                                                 std::string_view callback,
                                                 std::uint64_t generation, ServiceIdentity asking,
                                                 const base::Clock& clock) {
    if (pending.generation != generation)
        return base::fail(std::string(sign_in_sentence::attempt_gone));
    return oauth::parse_callback(pending.attempt, callback, asking, clock);
}

base::Result<std::string> accept_attempt_code(const PendingAttempt& pending, std::string_view typed,
                                              std::uint64_t generation, ServiceIdentity asking,
                                              const base::Clock& clock) {
    if (pending.generation != generation)
        return base::fail(std::string(sign_in_sentence::attempt_gone));
    // Only the typed code is trimmed; a callback is passed on exactly as received.
    return oauth::accept_code(pending.attempt, trim_typed_code(typed), asking, clock);
}

std::string_view trim_typed_code(std::string_view typed) {
    // The view owns nothing, so the typed text must outlive it.
    return base::trim_white_space(typed);
}

nlohmann::ordered_json send_code_body(std::string_view email) {
    // An ordered_json keeps insertion order, so the order of these assignments is the key order
    // sent.
    nlohmann::ordered_json body;
    body["email"] = email;
    body["type"] = "sign-in";
    return body;
}

nlohmann::ordered_json verify_code_body(std::string_view email, std::string_view code) {
    nlohmann::ordered_json body;
    body["email"] = email;
    body["otp"] = code;
    return body;
}

nlohmann::ordered_json sign_out_body() {
    // A default-constructed value would serialize as null; this gives {}.
    return nlohmann::ordered_json::object();
}

nlohmann::ordered_json redemption_body(std::string_view code, const oauth::OAuthAttempt& attempt) {
    nlohmann::ordered_json body;
    body["token"] = code;
    // State and verifier must come from the same attempt the code was issued for, or the exchange
    // cannot match.
    body["state"] = attempt.state;
    body["code_verifier"] = attempt.code_verifier;
    return body;
}

}  // namespace auth
