/*
 * Turns the window's sign-in commands into account requests and brings their outcome back to the
 * panel. handle_account_command starts run_sign_in_command, which builds the request and awaits
 * run_auth_request; that queues it with a one-shot reply channel. The reply passes through
 * apply_code_sent, and any failure text from it ends in apply_account_result. The dispatch
 * generation goes along to the panel steps, tying them to the command that began them.
 */
#include "native-app/host/account/account_commands.hpp"

#include <utility>

#include "native-app/host/account/account_panel.hpp"
#include "native-app/host/account/account_writers.hpp"
#include "native-app/host/command_groups.hpp"
#include "native-core/base/text.hpp"
#include "native-core/runtime/channels.hpp"

namespace host {

std::string normalize_email(std::string_view email) {
    return base::ascii_lower(base::trim_white_space(email));
}

// Gives nothing for a command that is not a sign-in step. The branches must be if constexpr, as
// each reads members that the other command types lack. Only SendEmailCode normalizes its address;
// VerifyEmailCode passes on the one it was given.
std::optional<auth::AccountRequest> sign_in_request(const UiCommand& command) {
    namespace request = auth::request;
    return std::visit(
        [](const auto& value) -> std::optional<auth::AccountRequest> {
            using Command = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Command, UiCommand::SendEmailCode>)
                return request::SendEmailCode{normalize_email(value.email)};
            else if constexpr (std::is_same_v<Command, UiCommand::VerifyEmailCode>)
                return request::VerifyEmailCode{value.email, value.code};
            else if constexpr (std::is_same_v<Command, UiCommand::SignInWithProvider>)
                return request::StartBrowserSignIn{static_cast<std::uint8_t>(value.provider)};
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
    // Must come before the request is moved into the message below. A refusal here ends the call
    // with nothing queued.
    const auto generation = service.begin_request(request);
    if (!generation)
        co_return base::fail(generation.error());
    auto [reply, answer] = rt::oneshot<auth::AccountReply>();
    auth::QueuedAccountRequest message{std::move(reply), std::move(request), *generation};
    const bool queued = co_await service.queue(std::move(message));
    if (!queued)
        co_return base::fail(std::string(kAccountServiceUnavailable));
    std::optional<auth::AccountReply> outcome = co_await answer.recv();
    // No answer gives the same error text as a failed queue, so the caller handles both alike.
    if (!outcome)
        co_return base::fail(std::string(kAccountServiceUnavailable));
    co_return std::move(*outcome);
}

namespace {

// Steps 1 to 4 of a sign-in command: its reply written into the panel, and
// the failure text for the account result; nothing when no request ran.
rt::Task<std::optional<base::Text>> run_sign_in_command(WorkerContext& context,
                                                        const UiCommand& command,
                                                        std::uint64_t dispatch_generation) {
    HostCells& host = *context.host;
    if (!account_request_current(host, dispatch_generation))
        co_return std::nullopt;
    if (!host.online) {
        // Handed on as the outcome too, so that the re-read of the account
        // state that ends every command leaves the notice in the panel.
        if (show_sign_in_offline(host, dispatch_generation))
            co_return base::Text(kOfflineNotice);
        co_return std::nullopt;
    }
    std::optional<auth::AccountRequest> request = sign_in_request(command);
    if (!request)
        co_return std::nullopt;
    std::optional<std::string> email;
    // The address is copied out now because the request is moved away below; for other requests
    // email stays empty.
    if (const auto* code = std::get_if<auth::request::SendEmailCode>(&*request)) {
        email = code->email;
        show_sending_code(host, dispatch_generation);
    }
    // A placeholder that both branches replace.
    base::Result<auth::AccountState> reply = base::fail(std::string());
    // The services can refuse even when host.online is set; that error then takes the same path as
    // a failed reply.
    if (auto online = services::require_online(host.services); !online)
        reply = base::fail(std::move(online.error()));
    else
        reply = co_await run_auth_request(std::move(*request), host.services->account);
    co_return apply_code_sent(context, std::move(reply), std::move(email), dispatch_generation);
}

}  // namespace

// The command is held by value in this task, which keeps the reference given to
// run_sign_in_command valid across its waits.
rt::Task<> handle_account_command(WorkerContext& context, UiCommand command,
                                  std::uint64_t dispatch_generation) {
    std::optional<base::Text> failure =
        co_await run_sign_in_command(context, command, dispatch_generation);
    // Always, so that the pending mark of this command is released.
    co_await apply_account_result(context, dispatch_generation, std::move(failure));
}

}  // namespace host
