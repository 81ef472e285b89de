// The core operations for the host: short synchronous calls that check the
// shutdown and network flags, take the tracker lock when they touch
// tracking, and answer with a value or a sentence the host can show.

#include <utility>

#include "native-core/auth/account_gate.hpp"
#include "native-core/classification/queues.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/services/services.hpp"

namespace services {

namespace {

// Why tracking work is refused now, if it is.
std::optional<std::string_view> held(const Services& services, const SessionTracker& tracker) {
    // The services' own flag is looked at first, as it can be set before the tracker's flag is.
    if (services.shutting_down.load())
        return kShuttingDown;
    return tracking_pause_message(tracker);
}

// Wipes a credential's text before its memory is released.
void wipe(std::string& text) {
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
    // stores ahead of the clear. The clear has to come last, because the loop needs the size.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = '\0';
    text.clear();
}

}  // namespace

// Checks a reading for a plausible length and step count. The limit is one step for each started
// 200 ms plus five: 60000 ms gives 60199 / 200 = 300, so 305 steps pass, and 1 ms gives 1 + 5 = 6.
bool interval_within_limits(const local_store::MovementStepInterval& interval) {
    // Must precede the subtraction: the times are unsigned, and an end before the start would wrap
    // to a huge span. An empty interval is refused too.
    if (interval.ended_at_ms <= interval.started_at_ms)
        return false;
    const std::uint64_t span = interval.ended_at_ms - interval.started_at_ms;
    return span <= local_store::kMaxStepIntervalMs && interval.steps <= (span + 199) / 200 + 5;
}

// Answers no whenever the state is in doubt: a poisoned lock, a suspended tracker or an unresolved
// save or history error blocks the update just as a running session does.
bool is_idle_for_update(const Handle& services) {
    if (services->shutting_down.load())
        return false;
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return false;
    const SessionTracker& tracker = *cell->tracker;
    if (tracker.shutting_down || tracker.suspended || tracker.active || tracker.save_error ||
        tracker.history_error) {
        return false;
    }
    // The account is asked last, with the tracker lock still held.
    return services->account.is_idle();
}

base::Result<TrackerStatus> stop_play_session(const Handle& services, std::string_view upload_id) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    SessionTracker& tracker = *cell->tracker;
    if (auto message = held(*services, tracker))
        return base::fail(std::string(*message));
    // Syncing first matters: an account change can close the session and start another under a new
    // upload id. The caller's id then no longer matches, and the call answers that the session
    // changed instead of stopping the new one.
    tracker.sync_account(services->account);
    if (!tracker.active || !tracker.active->upload_id || *tracker.active->upload_id != upload_id)
        return base::fail(std::string(kSessionChanged));
    tracker.stop_current();
    // Taken under the same lock as the stop, so no other holder of the lock can alter the tracker
    // in between.
    return tracker.status_snapshot();
}

// Yields the account's generation number, not its id; callers hand the number back to have a later
// request checked against the current account.
base::Result<std::uint64_t> current_account(const Handle& services) {
    auto identity = services->account.current_identity();
    if (!identity)
        return base::fail(std::move(identity.error()));
    return identity->generation;
}

base::Result<auth::AccountState> account_snapshot(const Handle& services) {
    return services->account.snapshot();
}

void submit_sign_in_callback(const Handle& services, std::string text) {
    // The callback carries a credential: it is neither logged nor kept.
    if (services->network_allowed() && services->accepts_sign_in_callbacks())
        services->account.deliver_callback(text);
    // Runs on both paths, so the text is wiped here even when the callback was not delivered.
    wipe(text);
}

// Gate for requests that need the network. Shutdown is tested first, so it is the reason given
// when the network is disabled as well.
base::Status require_online(const Handle& services) {
    if (services->shutting_down.load())
        return base::fail(std::string(kShuttingDown));
    if (!services->network_allowed())
        return base::fail(std::string(kNetworkDisabled));
    return base::ok();
}

base::Result<auth::ReplyReceiver> request_cancel_sign_in(const Handle& services) {
    if (auto online = require_online(services); !online)
        return base::fail(std::move(online.error()));
    // Success means that the request was submitted; its outcome arrives through the returned
    // receiver.
    return services->account.try_submit(auth::request::CancelSignIn{});
}

base::Result<auth::ReplyReceiver> request_sign_out(const Handle& services) {
    if (auto online = require_online(services); !online)
        return base::fail(std::move(online.error()));
    return services->account.try_submit(auth::request::SignOut{});
}

void refresh_recent_sessions(const Handle& services) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return;
    // The wall time comes from the tracker's own clock, read under the lock.
    cell->tracker->reload_recent_sessions(cell->tracker->wall_now());
}

void suspend_tracking(const Handle& services) {
    if (services->shutting_down.load())
        return;
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return;
    cell->tracker->suspend();
}

void resume_tracking(const Handle& services) {
    if (services->shutting_down.load())
        return;
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return;
    // The sync does not depend on the tracker being resumed, so an account change during the pause
    // is settled before tracking goes on.
    cell->tracker->sync_account(services->account);
    // The wake makes the recognition loop run a full pass, and is sent just when resume reports
    // true.
    if (cell->tracker->resume())
        services->recognition_wake.send(rt::Unit{});
}

void tick(const Handle& services) {
    if (services->shutting_down.load())
        return;
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return;
    SessionTracker& tracker = *cell->tracker;
    // The account comes first, so the tick works under the current binding and not under one that
    // has just ended.
    tracker.sync_account(services->account);
    tracker.tick();
    // Without a running session there is no progress to write, so idle ticks skip the store here.
    if (tracker.active)
        tracker.persist();
}

base::Result<TrackerStatus> refresh_tracking_now(const Handle& services) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    SessionTracker& tracker = *cell->tracker;
    if (auto message = held(*services, tracker))
        return base::fail(std::string(*message));
    tracker.sync_account(services->account);
    // Checked before the stopped list is cleared, so a refused refresh leaves the user's stops in
    // force.
    if (!tracker.local_data_ok)
        return base::fail(std::string(kHistoryUnavailable));
    // Games the user stopped may be tracked again.
    tracker.stopped.clear();
    tracker.tick();
    return tracker.status_snapshot();
}

// Applies finished recognition results to the tracker if they still belong to the signed-in
// account. An error means a state could not be read or tracking is paused; false means nothing was
// applied; true means the results went in and a tick followed.
base::Result<bool> apply_recognition_results(const Handle& services) {
    if (services->shutting_down.load())
        return base::fail(std::string(kShuttingDown));
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    SessionTracker& tracker = *cell->tracker;
    if (auto message = tracking_pause_message(tracker))
        return base::fail(std::string(*message));
    auto first = services->account.current_identity();
    if (!first)
        return base::fail(std::move(first.error()));
    if (!services->recognition)
        return false;
    const local_store::AccountIdentity expected = store_identity(*first);
    auto results = services->recognition->discovered_apps_snapshot(expected);
    if (!results)
        return base::fail(std::move(results.error()));
    // Two layers are unpacked: the outer one is a failed lookup, the inner one says there are no
    // results for this account yet, which is no error.
    if (!*results)
        return false;
    // Results computed for one account are never applied after it changed.
    auto second = services->account.current_identity();
    if (!second)
        return base::fail(std::move(second.error()));
    if (*second != *first)
        return false;
    // The sync can move the tracker to a newer identity than the one the results were asked for,
    // so the tracker is compared with `expected` afterwards.
    tracker.sync_account(services->account);
    if (tracker.identity != expected)
        return false;
    // A third reading catches a change that arrived during the sync; the second was taken before
    // it.
    auto third = services->account.current_identity();
    if (!third)
        return base::fail(std::move(third.error()));
    if (*third != *first)
        return false;
    (**results)(tracker);
    // Ticks under the same lock hold, so the results take effect now and not at the next timer
    // tick.
    tracker.tick();
    return true;
}

base::Result<TrackerStatus> session_view(const Handle& services) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    const SessionTracker& tracker = *cell->tracker;
    // The same fields as in a status snapshot, except that the list of recent sessions is left
    // empty.
    TrackerStatus status;
    status.session = tracker.session_view(tracker.monotonic_now(), tracker.clock().mono());
    status.error = tracker.history_error ? tracker.history_error : tracker.save_error;
    status.tracking =
        tracking_status_text(tracker, status.session.has_value(), status.error.has_value());
    return status;
}

base::Result<classification::DiscoveredApps> discovered_apps(const Handle& services) {
    auto identity = services->account.current_identity();
    if (!identity)
        return base::fail(std::move(identity.error()));
    const local_store::AccountIdentity account = store_identity(*identity);
    const classification::Recognition* state =
        services->recognition ? services->recognition->state() : nullptr;
    // No recognition, no state and nothing published yet all give an empty answer. It still
    // carries the account, so the caller can tell whom it is for.
    if (state == nullptr || !state->published) {
        classification::DiscoveredApps none;
        none.account = account;
        return none;
    }
    return discovered_apps_for_account(*state->published, account);
}

base::Result<TrackerStatus> tracker_view(const Handle& services) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    return cell->tracker->status_snapshot();
}

rt::WatchReceiver<rt::Unit> subscribe_tracker(const Handle& services) {
    return services->tracker_changed.subscribe();
}

rt::WatchReceiver<rt::Unit> subscribe_account(const Handle& services) {
    return services->account.subscribe_changes();
}

// Stores the user's choice on sharing steps, then updates the live binding and the sharing cache.
// The choice must name the current account and generation, so one made on an outdated screen is
// refused.
base::Status set_movement_sharing(const Handle& services, std::string_view account_id,
                                  std::uint64_t generation, bool enabled) {
    auto identity = services->account.current_identity();
    if (!identity)
        return base::fail(std::move(identity.error()));
    // Only switching on needs an authenticated account; switching off is accepted without it.
    if (!identity->account_id || *identity->account_id != account_id ||
        identity->generation != generation || (enabled && !identity->authenticated)) {
        return base::fail(std::string(kAccountChangedSharing));
    }
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    SessionTracker& tracker = *cell->tracker;
    // Brings the binding up to the current account first, because the update further down applies
    // to a binding with the same id and generation.
    tracker.sync_account(services->account);
    auth::ServiceAccountGate gate(services->account, &cell->step_sharing);
    auto saved = local_store::set_step_consent_for_account(
        tracker.store(), gate, store_identity(*identity), account_id, enabled, tracker.clock());
    // On failure the binding and the cache keep the old choice, in step with what was stored
    // before.
    if (!saved)
        return saved;
    // The binding follows the new choice at once, so readings are stored
    // from now on (and a sign-out restarts the session) without waiting
    // for the next account change.
    if (tracker.upload_binding && tracker.upload_binding->account_id == account_id &&
        tracker.upload_binding->generation == generation) {
        tracker.upload_binding->movement_consent = enabled;
        // Updated along with the binding under the tracker lock, so the account gate, which is
        // given this cache, does not go on seeing the old choice.
        cell->step_sharing =
            local_store::StepSharingCache{std::string(account_id), generation, enabled};
    }
    tracker.send_sync_wake();
    tracker.send_tracker_changed();
    return base::ok();
}

// Stores a reading while the account's state is locked. Two answers come back: `locked` tells
// whether the state could be entered, `outcome` what happened inside.
base::Result<bool> save_movement_interval_checked(
    const auth::AccountService& account, const auth::AccountIdentity& expected,
    SessionTracker& tracker, std::string_view account_id, std::uint64_t generation,
    const local_store::MovementStepInterval& interval) {
    base::Result<bool> outcome = false;
    const bool locked =
        account.with_state_locked([&](bool closed, const auth::AccountIdentity& current) {
            // Compares the whole identity, not just id and generation, with the one the caller
            // started from; a closed account service is refused in the same way.
            if (closed || current != expected) {
                outcome = base::fail(std::string(kAccountChangedSaving));
                return;
            }
            // The account cannot change before the reading is stored (its
            // changes wait), yet readers of the account do not wait for the
            // commit.
            outcome = tracker.save_movement_interval(account_id, generation, interval);
        });
    if (!locked)
        return base::fail(std::string(kAccountStateUnavailable));
    return outcome;
}

base::Result<bool> record_movement_interval(const Handle& services, std::string_view account_id,
                                            std::uint64_t generation,
                                            const local_store::MovementStepInterval& interval) {
    auto identity = services->account.current_identity();
    if (!identity)
        return base::fail(std::move(identity.error()));
    // These cheap tests run before the tracker lock is taken. A mismatch here is a quiet false,
    // while a change noticed later, under the account's lock, is reported as an error.
    if (!interval_within_limits(interval) || !identity->account_id ||
        *identity->account_id != account_id || identity->generation != generation) {
        return false;
    }
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    // If this sync makes a new binding, its bind time is now, so a reading that started earlier is
    // turned down with false by save_movement_interval.
    cell->tracker->sync_account(services->account);
    // The tracker lock is already held when the account's state lock is taken; code that needs
    // both should keep this order, or the two paths could wait for each other.
    return save_movement_interval_checked(services->account, *identity, *cell->tracker, account_id,
                                          generation, interval);
}

}  // namespace services
