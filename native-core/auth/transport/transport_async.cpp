/*
 * Coroutines that hand a blocking transfer to rt::spawn_blocking and await its outcome. In both
 * namespaces the overload taking a client does the work: it arms a guard on the cancellation,
 * gives the job its own copy of that cancellation, and disarms the guard once the result is in.
 * The overload without a client fetches the shared API client and forwards to it.
 */
#include "native-core/auth/transport/transport_async.hpp"

#include "native-core/runtime/runtime.hpp"

namespace transport {

rt::Task<base::Result<TransportResponse>> send_request(std::shared_ptr<const https::Client> client,
                                                       ApiRoute route,
                                                       std::optional<std::string> credential,
                                                       std::optional<JsonBody> body,
                                                       https::Cancellation cancel) {
    https::CancelOnDrop guard(cancel);
    // The job owns everything it touches: it may outlive this task.
    auto job = [client, route = std::move(route), credential = std::move(credential),
                body = std::move(body), cancel]() mutable {
        // Moves its captures out, so the job can run only once. The raw pointer stays valid
        // because the lambda still holds its shared_ptr.
        return send_request_blocking(client.get(), std::move(route), std::move(credential),
                                     std::move(body), cancel);
    };
    auto result = co_await rt::spawn_blocking(std::move(job));
    // Reached only once the transfer has ended; left armed, the guard would set the cancellation
    // on a normal return too.
    guard.disarm();
    co_return result;
}

rt::Task<base::Result<TransportResponse>> send_request(ApiRoute route,
                                                       std::optional<std::string> credential,
                                                       std::optional<JsonBody> body,
                                                       https::Cancellation cancel) {
    auto client = backend::api_client();
    auto sent = send_request(std::move(client), std::move(route), std::move(credential),
                             std::move(body), std::move(cancel));
    co_return co_await std::move(sent);
}

}  // namespace transport

namespace backend {

rt::Task<base::Result<AppConfig>> check_production(std::shared_ptr<const https::Client> client,
                                                   std::chrono::milliseconds timeout,
                                                   https::Cancellation cancel) {
    https::CancelOnDrop guard(cancel);
    // Capturing the client by copy keeps it alive for the transfer even if this coroutine is
    // destroyed first.
    auto job = [client, timeout, cancel] {
        return check_production_blocking(client.get(), cancel, timeout);
    };
    auto result = co_await rt::spawn_blocking(std::move(job));
    guard.disarm();
    co_return result;
}

rt::Task<base::Result<AppConfig>> check_production(https::Cancellation cancel) {
    auto client = api_client();
    auto checked = check_production(std::move(client), kConfigTimeout, std::move(cancel));
    co_return co_await std::move(checked);
}

}  // namespace backend
