/*
 * Sleeps, then queues one refresh; the by-value `host` keeps the cells alive across both waits.
 */
#include "native-app/host/loaders.hpp"

#include <utility>

namespace host {

rt::Task<> load_standings(WorkerContext& /*context*/, leaderboard::StandingsMetric /*metric*/) {
    co_return;
}

rt::Task<> check_production(WorkerContext& /*context*/) {
    co_return;
}

rt::Task<> send_delayed_follow_up(std::chrono::nanoseconds delay, std::shared_ptr<HostCells> host) {
    const auto pause = std::chrono::duration_cast<rt::Duration>(delay) + kFollowUpMargin;
    co_await rt::sleep(pause);
    // Cleared before the send, which may wait for queue room. The generation is read after the
    // sleep, not at scheduling.
    host->follow_up_pending->store(false);
    auto refresh =
        HostMessage(HostMessage::Command{UiCommand::Refresh{0}, host->account_generation.load()});
    co_await host->commands.send(std::move(refresh));
}

}  // namespace host
