/*
 * Checks that a connection compiles a statement text once, lends it out and takes it back when the
 * lent object is destroyed. The helpers walk SQLite's own list of statements, so a test can
 * compare raw handles, run counts and bound values before and after a loan. Inner scopes matter
 * here, because the end of a scope is what gives a statement back. The later tests carry this to a
 * full cache, refused text, closed and moved connections, and the transaction guard.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "native-core/sqlite/rows.hpp"
#include "native-core/sqlite/sqlite.hpp"
#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace statement_cache_test {

using test_support::query_integer;

// Every statement the connection holds, lent, idle or one-off.
std::vector<sqlite3_stmt*> statements(const sqlite::Connection& connection) {
    std::vector<sqlite3_stmt*> all;
    // A null second argument asks SQLite for the first statement. The handles are borrowed: one is
    // good only until its statement is finalized.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection.handle(), nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(connection.handle(), stmt)) {
        all.push_back(stmt);
    }
    return all;
}

int runs(sqlite3_stmt* stmt) {
    // The final 0 leaves the counter as it is. The count belongs to one compiled statement, so a
    // text compiled anew starts from zero.
    return sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_RUN, 0);
}

std::string expanded(sqlite3_stmt* stmt) {
    // SQLite allocates this text and the caller must release it with sqlite3_free, hence the copy.
    // It is null when memory runs out, which sqlite3_free accepts.
    char* text = sqlite3_expanded_sql(stmt);
    std::string copy = text != nullptr ? text : "";
    sqlite3_free(text);
    return copy;
}

class StatementCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { db = open(); }

    // EXPECT is used because ASSERT needs a function returning void; a failed open gives an empty
    // connection. Each call opens the same file.
    sqlite::Connection open() {
        sqlite::OpenOptions options;
        options.create = true;
        auto opened = sqlite::Connection::open(path().string(), options);
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::move(*opened) : sqlite::Connection();
    }
    std::filesystem::path path() const { return dir / "t.sqlite"; }

    // Declared before db because members are destroyed in reverse order: the connection closes
    // before its directory goes away.
    test_support::TempDir dir;
    sqlite::Connection db;
};

constexpr const char* kInsert = "INSERT INTO v VALUES (?1, ?2)";

// The statement is compiled once and runs again and again; between runs it
// waits in the cache reset, holding neither values nor a read of the file.
TEST_F(StatementCacheTest, AStatementIsCompiledOnceAndComesBackClean) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER, y TEXT)");
    for (std::int64_t n = 1; n <= 3; ++n) {
        auto insert = sqlite::prepare_cached(db, kInsert, {n, "a long enough text"});
        ASSERT_TRUE(insert) << insert.error().message;
        ASSERT_TRUE(insert->run());
    }
    const auto idle = statements(db);
    ASSERT_EQ(idle.size(), 1u);
    // Three separately compiled statements would show one run each; a count of 3 shows that one
    // handle did all the work.
    EXPECT_EQ(runs(idle[0]), 3);
    EXPECT_EQ(expanded(idle[0]), "INSERT INTO v VALUES (NULL, NULL)");
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v WHERE y = 'a long enough text'"), 3);

    // A read left after its first row starts from the top the next time.
    for (int round = 0; round < 2; ++round) {
        auto query = db.prepare_cached("SELECT x FROM v ORDER BY x");
        ASSERT_TRUE(query);
        // Rows 2 and 3 stay unread. If the statement came back without a reset, the second round
        // would read 2 here instead of 1.
        ASSERT_EQ(query->step().value_or(false), true);
        EXPECT_EQ(query->column_int64(0).value_or(0), 1);
    }
    const auto after = statements(db);
    EXPECT_EQ(after.size(), 2u);
    for (sqlite3_stmt* stmt : after) EXPECT_EQ(sqlite3_stmt_busy(stmt), 0) << sqlite3_sql(stmt);
    EXPECT_EQ(after.back(), idle[0]);  // the newest statement is listed first
}

TEST_F(StatementCacheTest, AStatementLentAgainMustBeBoundAgain) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER, y TEXT)");
    // The body runs in a child process, so its abort does not end the test run. The inner scope
    // gives the statement back with both parameters bound; the second loan binds only ?1, and
    // would run with the old "y" if that value had stayed.
    EXPECT_DEATH(
        {
            {
                auto insert = sqlite::prepare_cached(db, kInsert, {std::int64_t{1}, "y"});
                (void)insert->run();
            }
            auto again = db.prepare_cached(kInsert);
            (void)again->bind_int64(1, 2);
            (void)again->run();
        },
        "An SQL statement was run with a parameter left unbound.");
}

TEST_F(StatementCacheTest, TheSameTextTwiceAtOnceGivesTwoStatements) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER, y TEXT)");
    {
        // Still lent when the second request comes, so the same handle cannot be given out again:
        // the second bind would overwrite the first.
        auto first = sqlite::prepare_cached(db, kInsert, {std::int64_t{1}, "first"});
        auto second = sqlite::prepare_cached(db, kInsert, {std::int64_t{2}, "second"});
        ASSERT_TRUE(first && second);
        EXPECT_EQ(statements(db).size(), 2u);
        ASSERT_TRUE(second->run());
        ASSERT_TRUE(first->run());
    }
    EXPECT_EQ(statements(db).size(), 1u);  // only one goes back
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v WHERE x = 1 AND y = 'first'"), 1);
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v WHERE x = 2 AND y = 'second'"), 1);
}

TEST_F(StatementCacheTest, TheCacheHoldsABoundedNumberOfTexts) {
    // With a limit of K the loop asks for "SELECT 0" up to "SELECT K+3", four more texts than the
    // cache may hold.
    const std::size_t texts = sqlite::Connection::kCachedStatements + 4;
    for (std::size_t n = 0; n < texts; ++n) {
        auto query = db.prepare_cached("SELECT " + std::to_string(n));
        ASSERT_TRUE(query && query->run());
    }
    EXPECT_EQ(statements(db).size(), sqlite::Connection::kCachedStatements);
    {
        auto late = db.prepare_cached("SELECT " + std::to_string(texts - 1));
        ASSERT_TRUE(late);
        // The count goes up by one, so this text had to be compiled again: it came when the cache
        // was already full and was not kept.
        EXPECT_EQ(statements(db).size(), sqlite::Connection::kCachedStatements + 1);
    }
    EXPECT_EQ(statements(db).size(), sqlite::Connection::kCachedStatements);
}

// What prepare refuses, prepare_cached refuses, and keeps nothing of.
TEST_F(StatementCacheTest, RefusedTextIsNotKept) {
    struct Case {
        const char* sql;
        int code;
    };
    const Case cases[] = {
        {"SELECT 1; SELECT 2", sqlite::kMisuse},
        {"", sqlite::kMisuse},
        {"-- only a comment", sqlite::kMisuse},
        {"SELEC 1", sqlite::kError},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            const auto refused = db.prepare_cached(c.sql);
            ASSERT_FALSE(refused) << c.sql;
            EXPECT_EQ(refused.error().primary(), c.code) << c.sql;
        }
    }
    EXPECT_TRUE(statements(db).empty());
    db.close();
    EXPECT_EQ(db.prepare_cached("SELECT 1").error().primary(), sqlite::kMisuse);
}

// Closing finalizes the idle statements, so the connection really closes
// (its WAL file is checkpointed and removed); a statement still lent is
// finalized when it is dropped. ASan and the leak checker watch both.
TEST_F(StatementCacheTest, StatementsMayOutliveTheirConnection) {
    test_support::exec(db, "PRAGMA journal_mode = WAL");
    test_support::exec(db, "CREATE TABLE v (x INTEGER, y TEXT)");
    // The temporary dies at the end of this line, which leaves the insert idle in the cache when
    // the connection closes.
    ASSERT_TRUE(sqlite::prepare_cached(db, kInsert, {std::int64_t{1}, "y"})->run());
    auto lent = db.prepare_cached("SELECT x FROM v");
    ASSERT_TRUE(lent && lent->step().value_or(false));
    // Ends the read but not the loan: what holds the connection open below is that the statement
    // exists, not a read in progress.
    ASSERT_TRUE(lent->reset());
    const std::filesystem::path wal = path().string() + "-wal";
    EXPECT_TRUE(std::filesystem::exists(wal));
    db.close();
    EXPECT_TRUE(std::filesystem::exists(wal));  // the lent statement keeps it open
    lent = sqlite::Statement();
    EXPECT_FALSE(std::filesystem::exists(wal));

    // Outliving the connection's destruction.
    {
        auto other = open();
        lent = std::move(*other.prepare_cached("SELECT x FROM v"));
    }
    lent = sqlite::Statement();
}

TEST_F(StatementCacheTest, AMovedConnectionKeepsItsCache) {
    auto lent = db.prepare_cached("SELECT 1");
    ASSERT_TRUE(lent);
    const auto compiled = statements(db);
    sqlite::Connection moved(std::move(db));
    lent = sqlite::Statement();  // goes back to the moved connection's cache
    EXPECT_EQ(statements(moved), compiled);
    {
        auto again = moved.prepare_cached("SELECT 1");
        ASSERT_TRUE(again && again->run());
        EXPECT_EQ(statements(moved), compiled);
    }

    // Assigning over a connection closes it, with a statement still lent.
    lent = std::move(*moved.prepare_cached("SELECT 1"));
    // The statement lent by the old connection must not end up in the cache of the new one, so the
    // list below has to be empty.
    moved = open();
    lent = sqlite::Statement();
    EXPECT_TRUE(statements(moved).empty());
}

// Every write goes through the guard: its four statements are compiled once.
TEST_F(StatementCacheTest, TransactionsRunCompiledStatements) {
    test_support::exec(db, "CREATE TABLE v (x INTEGER)");
    std::vector<sqlite3_stmt*> first;
    for (int round = 0; round < 3; ++round) {
        {
            auto write = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
            ASSERT_TRUE(write);
            test_support::exec(db, "INSERT INTO v VALUES (1)");
            ASSERT_TRUE(write->commit());
        }
        {
            auto dropped = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Deferred);
            ASSERT_TRUE(dropped);
            test_support::exec(db, "INSERT INTO v VALUES (2)");
        }
        EXPECT_FALSE(db.in_transaction());
        // Round 0 compiles the statements; rounds 1 and 2 must then show the same handles in the
        // same order.
        if (round == 0)
            first = statements(db);
        EXPECT_EQ(statements(db), first);
    }
    std::set<std::string> texts;
    for (sqlite3_stmt* stmt : first) texts.insert(sqlite3_sql(stmt));
    EXPECT_EQ(texts,
              (std::set<std::string>{"BEGIN DEFERRED", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"}));
    // Each of the three rounds commits one 1 and drops one 2, which the guard rolls back.
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v WHERE x = 1"), 3);
    EXPECT_EQ(query_integer(db, "SELECT count(*) FROM v WHERE x = 2"), 0);
}

}  // namespace statement_cache_test
}  // namespace
