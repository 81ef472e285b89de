/*
 * Opens SQLite databases, compiles and runs SQL on them, and hands failures of the library back as
 * Error values. Connection owns the handle and gives out Statement objects: parameters are bound
 * first, step() or run() executes, and the column readers look at the row step() last reached. A
 * StatementCache is shared between a connection and the statements it lent, so either side may go
 * first. Transaction sends its BEGIN, COMMIT and ROLLBACK through that same cache. Dropping a lent
 * statement writes to the shared cache, so it needs the same exclusion between threads as a call
 * on the connection.
 */
#include "native-core/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>
#include <utility>

#include "native-core/base/panic.hpp"

namespace sqlite {
namespace {

tl::unexpected<Error> failure(int code, std::string message) {
    return tl::unexpected<Error>(Error{code, std::move(message)});
}

// True for an empty range as well. The cast matters because std::isspace is undefined for negative
// values, which bytes of 0x80 and above become where char is signed.
bool only_blanks(const char* begin, const char* end) {
    for (; begin < end; ++begin) {
        if (!std::isspace(static_cast<unsigned char>(*begin)))
            return false;
    }
    return true;
}

}  // namespace

// The compiled statements of one connection, by text. Each is either idle
// here (reset, no bindings) or lent to exactly one Statement. A closed
// connection leaves no entry: a statement that finds no entry of its own
// when it comes back finalizes itself.
struct StatementCache {
    struct Entry {
        std::string sql;
        // Owned by the cache while idle. While `lent` is set, the Statement holding the same
        // pointer is responsible for it.
        sqlite3_stmt* stmt = nullptr;
        bool lent = false;
    };
    // Entries are only added, never evicted one by one, until close() empties the list, so a plain
    // linear search is enough.
    std::vector<Entry> entries;  // at most Connection::kCachedStatements
};

// ---------------------------------------------------------------- Connection

Connection::~Connection() {
    close();
}

// Statements keep the raw sqlite3 handle, not a pointer to the Connection, so those already given
// out keep working after the move. The source is left closed and its destructor does nothing.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

// The old database is closed before its handle is overwritten. Without the self-check, assigning a
// connection to itself would close it.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
    // The open call takes a C string, which ends at the first NUL: without this check "a.db", NUL,
    // "x" would silently open "a.db".
    if (path.find('\0') != std::string::npos) {
        return failure(SQLITE_CANTOPEN, "database path holds a NUL byte");
    }
    // This library is built to read "file:" names as URIs even without the
    // URI flag. A plain path must keep meaning the file it names, so such a
    // (necessarily relative) name is anchored at the current folder.
    std::string name = path;
    // rfind with position 0 tests the prefix only. For example "file:notes.db" becomes
    // "./file:notes.db", while "data/file:x" is left alone.
    if (!options.uri && name.rfind("file:", 0) == 0)
        name = "./" + name;

    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // SQLite accepts the create flag only together with read-write, so `create` has no effect on a
    // read-only open.
    if (options.create && !options.read_only)
        flags |= SQLITE_OPEN_CREATE;
    if (options.uri)
        flags |= SQLITE_OPEN_URI;
    if (options.no_mutex)
        flags |= SQLITE_OPEN_NOMUTEX;
    // Gives the open call itself extended codes; the switch further down needs a handle and so
    // comes too late for a failure here.
    flags |= SQLITE_OPEN_EXRESCODE;

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle that carries the detailed message; it is
        // null when not even the handle could be allocated. The message is copied into the Error
        // before the close below frees it.
        Error error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close_v2(db);
        return tl::unexpected<Error>(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    // From here the Connection owns the handle, so the early return below closes it.
    Connection connection(db);
    if (auto status = connection.set_busy_timeout(options.busy_timeout_ms); !status) {
        return tl::unexpected<Error>(std::move(status.error()));
    }
    return connection;
}

void Connection::close() {
    if (cache_ != nullptr) {
        // Idle statements would keep the connection from closing (and a
        // WAL file from its checkpoint) for as long as the cache lived.
        for (const auto& entry : cache_->entries) {
            // A lent statement is left alone because its Statement still holds the pointer and
            // would otherwise finalize it a second time.
            if (!entry.lent)
                sqlite3_finalize(entry.stmt);
        }
        // Dropping this connection's pointer is not enough, since lent statements share the cache.
        // Emptying the list is what makes release() find no entry and finalize.
        cache_->entries.clear();
        cache_.reset();
    }
    if (db_ != nullptr) {
        // The v2 form accepts statements that are still alive and puts off the real close until
        // the last is finalized; plain sqlite3_close would refuse with SQLITE_BUSY.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// Reads the handle's most recent error, so it has to run before any other call on that handle.
// `code` is used only when the connection is closed.
Error Connection::last_error(int code) const {
    if (db_ == nullptr)
        return Error{code, sqlite3_errstr(code)};
    return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

// Each statement is compiled only after the one before it has run, so later SQL may use tables
// made earlier in the text. A failure stops there, and what earlier statements committed stays.
Status Connection::exec(std::string_view sql) {
    if (db_ == nullptr)
        return failure(SQLITE_MISUSE, "connection is closed");
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        return failure(SQLITE_TOOBIG, "SQL too long");
    const char* tail = sql.data();
    const char* const end = sql.data() + sql.size();
    // With "CREATE TABLE a(x); CREATE TABLE b(x);" and a newline, `tail` moves past the first
    // semicolon, then past the second, and the remaining newline ends the loop. Empty text
    // succeeds without running anything.
    while (tail < end && !only_blanks(tail, end)) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
        if (rc != SQLITE_OK)
            return tl::unexpected<Error>(last_error(rc));
        if (raw == nullptr)
            break;  // only comments were left
        // Takes ownership at once, so every return below finalizes the compiled statement.
        Statement statement(raw, db_);
        if (statement.parameter_count() != 0) {
            return failure(SQLITE_MISUSE, "exec text takes parameters; prepare and bind it");
        }
        if (auto status = statement.run(); !status)
            return status;
        tail = next;
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    return compile(sql, 0);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (db_ == nullptr)
        return failure(SQLITE_MISUSE, "connection is closed");
    if (cache_ == nullptr)
        cache_ = std::make_shared<StatementCache>();
    auto& entries = cache_->entries;
    // Texts are compared byte for byte: the same SQL with different spacing is a separate entry
    // and takes another place.
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const StatementCache::Entry& e) { return e.sql == sql; });
    if (entry != entries.end() && !entry->lent) {
        entry->lent = true;
        // The new Statement starts with every parameter marked unbound, which matches the bindings
        // that release() cleared.
        Statement statement(entry->stmt, db_);
        statement.cache_ = cache_;
        return statement;
    }
    // The text's own statement is lent (the same text twice at once), or
    // the cache is full: this one is finalized when dropped.
    const bool keep = entry == entries.end() && entries.size() < kCachedStatements;
    // The persistent flag tells SQLite that the statement will be kept for long, so it goes easy
    // on its small pool of short-lived memory.
    auto statement = compile(sql, keep ? SQLITE_PREPARE_PERSISTENT : 0);
    if (!statement || !keep)
        return statement;
    // Recorded only after a successful compile, so SQL that fails takes no place. With 16 entries
    // present, a 17th text gets `keep` false and never reaches this line.
    entries.push_back({std::string(sql), statement->stmt_, true});
    statement->cache_ = cache_;
    return statement;
}

Result<Statement> Connection::compile(std::string_view sql, unsigned flags) {
    if (db_ == nullptr)
        return failure(SQLITE_MISUSE, "connection is closed");
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        return failure(SQLITE_TOOBIG, "SQL too long");
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
    if (rc != SQLITE_OK)
        return tl::unexpected<Error>(last_error(rc));
    // SQLite reports success with a null statement for text that is empty or only comments.
    if (raw == nullptr)
        return failure(SQLITE_MISUSE, "SQL text holds no statement");
    // Wrapped before the check of the tail so that a refusal finalizes it. For "SELECT 1; SELECT
    // 2" the tail is " SELECT 2" and the text is refused; a trailing newline passes.
    Statement statement(raw, db_);
    // A second statement in the text would silently never run.
    if (!only_blanks(tail, sql.data() + sql.size())) {
        return failure(SQLITE_MISUSE, "SQL text holds more than one statement");
    }
    return statement;
}

Status Connection::set_busy_timeout(int milliseconds) {
    if (db_ == nullptr)
        return failure(SQLITE_MISUSE, "connection is closed");
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK)
        return tl::unexpected<Error>(last_error(rc));
    return {};
}

// Asks SQLite instead of keeping a flag, because SQLite can end a transaction by itself after some
// errors. Transaction::rollback() relies on this.
bool Connection::in_transaction() const {
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE. COMMIT does not alter it, but
// the next write does.
std::int64_t Connection::changes() const {
    return db_ != nullptr ? sqlite3_changes64(db_) : 0;
}

void Connection::set_checkpoint_on_close(bool enabled) {
    if (db_ != nullptr) {
        // The option is a negative one, "no checkpoint on close", hence the inverted value:
        // enabling the checkpoint passes 0.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, nullptr);
    }
}

// ----------------------------------------------------------------- Statement

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db)
    : stmt_(stmt),
      db_(db),
      bound_(static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)), false) {}

Statement::~Statement() {
    release();
}

// The record of bound parameters travels along, so a statement may be bound first and moved
// afterwards without failing the check in step().
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      bound_(std::move(other.bound_)),
      cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
        bound_ = std::move(other.bound_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

// The members are emptied into locals first, which leaves this object blank and keeps the cache
// alive until the function ends.
void Statement::release() noexcept {
    sqlite3_stmt* const stmt = std::exchange(stmt_, nullptr);
    const std::shared_ptr<StatementCache> cache = std::move(cache_);
    bound_.clear();
    if (stmt == nullptr)
        return;
    if (cache != nullptr) {
        for (auto& entry : cache->entries) {
            // Matched by pointer, not by text, so only the very statement that was lent can free
            // its entry.
            if (entry.stmt == stmt) {
                // Ready for the next run, and holding no value (nor the
                // memory of a long text) until it is lent again. A read left
                // before its end lets go of the file here.
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
                entry.lent = false;
                return;
            }
        }
    }
    // Reached by statements that were never cached and by those whose connection has closed since.
    sqlite3_finalize(stmt);
}

Error Statement::last_error(int code) const {
    if (db_ == nullptr)
        return Error{code, sqlite3_errstr(code)};
    // The statement's own code is authoritative; the connection's message
    // explains it.
    return Error{code, sqlite3_errmsg(db_)};
}

// A result of SQLITE_OK proves that the index is valid, so ?1 maps to slot 0 and at() stays in
// range. A failed bind marks nothing.
Status Statement::bound(int index, int rc) {
    if (rc != SQLITE_OK)
        return tl::unexpected<Error>(last_error(rc));
    bound_.at(static_cast<std::size_t>(index - 1)) = true;
    return {};
}

// SQLite refuses binds with SQLITE_MISUSE once a statement has been stepped, even to its end,
// until it is reset.
Status Statement::bind_int64(int index, std::int64_t value) {
    return bound(index, sqlite3_bind_int64(stmt_, index, value));
}

// 9223372036854775807 is accepted and 9223372036854775808 refused; a bare cast would store the
// latter as a negative number.
Status Statement::bind_uint64(int index, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return failure(SQLITE_RANGE, "value does not fit a signed 64-bit integer");
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's text need not
// outlive the call. The explicit size means that no terminating NUL is needed.
Status Statement::bind_text(int index, std::string_view text) {
    return bound(index, sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                            SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_double(int index, double value) {
    return bound(index, sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_null(int index) {
    return bound(index, sqlite3_bind_null(stmt_, index));
}

// A present but empty string is bound as empty text, which is distinct from NULL.
Status Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
    return text ? bind_text(index, *text) : bind_null(index);
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_);
}

Result<bool> Statement::step() {
    if (stmt_ == nullptr)
        return failure(SQLITE_MISUSE, "statement is not prepared");
    // SQLite reads a parameter that was never bound as NULL; a statement
    // run like that stores or matches the wrong thing without a word.
    if (!sqlite3_stmt_busy(stmt_)) {
        // Checked only when a run starts: while rows are still being returned the statement is
        // busy and the scan is skipped. Marks survive a reset, as the bindings do.
        for (const bool set : bound_)
            base::check(set, "An SQL statement was run with a parameter left unbound.");
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Taken before the reset, which is another call on the handle, so the message belongs to this
    // step.
    Error error = last_error(rc);
    // Leave the statement ready for another run.
    sqlite3_reset(stmt_);
    return tl::unexpected<Error>(std::move(error));
}

// A plain INSERT finishes in its first step; a statement that yields rows goes round once for
// each.
Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return tl::unexpected<Error>(std::move(row.error()));
        if (!*row)
            return {};
    }
}

Status Statement::reset() {
    if (stmt_ == nullptr)
        return failure(SQLITE_MISUSE, "statement is not prepared");
    // A run that was left before its end finishes here; in autocommit mode
    // that includes committing what it wrote, which can fail (a busy file).
    const int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK)
        return tl::unexpected<Error>(last_error(rc));
    return {};
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

// The cast works because the enumerators equal SQLite's own type codes, 1 to 5. The readers ask
// for the type before fetching a value, since a conversion could change the answer.
Type Statement::column_type(int column) const {
    return static_cast<Type>(sqlite3_column_type(stmt_, column));
}

// Gives for example "column 2 holds text, not an integer".
Error Statement::wrong_type(int column, const char* wanted) const {
    const char* held = "a value";
    switch (column_type(column)) {
        case Type::Integer:
            held = "an integer";
            break;
        case Type::Float:
            held = "a real number";
            break;
        case Type::Text:
            held = "text";
            break;
        case Type::Blob:
            held = "a blob";
            break;
        case Type::Null:
            held = "NULL";
            break;
    }
    return Error{SQLITE_MISMATCH,
                 "column " + std::to_string(column) + " holds " + held + ", not " + wanted};
}

// With three columns, 0 to 2 are valid. The type is checked before the read because SQLite would
// otherwise convert, turning the text "abc" into 0.
Result<std::int64_t> Statement::column_int64(int column) const {
    if (column < 0 || column >= column_count())
        return failure(SQLITE_RANGE, "no such column");
    if (column_type(column) != Type::Integer) {
        return tl::unexpected<Error>(wrong_type(column, "an integer"));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// Only NULL in an existing column gives an empty success. A bad index falls through to
// column_int64(), which reports it.
Result<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
    if (column >= 0 && column < column_count() && column_type(column) == Type::Null) {
        return std::optional<std::int64_t>();
    }
    auto value = column_int64(column);
    if (!value)
        return tl::unexpected<Error>(std::move(value.error()));
    return std::optional<std::int64_t>(*value);
}

Result<std::uint64_t> Statement::column_uint64(int column) const {
    auto value = column_int64(column);
    if (!value)
        return tl::unexpected<Error>(std::move(value.error()));
    if (*value < 0) {
        return failure(SQLITE_RANGE,
                       "column " + std::to_string(column) + " holds a negative value");
    }
    return static_cast<std::uint64_t>(*value);
}

// Integers are accepted too: 5 reads as 5.0, and above 2^53 digits can be lost, so
// 9007199254740993 reads as 9007199254740992.
Result<double> Statement::column_double(int column) const {
    if (column < 0 || column >= column_count())
        return failure(SQLITE_RANGE, "no such column");
    const Type type = column_type(column);
    if (type != Type::Float && type != Type::Integer) {
        return tl::unexpected<Error>(wrong_type(column, "a number"));
    }
    return sqlite3_column_double(stmt_, column);
}

Result<std::string> Statement::column_text(int column) const {
    if (column < 0 || column >= column_count())
        return failure(SQLITE_RANGE, "no such column");
    if (column_type(column) != Type::Text) {
        return tl::unexpected<Error>(wrong_type(column, "text"));
    }
    // The text is fetched before its size because fetching may convert it to UTF-8, and the size
    // must count the converted bytes.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // The type is already known to be text, and empty text has a non-null pointer, so null can
    // only mean a failed allocation.
    if (bytes == nullptr)
        return failure(SQLITE_NOMEM, "out of memory reading a text column");
    // Copied because SQLite's buffer lasts only until the next step, reset or finalize. The
    // explicit size keeps any NUL bytes inside the text.
    return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
    if (column >= 0 && column < column_count() && column_type(column) == Type::Null) {
        return std::optional<std::string>();
    }
    auto value = column_text(column);
    if (!value)
        return tl::unexpected<Error>(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
}

// --------------------------------------------------------------- Transaction

namespace {

// Runs one of the guard's fixed statements, compiled once per connection:
// every write of the program goes through them.
Status run_cached(Connection& connection, std::string_view sql) {
    auto statement = connection.prepare_cached(sql);
    if (!statement)
        return tl::unexpected<Error>(std::move(statement.error()));
    // The status is complete before the local statement is dropped, which resets it and returns it
    // to the cache for the next transaction.
    return statement->run();
}

}  // namespace

// No guard exists until BEGIN has succeeded, so a failure here rolls nothing back. That matters
// for a nested begin, which SQLite refuses: the outer transaction stays open.
Result<Transaction> Transaction::begin(Connection& connection, Kind kind) {
    const auto status =
        run_cached(connection, kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!status)
        return tl::unexpected<Error>(status.error());
    // The guard keeps a plain pointer, so the Connection must outlive it and must not be moved
    // while the guard is open.
    return Transaction(connection);
}

// Clearing the source's flag leaves exactly one guard to end the transaction.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
    rollback();
}

Status Transaction::commit() {
    if (!open_)
        return failure(SQLITE_MISUSE, "transaction already ended");
    auto status = run_cached(*connection_, "COMMIT");
    if (!status) {
        // A COMMIT that fails as busy leaves the transaction open, so it is ended here. `open_`
        // must still be true at this point or rollback() would return at once; `status` already
        // holds its own copy of the message.
        rollback();
        return status;
    }
    open_ = false;
    return {};
}

void Transaction::rollback() {
    if (!open_)
        return;
    // Cleared before the SQL runs, so the destructor does not try again after an explicit or
    // failed rollback.
    open_ = false;
    if (connection_->in_transaction())
        (void)run_cached(*connection_, "ROLLBACK");
}

}  // namespace sqlite
