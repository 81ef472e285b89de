// The upload queue of finished sessions. There is no queue table: a row of
// `sessions` waits while its uploaded_at_ms is NULL, is uploaded once it holds
// the confirmation time, and stays local only with 0. This file picks the
// rows that are due for an account, sums the walking-pad steps per session,
// applies the service's reply, and guards every write made on behalf of an
// upload or of step sharing against an account change in flight.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native-core/base/panic.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/local_store/rows.hpp"
#include "native-core/session_uploads.hpp"

namespace local_store {
namespace {

using rows::fail;

using rows::kNotSaved;
constexpr std::string_view kUnexpectedReply = "Unexpected session sharing reply.";
constexpr std::string_view kReplyMismatch = "Session sharing reply did not match the saved batch.";
constexpr std::string_view kAccountUnavailable = "Account state is unavailable.";
constexpr std::string_view kAccountChanged = "Account changed before local data could be saved.";

// Sessions that this account walked during count even when they ended before
// it was bound; a session with steps of another account is never sent, since
// it cannot belong to both.
constexpr std::string_view kSessionsAwaitingUpload =
    "SELECT s.upload_id, s.title, s.title_source, s.started_at_ms, s.ended_at_ms, s.end_reason\n"
    "FROM sessions s JOIN upload_state u ON u.account_key = ?1\n"
    "WHERE s.uploaded_at_ms IS NULL AND s.upload_id IS NOT NULL AND s.title IS NOT NULL\n"
    "AND s.title_source IS NOT NULL\n"
    "AND (s.ended_at_ms > u.since_ms OR EXISTS (\n"
    "SELECT 1 FROM movement_step_intervals i WHERE i.account_key = ?1 AND i.session_id = "
    "s.upload_id\n"
    "UNION ALL SELECT 1 FROM movement_step_samples m WHERE m.account_key = ?1 AND m.session_id = "
    "s.upload_id))\n"
    "AND NOT EXISTS (SELECT 1 FROM movement_step_intervals i\n"
    "WHERE i.session_id = s.upload_id AND i.account_key != ?1\n"
    "UNION ALL SELECT 1 FROM movement_step_samples m WHERE m.session_id = s.upload_id AND "
    "m.account_key != ?1)\n"
    "ORDER BY s.ended_at_ms, s.seq LIMIT ?2";

constexpr std::string_view kSummarizeSessionSteps =
    "SELECT i.session_id, SUM(i.steps), MAX(i.uploaded_at_ms IS NULL),\n"
    "s.title IS NULL OR s.title_source IS NULL OR s.uploaded_at_ms IS 0\n"
    "FROM movement_step_intervals i JOIN sessions s ON s.upload_id = i.session_id\n"
    "WHERE i.account_key = ?1 GROUP BY i.session_id";

// Runs `operation` with the wall-clock time while the account-state lock is
// held, if the account service still shows the account the work was
// prepared for.
template <class T, class Operation>
base::Result<T> guarded(AccountGate& gate, const AccountIdentity& captured,
                        const base::Clock& clock, Operation&& operation) {
    std::optional<base::Result<T>> outcome;
    const bool locked = gate.while_locked([&](const AccountGate::State& state) {
        // A sign-out, a new sign-in or a superseding request all change the
        // identity; the rows then belong to the batch of another account.
        if (state.closed || state.identity != captured) {
            outcome = fail(kAccountChanged);
            return;
        }
        outcome = operation(clock.wall_ms());
    });
    if (!locked)
        return fail(kAccountUnavailable);
    base::check(outcome.has_value(), "an account gate must run the work it was given");
    return std::move(*outcome);
}

}  // namespace

sqlite::Result<std::vector<session_uploads::UploadSession>> LocalStore::sessions_awaiting_upload(
    std::string_view key, sqlite::Connection& connection) {
    auto query =
        sqlite::prepare(connection, kSessionsAwaitingUpload, {key, kSessionUploadBatchLimit});
    if (!query)
        return sqlite::failure(std::move(query.error()));
    std::vector<session_uploads::UploadSession> sessions;
    auto read = sqlite::for_each_row(*query, [&](const sqlite::Statement& row) -> sqlite::Status {
        auto session = session_uploads::read_session_row(row);
        if (!session)
            return sqlite::failure(std::move(session.error()));
        sessions.push_back(std::move(*session));
        return {};
    });
    if (!read)
        return sqlite::failure(std::move(read.error()));
    return sessions;
}

sqlite::Result<std::vector<SessionStepSummary>> LocalStore::summarize_session_steps(
    std::string_view identity, sqlite::Connection& connection) {
    const std::string key = account_key(identity);
    auto query = sqlite::prepare(connection, kSummarizeSessionSteps, {key});
    if (!query)
        return sqlite::failure(std::move(query.error()));
    std::vector<SessionStepSummary> summaries;
    auto read = sqlite::for_each_row(*query, [&](const sqlite::Statement& row) {
        sqlite::Reader reader(row);
        SessionStepSummary summary;
        summary.session_id = reader.text(0);
        summary.steps = reader.uint64(1);
        summary.unsent = reader.int64(2) != 0;
        summary.local_only = reader.int64(3) != 0;
        summaries.push_back(std::move(summary));
        return reader.status();
    });
    if (!read)
        return sqlite::failure(std::move(read.error()));
    return summaries;
}

base::Result<std::uint64_t> LocalStore::mark_session_uploaded(
    std::span<const session_uploads::UploadSession> batch, std::string_view reply_body,
    std::uint64_t now_ms) {
    const auto reply = strict_json::read<session_uploads::Reply>(
        reply_body, {.max_bytes = session_uploads::kReplyMaxBytes});
    if (!reply)
        return fail(kUnexpectedReply);

    // Each id of the reply answers one session of the batch, and every
    // session gets an answer; otherwise the reply belongs to another batch
    // and nothing of it is trusted.
    std::set<std::string_view, std::less<>> unanswered;
    for (const auto& session : batch) unanswered.insert(session.id);
    const std::uint64_t distinct = unanswered.size();
    for (const auto* list : {&reply->accepted, &reply->known, &reply->rejected}) {
        for (const std::string& id : *list) {
            if (unanswered.erase(id) != 1)
                return fail(kReplyMismatch);
        }
    }
    if (!unanswered.empty())
        return fail(kReplyMismatch);

    if (!local_)
        return base::fail(open_error_);
    auto saved = rows::in_immediate_transaction(
        *local_, [&](sqlite::Transaction& transaction) -> base::Status {
            // Only waiting rows change: a session marked by an earlier
            // reply keeps its first mark.
            auto mark = transaction.connection().prepare(
                "UPDATE sessions SET uploaded_at_ms = ?2 WHERE upload_id = ?1 AND uploaded_at_ms "
                "IS "
                "NULL");
            if (!mark)
                return fail(kNotSaved);
            // 0 means local only, so a clock before 1970 still marks uploaded.
            const std::uint64_t uploaded_at = now_ms == 0 ? 1 : now_ms;
            const auto apply = [&](const std::vector<std::string>& ids, std::uint64_t value) {
                for (const std::string& id : ids) {
                    if (!sqlite::rebind(*mark, {std::string_view(id), value}) || !mark->run())
                        return false;
                }
                return true;
            };
            if (!apply(reply->accepted, uploaded_at) || !apply(reply->known, uploaded_at) ||
                !apply(reply->rejected, 0)) {
                return fail(kNotSaved);
            }
            return base::ok();
        });
    if (!saved)
        return tl::unexpected<std::string>(std::move(saved.error()));

    // The local mutex is released: retention takes its own.
    increase_revision();
    if (auto pruned = prune_expired(now_ms); !pruned)
        return tl::unexpected<std::string>(std::move(pruned.error()));
    return distinct;
}

// ------------------------------------------------------------ account guard

base::Result<std::uint64_t> mark_session_uploaded_for_account(
    LocalStore& store, AccountGate& gate, const AccountIdentity& captured,
    std::span<const session_uploads::UploadSession> batch, std::string_view reply_body,
    const base::Clock& clock) {
    return guarded<std::uint64_t>(gate, captured, clock, [&](std::uint64_t now_ms) {
        return store.mark_session_uploaded(batch, reply_body, now_ms);
    });
}

base::Result<std::uint64_t> mark_step_intervals_uploaded_for_account(
    LocalStore& store, AccountGate& gate, const AccountIdentity& captured,
    std::string_view identity, const StepUploadBatch& batch, std::string_view reply_body,
    const base::Clock& clock) {
    return guarded<std::uint64_t>(gate, captured, clock, [&](std::uint64_t now_ms) {
        return session_uploads::confirm_step_sharing_reply(store, identity, batch, reply_body,
                                                           now_ms);
    });
}

base::Status set_step_consent_for_account(LocalStore& store, AccountGate& gate,
                                          const AccountIdentity& captured,
                                          std::string_view identity, bool enabled,
                                          const base::Clock& clock) {
    return guarded<void>(gate, captured, clock, [&](std::uint64_t now_ms) -> base::Status {
        auto saved = store.set_step_consent(identity, enabled, now_ms);
        if (!saved)
            return saved;
        // The switch shows the cached state; it follows the saved choice only
        // when it describes the same account and generation, so a state read
        // for another account is never overwritten.
        StepSharingCache* cache = gate.step_sharing_cache();
        if (cache != nullptr && captured.account_id && cache->account_id == *captured.account_id &&
            cache->generation == captured.generation) {
            cache->enabled = enabled;
        }
        return saved;
    });
}

}  // namespace local_store
