// The sync loop: shares finished game sessions and walking-pad step
// intervals with the service, in cycles one at a time.
//
// A cycle starts after a pause of 300 s, or 5 s after `sync_wake` was
// raised (raises during those 5 s fold into the same cycle). It reloads the
// recent sessions, needs a signed-in account, checks that the production
// API answers with a client configuration, then shares at most one batch of
// sessions and asks for at most four step batches, each phase only when the
// configuration's capability for it is present at version 1. The uploads
// themselves run in the account task; this loop marks what the service
// confirmed. No failure of a cycle is shown: the next cycle retries.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "native-core/auth/account_gate.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/services/loops.hpp"
#include "native-core/session_uploads.hpp"

namespace services {

namespace {

template <class Capability>
bool capable(const std::optional<Capability>& capability) {
    return capability && capability->version == 1;
}

// A session batch ready to send, built under one holding of the tracker lock.
struct PreparedBatch {
    std::vector<session_uploads::UploadSession> sessions;
    std::string document;
};

base::Result<std::optional<PreparedBatch>> prepare_session_batch(
    const Handle& services, const auth::AccountIdentity& identity) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    SessionTracker& tracker = *cell->tracker;
    tracker.sync_account(services->account);
    auto batch = tracker.prepare_upload_batch(store_identity(identity));
    if (!batch)
        return base::fail(std::move(batch.error()));
    if (batch->empty())
        return std::optional<PreparedBatch>{};
    auto body = session_uploads::build_upload_body(tracker.store(), *batch);
    if (!body)
        return base::fail(std::move(body.error()));
    return std::optional<PreparedBatch>(PreparedBatch{std::move(*batch), body->dump()});
}

// Applies the service's reply to the batch; on success reloads the recent
// sessions, raises `tracker_changed` and, when the batch was full and
// steps may be shared, asks for another cycle.
base::Status apply_session_reply(const Handle& services, const auth::AccountIdentity& identity,
                                 const std::vector<session_uploads::UploadSession>& sessions,
                                 const std::string& reply_body, bool steps_capable) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return base::fail(std::string(kStateUnavailable));
    SessionTracker& tracker = *cell->tracker;
    auth::ServiceAccountGate gate(services->account, &cell->step_sharing);
    auto marked = session_uploads::mark_session_uploaded_for_account(
        tracker.store(), gate, store_identity(identity), sessions, reply_body, tracker.clock());
    if (!marked)
        return base::fail(std::move(marked.error()));
    tracker.reload_recent_sessions(tracker.wall_now());
    services->tracker_changed.send(rt::Unit{});
    if (sessions.size() == kFullSessionBatch && steps_capable)
        tracker.send_sync_wake();
    return base::ok();
}

// Raises a signal under the tracker lock; nothing when it is poisoned.
void raise_tracker_changed(const Handle& services) {
    auto cell = services->tracker.lock();
    if (!cell.poisoned())
        services->tracker_changed.send(rt::Unit{});
}

void raise_sync_wake(const Handle& services) {
    auto cell = services->tracker.lock();
    if (!cell.poisoned())
        cell->tracker->send_sync_wake();
}

rt::Task<base::Status> run_session_phase(Handle services, bool steps_capable) {
    auto identity = services->account.current_identity();
    if (!identity || !identity->authenticated)
        co_return base::ok();

    auto prepare = [services, captured = *identity] {
        return prepare_session_batch(services, captured);
    };
    auto prepared = co_await rt::spawn_blocking(std::move(prepare));
    if (!prepared)
        co_return base::fail(std::move(prepared.error()));
    if (!*prepared)
        co_return base::ok();
    PreparedBatch batch = std::move(**prepared);

    auto again = services->account.current_identity();
    if (!again)
        co_return base::fail(std::move(again.error()));
    if (!again->authenticated || again->account_id != identity->account_id ||
        again->generation != identity->generation)
        co_return base::fail(std::string(kSignInToShare));

    auto channel = rt::oneshot<base::Result<std::string>>();
    auto answer = std::move(channel.second);
    auth::request::ShareGameSessions request{std::move(batch.document), std::move(channel.first)};
    if (!services->account.try_queue_service_request(std::move(request)))
        co_return base::fail(std::string(kAccountBusy));
    auto answered = co_await answer.recv();
    if (!answered)
        co_return base::fail(std::string(kSessionSharingCanceled));
    if (!*answered)
        co_return base::fail(std::move(answered->error()));

    auto apply = [services, captured = *identity, sessions = std::move(batch.sessions),
                  body = std::move(**answered), steps_capable] {
        return apply_session_reply(services, captured, sessions, body, steps_capable);
    };
    auto applied = co_await rt::spawn_blocking(std::move(apply));
    co_return applied;
}

// Confirms a step reply against its batch and marks its intervals; true
// when some interval was marked.
bool confirm_step_reply(const Handle& services, const auth::AccountIdentity& identity,
                        const std::shared_ptr<local_store::LocalStore>& store,
                        const local_store::StepUploadBatch& batch, const std::string& body) {
    const base::Clock* clock = nullptr;
    {
        auto cell = services->tracker.lock();
        if (cell.poisoned())
            return false;
        clock = &cell->tracker->clock();
    }
    auth::ServiceAccountGate gate(services->account);
    auto marked = session_uploads::mark_step_intervals_uploaded_for_account(
        *store, gate, store_identity(identity), *identity.account_id, batch, body, *clock);
    if (!marked || *marked == 0)
        return false;
    raise_tracker_changed(services);
    return true;
}

rt::Task<base::Status> run_step_phase(Handle services, std::string& step_cursor) {
    auto identity = services->account.current_identity();
    if (!identity || !identity->account_id || !identity->authenticated)
        co_return base::ok();
    auto store = shared_handle(services);
    if (!store)
        co_return base::ok();

    std::vector<std::string> skipped_sessions;
    bool progress = false;
    for (int request_number = 0; request_number < kStepRequestsPerCycle; ++request_number) {
        auto current = services->account.current_identity();
        if (!current)
            co_return base::fail(std::move(current.error()));
        if (*current != *identity)
            co_return base::fail(std::string(kStepsAccountChanged));

        auto channel = rt::oneshot<auth::StepShareOutcome>();
        auto answer = std::move(channel.second);
        auth::request::ShareWalkingPadSteps request{
            auth::StepBatchQuery{step_cursor, skipped_sessions, *store}, *identity->account_id,
            std::move(channel.first)};
        if (!services->account.try_queue_service_request(std::move(request)))
            co_return base::fail(std::string(kAccountBusy));
        auto answered = co_await answer.recv();
        if (!answered)
            co_return base::fail(std::string(kStepSharingCanceled));

        if (std::holds_alternative<auth::step_share::NothingToUpload>(*answered))
            co_return base::ok();
        if (auto* failed = std::get_if<auth::step_share::Failed>(&*answered)) {
            // A batch that went out without an answer still moves the cursor.
            if (failed->batch)
                step_cursor = failed->batch->upload_id;
            co_return base::fail(std::move(failed->sentence));
        }
        auto& sent = std::get<auth::step_share::Sent>(*answered);
        step_cursor = sent.batch.upload_id;
        const std::uint16_t status = sent.response.status;
        if (status == 200 && sent.response.body) {
            auto confirm = [services, captured = *identity, handle = *store,
                            batch = std::move(sent.batch), body = std::move(*sent.response.body)] {
                return confirm_step_reply(services, captured, handle, batch, body);
            };
            auto confirmed = co_await rt::spawn_blocking(std::move(confirm));
            if (confirmed && *confirmed) {
                progress = true;
                continue;
            }
            skipped_sessions.push_back(step_cursor);
        } else if (status == 200 || status == 400 || status == 409) {
            skipped_sessions.push_back(step_cursor);
        } else {
            co_return base::fail("WalkingPad step sharing returned HTTP " + std::to_string(status) +
                                 ".");
        }
    }
    if (progress)
        raise_sync_wake(services);
    co_return base::ok();
}

// One cycle; its failure sentence is dropped by the caller.
rt::Task<base::Status> run_sync_cycle(Handle services, SyncPorts ports, std::string& step_cursor) {
    auto refresh = [services] { refresh_recent_sessions(services); };
    auto refreshed = co_await rt::spawn_blocking(std::move(refresh));
    (void)refreshed;

    auto identity = services->account.current_identity();
    if (!identity || !identity->authenticated)
        co_return base::ok();

    https::Cancellation cancel;
    https::CancelOnDrop cancel_on_drop(cancel);
    auto check = [client_of = std::move(ports.api_client), cancel, timeout = ports.config_timeout] {
        auto client = client_of ? client_of() : backend::shared_api_client();
        return backend::check_production_blocking(client.get(), cancel, timeout);
    };
    auto config = co_await rt::spawn_blocking(std::move(check));
    cancel_on_drop.disarm();
    if (!config)
        co_return base::fail(std::move(config.error()));

    const bool steps_capable = capable(config->desktop_movement_steps);
    if (capable(config->play_sessions)) {
        auto sessions = run_session_phase(services, steps_capable);
        auto shared = co_await std::move(sessions);
        (void)shared;  // ends only this phase
    }
    if (steps_capable) {
        auto steps = run_step_phase(services, step_cursor);
        auto shared = co_await std::move(steps);
        if (!shared)
            co_return shared;
    }
    co_return base::ok();
}

}  // namespace

rt::Task<> run_sync_loop(Handle services, rt::WatchReceiver<rt::Unit> sync_wake, SyncPorts ports) {
    // The session whose step batch went out last: the account task offers
    // the next batch from a session after it, so cycles walk the sessions
    // in turn.
    std::string step_cursor;
    for (;;) {
        auto pause = rt::sleep(kSyncPause);
        struct Woke {
            std::optional<rt::Unit> pause_over;
            std::optional<bool> asked;
        };
        auto woke = co_await rt::select<Woke>(std::move(pause), sync_wake.changed());
        if (woke.asked) {
            if (!*woke.asked)
                co_return;
            co_await rt::sleep(kSyncSettle);
            sync_wake.mark_seen();  // raises during the settle delay join this cycle
        }
        if (services->shutting_down.load())
            co_return;
        auto cycle = run_sync_cycle(services, ports, step_cursor);
        auto outcome = co_await std::move(cycle);
        (void)outcome;
    }
}

}  // namespace services
