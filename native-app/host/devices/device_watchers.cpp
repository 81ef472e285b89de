#include "native-app/host/devices/device_watchers.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "native-app/host/blocking_jobs.hpp"
#include "native-app/host/devices/devices.hpp"

namespace host {
namespace {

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
    const std::optional<std::uint64_t> current = host.walking_pad->request_generation();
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

rt::Task<> watch_heart_rate_account(std::weak_ptr<HostCells> host,
                                    rt::WatchReceiver<rt::Unit> device_changes,
                                    rt::WatchReceiver<rt::Unit> account_changes) {
    const auto strap = [](HostCells& cells) {
        return std::pair(cells.heart_rate.get(), cells.heart_rate_owner.get());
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
        return std::pair(cells.walking_pad.get(), cells.walking_pad_owner.get());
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

}  // namespace host
