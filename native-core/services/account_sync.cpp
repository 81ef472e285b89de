// The session tracker and the signed-in account: the upload binding, the
// restart of a session whose walking-pad steps were shared when the account
// changes, the walking-pad readings and upload batches of the bound account,
// and the status record.

#include "native-core/auth/account_service.hpp"
#include "native-core/services/session_tracker.hpp"
#include "native-core/session_uploads.hpp"

namespace services {

namespace {

// Tells whether the upload binding still fits the account. The bind time and the movement consent
// are not compared, so a change of consent alone does not count as a new binding.
bool same_binding(const std::optional<UploadBinding>& binding,
                  const std::optional<auth::AccountIdentity>& identity) {
    const bool has_account = identity && identity->account_id;
    // With one side missing, they match just when both are: no binding and no account id is the
    // settled signed-out state, and nothing is rebound on each call.
    if (!binding || !has_account)
        return !binding && !has_account;
    return binding->account_id == *identity->account_id &&
           binding->generation == identity->generation &&
           binding->authenticated == identity->authenticated;
}

}  // namespace

void SessionTracker::sync_account(const auth::AccountService& account) {
    if (shutting_down)
        return;
    sync_account_with(account.current_identity());
}

// Brings the binding and then the remembered identity in line with the reading. A failed reading
// leaves `current` empty and is handled like having no account: the binding is dropped.
void SessionTracker::sync_account_with(const base::Result<auth::AccountIdentity>& reading) {
    if (shutting_down)
        return;
    const std::uint64_t bound_at = wall_now();
    std::optional<auth::AccountIdentity> current;
    if (reading)
        current = *reading;
    const std::optional<std::string> account_id = current ? current->account_id : std::nullopt;

    if (!same_binding(upload_binding, current)) {
        bool consent = false;
        if (account_id) {
            auto read = store_->read_step_consent(*account_id);
            // A consent record that cannot be read counts as no consent.
            consent = read && *read;
        }
        const bool consent_involved =
            (upload_binding && upload_binding->movement_consent) || consent;
        // Narrower than the test above: if account A goes from generation 3 to 4, the binding is
        // replaced, but this is false and the running session goes on.
        const bool account_changed =
            !upload_binding || !account_id || upload_binding->account_id != *account_id;
        if (consent_involved && active && account_changed) {
            // Steps walked so far belong to the old account: the session
            // ends here and the same game goes on in a new session.
            const ProcessIdentity noted = active->process();
            // Title and source are copied before the session is closed, because the session
            // started below takes them over.
            const auto title = active->title;
            const auto title_source = active->title_source;
            const auto observed = refresh_and_find(noted.pid);
            const Monotonic mono = monotonic_now();
            const std::uint64_t wall = wall_now();
            // The old session is extended to now just when there was no clock gap and the same
            // process is still found under its pid. Otherwise it ends at the observation it
            // already had.
            if (!gap_exceeded(mono, wall) && observed && *observed == noted)
                touch(observed, mono, wall);
            close_at_last_observation();
            // The new session starts from the clock readings used for the last touch, not from
            // fresh ones. It gets its own upload id, so the two parts stay separate uploads.
            if (start_manual_session(noted, observed, mono, wall)) {
                set_upload_id(new_upload_id());
                if (title && title_source)
                    truncate_title(*this, *title, *title_source);
            } else {
                auto_started = false;
            }
            persist();
            send_sync_wake();
        }

        // The binding changes after the restart, so the old session was closed and persisted while
        // the old binding was still in place.
        if (account_id) {
            upload_binding = UploadBinding{*account_id, current->generation, bound_at, consent,
                                           current->authenticated};
        } else {
            upload_binding.reset();
        }
        if (account_id && current->authenticated) {
            // A failure does not undo the binding, but the error kept here makes
            // save_movement_interval refuse readings and shows up in the status.
            if (auto bound = session_uploads::bind_upload_account(*store_, *account_id, bound_at);
                !bound) {
                save_error = bound.error();
            }
            send_sync_wake();
        }
    }

    std::optional<local_store::AccountIdentity> seen;
    if (current)
        seen = local_store::AccountIdentity{current->account_id, current->generation,
                                            current->authenticated};
    // An unchanged identity keeps the recognition state; the resets below are for a real change,
    // since what was recognised belongs to the previous identity.
    if (seen == identity)
        return;
    identity = std::move(seen);
    remembered_app.reset();
    candidates.clear();
    status_text = TrackingStatus::Identifying;
    recognition_message.reset();
    send_tick_wanted();
    send_tracker_changed();
}

base::Result<bool> SessionTracker::save_movement_interval(
    std::string_view account_id, std::uint64_t generation,
    const local_store::MovementStepInterval& interval) {
    // A reading must have started at or after the bind time: with a binding made at 1000, an
    // interval from 999 is refused and one from 1000 is accepted. Refusal is a plain false, not an
    // error.
    if (suspended || shutting_down || save_error || history_error || !upload_binding ||
        !upload_binding->movement_consent || upload_binding->account_id != account_id ||
        upload_binding->generation != generation ||
        upload_binding->bound_at_ms > interval.started_at_ms) {
        return false;
    }
    // The revision is noted before the write, so that the wakes below go out just when the store
    // really changed.
    const std::uint64_t revision = store_->revision();
    auto stored = store_->record_step_sample(account_id, interval);
    if (!stored)
        return stored;
    if (*stored && store_->revision() != revision) {
        send_sync_wake();
        send_tracker_changed();
    }
    return *stored;
}

base::Result<std::vector<session_uploads::UploadSession>> SessionTracker::prepare_upload_batch(
    const local_store::AccountIdentity& identity) {
    // A caller with an outdated identity gets an empty batch rather than an error, so there is
    // nothing to upload for it.
    if (!upload_binding || !identity.authenticated ||
        identity.generation != upload_binding->generation ||
        identity.account_id != upload_binding->account_id) {
        return std::vector<session_uploads::UploadSession>{};
    }
    // Binding is repeated with the original bind time before sessions are read, and here a failure
    // goes to the caller instead of into save_error.
    if (auto bound = session_uploads::bind_upload_account(*store_, upload_binding->account_id,
                                                          upload_binding->bound_at_ms);
        !bound) {
        return base::fail(std::move(bound.error()));
    }
    return session_uploads::pending_upload_sessions(*store_, upload_binding->account_id);
}

TrackerStatus SessionTracker::build_status(Monotonic mono_now, base::MonoTime instant_now,
                                           std::optional<std::string> error) const {
    TrackerStatus status;
    status.recent = recent;
    status.session = session_view(mono_now, instant_now);
    status.error = std::move(error);
    // Comes last because the text depends on whether a session and an error are present in the
    // status.
    status.tracking =
        tracking_status_text(*this, status.session.has_value(), status.error.has_value());
    return status;
}

TrackerStatus SessionTracker::status_snapshot() const {
    // A history error hides a save error when both are set.
    return build_status(monotonic_now(), clock_->mono(),
                        history_error ? history_error : save_error);
}

std::optional<std::string_view> tracking_pause_message(const SessionTracker& tracker) {
    // Shutdown is reported ahead of suspension when both hold.
    if (tracker.shutting_down)
        return kShuttingDown;
    if (tracker.suspended)
        return kSuspended;
    return std::nullopt;
}

}  // namespace services
