/*
 * Runs one authorized request from the session check to the judged reply. The credential is copied
 * out of the task state, sent, and updated from the reply's cookies; only then does a changed one
 * go back into the state and on to storage. A rejected session, or one that could not be stored,
 * is also reported to the service as a new account state, so the caller's failure and the
 * published state agree.
 */
#include "native-core/auth/authorized_request.hpp"

#include <utility>

#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/session_confirmation.hpp"

namespace auth {

rt::Task<base::Result<transport::ServiceResponse>> send_authorized_request(
    AuthorizedRequest request, AccountTaskState& state, AccountService service) {
    const base::Clock& clock = service.clock();
    const std::uint64_t generation = request.generation;

    if (!state.saved_session || !state.saved_session->is_usable(clock))
        co_return base::fail(std::move(request.sign_in_text));

    // The request works on its own copy: the session in memory changes only
    // once the reply has been judged.
    SessionCredential credential = state.saved_session->cookie;
    auto header = credential.header_value(unix_now_secs(clock));
    if (!header)
        co_return base::fail(
            std::move(request.lapsed_text).value_or(std::move(request.sign_in_text)));

    auto sending = await_unless_canceled(std::move(request.route), std::move(header),
                                         std::move(request.body), state.host, service, generation);
    auto reply = co_await std::move(sending);
    if (!reply)
        co_return base::fail(std::move(reply.error()));

    // Taken before the reply's cookies are absorbed, so the comparison below can tell a refreshed
    // credential from an unchanged one and skip storing when nothing changed.
    const SessionCredential sent_credential = credential;
    auto absorbed =
        transport::absorb_set_cookie(credential, reply->set_cookies, unix_now_secs(clock));
    if (!absorbed)
        co_return base::fail(std::move(absorbed.error()));

    // A reply can end the session without a 401: if its cookies leave the credential empty,
    // malformed or expired, no header value can be built from it and the session is forgotten too.
    const bool rejected = reply->status == 401 || !credential.header_value(unix_now_secs(clock));
    if (rejected) {
        auto forgetting = forget_local_session(state);
        auto forgotten = co_await std::move(forgetting);
        if (!forgotten)
            co_return base::fail(std::move(forgotten.error()));
        service.finish_request(generation, std::move(*forgotten));
        co_return base::fail(std::move(request.again_text));
    }

    if (credential != sent_credential && state.saved_session) {
        state.saved_session->cookie = credential;
        auto storing = store_saved_session(state);
        base::Status stored = co_await std::move(storing);
        if (!stored) {
            // The session is gone from memory and vault: say so, or the
            // window would keep showing an account whose every request fails.
            AccountState signed_out = signed_out_state();
            signed_out.message = stored.error();
            service.finish_request(generation, std::move(signed_out));
            co_return base::fail(std::move(stored.error()));
        }
    }

    // Compared again after storing, since a newer request may arrive during that wait. The
    // refreshed cookie is kept even then; only the reply is withheld.
    if (service.generation() != generation)
        co_return base::fail(std::move(request.canceled_text));
    co_return std::move(*reply);
}

}  // namespace auth
