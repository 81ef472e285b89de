/*
 * Moves work and change signals between the host's tasks without waiting: messages enter the
 * bounded command queue, a refusal becomes a view-state notice, and the loader slot's lock orders
 * artwork loading against window activity.
 */
#include "native-app/host/host_cells.hpp"

#include <utility>

namespace host {

AccountSource services_account_source(services::Handle services) {
    AccountSource source;
    source.generation = [services] { return services::current_account(services); };
    source.snapshot = [services] { return services::account_snapshot(services); };
    return source;
}

void post_change_notice(const HostCells& host) {
    // Full: a wake-up is pending and covers this change; closed: nobody
    // looks any more.
    (void)host.wake.try_send(rt::Unit{});
}

bool enqueue(HostCells& host, HostMessage message) {
    const rt::SendStatus status = host.commands.try_send(std::move(message));
    if (status == rt::SendStatus::Sent)
        return true;
    // A repeated refusal leaves the notice equal, so `publish` posts no second wake-up.
    const base::Sentence& notice = status == rt::SendStatus::Full ? kHostBusy : kHostStopped;
    publish(host, [&notice](HostViewState& state) { state.notice = base::Text(notice); });
    return false;
}

void set_window_active(HostCells& host, bool active) {
    std::optional<rt::JoinHandle<void>> loader;
    {
        auto slot = host.artwork_loader_slot.lock();
        if (slot.poisoned())
            return;
        // A poisoned slot returns earlier, leaving the flag at its old value.
        host.window_active.store(active);
        if (!active)
            loader = std::exchange(*slot, std::nullopt);
    }
    // The handle was moved out under the lock, so the abort runs after its release.
    if (loader)
        loader->abort();
}

void abort_artwork_loader(HostCells& host) {
    std::optional<rt::JoinHandle<void>> loader;
    {
        auto slot = host.artwork_loader_slot.lock();
        if (slot.poisoned())
            return;
        // Empties the slot but leaves `window_active` as it is.
        loader = std::exchange(*slot, std::nullopt);
    }
    if (loader)
        loader->abort();
}

}  // namespace host
