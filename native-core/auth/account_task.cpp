#include "native-core/auth/account_task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "native-core/auth/service_requests.hpp"
#include "native-core/auth/sign_in.hpp"

namespace auth {
namespace {

// The send as a task of its own, owning the host, so that it can be raced
// against the generation and dropped when it loses.
rt::Task<base::Result<transport::ServiceResponse>> send_through(
    std::shared_ptr<AccountHost> host, transport::ApiRoute route,
    std::optional<std::string> header_value, std::optional<transport::JsonBody> body) {
    auto sent = host->send_request(std::move(route), std::move(header_value), std::move(body));
    co_return co_await std::move(sent);
}

// Lets other tasks run once before this one goes on.
rt::Task<> give_way() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

bool is_browser_continuation(const AccountRequest& request) {
    return std::holds_alternative<request::CompleteBrowserCallback>(request) ||
           std::holds_alternative<request::BrowserReturn>(request);
}

bool is_service_request(const AccountRequest& request) {
    return request_tag(request) >= first_service_request_tag;
}

// A failed sign-in never leaves the account without a status: a live
// browser attempt of this generation keeps waiting, a still-valid saved
// session carries on offline, anything else is an error. The sentence is
// the state's message in all three.
AccountState state_after_failure(const AccountTaskState& state, const AccountService& service,
                                 std::uint64_t generation, std::string sentence) {
    const auto& attempt = state.pending_attempt;
    if (attempt && attempt->generation == generation &&
        service.runtime().now() < attempt->attempt.deadline)
        return AccountState{AccountStatus::OauthPending, {}, {}, std::move(sentence)};
    const auto& saved = state.saved_session;
    if (saved && saved->cookie.header_value(unix_now_secs(service.clock())) &&
        is_future_timestamp(saved->expires_at, service.clock()))
        return account_state(AccountStatus::Offline, *saved, std::move(sentence));
    return AccountState{AccountStatus::Error, {}, {}, std::move(sentence)};
}

// One message, start to finish. Whatever of it is left when this returns is
// dropped: an unused reply slot closes and wakes its waiter.
rt::Task<> serve_message(AccountTaskState& state, QueuedAccountRequest message,
                         AccountService& service, const SignInOperation& sign_in) {
    const std::uint64_t generation = message.generation;

    // A refresh must not disturb a sign-in that is being registered or
    // completed; the next idle pass will refresh instead.
    if (std::holds_alternative<request::Refresh>(message.request) &&
        service.has_pending_request()) {
        co_await give_way();
        co_return;
    }

    if (generation != service.generation()) {
        if (message.reply)
            (void)message.reply.send(base::fail(std::string(sign_in_canceled)));
        co_return;
    }

    if (is_browser_continuation(message.request)) {
        // A callback or a browser return for an attempt that is gone.
        if (!state.pending_attempt)
            co_return;
        service.mark_pending();
    }

    if (is_service_request(message.request)) {
        auto served = serve_service_request(std::move(message.request), state, service, generation);
        co_await std::move(served);
        co_return;
    }

    auto operation = sign_in(std::move(message.request), state, service, generation);
    base::Result<AccountState> outcome = co_await std::move(operation);

    if (service.generation() != generation) {
        // A newer request took over meanwhile: its outcome wins.
        state.pending_attempt.reset();
        if (message.reply)
            (void)message.reply.send(base::fail(std::string(sign_in_canceled)));
        co_return;
    }
    AccountState settled =
        outcome ? std::move(*outcome)
                : state_after_failure(state, service, generation, std::move(outcome.error()));
    service.finish_request(generation, settled);
    if (message.reply)
        (void)message.reply.send(std::move(settled));
}

}  // namespace

rt::Task<base::Result<transport::ServiceResponse>> await_unless_canceled(
    transport::ApiRoute route, std::optional<std::string> header_value,
    std::optional<transport::JsonBody> body, std::shared_ptr<AccountHost> host,
    AccountService service, std::uint64_t generation) {
    auto generations = service.subscribe_generation();
    // Superseded before it left: nothing goes over the network.
    if (generations.read() != generation || generations.is_closed())
        co_return base::fail(std::string(sign_in_canceled));

    auto send =
        send_through(std::move(host), std::move(route), std::move(header_value), std::move(body));
    auto sending = service.runtime().spawn(std::move(send));
    // Dropping the send when this frame goes (a lost race, or this task
    // aborted) stops its transfer.
    struct AbortOnExit {
        const rt::JoinHandle<base::Result<transport::ServiceResponse>>& task;
        ~AbortOnExit() { task.abort(); }
    } guard{sending};

    // Neither side is preferred: a reply and a newer generation that arrive
    // together are told apart by chance, as the network would.
    struct Woke {
        std::optional<rt::JoinResult<base::Result<transport::ServiceResponse>>> reply;
        std::optional<bool> generation;
    };
    auto woke = co_await rt::select<Woke>(sending.join(), generations.changed());
    if (!woke.reply)
        co_return base::fail(std::string(sign_in_canceled));
    auto& joined = *woke.reply;
    if (!joined) {
        if (joined.error().kind == rt::JoinError::Kind::Failed)
            throw std::runtime_error(joined.error().message);
        co_return base::fail(std::string(sign_in_canceled));
    }
    co_return std::move(*joined);
}

rt::Task<> serve_account_requests(AccountTaskState& state,
                                  rt::Receiver<QueuedAccountRequest>& requests,
                                  AccountService service, SignInOperation sign_in) {
    if (!sign_in)
        sign_in = run_sign_in_operation;
    for (;;) {
        // A new sleep on every pass: a refresh comes only after a full idle
        // period following the last finished message.
        auto idle = rt::sleep(idle_refresh_after);
        auto next = requests.recv();
        // Requests first: a message that is ready is served even when the
        // idle period ended at the same moment.
        struct Woke {
            std::optional<std::optional<QueuedAccountRequest>> request;
            std::optional<rt::Unit> idle;
        };
        auto woke = co_await rt::select_biased<Woke>(std::move(next), std::move(idle));

        QueuedAccountRequest message;
        if (woke.request) {
            if (!*woke.request)
                co_return;  // every sender is gone
            message = std::move(**woke.request);
        } else {
            message.request = request::Refresh{};
            message.generation = service.generation();
        }
        auto served = serve_message(state, std::move(message), service, sign_in);
        co_await std::move(served);
    }
}

rt::Task<> run_account_task(AccountTaskStart start) {
    AccountTaskState state;
    state.host = make_account_host(start.service.runtime(), start.network_enabled, start.profile,
                                   std::move(start.host_ports));
    auto serving = serve_account_requests(state, start.requests, start.service);
    co_await std::move(serving);
}

}  // namespace auth
