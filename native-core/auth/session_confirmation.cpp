/*
 * Asks the service whether a session credential still holds and brings memory and the vault in
 * line with the answer. A confirmation sends the credential, absorbs a renewed cookie, then checks
 * status, body and expiries before it replaces the saved session. Answers that end the session go
 * through the forgetting path; other failures return a sentence. The functions share one task
 * state, and a store writes whatever session was placed there just before.
 */
#include "native-core/auth/session_confirmation.hpp"

#include <utility>

#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/transport/transport.hpp"

namespace auth {

bool session_differs(const std::optional<SavedSession>& previous, const SavedSession& next) {
    return !previous || *previous != next;
}

rt::Task<base::Status> store_saved_session(AccountTaskState& state) {
    // The state must hold a session here, because the optional is dereferenced unchecked;
    // confirm_session tests or assigns it before each of its two calls.
    SavedSession copy = *state.saved_session;
    auto host = state.host;
    auto saving = host->save_session(std::move(copy));
    base::Status saved = co_await std::move(saving);
    if (saved)
        co_return base::ok();
    // A session the vault no longer matches is not kept anywhere: the next
    // start would otherwise restore the stale copy.
    state.saved_session.reset();
    auto deleting = host->delete_session();
    base::Status deleted = co_await std::move(deleting);
    // A failed removal outranks the failed save, since a stale copy may then still be in the
    // vault.
    if (!deleted)
        co_return base::fail(std::move(deleted.error()));
    co_return base::fail(std::move(saved.error()));
}

rt::Task<base::Result<AccountState>> forget_local_session(AccountTaskState& state) {
    // Memory first, so that it stays cleared even when the vault fails.
    state.pending_attempt.reset();
    state.saved_session.reset();
    auto host = state.host;
    auto deleting = host->delete_session();
    base::Status deleted = co_await std::move(deleting);
    if (!deleted)
        co_return base::fail(std::move(deleted.error()));
    co_return signed_out_state();
}

rt::Task<base::Result<AccountState>> confirm_session(SessionCredential credential,
                                                     AccountTaskState& state,
                                                     AccountService service,
                                                     std::uint64_t generation) {
    const base::Clock& clock = service.clock();
    std::optional<SavedSession> previous = state.saved_session;

    // An expired or malformed credential yields no header and ends the session without a request.
    auto header = credential.header_value(unix_now_secs(clock));
    if (!header)
        co_return co_await forget_local_session(state);

    auto sending = await_unless_canceled(transport::ApiRoute::GetSession{}, std::move(header),
                                         std::nullopt, state.host, service, generation);
    auto reply = co_await std::move(sending);
    if (!reply)
        co_return base::fail(std::move(reply.error()));
    if (reply->status == 401 || reply->status == 403)
        co_return co_await forget_local_session(state);

    const SessionCredential sent_credential = credential;
    auto absorbed =
        transport::absorb_set_cookie(credential, reply->set_cookies, unix_now_secs(clock));
    if (!absorbed)
        co_return base::fail(std::move(absorbed.error()));
    // The service removed or expired the cookie.
    if (!credential.header_value(unix_now_secs(clock)))
        co_return co_await forget_local_session(state);

    // A renewed cookie is stored before the status is judged, so a later failure such as a 500
    // does not lose it. Without a saved session there is no user to pair it with, and storing
    // waits for the full confirmation.
    if (credential != sent_credential && state.saved_session) {
        state.saved_session->cookie = credential;
        auto storing = store_saved_session(state);
        base::Status stored = co_await std::move(storing);
        if (!stored)
            co_return base::fail(std::move(stored.error()));
        // The vault already holds the new cookie; comparing with the older session below would
        // write the same data twice.
        previous = state.saved_session;
    }

    if (reply->status != 200)
        co_return base::fail(transport::describe_otp_failure(*reply));
    if (!reply->body)
        co_return base::fail(std::move(reply->body.error()));
    auto parsed = parse_session_response(*reply->body);
    if (!parsed)
        co_return base::fail(std::move(parsed.error()));
    // A readable reply may still carry no session, which counts as signed out and not as an error.
    if (!*parsed)
        co_return co_await forget_local_session(state);
    SessionWire& wire = **parsed;
    if (!is_future_timestamp(wire.session.expires_at, clock))
        co_return co_await forget_local_session(state);
    if (!credential.header_value(unix_now_secs(clock)))
        co_return co_await forget_local_session(state);

    SavedSession confirmed{std::move(credential), std::move(wire.user),
                           std::move(wire.session.expires_at)};
    const bool changed = session_differs(previous, confirmed);
    // Must precede the store, which reads the session from the state.
    state.saved_session = confirmed;
    if (changed) {
        auto storing = store_saved_session(state);
        base::Status stored = co_await std::move(storing);
        if (!stored)
            co_return base::fail(std::move(stored.error()));
    }
    // Reached only when everything succeeded, so a failed confirmation leaves the earlier time in
    // place.
    state.last_verified = service.runtime().now();
    co_return account_state(AccountStatus::Authenticated, confirmed, std::nullopt);
}

}  // namespace auth
