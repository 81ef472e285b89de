#include "native-core/operations_sender.hpp"

#include <utility>

#include "native-core/backend.hpp"
#include "native-core/build_settings.hpp"
#include "native-core/runtime/wait.hpp"

namespace operations {

namespace {

// Stops a post still running on the blocking pool when the sender task is
// aborted, instead of letting it run on unseen for up to 8 seconds.
struct CancelOnExit {
    https::Cancellation cancel;
    ~CancelOnExit() { cancel.cancel(); }
};

WallTime wall_now(const rt::Handle& runtime) {
    return WallTime(std::chrono::milliseconds(runtime.clock().wall_ms()));
}

// Posts `body` on the blocking pool and judges the reply there, so that the
// reply's body never travels back: it is read to its end whatever the
// status, but never past the cap.
rt::Wait<base::Result<AttemptOutcome>> post_on_pool(const rt::Handle& runtime,
                                                    std::shared_ptr<const https::Client> client,
                                                    std::string body, https::Cancellation cancel) {
    auto request = post_batch(*client, std::move(body));
    return runtime.spawn_blocking(
        [client = std::move(client), request = std::move(request), cancel = std::move(cancel)] {
            return judge_exchange(client->perform(
                request, [](const https::ReplyHead&) { return true; }, kMaxBodyBytes, cancel));
        });
}

}  // namespace

SenderWake::SenderWake() {
    std::tie(sender_, receiver_) = rt::wake_channel();
}

void SenderWake::fire() noexcept {
    try {
        // Full means a wake-up is already waiting: this one is folded into it.
        sender_.try_send(rt::Unit{});
    } catch (...) {
        // A lost wake-up only delays the next batch until it is due.
    }
}

rt::Wait<std::optional<rt::Unit>> SenderWake::fired() {
    return receiver_.recv();
}

https::ClientSettings sender_client_settings() {
    return https::ClientSettings{.origin = backend::api_origin(),
                                 .user_agent = {},
                                 .connect_timeout = kSenderConnectTimeout,
                                 .request_timeout = kSenderRequestTimeout,
                                 .ca_file = build_settings::current().ca_file,
                                 .use_environment_proxy = false};
}

https::Request post_batch(const https::Client& client, std::string body) {
    return https::Request{.method = https::Method::Post,
                          .url = client.origin() + std::string(kTrackPath),
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::move(body),
                          .timeout = kSenderRequestTimeout,
                          .sendable = true};
}

AttemptOutcome judge_exchange(const https::Exchange& exchange) {
    if (exchange.failure)
        return judge_reply(std::nullopt, ReplyBody::Unreadable, {});
    const auto body_end =
        exchange.body_end == https::BodyEnd::Complete ? ReplyBody::Complete : ReplyBody::Unreadable;
    return judge_reply(exchange.head.status, body_end, exchange.body);
}

rt::Task<> run_sender(std::shared_ptr<OperationsRecorder> recorder,
                      std::shared_ptr<SenderWake> wake, https::ClientSettings client_settings) {
    std::shared_ptr<const https::Client> client = https::Client::build(std::move(client_settings));
    if (!client)
        co_return;  // counters are still kept, never sent

    const rt::Handle runtime = rt::Handle::current();
    const rt::MonoTime start = runtime.now();
    const auto since_start = [&] { return runtime.now() - start; };
    BatchState state;
    CancelOnExit on_exit;

    for (;;) {
        // Either way the cycle goes on: a wake-up before the due time finds
        // nothing due and the task sleeps again.
        co_await rt::select(rt::sleep_until(start + state.due), wake->fired());

        auto body = build_batch(*recorder, state, since_start(), wall_now(runtime));
        if (state.stopped)
            co_return;
        if (!body)
            continue;

        auto judged = co_await post_on_pool(runtime, client, std::move(*body), on_exit.cancel);
        const AttemptOutcome outcome = judged ? *judged : AttemptOutcome::Retryable;

        finish_batch(*recorder, state, since_start(), outcome);
        if (state.stopped)
            co_return;
    }
}

void start_recorder(const rt::Handle& runtime, bool enabled, https::ClientSettings client) {
    if (!enabled)
        return;
    auto wake = std::make_shared<SenderWake>();
    auto recorder = std::make_shared<OperationsRecorder>(wake);
    if (!install_recorder(recorder))
        return;
    runtime.spawn(run_sender(std::move(recorder), std::move(wake), std::move(client)));
}

}  // namespace operations
