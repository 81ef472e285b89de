/*
 * Loads the standings and the production configuration for the window and queues delayed refresh
 * commands. Both loads show an offline or busy state first, await the service, then write the
 * result or the error; they use the host's own client when it has one. Follow-ups run as separate
 * tasks, and one shared flag keeps a second from being scheduled while the first is sleeping.
 */
#include "native-app/host/overview/loaders.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native-app/host/overview/artwork_loader.hpp"
#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-core/auth/transport/transport_async.hpp"
#include "native-core/services/services.hpp"

namespace host {

rt::Task<> load_standings(WorkerContext& context, leaderboard::StandingsMetric metric) {
    // A copy, so the cells outlive the waits below.
    const std::shared_ptr<HostCells> cells = context.host;
    HostCells& host = *cells;
    // An inactive window shows no standings: nothing is recorded either.
    if (!host.window_active.load())
        co_return;
    // Recorded before the online test, so the chosen metric is kept even when nothing can be
    // loaded.
    context.standings_metric = metric;
    if (!host.online) {
        show_standings_offline(host);
        co_return;
    }
    show_standings_loading(host);

    base::Result<leaderboard::Board> board = base::fail(std::string());
    if (host.api_client) {
        auto fetching = services::fetch_standings(host.services, metric, host.api_client);
        board = co_await std::move(fetching);
    } else {
        auto fetching = services::fetch_standings(host.services, metric);
        board = co_await std::move(fetching);
    }
    if (!board) {
        show_standings_error(host, std::move(board.error()));
        co_return;
    }

    // The player's own row is marked only while the cached account is the
    // current one.
    const std::uint64_t generation = host.account_generation.load();
    std::optional<std::string> own;
    // With a cached generation of 4 and a current one of 5, no row is marked.
    if (context.cached_account && context.cached_account->generation == generation)
        own = context.cached_account->player_id;
    std::optional<std::string_view> own_id;
    // A view into `own`, which must stay alive and unchanged until the rows are built.
    if (own)
        own_id = *own;
    StandingsLoaded loaded = standings_rows(std::move(*board), metric, own_id);
    store_standings_rows(host, generation, std::move(loaded));
    apply_standings(cells);
}

rt::Task<> check_production(WorkerContext& context) {
    HostCells& host = *context.host;
    if (!host.online) {
        show_connection_offline(host);
        co_return;
    }
    show_connection_checking(host);
    if (const base::Status allowed = services::require_online(host.services); !allowed) {
        show_connection_failed(host, allowed.error());
        co_return;
    }
    base::Result<backend::AppConfig> config = base::fail(std::string());
    if (host.api_client) {
        auto checking = backend::check_production(host.api_client, backend::kConfigTimeout);
        config = co_await std::move(checking);
    } else {
        auto checking = backend::check_production();
        config = co_await std::move(checking);
    }
    if (config)
        show_connection_ready(host, *config);
    else
        show_connection_failed(host, std::move(config.error()));
}

rt::Task<> send_delayed_follow_up(std::chrono::nanoseconds delay, std::shared_ptr<HostCells> host) {
    // The margin keeps the refresh from arriving just before the delay has run out.
    const auto pause = std::chrono::duration_cast<rt::Duration>(delay) + kFollowUpMargin;
    co_await rt::sleep(pause);
    // Cleared before sending: the refresh may itself schedule a follow-up, which a flag still set
    // would drop.
    host->follow_up_pending->store(false);
    // Stamped with the generation at sending time, not at scheduling.
    auto refresh = HostMessage(
        HostMessage::Command{UiCommand::Refresh{false}, host->account_generation.load()});
    co_await host->commands.send(std::move(refresh));
}

void schedule_follow_up(const std::shared_ptr<HostCells>& host, std::chrono::nanoseconds delay) {
    // The exchange lets one caller through. While an 18 s follow-up is pending, a request for 5 s
    // is dropped, not merged.
    if (host->follow_up_pending->exchange(true))
        return;
    host->runtime.spawn(send_delayed_follow_up(delay, host));
}

}  // namespace host
