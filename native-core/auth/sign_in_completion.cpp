#include "auth/sign_in_completion.hpp"

#include "auth/account_records.hpp"
#include "auth/sign_in_checks.hpp"

namespace auth {

base::Result<SessionCredential> read_sign_in_reply(const transport::TransportResponse& response,
                                                   std::int64_t now) {
    if (response.status != 200) return base::fail(transport::describe_otp_failure(response));
    if (!response.body) return base::fail(response.body.error());
    if (!is_sign_in_acknowledgement(*response.body))
        return base::fail(std::string(sign_in_sentence::invalid_confirmation));

    transport::CookieSlot slot;
    auto found = transport::read_session_cookie(response.set_cookies, slot, now);
    if (!found) return base::fail(std::move(found.error()));
    // A reply that removed the cookie, or set one already expired, signed
    // nobody in; neither did one whose value could never be sent back.
    SessionCredential credential{SessionCookie{slot.value, slot.expires_at}};
    if (!*found || slot.expires_at <= now || !credential.header_value(now))
        return base::fail(std::string(sign_in_sentence::no_secure_cookie));
    return credential;
}

}  // namespace auth
