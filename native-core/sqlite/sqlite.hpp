// Ownership and checked access over the SQLite C library for every local
// database of the program: connections, prepared statements with bound
// parameters, column readers that insist on the stored type, and the
// transaction guard that every write goes through.
//
// Callers: local_store (local.sqlite, walkingpad.sqlite) and the recognition
// database. A Connection is not shared between threads by this layer; its
// owner keeps it behind a mutex (see LocalStore) and calls it from the
// blocking pool only. No locks are taken here.
//
// Failures carry SQLite's extended result code and its message. They are
// never shown to a user as they are: callers turn them into their own
// sentences.
//
// Statements a running program repeats every few seconds (the save of a
// running session, and every transaction's BEGIN and COMMIT) would spend
// most of their time compiling the same SQL text again. A connection keeps
// those compiled once: `prepare_cached` lends a statement from the
// connection's small cache, and the statement goes back there, reset and
// with no bindings left, when it is dropped. One-off statements use
// `prepare` and are finalized when dropped.
//
// A lent statement may outlive its connection (closed, or moved elsewhere):
// the cache is shared by the connection and the statements it lent, a
// closing connection finalizes its idle statements and empties it, and a
// statement that comes back to an emptied cache finalizes itself. Moving a
// connection moves its cache with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// Primary result codes that callers and tests look at (the low byte of an
// extended code). The values are SQLite's own.
inline constexpr int kError = 1;
inline constexpr int kBusy = 5;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraint = 19;
inline constexpr int kMismatch = 20;
inline constexpr int kMisuse = 21;
inline constexpr int kRange = 25;
inline constexpr int kNotADatabase = 26;

// One failure of the library.
struct Error {
    int code = kError;  // the extended result code
    std::string message;

    int primary() const { return code & 0xff; }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

// How a connection is opened. The defaults open an existing file read-write
// in SQLite's default (serialized) threading mode.
struct OpenOptions {
    bool create = false;     // create the file when it is missing
    bool uri = false;        // accept "file:" URI names
    bool no_mutex = false;   // multi-thread mode: the owner serialises all use
    bool read_only = false;  // open read-only instead of read-write
    int busy_timeout_ms = 5000;
};

// The storage class of a column value.
enum class Type { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Statement;
struct StatementCache;

// One open database connection; closed when dropped. Move-only.
class Connection {
  public:
    Connection() = default;  // a closed connection
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens `path` with `options`, with extended result codes switched on and
    // the busy timeout set.
    static Result<Connection> open(const std::string& path, const OpenOptions& options);

    bool is_open() const { return db_ != nullptr; }

    // Closes now: the idle cached statements are finalized first. A
    // statement still alive keeps the file open until it is dropped.
    void close();

    // Runs fixed SQL text, one statement after the other, stepping each to
    // its end. Text that takes parameters is refused: values always go
    // through Statement's bind calls.
    Status exec(std::string_view sql);

    // Compiles `sql`, which must hold exactly one statement (refused with
    // kMisuse otherwise).
    Result<Statement> prepare(std::string_view sql);

    // The same statement as `prepare`, compiled once per connection: the
    // first call compiles it, and dropping the statement hands it back
    // for the next call with the same text. It binds and reads exactly like
    // a prepared one, and comes back with every parameter unbound. While it
    // is lent, a call with the same text compiles a second one, finalized
    // when dropped. The cache holds the first kCachedStatements texts asked
    // for; statements of later texts are finalized when dropped.
    Result<Statement> prepare_cached(std::string_view sql);
    static constexpr std::size_t kCachedStatements = 16;

    Status set_busy_timeout(int milliseconds);

    // True while an explicit transaction is open (the connection is out of
    // autocommit mode).
    bool in_transaction() const;

    std::int64_t changes() const;

    // Closing the last connection of a WAL database normally checkpoints the
    // log into the main file. A connection to a file that may yet be refused
    // must leave that file exactly as it found it, so it switches this off
    // until the file has passed its checks.
    void set_checkpoint_on_close(bool enabled);

    // The raw handle, for calls this layer does not wrap.
    sqlite3* handle() const { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    Error last_error(int code) const;
    Result<Statement> compile(std::string_view sql, unsigned flags);

    friend class Statement;
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;  // made at the first prepare_cached
};

// One prepared statement; finalized when dropped, or handed back to its
// connection's cache when it came from `prepare_cached`. Move-only. Parameter
// indexes are 1-based as in the SQL text (?1, ?2, ...); column indexes are
// 0-based.
class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Status bind_int64(int index, std::int64_t value);
    // Values above the signed 64-bit range cannot be stored: the bind fails.
    Status bind_uint64(int index, std::uint64_t value);
    Status bind_text(int index, std::string_view text);
    // SQLite itself stores a NaN as NULL, which a NOT NULL column refuses.
    Status bind_double(int index, double value);
    Status bind_null(int index);
    // NULL when absent.
    Status bind_optional_text(int index, const std::optional<std::string>& text);

    int parameter_count() const;

    // Advances to the next row: true when a row is ready, false at the end.
    // Every parameter must have been bound before the first step of a run
    // (a programming error, which panics, otherwise): SQLite would read an
    // unbound one as NULL.
    Result<bool> step();
    // Steps to the end, passing over any rows.
    Status run();
    // Makes the statement ready to run again; bindings stay. Reports what
    // finishing a run left before its end did (an autocommit write that
    // could not commit); a failure step() reported is not reported again.
    Status reset();

    int column_count() const;
    Type column_type(int column) const;

    // Each reader fails with kMismatch unless the value has the storage class
    // it reads: a text in an integer column is an error, never a zero.
    Result<std::int64_t> column_int64(int column) const;
    Result<std::optional<std::int64_t>> column_optional_int64(int column) const;
    // Also fails with kRange for a negative value.
    Result<std::uint64_t> column_uint64(int column) const;
    // A REAL value, or an INTEGER value converted to the nearest double.
    Result<double> column_double(int column) const;
    Result<std::string> column_text(int column) const;
    Result<std::optional<std::string>> column_optional_text(int column) const;

  private:
    Statement(sqlite3_stmt* stmt, sqlite3* db);
    // Finalizes the statement, or hands it back to the cache it came from.
    void release() noexcept;
    Error last_error(int code) const;
    // Notes a successful bind of `index`, or reports its failure.
    Status bound(int index, int rc);
    Error wrong_type(int column, const char* wanted) const;

    friend class Connection;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::vector<bool> bound_;                // by parameter index - 1
    std::shared_ptr<StatementCache> cache_;  // where it goes back, if lent
};

// An explicit transaction on a connection. Ends with commit(); when the
// guard is dropped without a commit, or the commit fails, it rolls back, but
// only while the connection is still inside a transaction: SQLite ends some
// transactions by itself after an error, and a second ROLLBACK would fail.
class Transaction {
  public:
    enum class Kind { Deferred, Immediate };

    // Runs "BEGIN DEFERRED" or "BEGIN IMMEDIATE". The guard's statements
    // are the connection's cached ones.
    static Result<Transaction> begin(Connection& connection, Kind kind);

    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Connection& connection() { return *connection_; }

    // Runs "COMMIT"; after a failure the transaction is rolled back.
    Status commit();
    // Runs "ROLLBACK" if the connection is still inside a transaction; a
    // failed rollback is ignored, the connection's owner sees the next error.
    void rollback();

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
    bool open_ = true;
};

}  // namespace sqlite
