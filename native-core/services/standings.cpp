// The services' entry to the public standings.

#include <functional>
#include <utility>

#include "native-core/backend.hpp"
#include "native-core/services/services.hpp"

namespace services {

namespace {

using ClientSource = std::function<std::shared_ptr<const https::Client>()>;

rt::Task<base::Result<leaderboard::Board>> fetch_with(Handle services,
                                                      leaderboard::StandingsMetric metric,
                                                      ClientSource client_of) {
    if (auto online = require_online(services); !online)
        co_return base::fail(std::move(online.error()));
    https::Cancellation cancel;
    // An abandoned load (the host moved on, shutdown) stops the transfer.
    https::CancelOnDrop cancel_on_drop(cancel);
    // The shared client is built on first use, so it is taken on the pool.
    auto job = [client_of = std::move(client_of), metric, cancel] {
        const auto client = client_of();
        return leaderboard::fetch_standings(client.get(), metric, cancel);
    };
    auto board = co_await rt::spawn_blocking(std::move(job));
    cancel_on_drop.disarm();
    co_return board;
}

}  // namespace

rt::Task<base::Result<leaderboard::Board>> fetch_standings(
    Handle services, leaderboard::StandingsMetric metric,
    std::shared_ptr<const https::Client> client) {
    ClientSource given = [client = std::move(client)] { return client; };
    auto fetched = fetch_with(std::move(services), metric, std::move(given));
    co_return co_await std::move(fetched);
}

rt::Task<base::Result<leaderboard::Board>> fetch_standings(Handle services,
                                                           leaderboard::StandingsMetric metric) {
    ClientSource shared = [] { return backend::shared_api_client(); };
    auto fetched = fetch_with(std::move(services), metric, std::move(shared));
    co_return co_await std::move(fetched);
}

}  // namespace services
