// The eleven operations that change who is signed in. Each reads like the
// steps the account task takes for its request; every network wait goes
// through the cancellable send, so a sign-out or cancel registered meanwhile
// ends the step in flight before the sign-out itself runs.

#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include "native-core/auth/account_checks.hpp"
#include "native-core/auth/session_confirmation.hpp"
#include "native-core/auth/sign_in.hpp"
#include "native-core/auth/sign_in_checks.hpp"
#include "native-core/auth/sign_in_completion.hpp"

namespace auth {
namespace {

using Outcome = base::Result<AccountState>;

// A confirmed session is not asked about again for this long.
constexpr std::chrono::seconds reconfirm_after{300};

// Starts from the signed-out state, so what is not set here keeps its signed-out value and no
// account data carries over into a pending or error state.
AccountState with_status(AccountStatus status, std::optional<std::string_view> message = {}) {
    AccountState value = signed_out_state();
    value.status = status;
    if (message)
        value.message = std::string(*message);
    return value;
}

AccountState browser_pending_state() {
    return with_status(AccountStatus::OauthPending, sign_in_sentence::finish_in_browser);
}

tl::unexpected<std::string> fail(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

// An expired session counts as none, so it neither blocks a new sign-in nor gets confirmed by
// verify_account.
bool has_usable_session(const AccountTaskState& state, const AccountService& service) {
    return state.saved_session && state.saved_session->is_usable(service.clock());
}

// Needs state.saved_session to be set; restore_session, verify_account and refresh test that
// first. The cookie is copied, because confirm_session takes ownership of its credential while the
// saved session stays in the task state.
rt::Task<Outcome> confirm_saved_session(AccountTaskState& state, AccountService service,
                                        std::uint64_t generation) {
    SessionCredential credential = state.saved_session->cookie;
    auto confirming = confirm_session(std::move(credential), state, std::move(service), generation);
    co_return co_await std::move(confirming);
}

rt::Task<Outcome> forget(AccountTaskState& state) {
    auto forgetting = forget_local_session(state);
    co_return co_await std::move(forgetting);
}

// ---- tag 0 ----

rt::Task<Outcome> restore_session(AccountTaskState& state, AccountService service,
                                  std::uint64_t generation) {
    auto loading = state.host->load_session();
    auto loaded = co_await std::move(loading);
    if (!loaded)
        co_return base::fail(std::move(loaded.error()));
    // Stored before it is checked, since confirm_saved_session reads the session from the task
    // state.
    state.saved_session = std::move(*loaded);
    if (!state.saved_session)
        co_return signed_out_state();
    if (!state.saved_session->is_usable(service.clock()))
        co_return co_await forget(state);
    co_return co_await confirm_saved_session(state, std::move(service), generation);
}

// ---- tags 1 and 2 ----

rt::Task<Outcome> send_email_code(std::string address, AccountTaskState& state,
                                  AccountService service, std::uint64_t generation) {
    // The method is checked with the host before anything changes, so a disabled method leaves an
    // open browser attempt alone.
    auto checking = ensure_sign_in_method_enabled(state.host, email_code_method);
    base::Status enabled = co_await std::move(checking);
    if (!enabled)
        co_return base::fail(std::move(enabled.error()));
    // The check above does not go through the cancellable send. If a newer request moved the
    // generation on during that wait, going on would drop the pending attempt and send a code for
    // an operation already given up.
    if (generation != service.generation())
        co_return fail(sign_in_sentence::canceled);
    // Choosing the e-mail code gives up a browser attempt still open.
    state.pending_attempt.reset();
    // Comes after the reset, so even a malformed address ends the browser attempt.
    auto email = validate_email(address);
    if (!email)
        co_return base::fail(std::move(email.error()));

    transport::JsonBody body = send_code_body(*email);
    auto sending = await_unless_canceled(transport::ApiRoute::SendVerificationOtp{}, std::nullopt,
                                         std::move(body), state.host, service, generation);
    auto reply = co_await std::move(sending);
    if (!reply)
        co_return base::fail(std::move(reply.error()));
    if (reply->status != 200)
        co_return base::fail(transport::describe_otp_failure(*reply));
    if (!reply->body)
        co_return base::fail(std::move(reply->body.error()));
    // An unreadable acknowledgement and a readable one that says no end the same way: a status of
    // 200 alone does not prove that a code was sent.
    const auto acknowledged = read_otp_acknowledgement(*reply->body);
    if (!acknowledged || !*acknowledged)
        co_return fail(sign_in_sentence::code_not_sent);
    co_return with_status(AccountStatus::OtpSent);
}

rt::Task<Outcome> verify_email_code(std::string address, std::string code, AccountTaskState& state,
                                    AccountService service, std::uint64_t generation) {
    auto checking = ensure_sign_in_method_enabled(state.host, email_code_method);
    base::Status enabled = co_await std::move(checking);
    if (!enabled)
        co_return base::fail(std::move(enabled.error()));
    auto email = validate_email(address);
    if (!email)
        co_return base::fail(std::move(email.error()));
    // Address and code must both pass their local checks before a request is built, so a badly
    // formed code never reaches the service.
    if (auto form = check_email_code(code); !form)
        co_return base::fail(std::move(form.error()));

    transport::JsonBody body = verify_code_body(*email, code);
    auto sending = await_unless_canceled(transport::ApiRoute::SignInEmailOtp{}, std::nullopt,
                                         std::move(body), state.host, service, generation);
    auto reply = co_await std::move(sending);
    if (!reply)
        co_return base::fail(std::move(reply.error()));
    auto finishing =
        finish_cookie_sign_in(std::move(*reply), state, std::move(service), generation);
    co_return co_await std::move(finishing);
}

// ---- tag 3 ----

// Owns a clone of the service, so the launcher it calls outlives the open
// even when the open is abandoned.
rt::Task<base::Status> open_in_browser(AccountService service, BrowserLaunch launch) {
    auto opening = service.browser_launcher().open(std::move(launch));
    co_return co_await std::move(opening);
}

// Both callbacks hold their own copy of the service and the generation, so they stay valid after
// the starting task has returned and speak only for this attempt. An answer arriving under an
// older generation can thus be told apart from the current one.
BrowserLaunch browser_launch(std::string url, const AccountService& service,
                             std::uint64_t generation) {
    BrowserLaunch launch;
    launch.url = std::move(url);
    launch.application_id = std::string(desktop_application_id);
    launch.still_pending = [pending = service, generation] {
        return pending.is_pending_attempt(generation);
    };
    launch.on_return = [returns = service, generation](BrowserOutcome outcome) mutable {
        returns.deliver_browser_return(generation, std::move(outcome));
    };
    return launch;
}

// The order matters: the attempt is stored and the pending state published before the browser
// opens, so a quick return finds an attempt to match. The open then races against a state change,
// and anything but a successful open drops the attempt again.
rt::Task<Outcome> start_browser_sign_in(std::uint8_t provider_byte, AccountTaskState& state,
                                        AccountService service, std::uint64_t generation) {
    auto checking = ensure_sign_in_method_enabled(state.host, provider_byte);
    base::Status enabled = co_await std::move(checking);
    if (!enabled)
        co_return base::fail(std::move(enabled.error()));
    if (generation != service.generation())
        co_return fail(sign_in_sentence::canceled);
    // Only the three providers have a sign-in page.
    const auto provider = oauth::provider_from_byte(provider_byte);
    if (!provider)
        co_return fail(sign_in_sentence::invalid_operation);

    oauth::OAuthAttempt attempt = oauth::new_attempt(service.identity(), service.clock());
    std::string url = oauth::authorize_url(attempt, *provider);
    state.pending_attempt = PendingAttempt{std::move(attempt), generation};
    service.publish_state(generation, browser_pending_state());

    BrowserLaunch launch = browser_launch(std::move(url), service, generation);
    // The state as it is now is the baseline: a sign-out or cancel changes
    // it, and the open must not outlast that.
    auto changes = service.subscribe_changes();
    auto open = open_in_browser(service, std::move(launch));
    // Spawned as a task of its own, so that waiting can stop early while the open is aborted from
    // here.
    auto opening = service.runtime().spawn(std::move(open));
    // Aborts the open on each way out, including an exception or this coroutine being destroyed
    // while suspended. Declared after the handle it refers to, so it is destroyed first and the
    // reference stays valid.
    struct AbortOnExit {
        const rt::JoinHandle<base::Status>& task;
        ~AbortOnExit() { task.abort(); }
    } guard{opening};

    struct Woke {
        std::optional<rt::JoinResult<base::Status>> opened;
        std::optional<bool> state_changed;
    };
    auto woke = co_await rt::select<Woke>(opening.join(), changes.changed());
    // Stays false when the state change wins the race, so a sign-out during the open takes the
    // same path as a failed open.
    bool opened = false;
    if (woke.opened) {
        auto& joined = *woke.opened;
        // A task that ended by failing is rethrown as an exception; another kind of join error
        // just counts as not opened.
        if (!joined && joined.error().kind == rt::JoinError::Kind::Failed)
            throw std::runtime_error(joined.error().message);
        opened = joined && *joined;
    }
    if (!opened) {
        state.pending_attempt.reset();
        co_return fail(sign_in_sentence::browser_not_opened);
    }
    // The attempt stays stored; a callback, a browser return or a typed code finishes the sign-in
    // in a later request.
    co_return browser_pending_state();
}

// ---- tags 4, 5 and 6 ----

rt::Task<Outcome> redeem(std::string code, AccountTaskState& state, AccountService service,
                         std::uint64_t generation) {
    auto redeeming = redeem_browser_code(std::move(code), state, std::move(service), generation);
    co_return co_await std::move(redeeming);
}

rt::Task<Outcome> complete_browser_callback(std::string callback, AccountTaskState& state,
                                            AccountService service, std::uint64_t generation) {
    if (auto supported = require_callback_support(service); !supported)
        co_return base::fail(std::move(supported.error()));
    // Refers to the attempt inside the task state, so it must not be used once redeem has moved
    // that attempt out.
    auto pending = pending_attempt(state.pending_attempt);
    if (!pending)
        co_return base::fail(std::move(pending.error()));
    // A mistyped or stale callback does not end the sign-in.
    auto code = parse_attempt_callback(pending->get(), callback, generation, service.identity(),
                                       service.clock());
    // A code that passed the check goes on to redeem, which spends the attempt; until then the
    // user can paste again.
    if (!code)
        co_return base::fail(std::move(code.error()));
    co_return co_await redeem(std::move(*code), state, std::move(service), generation);
}

rt::Task<Outcome> browser_return(BrowserOutcome outcome, AccountTaskState& state,
                                 AccountService service, std::uint64_t generation) {
    // A cancel is a normal ending and gives the signed-out state, while a failure gives a
    // sentence. Both clear the attempt, so a later typed code finds nothing to redeem.
    if (std::holds_alternative<BrowserCanceled>(outcome)) {
        state.pending_attempt.reset();
        co_return signed_out_state();
    }
    if (std::holds_alternative<BrowserFailed>(outcome)) {
        state.pending_attempt.reset();
        co_return fail(sign_in_sentence::browser_failed);
    }
    if (auto supported = require_callback_support(service); !supported)
        co_return base::fail(std::move(supported.error()));
    // The launcher saw the browser's own answer: one that does not check out
    // ends the attempt, unlike a pasted callback.
    auto pending = pending_attempt(state.pending_attempt);
    if (!pending)
        co_return base::fail(std::move(pending.error()));
    // std::get throws on another alternative; the cancel and failure cases have returned by now,
    // which leaves the callback text.
    auto code = parse_attempt_callback(pending->get(), std::get<std::string>(outcome), generation,
                                       service.identity(), service.clock());
    if (!code) {
        state.pending_attempt.reset();
        co_return base::fail(std::move(code.error()));
    }
    co_return co_await redeem(std::move(*code), state, std::move(service), generation);
}

rt::Task<Outcome> redeem_typed_code(std::string typed, AccountTaskState& state,
                                    AccountService service, std::uint64_t generation) {
    if (auto supported = require_callback_support(service); !supported)
        co_return base::fail(std::move(supported.error()));
    auto pending = pending_attempt(state.pending_attempt);
    if (!pending)
        co_return base::fail(std::move(pending.error()));
    // Checks the typed code against the pending attempt. A refusal leaves the attempt in place, so
    // a typing error can be corrected and sent again.
    auto code =
        accept_attempt_code(pending->get(), typed, generation, service.identity(), service.clock());
    if (!code)
        co_return base::fail(std::move(code.error()));
    co_return co_await redeem(std::move(*code), state, std::move(service), generation);
}

// ---- tag 7 ----

rt::Task<Outcome> verify_account(AccountTaskState& state, AccountService service,
                                 std::uint64_t generation) {
    if (!has_usable_session(state, service))
        co_return co_await forget(state);
    co_return co_await confirm_saved_session(state, std::move(service), generation);
}

// ---- tags 8 and 9 ----

rt::Task<Outcome> sign_out(AccountTaskState& state, AccountService service,
                           std::uint64_t generation) {
    // Read once, so the session in memory and the one from the vault are judged against the same
    // second.
    const std::int64_t now = unix_now_secs(service.clock());
    std::optional<std::string> header;
    bool unconfirmed = false;
    if (state.saved_session)
        header = state.saved_session->cookie.header_value(now);
    if (!header) {
        // A session only in the vault (restore failed, or never confirmed)
        // is still worth revoking.
        auto loading = state.host->load_session();
        // A failed load leaves open whether a session remains on the service, so the result must
        // carry the warning.
        auto loaded = co_await std::move(loading);
        if (!loaded)
            unconfirmed = true;
        else if (*loaded)
            header = (*loaded)->cookie.header_value(now);
    }

    // The local session goes before the service is asked, so a slow or failing network cannot keep
    // the user signed in here. The header was taken out beforehand, because afterwards nothing is
    // left to read it from. If forgetting fails, its error is returned and no revocation is sent.
    auto forgotten = co_await forget(state);
    if (!forgotten)
        co_return forgotten;

    if (header) {
        transport::JsonBody body = sign_out_body();
        auto sending = await_unless_canceled(transport::ApiRoute::SignOut{}, std::move(header),
                                             std::move(body), state.host, service, generation);
        auto reply = co_await std::move(sending);
        if (!reply || reply->status != 200)
            unconfirmed = true;
    }
    AccountState signed_out = signed_out_state();
    // Sign-out still succeeds, because the local session is gone; the message only tells that the
    // service may still honor the old one.
    if (unconfirmed)
        signed_out.message = std::string(sign_in_sentence::revocation_unconfirmed);
    co_return signed_out;
}

// ---- tag 10 ----

rt::Task<Outcome> refresh(AccountTaskState& state, AccountService service,
                          std::uint64_t generation) {
    // Nothing happens while a user request is in progress.
    if (service.has_pending_request())
        co_return service.snapshot();

    if (state.pending_attempt) {
        const PendingAttempt& pending = *state.pending_attempt;
        if (!attempt_is_live(pending, generation, service.runtime().now())) {
            // Copied out first: `pending` refers into the optional that the reset empties, and the
            // launcher needs the number afterwards.
            const std::uint64_t ended = pending.generation;
            state.pending_attempt.reset();
            service.browser_launcher().end_attempt(ended);
            co_return with_status(AccountStatus::Error, sign_in_sentence::attempt_expired);
        }
    }

    if (!state.saved_session)
        co_return service.snapshot();
    if (!state.saved_session->is_usable(service.clock()))
        co_return co_await forget(state);
    // A session verified 299 seconds ago is left alone, at 300 seconds it is asked about again.
    // Without a recorded verification the question goes out at once.
    if (state.last_verified && service.runtime().now() - *state.last_verified < reconfirm_after)
        co_return service.snapshot();
    co_return co_await confirm_saved_session(state, std::move(service), generation);
}

}  // namespace

// Takes the shared pointer by value, so the host stays alive while the check is awaited. A check
// that could not be made is an error, so a method is not allowed by default.
rt::Task<base::Status> ensure_sign_in_method_enabled(std::shared_ptr<AccountHost> host,
                                                     std::uint8_t method) {
    auto checking = host->check_production();
    auto section = co_await std::move(checking);
    if (!section)
        co_return base::fail(std::move(section.error()));
    co_return sign_in_method_allowed(*section, method);
}

// Owns the request for the whole operation: the get_if pointers below refer into it, and its
// strings are moved out into the step that runs. At most one branch runs, since each returns.
rt::Task<base::Result<AccountState>> run_sign_in_operation(AccountRequest request,
                                                           AccountTaskState& state,
                                                           AccountService service,
                                                           std::uint64_t generation) {
    const std::uint8_t tag = request_tag(request);
    // Must come first: a request with such a tag could otherwise fall through the branches below
    // and end up as a refresh.
    if (tag >= first_service_request_tag)
        co_return fail(sign_in_sentence::invalid_operation);

    // Starting a sign-in over a live account would leave its session
    // orphaned in the vault; the typed code and the callbacks continue an
    // attempt and are not refused here.
    const bool starts_sign_in = std::holds_alternative<request::SendEmailCode>(request) ||
                                std::holds_alternative<request::VerifyEmailCode>(request) ||
                                std::holds_alternative<request::StartBrowserSignIn>(request);
    if (starts_sign_in && has_usable_session(state, service))
        co_return fail(sign_in_sentence::sign_out_first);

    if (std::holds_alternative<request::RestoreSession>(request))
        co_return co_await restore_session(state, std::move(service), generation);
    if (auto* send = std::get_if<request::SendEmailCode>(&request))
        co_return co_await send_email_code(std::move(send->email), state, std::move(service),
                                           generation);
    if (auto* verify = std::get_if<request::VerifyEmailCode>(&request))
        co_return co_await verify_email_code(std::move(verify->email), std::move(verify->code),
                                             state, std::move(service), generation);
    if (auto* start = std::get_if<request::StartBrowserSignIn>(&request))
        co_return co_await start_browser_sign_in(start->provider, state, std::move(service),
                                                 generation);
    if (auto* callback = std::get_if<request::CompleteBrowserCallback>(&request))
        co_return co_await complete_browser_callback(std::move(callback->callback), state,
                                                     std::move(service), generation);
    if (auto* returned = std::get_if<request::BrowserReturn>(&request))
        co_return co_await browser_return(std::move(returned->outcome), state, std::move(service),
                                          generation);
    if (auto* typed = std::get_if<request::RedeemBrowserCode>(&request))
        co_return co_await redeem_typed_code(std::move(typed->code), state, std::move(service),
                                             generation);
    if (std::holds_alternative<request::VerifyAccount>(request))
        co_return co_await verify_account(state, std::move(service), generation);
    // A cancel takes the full sign-out path, so a session that got confirmed just before the
    // cancel is revoked too.
    if (std::holds_alternative<request::SignOut>(request) ||
        std::holds_alternative<request::CancelSignIn>(request))
        co_return co_await sign_out(state, std::move(service), generation);
    // The remaining request is the refresh. A new request kind with a low tag needs its own branch
    // above, or it would silently run as one.
    co_return co_await refresh(state, std::move(service), generation);
}

}  // namespace auth
