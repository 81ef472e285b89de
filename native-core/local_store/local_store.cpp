// LocalStore: opening "local.sqlite" with the recovery of an interrupted
// session, settings rows, the active session and the session history.

#include "native-core/local_store/local_store.hpp"

#include <sys/stat.h>

#include <utility>

#include "native-core/local_store/rows.hpp"

namespace local_store {
namespace {

using rows::fail;
using rows::kNotRead;
using rows::kRetentionFailed;
using rows::kUnavailable;

using rows::kBusy;
using rows::kNotSaved;
// Used when reading, inserting or deleting fails during recovery; a failed commit reports
// kRecoveryNotCommitted instead.
constexpr std::string_view kRecoveryFailed =
    "An interrupted session could not be recovered; original retained.";
constexpr std::string_view kRecoveryNotCommitted = "An interrupted session could not be recovered.";
constexpr std::string_view kViewsFailed = "Local session views could not be initialized.";

// Indexed by the numeric value of EndReason, so the order must match the enumerators: index 3 is
// "interrupted" because Interrupted is 3. These texts are also what the sessions table stores, so
// renaming one makes rows already written with it unreadable.
constexpr std::array<std::string_view, 5> kEndReasonTexts{
    "user_stopped", "process_exited", "companion_closed", "interrupted", "switched"};
constexpr std::array<std::string_view, 5> kTitleSourceTexts{"catalog", "steam", "epic", "metadata",
                                                            "correction"};

// Maps a text to the enumerator whose value is its position in `texts`. The comparison is exact,
// and the cast is valid only while the array and the enum keep the same order.
template <class Enum, std::size_t N>
base::Result<Enum> parse_text(std::string_view text, const std::array<std::string_view, N>& texts,
                              std::string_view what) {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text)
            return static_cast<Enum>(i);
    }
    // Builds the list of accepted texts from the same array, so message and parser cannot drift
    // apart. For `what` = "title source" it reads: Unknown title source; expected one of
    // "catalog", "steam", "epic", "metadata", "correction".
    std::string message = "Unknown ";
    message += what;
    message += "; expected one of";
    for (std::size_t i = 0; i < N; ++i) {
        message += i == 0 ? " \"" : ", \"";
        message += texts[i];
        message += '"';
    }
    message += '.';
    return base::fail(std::move(message));
}

// The optional title source of a row; an unknown text fails the row.
std::optional<TitleSource> read_title_source(sqlite::Reader& row, int column) {
    // The column is tested for NULL first because a missing source is valid, whereas the parser
    // would reject it as an unknown text. Catalog below is only a placeholder for a failed parse.
    if (!row.optional_text(column))
        return std::nullopt;  // NULL, or a failure the reader keeps
    return row.parsed(column, parse_title_source, TitleSource::Catalog);
}

sqlite::Status bind_title_source(sqlite::Statement& statement, int index,
                                 std::optional<TitleSource> source) {
    return source ? statement.bind_text(index, to_text(*source)) : statement.bind_null(index);
}

// Reads the first active_session row, if there is one.
sqlite::Result<std::optional<ActiveSessionRecord>> read_active_session(
    sqlite::Connection& connection) {
    // No WHERE or LIMIT is needed: the table's CHECK(id = 1) on its primary key allows one row at
    // most.
    auto query = connection.prepare(
        "SELECT upload_id, app_name, title, title_source, started_at_ms, observed_at_ms, "
        "elapsed_secs FROM active_session");
    if (!query)
        return tl::unexpected<sqlite::Error>(std::move(query.error()));
    // The column numbers follow the order of the SELECT list above; change both together.
    return sqlite::first_row(*query, [](sqlite::Reader& row) {
        ActiveSessionRecord record;
        record.upload_id = row.optional_text(0);
        record.app_name = row.text(1);
        record.title = row.optional_text(2);
        record.title_source = read_title_source(row, 3);
        record.started_at_ms = row.uint64(4);
        record.observed_at_ms = row.uint64(5);
        record.elapsed_secs = row.uint64(6);
        return record;
    });
}

// Moves a session left in active_session by a run that never ended it into
// the history as "interrupted", in one transaction. On failure the row stays
// for the next start.
base::Status recover_interrupted_session(sqlite::Connection& connection) {
    // Immediate takes the write lock before the row is read, so no other writer can change it
    // between the read and the move. A database locked elsewhere fails here, before anything was
    // touched.
    auto transaction = sqlite::Transaction::begin(connection, sqlite::Transaction::Kind::Immediate);
    if (!transaction)
        return fail(kBusy);

    auto active = read_active_session(connection);
    if (!active)
        return fail(kRecoveryFailed);
    // With no leftover row nothing is written and the empty transaction is simply committed.
    if (const auto& left = *active) {
        const ActiveSessionRecord& row = *left;
        SessionRecord finished;
        finished.app_name = row.app_name;
        finished.upload_id = row.upload_id;
        finished.title = row.title;
        finished.title_source = row.title_source;
        finished.started_at_ms = row.started_at_ms;
        // The real end is unknown, so the last time the game was seen running stands in for it. A
        // session last observed at 61000 ends at 61000, even if this start comes days later.
        finished.ended_at_ms = row.observed_at_ms;
        finished.elapsed_secs = row.elapsed_secs;
        finished.end_reason = EndReason::Interrupted;
        // If the history already holds this upload_id, the insert succeeds without adding a row
        // and the leftover is still deleted below. The stored row wins, including its end reason.
        if (!insert_session(*transaction, finished))
            return fail(kRecoveryFailed);
        // Must share the transaction with the insert: deleting without the insert would lose the
        // session, and inserting without the delete would add a session that has no upload_id
        // again at the next start, since UNIQUE does not compare NULLs.
        if (!connection.exec("DELETE FROM active_session"))
            return fail(kRecoveryFailed);
    }
    if (!transaction->commit())
        return fail(kRecoveryNotCommitted);
    return base::ok();
}

// Empty TEMP copies of the walking-pad tables, so that statements which join
// them run unchanged on the local connection; they are never written.
base::Status create_shadow_tables(sqlite::Connection& connection) {
    static constexpr std::string_view kCreateTable = "CREATE TABLE";
    // Only the tables are copied. The "CREATE INDEX" entry fails the prefix test and is skipped,
    // as an index on empty tables would serve nothing.
    for (const auto& entry : kMovementSchema) {
        if (entry.sql.substr(0, kCreateTable.size()) != kCreateTable)
            continue;
        // Swaps the prefix and keeps the rest, so "CREATE TABLE movement_step_consent (...)"
        // becomes "CREATE TEMP TABLE movement_step_consent (...)". TEMP tables belong to this one
        // connection and vanish when it closes, leaving "local.sqlite" unchanged.
        std::string sql = "CREATE TEMP TABLE";
        sql += entry.sql.substr(kCreateTable.size());
        if (!connection.exec(sql))
            return fail(kViewsFailed);
    }
    return base::ok();
}

// Expects `query` to stand on a row whose columns come in the order of the SELECT in
// recent_sessions. The reader keeps a failure while the remaining fields are read, so one check at
// the end covers all columns.
sqlite::Result<SessionRecord> read_session_row(const sqlite::Statement& query) {
    sqlite::Reader row(query);
    SessionRecord record;
    record.upload_id = row.optional_text(0);
    record.app_name = row.text(1);
    record.title = row.optional_text(2);
    record.title_source = read_title_source(row, 3);
    record.started_at_ms = row.uint64(4);
    record.ended_at_ms = row.uint64(5);
    record.elapsed_secs = row.uint64(6);
    // UserStopped is only a fallback value: when the text is unknown, the error check below
    // discards the whole record.
    record.end_reason = row.parsed(7, parse_end_reason, EndReason::UserStopped);
    if (const auto& error = row.error())
        return tl::unexpected<sqlite::Error>(*error);
    return record;
}

}  // namespace

// ------------------------------------------------------------------ records

std::string_view to_text(EndReason reason) {
    // at() throws std::out_of_range for a value that was cast from outside the enumerators, rather
    // than reading past the array.
    return kEndReasonTexts.at(static_cast<std::size_t>(reason));
}

std::string_view to_text(TitleSource source) {
    return kTitleSourceTexts.at(static_cast<std::size_t>(source));
}

// Also serves as the column parser in read_session_row, so a stored text it rejects makes that row
// unreadable.
base::Result<EndReason> parse_end_reason(std::string_view text) {
    return parse_text<EndReason>(text, kEndReasonTexts, "end reason");
}

base::Result<TitleSource> parse_title_source(std::string_view text) {
    return parse_text<TitleSource>(text, kTitleSourceTexts, "title source");
}

// Neither begins nor commits: the caller's transaction decides whether the row stays. Success does
// not prove that a row was added, because a conflict on upload_id is silently skipped. Sessions
// without an upload_id never conflict, so saving one twice stores two rows.
sqlite::Status insert_session(sqlite::Transaction& transaction, const SessionRecord& session) {
    auto insert = transaction.connection().prepare(
        "INSERT INTO sessions (upload_id, app_name, title, title_source, started_at_ms, "
        "ended_at_ms, elapsed_secs, end_reason, uploaded_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9) ON CONFLICT(upload_id) DO NOTHING");
    if (!insert)
        return tl::unexpected<sqlite::Error>(std::move(insert.error()));
    // All nine binds run, left to right, before the loop starts; the loop then returns the first
    // failure. The last one leaves uploaded_at_ms NULL, which marks the session as waiting for
    // upload.
    for (const auto& bound :
         {insert->bind_optional_text(1, session.upload_id), insert->bind_text(2, session.app_name),
          insert->bind_optional_text(3, session.title),
          bind_title_source(*insert, 4, session.title_source),
          insert->bind_uint64(5, session.started_at_ms),
          insert->bind_uint64(6, session.ended_at_ms), insert->bind_uint64(7, session.elapsed_secs),
          insert->bind_text(8, to_text(session.end_reason)), insert->bind_null(9)}) {
        if (!bound)
            return bound;
    }
    return insert->run();
}

// -------------------------------------------------------------------- store

LocalStore::LocalStore(std::filesystem::path data_folder, std::string open_error)
    : data_folder_(std::move(data_folder)), open_error_(std::move(open_error)) {}

// open_error_ stays empty here; a ready store is recognised by local_ being set, which is what the
// operations test.
LocalStore::LocalStore(std::filesystem::path data_folder, sqlite::Connection local,
                       sqlite::Connection movement)
    : data_folder_(std::move(data_folder)),
      local_(std::make_unique<ConnectionCell>(std::move(local))) {
    if (movement.is_open())
        install_movement_connection(std::move(movement));
}

// The cell remains owned by the store, so the pointer must not outlive it. A poisoned lock is not
// checked here; callers see that when they lock.
base::Result<LocalStore::ConnectionCell*> LocalStore::connection() {
    if (!local_)
        return base::fail(open_error_);
    return local_.get();
}

base::Status LocalStore::usable() {
    if (!local_)
        return base::fail(open_error_);
    // The lock is held only for this test, so the answer is a snapshot and a later operation still
    // has to check for itself. The call waits while another thread uses the connection.
    if (local_->lock().poisoned())
        return rows::fail(rows::kUnavailable);
    return base::ok();
}

// The mutex serialises installers, so only the first connection is kept. The cell is never
// replaced afterwards, which is why readers may keep the raw pointer without locking
// movement_install_.
bool LocalStore::install_movement_connection(sqlite::Connection connection) {
    std::lock_guard<std::mutex> lock(movement_install_);
    if (movement_owner_)
        return false;
    movement_owner_ = std::make_unique<ConnectionCell>(std::move(connection));
    // Readers load the pointer with acquire: they see the cell complete.
    movement_.store(movement_owner_.get(), std::memory_order_release);
    return true;
}

// Distinguishes three outcomes: an error, success with an empty optional when the key has no row,
// and success with the flag.
base::Result<std::optional<bool>> LocalStore::read_setting(std::string_view key) {
    if (!local_)
        return base::fail(open_error_);
    auto connection = local_->lock();
    if (connection.poisoned())
        return fail(kUnavailable);

    auto query = connection->prepare("SELECT value FROM settings WHERE key = ?1");
    if (!query || !query->bind_text(1, key))
        return fail(kNotRead);
    const auto row = query->step();
    if (!row)
        return fail(kNotRead);
    if (!*row)
        return std::optional<bool>();
    const auto value = query->column_int64(0);
    if (!value)
        return fail(kNotRead);
    return std::optional<bool>(*value != 0);
}

base::Status LocalStore::write_settings(std::span<const SettingRow> rows,
                                        std::string_view replaced_prefix) {
    if (!local_)
        return base::fail(open_error_);
    return rows::in_immediate_transaction(
        *local_, [&](sqlite::Transaction& transaction) -> base::Status {
            sqlite::Connection& connection = transaction.connection();
            // This test is essential: for an empty prefix, substr(key, 1, 0) equals '' for every
            // key, and the DELETE would empty the table.
            if (!replaced_prefix.empty()) {
                // Comparing with substr keeps the match literal and case-sensitive. With LIKE, the
                // underscores in a prefix such as "native_window_v1." would match any character.
                auto remove = sqlite::prepare(
                    connection, "DELETE FROM settings WHERE substr(key, 1, length(?1)) = ?1",
                    {replaced_prefix});
                if (!remove || !remove->run())
                    return fail(kNotSaved);
            }
            // Prepared after the delete, so new rows that carry the replaced prefix survive. If
            // `rows` repeats a key, the last value wins.
            auto upsert = connection.prepare(
                "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                "value = ?2");
            if (!upsert)
                return fail(kNotSaved);
            for (const SettingRow& row : rows) {
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset, so each round starts with reset. The chain stops at the first failure.
                if (!upsert->reset() || !upsert->bind_text(1, row.key) ||
                    !upsert->bind_int64(2, row.value) || !upsert->run())
                    return fail(kNotSaved);
            }
            return base::ok();
        });
}

base::Status LocalStore::write_setting(std::string_view key, bool flag) {
    // The span passed on points at this local row, which is fine because write_settings finishes
    // before it returns.
    const SettingRow row{std::string(key), flag ? 1 : 0};
    return write_settings({&row, 1});
}

base::Status LocalStore::delete_setting(std::string_view key) {
    if (!local_)
        return base::fail(open_error_);
    return rows::in_immediate_transaction(
        *local_, [&](sqlite::Transaction& transaction) -> base::Status {
            auto remove = sqlite::prepare(transaction.connection(),
                                          "DELETE FROM settings WHERE key = ?1", {key});
            if (!remove || !remove->run())
                return fail(kNotSaved);
            return base::ok();
        });
}

base::Status LocalStore::save_active_session(const std::optional<ActiveSessionRecord>& active,
                                             std::span<const SessionRecord> finished) {
    if (!local_)
        return base::fail(open_error_);
    // History and active row change together. When the game switches from A to B, A joins the
    // history and B takes over the active row in one commit; a crash in between leaves A still
    // active, to be recovered at the next start.
    auto saved = rows::in_immediate_transaction(
        *local_, [&](sqlite::Transaction& transaction) -> base::Status {
            sqlite::Connection& connection = transaction.connection();
            for (const auto& session : finished) {
                if (!insert_session(transaction, session))
                    return fail(kNotSaved);
            }
            if (active) {
                // The fixed id 1 makes each save overwrite the single row. Numbered parameters let
                // the insert and the update share the same seven bindings.
                auto upsert = connection.prepare_cached(
                    "INSERT INTO active_session (id, upload_id, app_name, title, title_source, "
                    "started_at_ms, observed_at_ms, elapsed_secs)\n"
                    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                    "ON CONFLICT(id) DO UPDATE SET upload_id = ?1, app_name = ?2, title = ?3, "
                    "title_source = ?4, started_at_ms = ?5, observed_at_ms = ?6, "
                    "elapsed_secs = ?7");
                if (!upsert)
                    return fail(kNotSaved);
                for (const auto& bound : {upsert->bind_optional_text(1, active->upload_id),
                                          upsert->bind_text(2, active->app_name),
                                          upsert->bind_optional_text(3, active->title),
                                          bind_title_source(*upsert, 4, active->title_source),
                                          upsert->bind_uint64(5, active->started_at_ms),
                                          upsert->bind_uint64(6, active->observed_at_ms),
                                          upsert->bind_uint64(7, active->elapsed_secs)}) {
                    if (!bound)
                        return fail(kNotSaved);
                }
                if (!upsert->run())
                    return fail(kNotSaved);
            } else {
                // Without this, the next start would find the ended session here and treat it as
                // interrupted.
                auto clear = connection.prepare_cached("DELETE FROM active_session");
                if (!clear || !clear->run())
                    return fail(kNotSaved);
            }
            return base::ok();
        });
    // A failed save leaves the steps unfolded and the revision unchanged.
    if (!saved)
        return saved;

    // The local mutex is released: the two connection mutexes are never held
    // together.
    fold_movement_steps(active, finished);
    // Raised after the fold, so a reader reacting to the new number finds the steps folded or the
    // repair flag set. Saving only the session in progress does not raise it.
    if (!finished.empty())
        increase_revision();
    return base::ok();
}

void LocalStore::fold_movement_steps(const std::optional<ActiveSessionRecord>& active,
                                     std::span<const SessionRecord> finished) {
    ConnectionCell* cell = movement_connection();
    if (cell == nullptr)
        return;
    // The sessions are safe in "local.sqlite" already. Steps that cannot be
    // folded now stay as they are and are repaired before the next upload.
    const auto folded = rows::in_immediate_transaction(
        *cell, [&](sqlite::Transaction& transaction) -> base::Status {
            sqlite::Connection& connection = transaction.connection();
            // Step rows are keyed by upload_id, so a session without one has nothing to clip.
            for (const auto& session : finished) {
                if (session.upload_id &&
                    !clip_session_intervals(connection, *session.upload_id, session.started_at_ms,
                                            session.ended_at_ms)) {
                    return fail(kNotSaved);
                }
            }
            // Passing false for `all` folds only samples that ended inside the window. With
            // observed_at_ms at 60000, a sample from 55000 to 65000 waits for a later save.
            if (active && active->upload_id &&
                !fold_samples_into_intervals(connection, *active->upload_id, active->started_at_ms,
                                             active->observed_at_ms, false)) {
                return fail(kNotSaved);
            }
            return base::ok();
        });
    // All sessions share one transaction, so a failure on one undoes the folding of the others
    // too; a single flag is therefore enough.
    if (!folded)
        set_movement_repair_pending();
}

base::Result<std::vector<SessionRecord>> LocalStore::recent_sessions() {
    if (!local_)
        return base::fail(open_error_);
    auto connection = local_->lock();
    if (connection.poisoned())
        return fail(kUnavailable);

    // seq grows with insertion and settles ties in ended_at_ms, which keeps the order stable
    // between calls.
    auto query = connection->prepare(
        "SELECT upload_id, app_name, title, title_source, started_at_ms, ended_at_ms, "
        "elapsed_secs, end_reason FROM sessions ORDER BY ended_at_ms DESC, seq DESC LIMIT ?1");
    if (!query || !query->bind_int64(1, kRecentSessionsLimit))
        return fail(kNotRead);
    std::vector<SessionRecord> sessions;
    sessions.reserve(static_cast<std::size_t>(kRecentSessionsLimit));
    // Each step has three outcomes: an error, the end of the rows, or a row. The record owns its
    // strings, since SQLite's column text is only valid until the next step.
    for (;;) {
        const auto row = query->step();
        if (!row)
            return fail(kNotRead);
        if (!*row)
            break;
        auto session = read_session_row(*query);
        if (!session)
            return fail(kNotRead);
        sessions.push_back(std::move(*session));
    }
    return sessions;
}

// --------------------------------------------------------------------- open

std::shared_ptr<LocalStore> open_local_store(const std::filesystem::path& data_folder,
                                             std::uint64_t now_ms) {
    const auto local_path = data_folder / kLocalFileName;
    auto opened = open_or_create_database(local_path, kLocalApplicationId, kLocalSchema);
    // Failure is reported through the store itself, so callers get a usable pointer and meet the
    // reason on their first operation.
    if (!opened)
        return std::make_shared<LocalStore>(data_folder, std::move(opened.error()));
    sqlite::Connection local = std::move(*opened);

    // Must precede opening the walking-pad file: that call repairs step rows of finished sessions
    // but skips the one in progress, so the interrupted session has to be in the history by then.
    if (auto recovered = recover_interrupted_session(local); !recovered) {
        return std::make_shared<LocalStore>(data_folder, std::move(recovered.error()));
    }

    // A walking-pad file that cannot be used now leaves the store without
    // steps; turning step sharing on tries again.
    sqlite::Connection movement;
    const auto movement_path = data_folder / kMovementFileName;
    struct stat metadata {};
    // Checked first so that merely starting the program does not create the file; enabling step
    // sharing does that.
    if (::stat(movement_path.c_str(), &metadata) == 0) {
        if (auto connection = open_movement_connection(local_path, movement_path)) {
            movement = std::move(*connection);
        }
    }

    // Needed even when the walking-pad file is attached, because the attachment belongs to the
    // other connection.
    base::Status prepared = create_shadow_tables(local);
    if (prepared) {
        // The movement connection is preferred because it sees both files, and so can tell which
        // sessions still have steps to send.
        prepared = movement.is_open() ? prune_expired_data(movement, now_ms, true)
                                      : prune_expired_local(local, data_folder, now_ms);
        if (!prepared)
            prepared = fail(kRetentionFailed);
    }
    // A retention failure makes the whole store a failed one, and both connections close on
    // return. The recovery above was committed already and stays.
    if (!prepared)
        return std::make_shared<LocalStore>(data_folder, std::move(prepared.error()));
    return std::make_shared<LocalStore>(data_folder, std::move(local), std::move(movement));
}

}  // namespace local_store
