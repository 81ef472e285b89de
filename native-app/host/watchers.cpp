#include "native-app/host/watchers.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "native-app/host/account/account_commands.hpp"
#include "native-app/host/blocking_jobs.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;

// While the overview shows a running game session, its presentation is
// refreshed this often (the session's playtime moves on).
constexpr auto kPresentationRefresh = 60s;

}  // namespace

rt::Task<> relay_service_events(rt::WatchReceiver<bool> window_signal,
                                rt::WatchReceiver<bool> overview_session,
                                rt::WatchReceiver<rt::Unit> tracker, HostQueueSender commands,
                                HostQueueSender priority) {
    // When the presentation is reloaded next while the overview shows a
    // running session. A tracker change does not move it: a running game
    // changes the tracker at every save, every 2 seconds.
    std::optional<rt::MonoTime> refresh_at;
    for (;;) {
        // Inactive: only the window is watched, so a tracker change stays
        // unseen until the window is back and is answered then, once.
        if (!window_signal.read())
            refresh_at.reset();
        while (!window_signal.read()) {
            const bool open = co_await window_signal.changed();
            if (!open)
                co_return;
        }
        if (!overview_session.read())
            refresh_at.reset();
        else if (!refresh_at)
            refresh_at = rt::now() + kPresentationRefresh;
        auto refresh =
            refresh_at ? rt::sleep_until(refresh_at.value_or(rt::MonoTime{})) : rt::never();
        struct Woke {
            std::optional<rt::Unit> refresh_due;
            std::optional<bool> overview_changed;
            std::optional<bool> tracker_changed;
            std::optional<bool> window_changed;
        };
        auto woke = co_await rt::select<Woke>(std::move(refresh), overview_session.changed(),
                                              tracker.changed(), window_signal.changed());
        if (woke.refresh_due) {
            refresh_at.reset();  // the next minute starts now
            auto message = HostMessage(HostMessage::PresentationChanged{});
            const bool sent = co_await commands.send(std::move(message));
            if (!sent)
                co_return;
        } else if (woke.overview_changed) {
            if (!*woke.overview_changed)
                co_return;
            refresh_at.reset();  // armed afresh, or disarmed
        } else if (woke.tracker_changed) {
            if (!*woke.tracker_changed)
                co_return;
            if (!window_signal.peek())
                continue;
            auto account = HostMessage(HostMessage::AccountChanged{});
            const bool account_sent = co_await priority.send(std::move(account));
            if (!account_sent)
                co_return;
            auto status = HostMessage(HostMessage::TrackerChanged{});
            const bool status_sent = co_await commands.send(std::move(status));
            if (!status_sent)
                co_return;
        } else if (!*woke.window_changed) {
            co_return;
        }
    }
}

rt::Task<> run_sign_out(auth::ReplyReceiver reply, std::uint64_t generation,
                        std::shared_ptr<HostCells> host, HostQueueSender priority) {
    std::optional<auth::AccountReply> answer = co_await reply.recv();
    std::variant<std::string, auth::AccountState> outcome = std::string(kAccountServiceUnavailable);
    if (answer && *answer)
        outcome = std::move(**answer);
    else if (answer)
        outcome = std::move(answer->error());
    // A newer request's marker stays.
    std::uint64_t expected = generation;
    host->pending_account_request.compare_exchange_strong(expected, 0);
    host.reset();
    auto finished =
        HostMessage(HostMessage::AccountRequestFinished{std::move(outcome), generation});
    co_await priority.send(std::move(finished));
}

}  // namespace host
