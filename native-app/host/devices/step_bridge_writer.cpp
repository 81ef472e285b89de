/*
 * Keeps the add-on's step payload in line with the pad by a loop that wakes, decides and sometimes
 * writes. The decision compares the account generation with the pad's owner and is recorded as a
 * StepBridgeAccess; the write job takes its own view of the pad and tests it against that record,
 * because the account or the session may change before the job runs. The publisher moves into the
 * job and comes back with the job's outcome, so the loop cannot start a second write while one is
 * under way.
 */
#include "native-app/host/devices/step_bridge_writer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "native-app/host/blocking_jobs.hpp"
#include "native-app/host/devices/devices.hpp"
#include "native-core/step_bridge.hpp"

namespace host {
namespace {

void write_line(std::string_view line) {
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
}

// The pad as the add-on may see it now, and what the write job must find
// again before it shows any steps.
struct Decision {
    // The loop reads the status and session token from this view; the payload itself is built from
    // a newer view taken in the write job.
    WalkingPadView shown;
    StepBridgeAccess access;
};

// Steps are shown only while the pad's selection belongs to the signed-in
// account generation, read before and after the owner cell: a pad another
// account (or nobody) connected reads as Disconnected without steps.
Decision decide(walking_pad::WalkingPadState& pad, OwnerCell& owner_cell,
                const AccountSource& accounts) {
    const base::Result<std::uint64_t> current = accounts.generation();
    // The view is a copy and the pad's lock is free again when it returns, so this function does
    // not hold it together with the owner cell's lock.
    Decision decision{view(pad), {}};
    std::optional<std::uint64_t> owner;
    bool readable = false;
    {
        auto cell = owner_cell.lock();
        readable = !cell.poisoned();
        if (readable && cell->has_value())
            owner = (*cell)->generation;
    }
    // The second read catches an account change during the cell read: owner 4 with a first read of
    // 4 and a second of 5 gives no sharing.
    const base::Result<std::uint64_t> again = accounts.generation();
    const bool sharing =
        readable && owner && current && *current == *owner && again && *again == *owner;
    if (!sharing) {
        decision.shown.status = DeviceStatus::Disconnected;
        decision.shown.steps.reset();
    }
    // An unreadable generation is recorded as 0. Sharing is false in that case, so the job shows
    // no steps whatever it reads later.
    decision.access = {sharing, current ? *current : 0, decision.shown.session_token};
    return decision;
}

}  // namespace

std::pair<step_bridge::StepPublisher, base::Status> write_step_payload_blocking(
    step_bridge::StepPublisher publisher, std::weak_ptr<walking_pad::WalkingPadState> pad,
    AccountSource accounts, std::shared_ptr<OwnerCell> owner, StepBridgeAccess access,
    const base::Clock& clock) {
    WalkingPadView shown;  // no device: Idle, no message, nothing listed
    if (auto device = pad.lock())
        shown = view(*device);

    const base::Result<std::uint64_t> current = accounts.generation();
    bool may_show = false;
    {
        auto cell = owner->lock();
        // The session test covers a pad that was reconnected after the decision: access given for
        // session 7 does not open a view that is now at session 8.
        may_show = !cell.poisoned() && current && cell->has_value() &&
                   (*cell)->generation == *current && access.generation == *current &&
                   access.sharing && shown.session_token == access.session_token;
    }
    if (may_show) {
        const base::Result<std::uint64_t> again = accounts.generation();
        may_show = again && *again == *current;
    }
    if (!may_show) {
        shown.status = DeviceStatus::Disconnected;
        shown.steps.reset();
    }

    // The clock reads 0 for any time before 1970.
    const std::uint64_t now_ms = clock.wall_ms();
    if (now_ms == 0)
        return {std::move(publisher), base::fail(std::string(kSystemClockUnavailable))};
    // Milliseconds become whole seconds, rounded down: 1999 gives 1.
    auto written = step_bridge::publish_payload(publisher, step_values(shown), now_ms / 1000);
    return {std::move(publisher), std::move(written)};
}

rt::Task<> run_step_bridge(std::filesystem::path folder,
                           std::weak_ptr<walking_pad::WalkingPadState> pad,
                           std::shared_ptr<OwnerCell> owner, AccountSource accounts,
                           const base::Clock* clock) {
    auto open = [folder = std::move(folder)]() mutable {
        return open_step_bridge_blocking(std::move(folder));
    };
    auto opened = co_await rt::spawn_blocking(std::move(open));
    if (!opened) {
        write_line(kStepBridgeOpenFailed);
        co_return;
    }
    // Empty while a write job holds the publisher, filled again from the job's result.
    std::optional<step_bridge::StepPublisher> publisher = std::move(*opened);
    const rt::Duration interval = std::chrono::seconds(publisher->manifest.interval_seconds);
    rt::Interval ticks(interval);

    // The strong pointer lives for this block only. Held across the waits below, it would keep the
    // pad's state alive and the loop would not see it end.
    rt::WatchReceiver<rt::Unit> changes;
    {
        const auto state = pad.lock();
        if (!state)
            co_return;
        changes = state->subscribe();
    }
    rt::MonoTime next_due = rt::now();
    std::optional<bool> last_live;
    std::uint64_t last_generation = 0;

    for (;;) {
        struct Woke {
            std::optional<rt::MonoTime> tick;
            std::optional<bool> pad_changed;
        };
        auto woke = co_await rt::select<Woke>(ticks.tick(), changes.changed());
        if (woke.pad_changed && !*woke.pad_changed)
            co_return;  // the pad state is gone
        std::optional<Decision> decision;
        {
            const auto state = pad.lock();
            if (!state)
                co_return;
            decision = decide(*state, *owner, accounts);
        }
        // Readings between these moments wake the writer but write nothing.
        const bool live = decision->shown.status == DeviceStatus::Live;
        const rt::MonoTime now = rt::now();
        // The due time counts from the last publication, not from the ticks. With an interval of 5
        // seconds, a publication at second 12 caused by a status change makes the next one due at
        // 17, so a tick at 15 writes nothing.
        const bool publish = !last_live || live != *last_live ||
                             decision->shown.session_token != last_generation || now >= next_due;
        if (!publish)
            continue;
        last_live = live;
        last_generation = decision->shown.session_token;
        next_due = now + interval;

        auto write = [publisher = std::move(*publisher), pad, accounts, owner,
                      access = decision->access, clock]() mutable {
            return write_step_payload_blocking(std::move(publisher), pad, accounts, owner, access,
                                               *clock);
        };
        publisher.reset();
        auto written = co_await rt::spawn_blocking(std::move(write));
        // The publisher went into the job, so without a result there is none left to continue
        // with.
        if (!written) {
            write_line(kStepBridgeWriteFailed);
            co_return;
        }
        publisher.emplace(std::move(written->first));
        // A clock set before 1970 loses this payload only; the next tick
        // tries again.
        if (!written->second && written->second.error() != kSystemClockUnavailable) {
            write_line(kStepBridgeWriteFailed);
            co_return;
        }
    }
}

}  // namespace host
