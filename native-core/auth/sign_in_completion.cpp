/*
 * Turns a sign-in reply into a confirmed account state. A browser code is first exchanged with the
 * attempt held in the task state; its reply then takes the same path as an e-mail code's reply: it
 * is reduced to a cookie credential, and confirm_session decides whether that credential stands. A
 * failure at one step returns its sentence and the later steps do not run.
 */
#include "native-core/auth/sign_in_completion.hpp"

#include <utility>

#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/session_confirmation.hpp"
#include "native-core/auth/sign_in_checks.hpp"

namespace auth {

base::Result<SessionCredential> read_sign_in_reply(const transport::TransportResponse& response,
                                                   std::int64_t now) {
    // The status is judged before the body, so a refusal with an unreadable body still gets a
    // sentence based on its status.
    if (response.status != 200)
        return base::fail(transport::describe_otp_failure(response));
    if (!response.body)
        return base::fail(response.body.error());
    if (!is_sign_in_acknowledgement(*response.body))
        return base::fail(std::string(sign_in_sentence::invalid_confirmation));

    transport::CookieSlot slot;
    // Two answers in one: the outer failure means a malformed cookie header, the inner value tells
    // whether a session cookie was there at all.
    auto found = transport::read_session_cookie(response.set_cookies, slot, now);
    if (!found)
        return base::fail(std::move(found.error()));
    // A reply that removed the cookie, or set one already expired, signed
    // nobody in; neither did one whose value could never be sent back.
    SessionCredential credential{SessionCookie{slot.value, slot.expires_at}};
    // A cookie expiring at this very second counts as expired: with now at 1000, 1000 is refused
    // and 1001 goes on to the header check.
    if (!*found || slot.expires_at <= now || !credential.header_value(now))
        return base::fail(std::string(sign_in_sentence::no_secure_cookie));
    return credential;
}

rt::Task<base::Result<AccountState>> finish_cookie_sign_in(transport::TransportResponse response,
                                                           AccountTaskState& state,
                                                           AccountService service,
                                                           std::uint64_t generation) {
    auto credential = read_sign_in_reply(response, unix_now_secs(service.clock()));
    if (!credential)
        co_return base::fail(std::move(credential.error()));
    SessionCredential confirmed_by_service = std::move(*credential);
    auto confirming =
        confirm_session(std::move(confirmed_by_service), state, std::move(service), generation);
    co_return co_await std::move(confirming);
}

rt::Task<base::Result<AccountState>> redeem_browser_code(std::string code, AccountTaskState& state,
                                                         AccountService service,
                                                         std::uint64_t generation) {
    // Taken out first: whatever happens next, this attempt is spent.
    std::optional<PendingAttempt> taken = std::move(state.pending_attempt);
    // Moving out of an optional leaves it engaged, so without this reset a second code would find
    // a hollow attempt.
    state.pending_attempt.reset();
    if (!taken)
        co_return base::fail(std::string(sign_in_sentence::no_attempt));
    if (!attempt_is_live(*taken, generation, service.runtime().now()))
        co_return base::fail(std::string(sign_in_sentence::attempt_expired));

    // A launcher still waiting for this attempt can stop now.
    service.browser_launcher().end_attempt(generation);

    transport::JsonBody body = redemption_body(code, taken->attempt);
    // The service is copied here, because the finishing step below still needs it.
    auto sending = await_unless_canceled(transport::ApiRoute::ExchangeBrowserToken{}, std::nullopt,
                                         std::move(body), state.host, service, generation);
    auto reply = co_await std::move(sending);
    if (!reply)
        co_return base::fail(std::move(reply.error()));
    auto finishing =
        finish_cookie_sign_in(std::move(*reply), state, std::move(service), generation);
    co_return co_await std::move(finishing);
}

}  // namespace auth
