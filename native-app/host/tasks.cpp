/*
 * Runs the host's background coroutines. Three of them loop on a watch channel and end when it
 * closes; the two device watchers among them turn each change into a change notice. The artwork
 * loader ends at once. The step bridge writes on a timer and does its opening and writing in
 * blocking jobs, passing its publisher into each job and taking it back from the result.
 */
#include "native-app/host/tasks.hpp"

#include <utility>

#include "native-app/host/blocking_jobs.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;

// How often the step-bridge stand-in writes.
constexpr auto kStepBridgeInterval = 1s;

}  // namespace

// ---------------------------------------------------------------- stand-ins

rt::Task<> relay_service_events(rt::WatchReceiver<bool> window_signal,
                                rt::WatchReceiver<bool> /*worker_signal*/,
                                rt::WatchReceiver<rt::Unit> /*tracker*/,
                                HostQueueSender /*commands*/, HostQueueSender /*priority*/) {
    for (;;) {
        const bool changed = co_await window_signal.changed();
        if (!changed)
            co_return;
    }
}

// The task shares ownership of the cells, so `*host` stays valid however long it waits for a
// change.
rt::Task<> watch_heart_rate_account(std::shared_ptr<HostCells> host,
                                    rt::WatchReceiver<rt::Unit> device_changes,
                                    rt::WatchReceiver<rt::Unit> /*account_changes*/) {
    for (;;) {
        const bool changed = co_await device_changes.changed();
        if (!changed)
            co_return;
        post_change_notice(*host);
    }
}

rt::Task<> watch_walking_pad_account(std::shared_ptr<HostCells> host,
                                     rt::WatchReceiver<rt::Unit> device_changes,
                                     rt::WatchReceiver<rt::Unit> /*account_changes*/,
                                     rt::BroadcastReceiver<walking_pad::StepSample> /*samples*/) {
    for (;;) {
        const bool changed = co_await device_changes.changed();
        if (!changed)
            co_return;
        post_change_notice(*host);
    }
}

rt::Task<> run_artwork_loader(std::vector<ArtworkKey> /*keys*/,
                              std::uint64_t /*artwork_generation*/,
                              std::uint64_t /*account_generation*/,
                              std::shared_ptr<artwork::ArtworkStore> /*client*/,
                              HostQueueSender /*commands*/) {
    co_return;
}

// `clock` is a plain pointer read by each write job, so it must outlive the task. The pad is held
// weakly here and in the jobs.
rt::Task<> run_step_bridge(std::filesystem::path folder,
                           std::weak_ptr<walking_pad::WalkingPadState> pad,
                           std::shared_ptr<OwnerCell> owner, AccountSource accounts,
                           const base::Clock* clock) {
    auto open = [folder = std::move(folder)] { return open_step_bridge_blocking(folder); };
    auto opened = co_await rt::spawn_blocking(std::move(open));
    if (!opened)
        co_return;
    // The optional shows who has the publisher: full between writes, empty while a job holds it.
    std::optional<step_bridge::StepPublisher> publisher = std::move(*opened);
    rt::Interval ticks(kStepBridgeInterval);
    for (;;) {
        co_await ticks.tick();
        // Tested after the wait, so once the pad is gone the task ends at its next tick instead of
        // starting another write.
        if (pad.expired())
            co_return;
        // The closure owns the publisher and is `mutable` because its call moves the publisher on;
        // it can therefore run only once.
        auto write = [publisher = std::move(*publisher), pad, accounts, owner, clock]() mutable {
            return write_step_payload_blocking(std::move(publisher), pad, accounts, owner,
                                               StepBridgeAccess{}, *clock);
        };
        // Moving from `*publisher` leaves the optional engaged with a moved-from value, so it is
        // emptied before the wait.
        publisher.reset();
        auto written = co_await rt::spawn_blocking(std::move(write));
        // A failed job does not give the publisher back, so there is nothing left to write with
        // and the bridge ends.
        if (!written)
            co_return;
        publisher.emplace(std::move(written->first));
    }
}

}  // namespace host
