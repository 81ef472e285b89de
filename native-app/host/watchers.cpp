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

// Stops a device whose selection was made for an account generation that is
// no longer the current one, or while the account cannot be read, and
// forgets its owner. A poisoned owner cell skips the check.
template <class Device>
void release_stale_selection(const Device& device, OwnerCell& cell, const AccountSource& accounts) {
    auto owner = cell.lock();
    if (owner.poisoned() || !owner->has_value())
        return;
    const base::Result<std::uint64_t> current = accounts.generation();
    if (current && *current == (*owner)->generation)
        return;
    owner->reset();
    device.request_stop();
}

// What one step sample is stored as, and for whom.
struct SampleToStore {
    std::string account_id;
    std::uint64_t owner_generation = 0;
    local_store::MovementStepInterval interval;
};

// A sample is stored only for the pad's owner and only while it belongs to
// the pad's current request: a sample of an older session, or one that
// arrives while nobody owns the pad, would credit steps to the wrong walk.
std::optional<SampleToStore> sample_to_store(HostCells& host,
                                             const walking_pad::StepSample& sample) {
    if (!sample.owner || !sample.owner->account_id)
        return std::nullopt;
    auto owner = host.walking_pad_owner->lock();
    if (owner.poisoned() || !owner->has_value())
        return std::nullopt;
    const std::optional<std::uint64_t> current = host.walking_pad.request_generation();
    if (!current || *current != sample.generation)
        return std::nullopt;
    return SampleToStore{*sample.owner->account_id,
                         (*owner)->generation,
                         {sample.started_at_ms, sample.ended_at_ms, sample.steps}};
}

// After a wake-up of either device watcher: the account check, then a
// window wake-up. False when the host is gone.
template <class Select>
bool check_device(const std::weak_ptr<HostCells>& weak, Select select) {
    const std::shared_ptr<HostCells> host = weak.lock();
    if (!host)
        return false;
    auto [device, owner] = select(*host);
    release_stale_selection(*device, *owner, host->accounts);
    post_change_notice(*host);
    return true;
}

}  // namespace

MovementRecorder services_movement_recorder(services::Handle services) {
    return [services](std::string account_id, std::uint64_t generation,
                      local_store::MovementStepInterval interval) {
        return record_movement_blocking(services, std::move(account_id), generation, interval);
    };
}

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

rt::Task<> watch_heart_rate_account(std::weak_ptr<HostCells> host,
                                    rt::WatchReceiver<rt::Unit> device_changes,
                                    rt::WatchReceiver<rt::Unit> account_changes) {
    const auto strap = [](HostCells& cells) {
        return std::pair(&cells.heart_rate, cells.heart_rate_owner.get());
    };
    for (;;) {
        struct Woke {
            std::optional<bool> device_changed;
            std::optional<bool> account_changed;
        };
        auto woke = co_await rt::select<Woke>(device_changes.changed(), account_changes.changed());
        const bool open = woke.device_changed ? *woke.device_changed : *woke.account_changed;
        if (!open || !check_device(host, strap))
            co_return;
    }
}

rt::Task<> watch_walking_pad_account(std::weak_ptr<HostCells> host,
                                     rt::WatchReceiver<rt::Unit> device_changes,
                                     rt::WatchReceiver<rt::Unit> account_changes,
                                     rt::BroadcastReceiver<walking_pad::StepSample> samples,
                                     MovementRecorder recorder) {
    const auto pad = [](HostCells& cells) {
        return std::pair(&cells.walking_pad, cells.walking_pad_owner.get());
    };
    for (;;) {
        struct Woke {
            std::optional<bool> device_changed;
            std::optional<bool> account_changed;
            std::optional<rt::BroadcastResult<walking_pad::StepSample>> sample;
        };
        auto woke = co_await rt::select<Woke>(device_changes.changed(), account_changes.changed(),
                                              samples.recv());
        if (!woke.sample) {
            const bool open = woke.device_changed ? *woke.device_changed : *woke.account_changed;
            if (!open || !check_device(host, pad))
                co_return;
            continue;
        }
        auto& sample = *woke.sample;
        if (!sample) {
            // A lagging receiver lost the oldest samples and goes on.
            if (sample.error().kind == rt::BroadcastError::Kind::Lagged)
                continue;
            co_return;
        }
        std::optional<SampleToStore> store;
        {
            const std::shared_ptr<HostCells> cells = host.lock();
            if (!cells)
                co_return;
            store = sample_to_store(*cells, *sample);
        }
        if (!store)
            continue;
        // One at a time: later samples wait in the channel meanwhile. A
        // refusal or a failed write loses this interval only.
        auto job = [recorder, store = std::move(*store)]() mutable {
            return recorder(std::move(store.account_id), store.owner_generation, store.interval);
        };
        auto recorded = co_await rt::spawn_blocking(std::move(job));
        (void)recorded;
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
