/*
 * Translates sign-in commands into account requests and carries one request through the account
 * service's queue and back. Every failure on the way comes back as a failed reply with a sentence,
 * so the caller has one result to look at.
 */
#include "native-app/host/account_commands.hpp"

#include <utility>

#include "base/text.hpp"
#include "runtime/channels.hpp"

namespace host {

// Trims the outer white space and lowers ASCII letters only; other letters keep their case.
std::string normalize_email(std::string_view email) {
    return base::ascii_lower(base::trim_white_space(email));
}

std::optional<auth::AccountRequest> sign_in_request(const UiCommand& command) {
    namespace request = auth::request;
    // A command type without a branch gives nothing, and the compiler does not complain: a new
    // sign-in command must be listed here.
    return std::visit(
        [](const auto& value) -> std::optional<auth::AccountRequest> {
            using Command = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Command, UiCommand::SendEmailCode>)
                return request::SendEmailCode{normalize_email(value.email)};
            else if constexpr (std::is_same_v<Command, UiCommand::VerifyEmailCode>)
                return request::VerifyEmailCode{value.email, value.code};
            else if constexpr (std::is_same_v<Command, UiCommand::SignInWithProvider>)
                return request::StartBrowserSignIn{value.provider};
            else if constexpr (std::is_same_v<Command, UiCommand::RedeemBrowserCode>)
                return request::RedeemBrowserCode{value.code};
            else if constexpr (std::is_same_v<Command, UiCommand::ReconnectAccount>)
                return request::VerifyAccount{};
            else
                return std::nullopt;
        },
        command.value);
}

rt::Task<auth::AccountReply> run_auth_request(auth::AccountRequest request,
                                              auth::AccountService service) {
    // The generation is taken before queueing and travels with the request. A refusal ends here,
    // with nothing queued.
    const auto generation = service.begin_request(request);
    if (!generation)
        co_return base::fail(generation.error());
    auto [reply, answer] = rt::oneshot<auth::AccountReply>();
    auth::QueuedAccountRequest message{std::move(reply), std::move(request), *generation};
    const bool queued = co_await service.queue(std::move(message));
    if (!queued)
        co_return base::fail(std::string(kAccountServiceUnavailable));
    // The reply sender went into the message, so no answer means it was dropped unanswered; that
    // reads the same as a failed queue.
    std::optional<auth::AccountReply> outcome = co_await answer.recv();
    if (!outcome)
        co_return base::fail(std::string(kAccountServiceUnavailable));
    co_return std::move(*outcome);
}

}  // namespace host
