// Walking-pad steps: the connection that sees "walkingpad.sqlite" attached to
// "local.sqlite", the per-account consent to share steps, and the rows that
// keep every stored step inside its game session: samples recorded while a
// session runs, and intervals of at most one minute that are uploaded.
//
// Everything that writes step rows runs on the movement connection, holding
// its mutex, inside one transaction; the local mutex is never held with it,
// except that the first enabling of step sharing holds the local mutex alone
// while it creates the movement connection.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/base/panic.hpp"
#include "native-core/base/text.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/local_store/rows.hpp"

namespace local_store {
namespace {

using rows::fail;
using rows::kDataNotRead;
using rows::kNotRead;
using rows::kStorageUnavailable;
using rows::kUnavailable;

constexpr std::string_view kPathInvalid = "WalkingPad path is invalid.";
constexpr std::string_view kRecoveryUnavailable = "WalkingPad recovery is unavailable.";
using rows::kNotSaved;

// Step counts are split and compared through products of two 64-bit values.
__extension__ typedef unsigned __int128 Wide;

// The part of a row [start, end) with `steps` that lies inside a window.
struct Part {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t steps;
};

// The part exists only when it is not empty and no longer than a stored row
// may be.
std::optional<Part> clip_to_window(std::uint64_t start, std::uint64_t end, std::uint64_t steps,
                                   std::uint64_t window_start, std::uint64_t window_end) {
    const std::uint64_t part_start = std::max(start, window_start);
    const std::uint64_t part_end = std::min(end, window_end);
    if (part_end <= part_start || part_end - part_start > kMaxStepIntervalMs)
        return std::nullopt;
    return Part{part_start, part_end, split_steps(steps, start, end, part_start, part_end)};
}

// Whether `part` may lengthen the interval [start, part.start) with `steps`:
// only at exactly the interval's step rate, so that a later proportional
// split of the merged interval still credits the steps to when they were
// walked, and only while the merged interval meets the step rule.
bool may_extend(std::uint64_t start, std::uint64_t steps, const Part& part) {
    if (start >= part.start || part.start - start > kMaxStepIntervalMs)
        return false;
    if (Wide{part.end - part.start} * steps != Wide{part.steps} * (part.start - start))
        return false;
    if (steps > UINT64_MAX - part.steps)
        return false;
    return meets_step_rule(start, part.end, steps + part.steps);
}

// --------------------------------------------------------------- recording

struct Recorded {
    bool any = false;       // a sample or an interval was written
    bool interval = false;  // an interval was written
};

struct CandidateSession {
    std::string id;
    std::uint64_t started_at_ms;
    std::uint64_t ended_at_ms;  // the reading's end for the session in progress
    bool active;
};

// The writes of one reading, inside the caller's transaction.
sqlite::Result<Recorded> record_reading(sqlite::Connection& connection, std::string_view key,
                                        const MovementStepInterval& reading) {
    const std::uint64_t start = reading.started_at_ms;
    const std::uint64_t end = reading.ended_at_ms;

    // Steps walked before the account agreed to share are never stored.
    {
        auto consent = sqlite::prepare(connection,
                                       "SELECT EXISTS(SELECT 1 FROM movement_step_consent WHERE "
                                       "account_key=?1 AND enabled=1 AND since_ms<=?2)",
                                       {key, start});
        if (!consent)
            return sqlite::failure(std::move(consent.error()));
        const auto row = consent->step();
        if (!row)
            return sqlite::failure(row.error());
        const auto shared = *row ? consent->column_int64(0) : sqlite::Result<std::int64_t>(0);
        if (!shared)
            return sqlite::failure(shared.error());
        if (*shared == 0)
            return Recorded{};
    }

    std::vector<CandidateSession> sessions;
    {
        auto query = sqlite::prepare(
            connection,
            "SELECT upload_id, started_at_ms, ended_at_ms, 0 FROM sessions\n"
            "                 WHERE ended_at_ms > ?1 AND started_at_ms < ?2 AND upload_id IS NOT "
            "NULL\n"
            "                 UNION ALL\n"
            "                 SELECT upload_id, started_at_ms, ?2, 1 FROM active_session\n"
            "                 WHERE started_at_ms < ?2 AND upload_id IS NOT NULL\n"
            "                 ORDER BY started_at_ms",
            {start, end});
        if (!query)
            return sqlite::failure(std::move(query.error()));
        auto read = sqlite::for_each_row(*query, [&](const sqlite::Statement& row) {
            sqlite::Reader reader(row);
            CandidateSession session;
            session.id = reader.text(0);
            session.started_at_ms = reader.uint64(1);
            session.ended_at_ms = reader.uint64(2);
            session.active = reader.int64(3) != 0;
            sessions.push_back(std::move(session));
            return reader.status();
        });
        if (!read)
            return sqlite::failure(std::move(read.error()));
    }

    // A reading where two sessions overlap belongs to neither. In start
    // order, any overlap shows between neighbours.
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        if (sessions[i - 1].ended_at_ms > sessions[i].started_at_ms)
            return Recorded{};
    }

    auto covered = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM movement_step_intervals\n"
        "                        WHERE session_id=?1 AND started_at_ms < ?3 AND ended_at_ms > ?2\n"
        "                        AND started_at_ms >= ?2 - 60000\n"
        "                        UNION ALL SELECT 1 FROM movement_step_samples WHERE "
        "session_id=?1\n"
        "                        AND started_at_ms < ?3 AND ended_at_ms > ?2 AND started_at_ms >= "
        "?2 - 60000)");
    if (!covered)
        return sqlite::failure(std::move(covered.error()));
    auto insert_sample = connection.prepare(
        "INSERT INTO movement_step_samples(account_key, session_id, started_at_ms, ended_at_ms, "
        "steps) VALUES (?1,?2,?3,?4,?5)");
    if (!insert_sample)
        return sqlite::failure(std::move(insert_sample.error()));

    Recorded recorded;
    for (const CandidateSession& session : sessions) {
        const auto part =
            clip_to_window(start, end, reading.steps, session.started_at_ms, session.ended_at_ms);
        if (!part)
            continue;

        // A reading that was stored already (or another one over the same
        // time) is not counted twice.
        if (auto bound = sqlite::rebind(*covered, {session.id, part->start, part->end}); !bound)
            return sqlite::failure(std::move(bound.error()));
        const auto row = covered->step();
        if (!row)
            return sqlite::failure(row.error());
        const auto exists = *row ? covered->column_int64(0) : sqlite::Result<std::int64_t>(0);
        if (!exists)
            return sqlite::failure(exists.error());
        if (auto reset = covered->reset(); !reset)
            return sqlite::failure(std::move(reset.error()));
        if (*exists != 0)
            continue;

        if (session.active) {
            // The session may still end earlier than the reading: it is kept
            // whole and clipped when it is folded.
            if (auto bound =
                    sqlite::rebind(*insert_sample, {key, session.id, start, end, reading.steps});
                !bound) {
                return sqlite::failure(std::move(bound.error()));
            }
            if (auto inserted = insert_sample->run(); !inserted)
                return sqlite::failure(std::move(inserted.error()));
        } else {
            if (auto inserted = insert_step_interval(connection, key, session.id, part->start,
                                                     part->end, part->steps);
                !inserted) {
                return sqlite::failure(std::move(inserted.error()));
            }
            recorded.interval = true;
        }
        recorded.any = true;
    }
    return recorded;
}

}  // namespace

// ------------------------------------------------------------------- rules

std::string account_key(std::string_view identity) {
    return base::to_lower_hex(base::sha256(identity));
}

bool meets_step_rule(std::uint64_t started_at_ms, std::uint64_t ended_at_ms, std::uint64_t steps) {
    if (ended_at_ms <= started_at_ms)
        return false;
    const std::uint64_t span = ended_at_ms - started_at_ms;
    if (span > kMaxStepIntervalMs)
        return false;
    return steps <= (span + 199) / 200 + 5;
}

std::uint64_t split_steps(std::uint64_t steps, std::uint64_t start, std::uint64_t end,
                          std::uint64_t part_start, std::uint64_t part_end) {
    base::check(start <= part_start && part_start < part_end && part_end <= end,
                "a split part lies inside its row");
    const Wide span = end - start;
    const Wide through_end = Wide{steps} * (part_end - start) / span;
    const Wide before_start = Wide{steps} * (part_start - start) / span;
    return static_cast<std::uint64_t>(through_end) - static_cast<std::uint64_t>(before_start);
}

// -------------------------------------------------------------- connection

base::Result<sqlite::Connection> open_movement_connection(
    const std::filesystem::path& local_path, const std::filesystem::path& movement_path) {
    // Only makes sure the file is checked (or created complete); the file is
    // used through the attachment below.
    if (auto checked =
            open_or_create_database(movement_path, kMovementApplicationId, kMovementSchema);
        !checked) {
        return tl::unexpected<std::string>(std::move(checked.error()));
    }

    auto opened = open_or_create_database(local_path, kLocalApplicationId, kLocalSchema);
    if (!opened)
        return opened;
    sqlite::Connection connection = std::move(*opened);

    // The name is handed to SQLite as text; bytes that are not UTF-8, or a
    // NUL that would cut it short, would name another file.
    const std::string& path_text = movement_path.native();
    if (!base::is_valid_utf8(path_text) || path_text.find('\0') != std::string::npos)
        return fail(kPathInvalid);

    {
        // The connection was opened without "create", and an attached file
        // is opened with the same flags: a file removed since the check above
        // is not created empty here.
        auto attach = sqlite::prepare(connection, "ATTACH DATABASE ?1 AS movement", {path_text});
        if (!attach || !attach->run())
            return fail(kStorageUnavailable);
    }
    if (!connection.exec("PRAGMA movement.synchronous=FULL"))
        return fail(kStorageUnavailable);

    {
        // Immediate: the repair reads and then writes, and a read transaction
        // cannot wait for another writer to finish when it turns into a write
        // (SQLite refuses it at once); taking the write lock up front waits
        // out the busy time-out instead.
        auto transaction =
            sqlite::Transaction::begin(connection, sqlite::Transaction::Kind::Immediate);
        if (!transaction)
            return fail(kRecoveryUnavailable);
        if (!repair_movement_sessions(connection))
            return fail(kRecoveryUnavailable);  // the guard rolls back
        if (!transaction->commit())
            return fail(kRecoveryUnavailable);
    }
    return connection;
}

// ----------------------------------------------------------------- consent

sqlite::Result<bool> select_step_consent(sqlite::Connection& connection, std::string_view key) {
    auto query = sqlite::prepare(
        connection, "SELECT enabled FROM movement_step_consent WHERE account_key = ?1", {key});
    if (!query)
        return sqlite::failure(std::move(query.error()));
    const auto row = query->step();
    if (!row)
        return sqlite::failure(row.error());
    if (!*row)
        return false;
    const auto enabled = query->column_int64(0);
    if (!enabled)
        return sqlite::failure(enabled.error());
    return *enabled != 0;
}

base::Result<bool> LocalStore::read_step_consent(std::string_view identity) {
    const std::string key = account_key(identity);
    if (ConnectionCell* cell = movement_connection()) {
        auto connection = cell->lock();
        if (connection.poisoned())
            return fail(kStorageUnavailable);
        const auto enabled = select_step_consent(*connection, key);
        if (!enabled)
            return fail(kDataNotRead);
        return *enabled;
    }

    // Without a walking-pad file the local connection's empty stand-in
    // tables answer: nobody shares steps yet.
    if (!local_)
        return base::fail(open_error_);
    auto connection = local_->lock();
    if (connection.poisoned())
        return fail(kUnavailable);
    const auto enabled = select_step_consent(*connection, key);
    if (!enabled)
        return fail(kNotRead);
    return *enabled;
}

base::Status LocalStore::set_step_consent(std::string_view identity, bool enabled,
                                          std::uint64_t now_ms) {
    if (movement_connection() == nullptr) {
        if (!local_)
            return base::fail(open_error_);
        // The local mutex keeps two first enablings from both creating the
        // connection. The movement mutex is not taken while it is held.
        auto local = local_->lock();
        if (local.poisoned())
            return fail(kUnavailable);
        if (movement_connection() == nullptr) {
            const auto movement_path = data_folder_ / kMovementFileName;
            // Disabling never creates the file. Only a file that is surely
            // absent means there is nothing to disable: a file that cannot
            // be inspected may still hold steps the user wants kept private,
            // and opening it reports why it cannot be reached.
            struct stat metadata {};
            if (!enabled && ::stat(movement_path.c_str(), &metadata) != 0 &&
                (errno == ENOENT || errno == ENOTDIR)) {
                return base::ok();
            }
            auto opened = open_movement_connection(data_folder_ / kLocalFileName, movement_path);
            if (!opened)
                return base::fail(std::move(opened.error()));
            install_movement_connection(std::move(*opened));
        }
    }

    const std::string key = account_key(identity);
    ConnectionCell* cell = movement_connection();
    if (cell == nullptr)
        return fail(kStorageUnavailable);
    auto saved = rows::in_immediate_transaction(
        *cell, [&](sqlite::Transaction& transaction) -> base::Status {
            sqlite::Connection& connection = transaction.connection();
            // A second choice equal to the first keeps the time of the first.
            auto upsert = sqlite::prepare(
                connection,
                "INSERT INTO movement_step_consent (account_key, enabled, since_ms) "
                "VALUES (?1, ?2, ?3)\n"
                "                 ON CONFLICT(account_key) DO UPDATE SET enabled = ?2, "
                "since_ms = ?3 WHERE enabled != ?2",
                {key, std::int64_t{enabled ? 1 : 0}, now_ms});
            if (!upsert || !upsert->run())
                return fail(kNotSaved);
            if (!enabled) {
                // Unsent steps go with the consent; what the service has
                // already accepted stays as the record of it.
                for (const std::string_view sql :
                     {"DELETE FROM movement_step_samples WHERE account_key = ?1",
                      "DELETE FROM movement_step_intervals WHERE account_key = ?1 AND "
                      "uploaded_at_ms IS NULL"}) {
                    auto remove = sqlite::prepare(connection, sql, {key});
                    if (!remove || !remove->run())
                        return fail(kNotSaved);
                }
            }
            return base::ok();
        });
    if (!saved)
        return saved;
    increase_revision();
    return base::ok();
}

// --------------------------------------------------------------- recording

base::Result<bool> LocalStore::record_step_sample(std::string_view identity,
                                                  const MovementStepInterval& reading) {
    ConnectionCell* cell = movement_connection();
    if (cell == nullptr ||
        !meets_step_rule(reading.started_at_ms, reading.ended_at_ms, reading.steps)) {
        return false;
    }

    const std::string key = account_key(identity);
    const auto written = rows::in_immediate_transaction(
        *cell, [&](sqlite::Transaction& transaction) -> base::Result<Recorded> {
            auto recorded = record_reading(transaction.connection(), key, reading);
            if (!recorded)
                return fail(kNotSaved);
            return *recorded;
        });
    if (!written)
        return tl::unexpected<std::string>(written.error());
    const Recorded recorded = *written;
    // Samples wait for their fold; only new intervals are something to send.
    if (recorded.interval)
        increase_revision();
    return recorded.any;
}

sqlite::Status insert_step_interval(sqlite::Connection& connection, std::string_view key,
                                    std::string_view session_id, std::uint64_t started_at_ms,
                                    std::uint64_t ended_at_ms, std::uint64_t steps) {
    auto insert = sqlite::prepare(connection,
                                  "INSERT INTO movement_step_intervals(account_key, session_id, "
                                  "started_at_ms, ended_at_ms, steps) VALUES (?1,?2,?3,?4,?5)",
                                  {key, session_id, started_at_ms, ended_at_ms, steps});
    if (!insert)
        return sqlite::failure(std::move(insert.error()));
    return insert->run();
}

// ------------------------------------------------------- clip, fold, repair

sqlite::Status clip_session_intervals(sqlite::Connection& connection, std::string_view session_id,
                                      std::uint64_t started_at_ms, std::uint64_t ended_at_ms) {
    struct Outside {
        std::int64_t seq;
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t steps;
    };
    std::vector<Outside> outside;
    {
        auto query = sqlite::prepare(
            connection,
            "SELECT seq, started_at_ms, ended_at_ms, steps FROM movement_step_intervals\n"
            "         WHERE session_id=?1 AND uploaded_at_ms IS NULL AND (started_at_ms<?2 OR "
            "ended_at_ms>?3)",
            {session_id, started_at_ms, ended_at_ms});
        if (!query)
            return sqlite::failure(std::move(query.error()));
        auto read = sqlite::for_each_row(*query, [&](const sqlite::Statement& row) {
            sqlite::Reader reader(row);
            outside.push_back(
                {reader.int64(0), reader.uint64(1), reader.uint64(2), reader.uint64(3)});
            return reader.status();
        });
        if (!read)
            return read;
    }

    for (const Outside& interval : outside) {
        const auto part = clip_to_window(interval.start, interval.end, interval.steps,
                                         started_at_ms, ended_at_ms);
        auto change =
            part ? sqlite::prepare(connection,
                                   "UPDATE movement_step_intervals SET started_at_ms=?2, "
                                   "ended_at_ms=?3, steps=?4 WHERE seq=?1",
                                   {interval.seq, part->start, part->end, part->steps})
                 : sqlite::prepare(connection, "DELETE FROM movement_step_intervals WHERE seq=?1",
                                   {interval.seq});
        if (!change)
            return sqlite::failure(std::move(change.error()));
        if (auto changed = change->run(); !changed)
            return changed;
    }
    return fold_samples_into_intervals(connection, session_id, started_at_ms, ended_at_ms, true);
}

sqlite::Status fold_samples_into_intervals(sqlite::Connection& connection,
                                           std::string_view session_id,
                                           std::uint64_t window_start_ms,
                                           std::uint64_t window_end_ms, bool all) {
    struct Sample {
        std::string key;
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t steps;
    };
    const std::int64_t all_flag = all ? 1 : 0;
    std::vector<Sample> samples;
    {
        // Without `all`, a sample still running past the window waits for a
        // later fold.
        auto query = sqlite::prepare_cached(
            connection,
            "SELECT account_key, started_at_ms, ended_at_ms, steps FROM movement_step_samples\n"
            "         WHERE session_id=?1 AND (?2 OR ended_at_ms<=?3) ORDER BY started_at_ms",
            {session_id, all_flag, window_end_ms});
        if (!query)
            return sqlite::failure(std::move(query.error()));
        auto read = sqlite::for_each_row(*query, [&](const sqlite::Statement& row) {
            sqlite::Reader reader(row);
            samples.push_back(
                {reader.text(0), reader.uint64(1), reader.uint64(2), reader.uint64(3)});
            return reader.status();
        });
        if (!read)
            return read;
    }
    // Nothing to fold, and so nothing to delete: a session without a pad
    // saves every 2 seconds.
    if (samples.empty())
        return {};

    auto find = connection.prepare(
        "SELECT seq, started_at_ms, steps FROM movement_step_intervals\n"
        "             WHERE account_key=?1 AND session_id=?2 AND started_at_ms >= ?3-60000 AND "
        "ended_at_ms=?4 AND uploaded_at_ms IS NULL\n"
        "             ORDER BY started_at_ms DESC LIMIT 1");
    if (!find)
        return sqlite::failure(std::move(find.error()));
    for (const Sample& sample : samples) {
        const auto part =
            clip_to_window(sample.start, sample.end, sample.steps, window_start_ms, window_end_ms);
        if (!part)
            continue;  // nothing of it lies inside the session

        // The newest unsent interval of the same account that ends exactly
        // where this part begins.
        struct Found {
            std::int64_t seq;
            std::uint64_t start;
            std::uint64_t steps;
        };
        std::optional<Found> found;
        if (auto bound = sqlite::rebind(*find, {sample.key, session_id, part->end, part->start});
            !bound) {
            return bound;
        }
        const auto row = find->step();
        if (!row)
            return sqlite::failure(row.error());
        if (*row) {
            sqlite::Reader reader(*find);
            found = Found{reader.int64(0), reader.uint64(1), reader.uint64(2)};
            if (auto read = reader.status(); !read)
                return read;
        }
        if (auto reset = find->reset(); !reset)
            return reset;

        if (found && may_extend(found->start, found->steps, *part)) {
            auto extend = sqlite::prepare(
                connection,
                "UPDATE movement_step_intervals SET ended_at_ms=?2,steps=?3 WHERE seq=?1",
                {found->seq, part->end, found->steps + part->steps});
            if (!extend)
                return sqlite::failure(std::move(extend.error()));
            if (auto extended = extend->run(); !extended)
                return extended;
        } else if (auto inserted = insert_step_interval(connection, sample.key, session_id,
                                                        part->start, part->end, part->steps);
                   !inserted) {
            return inserted;
        }
    }

    auto remove = sqlite::prepare(
        connection,
        "DELETE FROM movement_step_samples WHERE session_id=?1 AND (?2 OR ended_at_ms<=?3)",
        {session_id, all_flag, window_end_ms});
    if (!remove)
        return sqlite::failure(std::move(remove.error()));
    return remove->run();
}

sqlite::Status repair_movement_sessions(sqlite::Connection& connection) {
    struct Session {
        std::string id;
        std::uint64_t start;
        std::uint64_t end;
    };
    std::vector<Session> sessions;
    {
        auto query = connection.prepare(
            "SELECT DISTINCT s.upload_id, s.started_at_ms, s.ended_at_ms FROM "
            "movement_step_samples "
            "p JOIN sessions s ON s.upload_id=p.session_id\n"
            "         UNION SELECT DISTINCT s.upload_id, s.started_at_ms, s.ended_at_ms FROM "
            "movement_step_intervals i JOIN sessions s ON s.upload_id=i.session_id\n"
            "             WHERE i.uploaded_at_ms IS NULL AND (i.started_at_ms<s.started_at_ms OR "
            "i.ended_at_ms>s.ended_at_ms)");
        if (!query)
            return sqlite::failure(std::move(query.error()));
        auto read = sqlite::for_each_row(*query, [&](const sqlite::Statement& row) {
            sqlite::Reader reader(row);
            sessions.push_back({reader.text(0), reader.uint64(1), reader.uint64(2)});
            return reader.status();
        });
        if (!read)
            return read;
    }
    for (const Session& session : sessions) {
        if (auto clipped =
                clip_session_intervals(connection, session.id, session.start, session.end);
            !clipped) {
            return clipped;
        }
    }
    return {};
}

}  // namespace local_store
