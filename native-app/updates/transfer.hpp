// The wait of the check and the download for their network transfer: the
// transfer runs on the blocking pool (libcurl blocks), and the waiting task
// races its outcome against a newer check generation. A newer generation
// cancels the transfer, which stops at its next look at the cancellation
// (at most 100 ms later); the task still waits for the job to end, so the
// job's own cleanup (the partial file of a download) is done when the task
// goes on.
//
// Runtime workers only.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "native-core/https/client.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"

namespace updates {

// The job's value, or nothing when the job ended without one (it threw, or
// the blocking pool is closed).
template <class F>
rt::Task<std::optional<std::invoke_result_t<F&>>> run_transfer(
    F job, https::Cancellation cancel, rt::WatchReceiver<std::uint64_t> generation,
    std::uint64_t own) {
    using R = std::invoke_result_t<F&>;
    https::CancelOnDrop guard(cancel);
    auto channel = rt::oneshot<R>();
    auto receiver = std::move(channel.second);
    auto deliver = [sender = std::move(channel.first), job = std::move(job)]() mutable {
        sender.send(job());
    };
    // The job's outcome comes through the oneshot, which a select may lose
    // to a generation change and look at again; a blocking wait cannot.
    [[maybe_unused]] auto started = rt::spawn_blocking(std::move(deliver));
    bool canceled = false;
    for (;;) {
        if (canceled) {
            auto outcome = co_await receiver.recv();
            guard.disarm();
            co_return outcome;
        }
        auto outcome_wait = receiver.recv();
        auto changed = generation.changed();
        struct Woke {
            std::optional<std::optional<R>> outcome;
            std::optional<bool> generation_changed;
        };
        auto woke = co_await rt::select<Woke>(std::move(outcome_wait), std::move(changed));
        if (woke.outcome) {
            guard.disarm();
            co_return std::move(*woke.outcome);
        }
        // A closed generation channel means the updater is gone: stop too.
        if (!*woke.generation_changed || generation.peek() != own) {
            cancel.cancel();
            canceled = true;
        }
    }
}

}  // namespace updates
