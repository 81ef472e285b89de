/*
 * Exercises the SQLite wrapper against real database files: typed binds and reads, error codes,
 * the transaction guard, statement resets and the row helpers built on top. Many tests follow one
 * path: SQL creates a table, a statement or a guard changes it, and a read or a count then shows
 * what the file really holds. Failures come back as results and are checked by code, except for
 * running a statement with an unbound parameter, which ends the process. The locking tests open a
 * second connection to the same file.
 */
#include "native-core/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "native-core/sqlite/rows.hpp"
#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace sqlite_test {

using test_support::query_integer;

class SqliteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sqlite::OpenOptions options;
        options.create = true;
        auto opened = sqlite::Connection::open((dir / "t.sqlite").string(), options);
        // A fatal failure here makes gtest skip the test body, so the tests can rely on an open
        // db.
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
    }

    test_support::TempDir dir;
    sqlite::Connection db;
};

// One value of each storage class, read by every reader: only the reader of
// its own class (or an optional reader on NULL) may succeed.
TEST_F(SqliteTest, ColumnReadersInsistOnTheStoredType) {
    // The column has no declared type, so SQLite keeps each value as given; an INTEGER column
    // would turn '7' into the number 7.
    test_support::exec(db, "CREATE TABLE v (x)");
    test_support::exec(db, "INSERT INTO v VALUES (7), (-3), ('7'), (NULL), (1.5), (x'00')");

    struct Expect {
        const char* stored;
        bool int64, optional_int64, uint64, text, optional_text;
    };
    const Expect cases[] = {
        {"7", true, true, true, false, false},      {"-3", true, true, false, false, false},
        {"'7'", false, false, false, true, true},   {"NULL", false, true, false, false, true},
        {"1.5", false, false, false, false, false}, {"x'00'", false, false, false, false, false},
    };
    auto query = db.prepare("SELECT x FROM v ORDER BY rowid");
    ASSERT_TRUE(query);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(query->step().value_or(false));
        const auto i = query->column_int64(0);
        EXPECT_EQ(bool(i), c.int64);
        // The bool asks whether the read succeeded, not whether a value is there: NULL gives a
        // successful result holding an empty optional.
        EXPECT_EQ(bool(query->column_optional_int64(0)), c.optional_int64);
        EXPECT_EQ(bool(query->column_uint64(0)), c.uint64);
        EXPECT_EQ(bool(query->column_text(0)), c.text);
        EXPECT_EQ(bool(query->column_optional_text(0)), c.optional_text);
        if (!i && std::string(c.stored) == "'7'") {
            // Text that looks like a number is still text, never a 7 or a 0.
            EXPECT_EQ(i.error().code, sqlite::kMismatch);
            EXPECT_EQ(i.error().message, "column 0 holds text, not an integer");
        }
    }
    // The fallback is true, so a failed step cannot pass for the end of the rows.
    EXPECT_EQ(query->step().value_or(true), false);
    // The query has one column, so index 3 is out of range whatever the row holds.
    EXPECT_EQ(query->column_int64(3).error().code, sqlite::kRange);
}

TEST_F(SqliteTest, UnsignedValuesBeyondTheSignedRangeAreRefused) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER)");
    auto insert = db.prepare("INSERT INTO v VALUES (?1)");
    ASSERT_TRUE(insert);
    // This is 9223372036854775807, the top of SQLite's signed 64-bit integer. One more would turn
    // negative if it were simply converted, so the bind must refuse it.
    const auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(insert->bind_uint64(1, largest));
    ASSERT_TRUE(insert->run());
    const auto refused = insert->bind_uint64(1, largest + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, sqlite::kRange);
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v"), 1);
}

// Real numbers: stored exactly, whole numbers stored as integers read back
// as doubles, anything else refused; a NaN becomes NULL in SQLite's hands.
TEST_F(SqliteTest, RealValuesRoundTripAndIntegersReadAsDoubles) {
    test_support::exec(db, "CREATE TABLE v (x)");
    auto insert = db.prepare("INSERT INTO v VALUES (?1)");
    ASSERT_TRUE(insert);
    for (const double value : {0.7, -0.0, 1e308, std::numeric_limits<double>::quiet_NaN()}) {
        // The reset comes first because SQLite refuses a bind on a statement that has been stepped
        // and not reset.
        ASSERT_TRUE(insert->reset() && insert->bind_double(1, value) && insert->run());
    }
    test_support::exec(db, "INSERT INTO v VALUES (9007199254740993), ('1.5'), (x'00')");

    auto query = db.prepare("SELECT x FROM v ORDER BY rowid");
    ASSERT_TRUE(query);
    // Each call moves on one row, so the checks below must follow the order of insertion. A failed
    // step or a missing row becomes an error, which compares unequal to any number.
    const auto next = [&] {
        return query->step().value_or(false)
                   ? query->column_double(0)
                   : sqlite::Result<double>(tl::unexpected(sqlite::Error{}));
    };
    EXPECT_EQ(next(), 0.7);
    EXPECT_EQ(next(), 0.0);
    EXPECT_EQ(next(), 1e308);
    const auto nan = next();
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().message, "column 0 holds NULL, not a number");
    // The stored 9007199254740993 is 2^53 + 1, which a double cannot hold. It lies halfway between
    // 9007199254740992 and 9007199254740994, and the tie goes to the one with the even
    // significand.
    EXPECT_EQ(next(), 9007199254740992.0);  // the nearest double
    const auto text = next();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, sqlite::kMismatch);
    EXPECT_FALSE(next());
    EXPECT_EQ(query->column_double(1).error().code, sqlite::kRange);
}

TEST_F(SqliteTest, TextIsBoundNeverSpliced) {
    test_support::exec(db, "CREATE TABLE v (x TEXT)");
    auto insert = db.prepare("INSERT INTO v VALUES (?1)");
    ASSERT_TRUE(insert);
    using namespace std::string_view_literals;
    const auto hostile = "'); DROP TABLE v; --\0tail"sv;
    ASSERT_TRUE(insert->bind_text(1, hostile));
    ASSERT_TRUE(insert->run());
    // The bound text is 25 bytes with a zero after the first 20. SQLite's length() stops at that
    // zero in text and would give 20; cast to a blob, the value counts in full.
    EXPECT_EQ(query_integer(db, "SELECT length(CAST(x AS BLOB)) FROM v"),
              static_cast<std::int64_t>(hostile.size()));

    // Fixed SQL that expects a value is refused by exec: values need binds.
    const auto with_parameter = db.exec("DELETE FROM v WHERE x = ?1");
    ASSERT_FALSE(with_parameter);
    EXPECT_EQ(with_parameter.error().code, sqlite::kMisuse);
    // A second statement in prepared text would silently never run.
    const auto two = db.prepare("SELECT 1; DELETE FROM v");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().code, sqlite::kMisuse);
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v"), 1);
}

TEST_F(SqliteTest, FailuresCarryExtendedResultCodes) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER UNIQUE)");
    test_support::exec(db, "INSERT INTO v VALUES (1)");
    const auto duplicate = db.exec("INSERT INTO v VALUES (1)");
    ASSERT_FALSE(duplicate);
    // An extended code keeps the primary code in its low byte: 2067 is 8 * 256 + 19, and 19 is the
    // constraint code that primary() gives.
    EXPECT_EQ(duplicate.error().code, 2067);  // SQLITE_CONSTRAINT_UNIQUE
    EXPECT_EQ(duplicate.error().primary(), sqlite::kConstraint);

    // The default options do not ask for creation, so a missing file must be an error and must not
    // appear on disk.
    const auto missing = sqlite::Connection::open((dir / "absent.sqlite").string(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().primary(), sqlite::kCantOpen);
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.sqlite"));
}

TEST_F(SqliteTest, TransactionGuardCommitsOrRollsBack) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER)");
    {
        auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
        ASSERT_TRUE(transaction);
        EXPECT_TRUE(db.in_transaction());
        test_support::exec(db, "INSERT INTO v VALUES (1)");
    }  // dropped without commit
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v"), 0);

    auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Deferred);
    ASSERT_TRUE(transaction);
    test_support::exec(db, "INSERT INTO v VALUES (2)");
    ASSERT_TRUE(transaction->commit());
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v"), 1);
}

// A constraint with ON CONFLICT ROLLBACK ends the transaction inside SQLite.
// The guard must notice and not issue a second ROLLBACK, and the failed
// COMMIT must be reported, not taken for success.
TEST_F(SqliteTest, GuardRollsBackOnlyWhileStillInsideATransaction) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER UNIQUE ON CONFLICT ROLLBACK)");
    test_support::exec(db, "INSERT INTO v VALUES (1)");
    {
        auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
        ASSERT_TRUE(transaction);
        test_support::exec(db, "INSERT INTO v VALUES (2)");
        // The duplicate makes SQLite roll back the whole transaction, so the 2 goes as well and
        // the commit below finds no transaction to end.
        EXPECT_FALSE(db.exec("INSERT INTO v VALUES (1)"));
        EXPECT_FALSE(db.in_transaction());
        EXPECT_FALSE(transaction->commit());
    }
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v"), 1);
    // The connection is usable: no stray transaction and no stray error.
    auto next = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
    ASSERT_TRUE(next);
    test_support::exec(db, "INSERT INTO v VALUES (3)");
    EXPECT_TRUE(next->commit());
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v"), 2);
}

TEST_F(SqliteTest, ImmediateBeginReportsABusyWriter) {
    test_support::exec(db, "PRAGMA journal_mode = WAL");
    test_support::exec(db, "CREATE TABLE v (x INTEGER)");
    auto other = test_support::raw_connection(dir / "t.sqlite", 0);
    // An immediate begin takes the write lock straight away, and SQLite allows one writer at a
    // time, even in WAL mode.
    auto held = sqlite::Transaction::begin(other, sqlite::Transaction::Kind::Immediate);
    ASSERT_TRUE(held);
    ASSERT_TRUE(db.set_busy_timeout(0));
    const auto refused = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().primary(), sqlite::kBusy);
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(SqliteTest, StatementWithAnUnboundParameterIsNeverRun) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER, y TEXT)");
    // Only ?1 is bound. SQLite alone would run this and store NULL for ?2; the wrapper stops the
    // process instead, here the child that the death test starts.
    EXPECT_DEATH(
        {
            auto insert = db.prepare("INSERT INTO v VALUES (?1, ?2)");
            (void)insert->bind_int64(1, 5);
            (void)insert->run();
        },
        "An SQL statement was run with a parameter left unbound.");

    // Bindings stay across a reset, so a statement bound once runs again.
    auto insert = db.prepare("INSERT INTO v VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int64(1, 5));
    // A NULL has to be bound on purpose; it then counts as bound, so run accepts it.
    ASSERT_TRUE(insert->bind_null(2));
    ASSERT_TRUE(insert->run());
    ASSERT_TRUE(insert->reset());
    ASSERT_TRUE(insert->run());
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v WHERE x = 5 AND y IS NULL"), 2);
}

TEST_F(SqliteTest, ResetReportsAWriteThatCouldNotCommit) {
    // A rollback journal: committing needs every reader gone.
    test_support::exec(db, "CREATE TABLE v (x INTEGER)");
    test_support::exec(db, "INSERT INTO v VALUES (0)");
    auto reader = test_support::raw_connection(dir / "t.sqlite", 0);
    // A plain BEGIN takes no lock yet; the first step of the SELECT does.
    test_support::exec(reader, "BEGIN");
    auto reading = reader.prepare("SELECT x FROM v");
    ASSERT_TRUE(reading);
    ASSERT_EQ(reading->step().value(), true);  // holds its read lock

    ASSERT_TRUE(db.set_busy_timeout(0));
    // RETURNING hands back one row per step, and the commit waits until the statement ends. Two
    // rows leave it unfinished after one step, so the reset is what ends it and tries to commit.
    auto insert = db.prepare("INSERT INTO v VALUES (1), (2) RETURNING x");
    ASSERT_TRUE(insert);
    ASSERT_EQ(insert->step().value(), true);  // left after its first row
    // The commit needs an exclusive lock, which the reader's lock blocks; with no time to wait the
    // reset reports busy. A caller that ignored this result would not learn that the write was
    // lost.
    const auto reset = insert->reset();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().primary(), sqlite::kBusy);

    ASSERT_TRUE(reading->reset());
    test_support::exec(reader, "COMMIT");
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v"), 1);  // the write did not happen
    EXPECT_EQ(sqlite::Statement().reset().error().primary(), sqlite::kMisuse);
}

// This SQLite build reads "file:" names as URIs even without the URI flag;
// a plain path must still name the file it spells.
TEST_F(SqliteTest, TheRowReaderRefusesWhatTheProgramNeverWrites) {
    // A BLOB column converts nothing, so the integer 7 stays an integer and can be refused; a TEXT
    // column would store it as '7'.
    ASSERT_TRUE(db.exec("CREATE TABLE r (t BLOB, n INTEGER)"));
    struct Case {
        const char* insert;
        bool readable;
        int code;
    };
    const Case cases[] = {
        {"INSERT INTO r VALUES ('game', 7)", true, 0},
        {"INSERT INTO r VALUES (CAST(x'ff' AS TEXT), 7)", false, sqlite::kMismatch},  // not UTF-8
        {"INSERT INTO r VALUES ('nonsense', 7)", false, sqlite::kMismatch},  // unknown enumerator
        {"INSERT INTO r VALUES ('game', 256)", false, sqlite::kRange},       // past a byte
        {"INSERT INTO r VALUES ('game', -1)", false, sqlite::kRange},
        {"INSERT INTO r VALUES (7, 7)", false, sqlite::kMismatch},  // an integer is no text
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(db.exec("DELETE FROM r"));
        ASSERT_TRUE(db.exec(c.insert));
        auto query = sqlite::prepare(db, "SELECT t, n FROM r", {});
        ASSERT_TRUE(query);
        int rows = 0;
        const auto walked = sqlite::for_each_row(*query, [&](const sqlite::Statement& row) {
            ++rows;
            // The reader remembers a failure, so both columns can be read without a check in
            // between; ok() and status() tell afterwards.
            sqlite::Reader reader(row);
            const auto kind = reader.parsed(
                0,
                [](const std::string& text) {
                    return text == "game" ? std::optional<int>(1) : std::nullopt;
                },
                0);
            const std::uint8_t count = reader.uint8(1);
            if (reader.ok()) {
                EXPECT_EQ(kind, 1);
                EXPECT_EQ(count, 7);
            }
            return reader.status();
        });
        // The callback ran even for a refused row, so the failure came from reading the columns,
        // not from the step.
        EXPECT_EQ(rows, 1) << c.insert;
        EXPECT_EQ(walked.has_value(), c.readable) << c.insert;
        if (!walked) {
            EXPECT_EQ(walked.error().primary(), c.code) << c.insert;
        }
    }
}

// A single-row read: no row is nothing, a row is its value, and a column
// the program never writes or a statement that fails is a failure.
TEST_F(SqliteTest, TheFirstRowIsNothingAValueOrAFailure) {
    ASSERT_TRUE(db.exec("CREATE TABLE one (n INTEGER)"));
    const auto read = [&](const char* sql) {
        auto query = sqlite::prepare(db, sql, {});
        EXPECT_TRUE(query) << sql;
        // Two layers come back: the result says whether the read worked, and the optional inside
        // it whether there was a row.
        return sqlite::first_row(*query, [](sqlite::Reader& row) { return row.uint64(0); });
    };
    const auto none = read("SELECT n FROM one");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(db.exec("INSERT INTO one VALUES (7), (8)"));
    const auto first = read("SELECT n FROM one ORDER BY n");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::optional<std::uint64_t>(7));

    // The values are -7 and -8, so whichever row comes first, the unsigned read refuses it.
    const auto negative = read("SELECT -n FROM one");
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().primary(), sqlite::kRange);

    // The step itself fails: a value too large for an integer sum.
    ASSERT_TRUE(db.exec("INSERT INTO one VALUES (9223372036854775807)"));
    // 7 + 8 + 9223372036854775807 passes the 64-bit limit, and SQLite's sum() over integers then
    // raises an error instead of giving a rounded value.
    const auto overflow = read("SELECT sum(n) FROM one");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().primary(), sqlite::kError);
}

TEST(SqliteOpen, PlainPathsAreNeverReadAsUris) {
    test_support::TempDir dir;
    // The working directory belongs to the whole process, so it is put back before the temporary
    // directory goes and other tests run.
    const auto previous = std::filesystem::current_path();
    // The name must be relative to begin with "file:"; an absolute path would never look like a
    // URI.
    std::filesystem::current_path(dir.path());
    sqlite::OpenOptions options;
    options.create = true;
    {
        // Read as a URI, this would name an in-memory database and no file would appear. The check
        // at the end looks for a file with this exact name, question mark included.
        auto connection = sqlite::Connection::open("file:plain.sqlite?mode=memory", options);
        ASSERT_TRUE(connection) << connection.error().message;
        test_support::exec(*connection, "CREATE TABLE v (x)");
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(dir / "file:plain.sqlite?mode=memory"));
}

}  // namespace sqlite_test
}  // namespace
