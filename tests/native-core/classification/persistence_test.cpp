// Recognition's snapshot in a real "recognition.sqlite": what loads, what is
// refused with which sentence, which rows a write touches, and that every
// failed call leaves the file as it was.
#include "native-core/classification/persistence.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "support/database_probe.hpp"
#include "support/foreign_lock.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace persistence_test {

using classification::Category;
using classification::ClassificationSnapshot;
using classification::CorrectionKey;
using classification::Decision;
using test_support::exec;
using test_support::query_integer;
using test_support::query_text;

// The three sentences mark three ways a load can fail. This one means a stored value does not
// decode into its field, the capacity one means a table holds more than 512 rows, and the invalid
// one means the value decoded but breaks a rule. The tests compare the exact text, so a changed
// wording in the implementation has to be changed here too.
constexpr std::string_view kUnreadable = "Classification database values could not be read.";
constexpr std::string_view kCapacity =
    "Classification database exceeds capacity; original retained.";
constexpr std::string_view kInvalid =
    "Classification database values are invalid; original retained.";

// Expiry of the stored decisions; loading does not judge it against now.
constexpr std::uint64_t kExpiry = 1'700'000'000;

// 64 characters is also the length that printf('%064d') gives in the SQL below. Different letters
// give different keys, which sort in letter order.
std::string identity(char c) {
    return std::string(64, c);
}

// The defaults have to pass validation on their own, since most cases start from them and break
// one thing. For an inferred game 0.8 is high enough: 0.75 is accepted further down and 0.69 is
// refused.
Decision decision(char c, Category category = Category::game, double confidence = 0.8) {
    return Decision{.version = 1,
                    .identity = identity(c),
                    .category = category,
                    .confidence = confidence,
                    .expires_at = kExpiry,
                    .source = "inference",
                    .input_tokens = 42};
}

// Later tests alter these rows in SQL by category, source or account. Only 'a' is an inferred game
// and only 'c' is unknown, so changing a row here changes which rows those statements hit.
ClassificationSnapshot sample() {
    ClassificationSnapshot snapshot;
    snapshot.diagnostics = {.utc_day = 19'675,
                            .local_hits = 3,
                            .shared_hits = 2,
                            .misses = 1,
                            .inference_input_tokens = 900,
                            .estimated_neurons = 12.5};
    snapshot.decisions.emplace(identity('a'), decision('a'));
    // A catalog match is a valid game at confidence 0.0, while an inferred game is refused at
    // 0.69. The threshold therefore depends on the source as well as the category.
    Decision catalog = decision('b');
    catalog.source = "catalog_match:steam:570:v1";
    catalog.confidence = 0.0;
    catalog.input_tokens = 0;
    snapshot.decisions.emplace(identity('b'), catalog);
    snapshot.decisions.emplace(identity('c'), decision('c', Category::unknown, 0.0));
    snapshot.corrections.emplace(CorrectionKey{"account-1", identity('a')}, Category::other);
    // No decision exists for identity 'd': a correction is stored and loaded without one.
    snapshot.corrections.emplace(CorrectionKey{"account-2", identity('d')}, Category::game);
    return snapshot;
}

// `count` decisions numbered from 1, each valid unless `values` says otherwise.
std::string insert_decisions(int count, std::string_view values = "1, 'game', 0.8, 1700000000") {
    // The recursive query counts i from 1 to `count`, and `values` fills version, category,
    // confidence and expiry between the identity and the source. The text ends in "FROM n" so that
    // a caller can append a WHERE: a count of 513 with " WHERE i = 513" adds just that one row to
    // a table already holding 1 to 512.
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) + ") INSERT INTO decisions SELECT printf('%064d', i), " +
           std::string(values) + ", 'inference', 1 FROM n";
}

class Persistence : public ::testing::Test {
  protected:
    // Must stay declared before `database`, whose initializer uses it; members are initialized in
    // declaration order.
    test_support::TempDir dir;
    std::filesystem::path database = dir / "recognition.sqlite";

    base::Result<ClassificationSnapshot> load() {
        return classification::load_snapshot_in_transaction(database);
    }
    // The sentence of a failed load.
    std::string load_failure() {
        // A load that succeeds yields a text equal to none of the sentences, so the comparison
        // fails with a readable message and error() is not called on a success.
        const auto loaded = load();
        return loaded ? "(loaded)" : loaded.error();
    }
    base::Result<ClassificationSnapshot> write(const ClassificationSnapshot& working,
                                               const ClassificationSnapshot& baseline) {
        return classification::write_snapshot(database, working, baseline);
    }

    // Changes the file behind the program's back.
    void alter(std::string_view sql) {
        auto connection = test_support::raw_connection(database);
        exec(connection, sql);
    }
    std::int64_t count(std::string_view sql) {
        auto connection = test_support::raw_connection(database);
        return query_integer(connection, sql);
    }

    // `working` is refused with `sentence` and the file keeps every byte.
    void expect_refused_write(const ClassificationSnapshot& working,
                              const ClassificationSnapshot& baseline, std::string_view sentence) {
        // Hashed after any alteration by the test and before the write, so only the write itself
        // can make the two hashes differ.
        const std::string before = test_support::sha256_of_file(database);
        const auto written = write(working, baseline);
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), sentence);
        EXPECT_EQ(test_support::sha256_of_file(database), before);
    }
};

TEST_F(Persistence, EmptyDatabaseLoadsAsAnEmptySnapshot) {
    const auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, ClassificationSnapshot{});
    // Loading creates the file when it is missing. Other tests use that to get empty tables before
    // they insert rows by hand.
    EXPECT_TRUE(std::filesystem::exists(database));
}

TEST_F(Persistence, WrittenSnapshotReloadsWhole) {
    // Against an empty baseline every row counts as new, so this one call stores the whole sample.
    const auto written = write(sample(), {});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, sample());
    EXPECT_EQ(*load(), sample());
    auto connection = test_support::raw_connection(database);
    EXPECT_EQ(query_text(connection, "SELECT category FROM corrections WHERE account='account-1'"),
              "other");
    // Checks the storage class as well as the value, because SQLite columns can hold a number as
    // integer or text.
    EXPECT_EQ(query_text(connection, "SELECT typeof(confidence) FROM decisions LIMIT 1"), "real");
}

TEST_F(Persistence, CapacityIsCheckedWhateverTheRowsHold) {
    ASSERT_TRUE(load());
    // 512 rows is the largest count that still loads; the next row tips it over.
    alter(insert_decisions(512));
    const auto full = load();
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->decisions.size(), 512u);

    // A 513th row is refused before its values are judged (expiry 0 is invalid).
    alter(insert_decisions(513, "1, 'game', 0.8, 0") + " WHERE i = 513");
    EXPECT_EQ(load_failure(), kCapacity);
    // Working and baseline are equal, so there is nothing to write. The refusal comes from judging
    // the stored rows, which happens even then.
    expect_refused_write(*full, *full, kCapacity);

    // The same for corrections.
    std::filesystem::remove(database);
    // The file was just deleted, so this load builds a new one with no decisions. The capacity
    // sentence below can then come only from the corrections table.
    ASSERT_TRUE(load());
    alter(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 513) INSERT "
        "INTO corrections SELECT 'account', printf('%064d', i), 'game' FROM n");
    EXPECT_EQ(load_failure(), kCapacity);
}

TEST_F(Persistence, AWriteThatWouldStoreA513thDecisionIsRolledBack) {
    ASSERT_TRUE(load());
    alter(insert_decisions(512));
    const auto full = load();
    ASSERT_TRUE(full);
    ClassificationSnapshot working = *full;
    // The baseline already holds the 512 rows, so this insert is the only change. The letter
    // identity cannot collide with the numbered ones, and the table would reach 513.
    working.decisions.emplace(identity('f'), decision('f'));
    expect_refused_write(working, *full, kCapacity);
    EXPECT_EQ(count("SELECT count(*) FROM decisions"), 512);
}

// What decodes but breaks a rule is invalid; what does not decode is unreadable. Version 2 is
// invalid, 256 and -1 are unreadable. In a correction, 'launcher' is a known category that is not
// allowed there, so it is invalid, while 'GAME' is no known spelling and so unreadable. The
// literal 9e999 becomes infinity in SQLite, which is still a number and therefore invalid.
TEST_F(Persistence, StoredValuesThatBreakTheRulesAreRefusedAndNeverOverwritten) {
    struct Case {
        const char* alteration;
        std::string_view sentence;
    };
    // The table's own checks allow the first group; only a file changed by
    // hand can hold the rest.
    const Case cases[] = {
        {"UPDATE decisions SET expires_at = 0 WHERE source = 'inference'", kInvalid},
        {"UPDATE decisions SET confidence = 0.69 WHERE category = 'game' AND source = "
         "'inference'",
         kInvalid},
        {"UPDATE decisions SET source = 'Inference' WHERE source = 'inference'", kInvalid},
        {"UPDATE diagnostics SET estimated_neurons = -0.5", kInvalid},
        {"UPDATE diagnostics SET estimated_neurons = 9e999", kInvalid},
        {"UPDATE corrections SET account = '' WHERE category = 'game'", kInvalid},
        {"UPDATE corrections SET identity = '' WHERE category = 'game'", kInvalid},
        {"PRAGMA ignore_check_constraints=ON; UPDATE corrections SET category = 'launcher'",
         kInvalid},
        {"PRAGMA ignore_check_constraints=ON; UPDATE decisions SET input_tokens = 65537", kInvalid},
        {"PRAGMA ignore_check_constraints=ON; UPDATE decisions SET version = 2", kInvalid},
        {"PRAGMA ignore_check_constraints=ON; UPDATE decisions SET category = 'Game' WHERE "
         "category = 'game'",
         kUnreadable},
        {"PRAGMA ignore_check_constraints=ON; UPDATE corrections SET category = 'GAME'",
         kUnreadable},
        {"PRAGMA ignore_check_constraints=ON; UPDATE decisions SET version = 256", kUnreadable},
        {"PRAGMA ignore_check_constraints=ON; UPDATE decisions SET version = -1", kUnreadable},
        {"PRAGMA ignore_check_constraints=ON; UPDATE decisions SET expires_at = -1", kUnreadable},
        {"PRAGMA ignore_check_constraints=ON; UPDATE decisions SET confidence = 'high'",
         kUnreadable},
        {"UPDATE decisions SET source = x'41'", kUnreadable},
        {"UPDATE diagnostics SET local_hits = -1", kUnreadable},
        {"UPDATE diagnostics SET estimated_neurons = 'many'", kUnreadable},
        {"UPDATE diagnostics SET utc_day = 1.5", kUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alteration);
        // The previous case left a file that no longer loads or accepts writes, so each one starts
        // from a new file.
        std::filesystem::remove(database);
        ASSERT_TRUE(write(sample(), {}));
        alter(c.alteration);
        EXPECT_EQ(load_failure(), c.sentence);
        ClassificationSnapshot working = sample();
        // Removing 'a' gives the write something to do. In the 0.69 case 'a' is also the only bad
        // row, so deleting it first would have left a valid file. The refusal shows that the
        // stored rows are judged before any change is applied.
        working.decisions.erase(identity('a'));
        expect_refused_write(working, sample(), c.sentence);
    }
}

TEST_F(Persistence, DecisionsAreJudgedOneSecondBeforeTheirOwnExpiry) {
    ClassificationSnapshot snapshot;
    Decision first_second = decision('a');
    // The smallest expiry that is accepted: one second before it is 0. An expiry of 0 has no
    // earlier second and is refused as invalid in the cases above. The date is long past, yet the
    // row still loads.
    first_second.expires_at = 1;
    snapshot.decisions.emplace(identity('a'), first_second);
    const auto written = write(snapshot, {});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*load(), snapshot);
}

// Rows the baseline agrees with are not written again: a change made to the
// file behind the program's back survives a write that has no reason to
// touch that row, and shows in what the write returns.
TEST_F(Persistence, WritesTouchOnlyChangedRows) {
    ASSERT_TRUE(write(sample(), {}));
    // Changes one existing row of each table and adds decision 'e', which neither snapshot knows
    // about. Each statement gives a value that differs from sample(), so an unwanted rewrite would
    // show.
    alter(
        "UPDATE decisions SET source = 'offline' WHERE category = 'unknown'; UPDATE diagnostics "
        "SET misses = 7; UPDATE corrections SET category = 'game' WHERE account = 'account-1'; "
        "INSERT INTO decisions VALUES ('" +
        identity('e') + "', 1, 'other', 0.95, 5, 'offline', 0)");

    // Equal snapshots: no statement runs, the reload comes back.
    auto unchanged = write(sample(), sample());
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_EQ(unchanged->decisions.at(identity('c')).source, "offline");
    EXPECT_EQ(unchanged->diagnostics.misses, 7u);
    EXPECT_EQ(unchanged->corrections.at(CorrectionKey{"account-1", identity('a')}), Category::game);
    EXPECT_TRUE(unchanged->decisions.contains(identity('e')));

    // One removed, one changed, one added; the rest stays as the file has it.
    ClassificationSnapshot working = sample();
    working.decisions.erase(identity('b'));
    // 0.75 is exact in binary, so the comparison after the round trip can be exact, and it is
    // still high enough for an inferred game.
    working.decisions.at(identity('a')).confidence = 0.75;
    working.decisions.emplace(identity('f'), decision('f', Category::other, 0.9));
    working.corrections.erase(CorrectionKey{"account-2", identity('d')});
    working.corrections.emplace(CorrectionKey{"account-3", identity('f')}, Category::other);
    const auto written = write(working, sample());
    ASSERT_TRUE(written) << written.error();
    EXPECT_FALSE(written->decisions.contains(identity('b')));
    EXPECT_EQ(written->decisions.at(identity('a')).confidence, 0.75);
    EXPECT_EQ(written->decisions.at(identity('f')), decision('f', Category::other, 0.9));
    EXPECT_EQ(written->decisions.at(identity('c')).source, "offline");
    EXPECT_TRUE(written->decisions.contains(identity('e')));
    EXPECT_EQ(written->diagnostics.misses, 7u);
    // Account-1 reads game and not the sample's other: both snapshots say other, so the row was
    // left as the file had it.
    EXPECT_EQ(written->corrections,
              (std::map<CorrectionKey, Category>{{{"account-1", identity('a')}, Category::game},
                                                 {{"account-3", identity('f')}, Category::other}}));
    // What a write returns is the stored state after the change, foreign edits included, and not a
    // copy of `working`.
    EXPECT_EQ(*load(), *written);
}

// The first four cases fail in the statement itself and get the sentence of their table. The last
// two hold values the table accepts but the rules do not, so they get the sentence a load would
// give.
TEST_F(Persistence, FailedWritesLeaveTheFileAsItWas) {
    ASSERT_TRUE(write(sample(), {}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything, the local `nan`
        // included.
        void (*change)(ClassificationSnapshot&);
        std::string_view sentence;
    };
    const Case cases[] = {
        {"expiry beyond a signed 64-bit integer",
         [](ClassificationSnapshot& s) {
             // 2^63, one more than the largest value of SQLite's signed 64-bit integer.
             s.decisions.at(identity('a')).expires_at = 9'223'372'036'854'775'808u;
         },
         "Classification decisions could not be saved."},
        {"confidence outside the table's range",
         [](ClassificationSnapshot& s) { s.decisions.at(identity('a')).confidence = 1.5; },
         "Classification decisions could not be saved."},
        {"a correction the table refuses",
         [](ClassificationSnapshot& s) {
             s.corrections.emplace(CorrectionKey{"account-1", identity('e')}, Category::host);
         },
         "Classification correction could not be saved."},
        {"NaN neurons",
         [](ClassificationSnapshot& s) {
             // SQLite stores a bound NaN as NULL, which this column does not accept.
             s.diagnostics.estimated_neurons = std::numeric_limits<double>::quiet_NaN();
         },
         "Classification diagnostics could not be saved."},
        {"a decision below its threshold",
         [](ClassificationSnapshot& s) { s.decisions.at(identity('a')).confidence = 0.5; },
         kInvalid},
        {"an empty account",
         [](ClassificationSnapshot& s) {
             s.corrections.emplace(CorrectionKey{"", identity('e')}, Category::game);
         },
         kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClassificationSnapshot working = sample();
        // Every failure also drops the changes made before it.
        working.decisions.erase(identity('c'));
        working.diagnostics.misses = 99;
        // Runs last, on top of a removal and a counter change that are valid by themselves.
        // Changes that touch a decision use 'a', because 'c' is already gone and at() would throw.
        c.change(working);
        expect_refused_write(working, sample(), c.sentence);
        EXPECT_EQ(*load(), sample());
    }

    // A NaN in the baseline never equals the working value: the row is
    // written again, and NULL is refused the same way.
    ClassificationSnapshot baseline = sample();
    baseline.diagnostics.estimated_neurons = nan;
    // A copy of the baseline, so the NaN is the only thing that can make the two differ. No
    // decision or correction is written on the way.
    ClassificationSnapshot working = baseline;
    expect_refused_write(working, baseline, "Classification diagnostics could not be saved.");
}

TEST_F(Persistence, ABusyDatabaseGivesTheStoreSentence) {
    ASSERT_TRUE(write(sample(), {}));
    test_support::ForeignWriteLock lock(database);
    // Without the lock in place the write below would simply succeed, so the test stops here if
    // taking it failed.
    ASSERT_TRUE(lock.held());
    ClassificationSnapshot working = sample();
    working.decisions.erase(identity('a'));
    const auto written = write(working, sample());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Recognition database is busy or not writable; retry available.");
    // Released before the reload, so that the last check depends on the file's contents and not on
    // the lock.
    lock.release();
    EXPECT_EQ(*load(), sample());
}

}  // namespace persistence_test
}  // namespace
