// Retention of local data: expired sessions and the walking-pad rows that
// belong to them are deleted, and the freed pages go back to the file system.
// Runs when the store opens, after every applied upload reply and whenever
// the recent sessions are reloaded; each run is a retry of the last one, so a
// failed run loses nothing.
//
// A session with step intervals still to upload must never go before its
// long cut-off. Only a connection that sees "walkingpad.sqlite" can tell
// which sessions have such intervals, so while that file exists but is not
// attached, no statement that looks for intervals runs at all.

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

#include "native-core/local_store/local_store.hpp"
#include "native-core/local_store/rows.hpp"

namespace local_store {
namespace {

using rows::fail;
using rows::kRetentionFailed;
using rows::kUnavailable;

// Every session that ended before the long cut-off goes, whatever its state;
// one no longer waiting for upload goes after the short cut-off unless it
// still has a step interval to upload.
constexpr std::string_view kDeleteOldSessions =
    "DELETE FROM sessions WHERE ended_at_ms < ?2 OR\n"
    "(uploaded_at_ms IS NOT NULL AND ended_at_ms < ?1 AND NOT EXISTS\n"
    "(SELECT 1 FROM movement_step_intervals i WHERE i.session_id=sessions.upload_id AND "
    "i.uploaded_at_ms IS NULL))";

// A session no longer waiting, with no interval to upload, stays only while
// it is among the most recent sessions of all states.
constexpr std::string_view kTrimHistory =
    "DELETE FROM sessions WHERE uploaded_at_ms IS NOT NULL AND seq NOT IN (SELECT seq FROM "
    "sessions ORDER BY ended_at_ms DESC, seq DESC LIMIT ?1)\n"
    "AND NOT EXISTS (SELECT 1 FROM movement_step_intervals i WHERE "
    "i.session_id=sessions.upload_id AND i.uploaded_at_ms IS NULL)";

// Of the sessions still to send (waiting, or with an interval to upload),
// the most recent stay.
constexpr std::string_view kTrimPending =
    "WITH pending AS (SELECT seq, ended_at_ms FROM sessions s WHERE uploaded_at_ms IS NULL OR "
    "EXISTS\n"
    "(SELECT 1 FROM movement_step_intervals i WHERE i.session_id=s.upload_id AND "
    "i.uploaded_at_ms IS NULL))\n"
    "DELETE FROM sessions WHERE seq IN (SELECT seq FROM pending ORDER BY ended_at_ms DESC,seq "
    "DESC LIMIT -1 OFFSET ?1)";

// The walking-pad rows of sessions that are neither in the history nor in
// progress. The subqueries leave NULL ids out, so that NOT IN keeps its
// meaning; they run after the session deletions, so the rows of every
// session deleted above go in the same run.
constexpr std::string_view kDeleteOrphanIntervals =
    "DELETE FROM movement_step_intervals\n"
    "WHERE session_id NOT IN (SELECT upload_id FROM sessions WHERE upload_id IS NOT NULL)\n"
    "AND session_id NOT IN (SELECT upload_id FROM active_session WHERE upload_id IS NOT NULL)";
constexpr std::string_view kDeleteOrphanSamples =
    "DELETE FROM movement_step_samples WHERE session_id NOT IN (SELECT upload_id FROM sessions "
    "WHERE upload_id IS NOT NULL) AND session_id NOT IN (SELECT upload_id FROM active_session "
    "WHERE upload_id IS NOT NULL)";

constexpr std::string_view kEmptyRecaps = "DELETE FROM movement_recaps";
constexpr std::string_view kVacuumLocal = "PRAGMA main.incremental_vacuum";
constexpr std::string_view kVacuumMovement = "PRAGMA movement.incremental_vacuum";

// `now` minus `age`, and 0 when now is the smaller.
std::uint64_t cut_off(std::uint64_t now_ms, std::uint64_t age_ms) {
    return now_ms < age_ms ? 0 : now_ms - age_ms;
}

// Prepares one statement, checks that it takes exactly the parameters given,
// binds them and runs it to its end.
bool run(sqlite::Connection& connection, std::string_view sql,
         std::initializer_list<sqlite::Parameter> parameters) {
    auto statement = connection.prepare(sql);
    if (!statement || statement->parameter_count() != static_cast<int>(parameters.size())) {
        return false;
    }
    return sqlite::bind(*statement, parameters) && statement->run();
}

// Whether "walkingpad.sqlite" is surely not in the data folder. A file that
// cannot be inspected may still hold steps to send, so it counts as present.
bool movement_file_absent(const std::filesystem::path& data_folder) {
    const auto path = data_folder / kMovementFileName;
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) == 0)
        return false;
    return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

base::Status prune_expired_data(sqlite::Connection& connection, std::uint64_t now_ms,
                                bool with_movement) {
    const std::uint64_t short_cut_off = cut_off(now_ms, kRetentionShortAgeMs);
    const std::uint64_t long_cut_off = cut_off(now_ms, kRetentionLongAgeMs);

    // One by one and without a transaction: what ran before a failure stays
    // applied, and the next run picks up from there.
    const bool done = run(connection, kDeleteOldSessions, {short_cut_off, long_cut_off}) &&
                      run(connection, kTrimHistory, {kRetentionHistoryKept}) &&
                      run(connection, kTrimPending, {kRetentionPendingKept}) &&
                      run(connection, kDeleteOrphanIntervals, {}) &&
                      run(connection, kDeleteOrphanSamples, {}) &&
                      run(connection, kEmptyRecaps, {}) && run(connection, kVacuumLocal, {}) &&
                      (!with_movement || run(connection, kVacuumMovement, {}));
    if (!done)
        return fail(kRetentionFailed);
    return base::ok();
}

base::Status prune_beside_detached_movement(sqlite::Connection& connection) {
    if (!run(connection, kEmptyRecaps, {}) || !run(connection, kVacuumLocal, {}))
        return fail(kRetentionFailed);
    return base::ok();
}

base::Status prune_expired_local(sqlite::Connection& local,
                                 const std::filesystem::path& data_folder, std::uint64_t now_ms) {
    if (movement_file_absent(data_folder))
        return prune_expired_data(local, now_ms, false);
    // The stand-in tables would make every session look free of unsent
    // intervals. Nothing is reported: the full run follows once the file is
    // attached, and a failure here must not cost the user their local data.
    (void)prune_beside_detached_movement(local);
    return base::ok();
}

base::Status LocalStore::prune_expired(std::uint64_t now_ms) {
    ConnectionCell* cell = movement_connection();
    if (cell == nullptr) {
        if (!local_)
            return base::fail(open_error_);
        auto connection = local_->lock();
        if (connection.poisoned())
            return fail(kUnavailable);
        // The movement connection is only ever installed under this mutex,
        // and the file only created there: while it is held, neither changes.
        cell = movement_connection();
        if (cell == nullptr)
            return prune_expired_local(*connection, data_folder_, now_ms);
    }

    // The movement connection sees "local.sqlite" as its main schema, so one
    // run prunes both files. A failed run is reported and retried by the next
    // trigger; it never falls back to the local connection, which cannot see
    // the intervals still to upload.
    auto connection = cell->lock();
    if (connection.poisoned())
        return fail(kUnavailable);
    return prune_expired_data(*connection, now_ms, true);
}

}  // namespace local_store
