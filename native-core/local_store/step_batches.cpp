// Step upload batches: the sessions whose walking-pad steps are due, handed
// out one at a time in turn of their upload ids, and the marking of the
// intervals that the service confirmed. Works on the movement connection,
// holding its mutex; the repair that a failed save asked for runs first.

#include <algorithm>
#include <string>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "native-core/local_store/rows.hpp"

namespace local_store {
namespace {

using rows::fail;
using rows::kDataNotRead;
using rows::kStorageUnavailable;

using rows::kNotSaved;

// One more row than a batch holds tells whether more follow.
constexpr std::int64_t kIntervalProbe = static_cast<std::int64_t>(kStepUploadBatchLimit) + 1;

// Puts the walking-pad rows that a failed save left out of place back inside
// their sessions, in one transaction.
base::Status repair_pending_rows(LocalStore::ConnectionCell& cell) {
    return rows::in_immediate_transaction(
        cell, [](sqlite::Transaction& transaction) -> base::Status {
            if (!repair_movement_sessions(transaction.connection()))
                return fail(kNotSaved);
            return base::ok();
        });
}

}  // namespace

sqlite::Result<std::optional<StepUploadBatch>> select_next_step_upload(
    sqlite::Connection& connection, std::string_view key, std::string_view cursor) {
    // Sessions after the cursor come first, then the turn wraps round to the
    // smallest id, which may be the cursor itself.
    StepUploadBatch batch;
    {
        auto next = sqlite::prepare(
            connection,
            "SELECT s.upload_id, s.started_at_ms, s.ended_at_ms FROM sessions s\n"
            "                     WHERE s.uploaded_at_ms > 0\n"
            "                       AND EXISTS (SELECT 1 FROM movement_step_consent WHERE "
            "account_key=?1 AND enabled=1)\n"
            "                       AND EXISTS (SELECT 1 FROM movement_step_intervals i WHERE "
            "i.account_key=?1\n"
            "                                   AND i.session_id=s.upload_id AND i.uploaded_at_ms "
            "IS NULL)\n"
            "                       AND NOT EXISTS (SELECT 1 FROM movement_step_samples p WHERE "
            "p.session_id=s.upload_id)\n"
            "                     ORDER BY (s.upload_id <= ?2), s.upload_id LIMIT 1",
            {key, cursor});
        if (!next)
            return sqlite::failure(std::move(next.error()));
        const auto row = next->step();
        if (!row)
            return sqlite::failure(row.error());
        if (!*row)
            return std::optional<StepUploadBatch>();
        sqlite::Reader reader(*next);
        batch.upload_id = reader.text(0);
        batch.started_at_ms = reader.uint64(1);
        batch.ended_at_ms = reader.uint64(2);
        if (auto read = reader.status(); !read)
            return sqlite::failure(std::move(read.error()));
    }

    auto intervals = sqlite::prepare(
        connection,
        "SELECT started_at_ms, ended_at_ms, steps FROM movement_step_intervals\n"
        "                 WHERE account_key = ?1 AND session_id = ?2 AND uploaded_at_ms IS NULL\n"
        "                 ORDER BY started_at_ms, ended_at_ms LIMIT ?3",
        {key, batch.upload_id, kIntervalProbe});
    if (!intervals)
        return sqlite::failure(std::move(intervals.error()));
    batch.intervals.reserve(kStepUploadBatchLimit);
    auto read = sqlite::for_each_row(*intervals, [&](const sqlite::Statement& row) {
        sqlite::Reader reader(row);
        const MovementStepInterval interval{reader.uint64(0), reader.uint64(1), reader.uint64(2)};
        if (batch.intervals.size() < kStepUploadBatchLimit)
            batch.intervals.push_back(interval);
        else
            batch.more = true;
        return reader.status();
    });
    if (!read)
        return sqlite::failure(std::move(read.error()));
    return std::optional<StepUploadBatch>(std::move(batch));
}

base::Result<std::optional<StepUploadBatch>> load_step_upload_batch(LocalStore& store,
                                                                    std::string_view identity,
                                                                    std::string_view cursor) {
    LocalStore::ConnectionCell* cell = store.movement_connection();
    if (cell == nullptr)
        return std::optional<StepUploadBatch>();

    // Concurrent loads that find the flag clear go straight on; the one that
    // took it repairs, and gives it back when the repair failed.
    if (store.take_movement_repair_pending()) {
        if (auto repaired = repair_pending_rows(*cell); !repaired) {
            store.set_movement_repair_pending();
            return tl::unexpected<std::string>(std::move(repaired.error()));
        }
        store.increase_revision();
    }

    const std::string key = account_key(identity);
    auto connection = cell->lock();
    if (connection.poisoned())
        return fail(kStorageUnavailable);
    auto batch = select_next_step_upload(*connection, key, cursor);
    if (!batch)
        return fail(kDataNotRead);
    return std::move(*batch);
}

base::Result<std::optional<StepUploadBatch>> LocalStore::next_step_upload_batch(
    std::string_view identity, std::string_view cursor, std::span<const std::string> pass_over) {
    std::string turn(cursor);
    // One more attempt than the list has entries: each passed-over session
    // moves the cursor past itself once.
    for (std::size_t attempt = 0;; ++attempt) {
        auto batch = load_step_upload_batch(*this, identity, turn);
        if (!batch || !*batch)
            return batch;
        const std::string& upload_id = (*batch)->upload_id;
        if (std::find(pass_over.begin(), pass_over.end(), upload_id) == pass_over.end())
            return batch;
        turn = upload_id;
        if (attempt == pass_over.size())
            return std::optional<StepUploadBatch>();
    }
}

base::Result<std::uint64_t> LocalStore::mark_step_intervals_uploaded(
    std::string_view identity, std::string_view upload_id,
    std::span<const MovementStepInterval> intervals, std::uint64_t uploaded_at_ms) {
    const std::string key = account_key(identity);
    ConnectionCell* cell = movement_connection();
    if (cell == nullptr)
        return fail(kStorageUnavailable);

    const auto changed = rows::in_immediate_transaction(
        *cell, [&](sqlite::Transaction& transaction) -> base::Result<std::uint64_t> {
            sqlite::Connection& connection = transaction.connection();
            std::uint64_t marked = 0;
            auto update = connection.prepare(
                "UPDATE movement_step_intervals SET uploaded_at_ms = ?6\n"
                "                     WHERE account_key = ?1 AND session_id = ?2 AND "
                "started_at_ms = ?3\n"
                "                       AND ended_at_ms = ?4 AND steps = ?5 AND "
                "uploaded_at_ms IS NULL");
            if (!update)
                return fail(kNotSaved);
            // Matched on the whole value: an interval trimmed, lengthened or
            // deleted since the batch was read stays unsent.
            for (const MovementStepInterval& interval : intervals) {
                if (!sqlite::rebind(*update,
                                    {key, upload_id, interval.started_at_ms, interval.ended_at_ms,
                                     interval.steps, uploaded_at_ms}) ||
                    !update->run()) {
                    return fail(kNotSaved);
                }
                marked += static_cast<std::uint64_t>(connection.changes());
            }
            return marked;
        });
    if (changed && *changed > 0)
        increase_revision();
    return changed;
}

}  // namespace local_store
