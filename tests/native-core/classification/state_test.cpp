// The recognition state over a real data folder: start-up with a readable
// and an unreadable database, the lazy load that recovers, write-back and
// its failure sentence, and the operations recorded on the way.
#include "native-core/classification/state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace state_test {

using classification::Category;
using classification::Classifier;
using classification::Decision;
using operations::Operation;
using operations::Outcome;
using Records = std::vector<std::tuple<Operation, Outcome, std::uint32_t>>;

// Takes the recognition state through opening, loading, saving and reloading against a real SQLite
// file, and checks both what is in memory and what reached the disk. A raw second connection
// alters or counts rows without going through the state under test. All tests share one recorder
// for the whole program, and take_records() empties it, so a test calls it just before the step
// whose operations it wants to see. The tests at the end need no folder and cover key order, time
// arithmetic and stored texts.
constexpr std::string_view kInvalid =
    "Classification database values are invalid; original retained.";

// The recorder that operation tests read, installed once for this program.
operations::OperationsRecorder& recorder() {
    // A local static runs its initialiser once, on the first call, so later calls reach the
    // recorder that was installed then and not a new one that nobody writes to.
    static const std::shared_ptr<operations::OperationsRecorder> installed = [] {
        auto made = std::make_shared<operations::OperationsRecorder>();
        operations::install_recorder(made);
        return made;
    }();
    return *installed;
}

// The recorded (operation, outcome, count) triples, and forgets them.
Records take_records() {
    // The lock is held until the function returns, so nothing can be recorded between the copy and
    // the clearing and get lost.
    auto aggregator = recorder().aggregator().lock();
    Records out;
    for (const auto& entry : aggregator->entries)
        out.emplace_back(entry.operation, entry.outcome, entry.count);
    aggregator->entries.clear();
    return out;
}

// Gives 64 copies of one character as identity, so decisions for different characters never
// collide. The confidence decides whether the store takes it: 0.8 is fine for a game, while 0.5 is
// below the threshold and makes a save fail.
Decision decision(char c, double confidence = 0.8) {
    return Decision{.version = 1,
                    .identity = std::string(64, c),
                    .category = Category::game,
                    .confidence = confidence,
                    .expires_at = 1'700'000'000,
                    .source = "inference",
                    .input_tokens = 42};
}

class RecognitionState : public ::testing::Test {
  protected:
    // Drops what earlier tests in the same program left in the shared recorder, which would
    // otherwise be counted here.
    RecognitionState() { take_records(); }

    // Must stay declared before database, whose initialiser uses it; members are initialised in
    // order of declaration.
    test_support::TempDir dir;
    std::filesystem::path database = dir / "recognition.sqlite";
    // Each call builds a new state from what is on disk, so a second call stands for a restart of
    // the program.
    classification::Recognition open() { return classification::open_recognition(dir.path()); }

    void alter(std::string_view sql) {
        auto connection = test_support::raw_connection(database);
        test_support::exec(connection, sql);
    }
    // Counts rows in the file, not in the state's map, so it shows whether a save really got
    // there.
    std::int64_t stored_decisions() {
        auto connection = test_support::raw_connection(database);
        return test_support::query_integer(connection, "SELECT count(*) FROM decisions");
    }
};

TEST_F(RecognitionState, StartUpLoadsTheSnapshotAndThePauses) {
    {
        // The stream lives in a block of its own so that the file is flushed and closed before
        // open() reads it.
        std::ofstream pauses(dir / "recognition-pauses.json");
        pauses << R"({"version":1,"pauses":{"global:all":1700000100}})";
    }
    {
        // The first state is gone at the end of this block, so whatever the second one knows must
        // have come from the folder.
        auto first = open();
        Classifier& state = first.classifier->classifier;
        ASSERT_TRUE(state.loaded);
        state.decisions.emplace(std::string(64, 'a'), decision('a'));
        state.corrections.emplace(classification::correction_key("acct", std::string(64, 'a')),
                                  Category::other);
        state.diagnostics.misses = 4;
        classification::save_decisions(state);
        ASSERT_FALSE(state.load_error) << *state.load_error;
    }
    auto recognition = open();
    ASSERT_TRUE(recognition.classifier && recognition.launcher_scan && recognition.published);
    const Classifier& state = recognition.classifier->classifier;
    EXPECT_TRUE(state.loaded);
    EXPECT_FALSE(state.load_error);
    EXPECT_FALSE(state.status_message);
    EXPECT_EQ(state.decisions.size(), 1u);
    EXPECT_EQ(state.diagnostics.misses, 4u);
    // After a load the persisted copy equals the live values. Saving compares against that copy,
    // so a fresh state has nothing to write.
    EXPECT_EQ(state.persisted.decisions, state.decisions);
    EXPECT_EQ(state.persisted.corrections, state.corrections);
    EXPECT_EQ(state.pauses.pauses.at("global:all"), 1'700'000'100u);
    EXPECT_EQ(state.pauses.path, dir / "recognition-pauses.json");
    EXPECT_TRUE(state.cooldowns.empty() && state.in_flight.empty() && !state.service_unavailable);
    EXPECT_TRUE(state.process_evidence.empty());
    EXPECT_FALSE(state.lookup_queue.bound || state.pass_queue.bound);
    EXPECT_FALSE(*recognition.published->slot().lock());  // nothing published yet
    EXPECT_FALSE(recognition.classifier->mutex.is_locked());
}

TEST_F(RecognitionState, UnreadableDatabaseStartsUnloadedAndRecoversOnTheNextLoad) {
    // A stored decision below its threshold makes the whole file unreadable.
    ASSERT_TRUE(classification::load_snapshot_in_transaction(database));
    alter("INSERT INTO decisions VALUES ('" + std::string(64, 'a') +
          "', 1, 'game', 0.5, 10, 'inference', 0)");
    // Forgets what the preparation recorded, so that the next check sees only the operations of
    // open().
    take_records();

    auto recognition = open();
    Classifier& state = recognition.classifier->classifier;
    EXPECT_FALSE(state.loaded);
    EXPECT_EQ(state.load_error, kInvalid);
    EXPECT_EQ(state.status_message, kInvalid);
    EXPECT_TRUE(state.decisions.empty());
    // Opening succeeds and only the load fails: the file is a sound database, but one of its
    // values is not acceptable.
    EXPECT_EQ(take_records(), (Records{{Operation::SqliteOpen, Outcome::Success, 1},
                                       {Operation::RecognitionLoad, Outcome::Failure, 1}}));

    // Still unreadable: the next use tries again and says so again.
    const auto again = classification::ensure_snapshot_loaded(state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kInvalid);
    // Saving needs the snapshot first: nothing is written meanwhile.
    state.decisions.emplace(std::string(64, 'b'), decision('b'));
    // The save first tries to load and fails again, so the one row counted below is still the bad
    // one and not the new decision. The error also stays the plain sentence, without the ending
    // that a failed write adds.
    classification::save_decisions(state);
    EXPECT_EQ(state.load_error, kInvalid);
    EXPECT_EQ(stored_decisions(), 1);
    take_records();

    alter("UPDATE decisions SET confidence = 0.9");
    ASSERT_TRUE(classification::ensure_snapshot_loaded(state));
    EXPECT_TRUE(state.loaded);
    EXPECT_FALSE(state.load_error);
    EXPECT_FALSE(state.status_message);
    // The decision for 'b', added while nothing was loaded, is gone: a successful load replaces
    // the contents of the map. The 0.9 below shows that the remaining entry is the repaired row.
    EXPECT_EQ(state.decisions.size(), 1u);
    EXPECT_EQ(state.decisions.begin()->second.confidence, 0.9);
    // Once loaded, no further reads.
    ASSERT_TRUE(classification::ensure_snapshot_loaded(state));
    // Two calls but only one open and one load, which proves that the second call returned without
    // touching the file.
    EXPECT_EQ(take_records(), (Records{{Operation::SqliteOpen, Outcome::Success, 1},
                                       {Operation::RecognitionLoad, Outcome::Success, 1}}));
}

TEST_F(RecognitionState, LoadingKeepsAStatusMessageThatToldOfSomethingElse) {
    // A directory where the file should be makes the opening itself fail, unlike the bad value in
    // the test before.
    std::filesystem::create_directory(database);  // not a database at all
    auto recognition = open();
    Classifier& state = recognition.classifier->classifier;
    ASSERT_FALSE(state.loaded);
    ASSERT_TRUE(state.load_error);
    // Now differs from load_error. A successful load clears the status message only while it still
    // repeats the load error, so this text has to survive.
    state.status_message = "Classification unavailable.";
    std::filesystem::remove_all(database);
    ASSERT_TRUE(classification::ensure_snapshot_loaded(state));
    EXPECT_FALSE(state.load_error);
    EXPECT_EQ(state.status_message, "Classification unavailable.");
}

// A failed write keeps the baseline, so the next successful one stores
// every change since the last success.
TEST_F(RecognitionState, FailedWriteIsReportedAndRetriedWithTheSameDifference) {
    auto recognition = open();
    Classifier& state = recognition.classifier->classifier;
    ASSERT_TRUE(state.loaded);
    take_records();

    state.decisions.emplace(std::string(64, 'a'), decision('a'));
    // Its 0.5 is below what a game needs, so this one entry spoils a save that also holds the
    // valid 'a'.
    state.decisions.emplace(std::string(64, 'b'), decision('b', 0.5));  // refused on reload
    classification::save_decisions(state);
    EXPECT_EQ(state.load_error, std::string(kInvalid) + " Tracking is unaffected.");
    EXPECT_EQ(state.status_message, state.load_error);
    // The baseline moves only on success. Had it taken in the refused values, the next save would
    // see no difference and 'a' would never be stored.
    EXPECT_TRUE(state.persisted.decisions.empty());
    EXPECT_EQ(state.decisions.size(), 2u);
    EXPECT_TRUE(state.loaded);
    // Not even the valid 'a' was written: a save goes through as a whole or not at all.
    EXPECT_EQ(stored_decisions(), 0);
    EXPECT_EQ(take_records(), (Records{{Operation::SqliteOpen, Outcome::Success, 1},
                                       {Operation::RecognitionPersist, Outcome::Failure, 1}}));

    state.decisions.at(std::string(64, 'b')).confidence = 0.95;
    state.diagnostics.local_hits = 2;
    classification::save_decisions(state);
    EXPECT_FALSE(state.load_error);
    EXPECT_FALSE(state.status_message);
    // Only 'b' was edited since the failure, yet both rows arrive, because the difference is still
    // taken from the empty baseline.
    EXPECT_EQ(stored_decisions(), 2);
    EXPECT_EQ(state.persisted.decisions, state.decisions);
    EXPECT_EQ(state.persisted.diagnostics.local_hits, 2u);
    EXPECT_EQ(take_records(), (Records{{Operation::SqliteOpen, Outcome::Success, 1},
                                       {Operation::RecognitionPersist, Outcome::Success, 1}}));
}

// A pass that changed nothing does not open the database: opening checks
// the whole file. A change, or a failed write to clear, writes as before.
TEST_F(RecognitionState, ASaveWithNothingToWriteLeavesTheDatabaseClosed) {
    auto recognition = open();
    Classifier& state = recognition.classifier->classifier;
    ASSERT_TRUE(state.loaded);
    take_records();

    classification::save_decisions(state);
    EXPECT_EQ(take_records(), Records{});

    // A changed counter is enough to need a write, even with no decision touched.
    state.diagnostics.local_hits = 1;
    classification::save_decisions(state);
    EXPECT_EQ(take_records(), (Records{{Operation::SqliteOpen, Outcome::Success, 1},
                                       {Operation::RecognitionPersist, Outcome::Success, 1}}));
    classification::save_decisions(state);
    EXPECT_EQ(take_records(), Records{});

    // A failed write whose difference went away meanwhile is still tried,
    // and its success clears the message.
    state.decisions.emplace(std::string(64, 'b'), decision('b', 0.5));  // refused on reload
    classification::save_decisions(state);
    ASSERT_TRUE(state.load_error);
    // Brings the decisions back to the empty baseline, so only the pending error can cause the
    // write that follows.
    state.decisions.clear();
    take_records();
    classification::save_decisions(state);
    EXPECT_FALSE(state.load_error);
    EXPECT_FALSE(state.status_message);
    EXPECT_EQ(take_records(), (Records{{Operation::SqliteOpen, Outcome::Success, 1},
                                       {Operation::RecognitionPersist, Outcome::Success, 1}}));
}

// Another program of ours left a write half done: the journal it leaves is
// hot. `cache_size` is kept tiny so that the changed pages spill into the
// file before the writer dies.
void interrupt_large_write(const std::filesystem::path& database) {
    // The child opens its own connection after the fork, since a SQLite connection must not be
    // carried across one. The function returns void because the ASSERT macros need that.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto db = sqlite::Connection::open(database.string(), {});
        // BEGIN IMMEDIATE takes the write lock at once. The different exit codes show the parent
        // which step failed: 10 for opening and set-up, 11 for preparing and 12 for inserting.
        if (!db || !db->exec("PRAGMA cache_size = 16") || !db->exec("BEGIN IMMEDIATE"))
            ::_exit(10);
        auto insert = db->prepare(
            "INSERT INTO catalog_entries (platform, name, title, kind) VALUES ('windows', ?1, ?2, "
            "'game')");
        if (!insert)
            ::_exit(11);
        // A thousand rows with 1,000 bytes of title each make about 1 MB, far more than the small
        // cache is meant to hold.
        const std::string title(1000, 't');
        for (int i = 0; i < 1000; ++i) {
            // A statement must be reset before it is bound again, so reset() comes first in each
            // round.
            if (!insert->reset() || !insert->bind_text(1, "game" + std::to_string(i) + ".exe") ||
                !insert->bind_text(2, title) || !insert->run()) {
                ::_exit(12);
            }
        }
        ::_exit(0);  // no COMMIT, no ROLLBACK, no close
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Without a journal left behind there would be nothing to recover, and the test using this
    // would not exercise recovery.
    ASSERT_TRUE(std::filesystem::exists(recognition_store::journal_path(database)));
}

TEST_F(RecognitionState, RecoveryDuringTheLoadIsRecordedOnce) {
    {
        auto first = open();
        Classifier& state = first.classifier->classifier;
        state.decisions.emplace(std::string(64, 'a'), decision('a'));
        classification::save_decisions(state);
        ASSERT_FALSE(state.load_error);
    }
    interrupt_large_write(database);
    // The child recorded into its own copy of memory, so this only drops what the first open and
    // save left in the parent.
    take_records();

    auto recognition = open();
    const Classifier& state = recognition.classifier->classifier;
    ASSERT_TRUE(state.loaded) << state.load_error.value_or("");
    // The committed decision outlives the recovery, which undoes just the interrupted insert.
    EXPECT_EQ(state.decisions.size(), 1u);
    auto records = take_records();
    // Leaves the order of the operations open and checks only that each happened once. The
    // expected list has to be in sorted order too.
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (Records{{Operation::RecognitionLoad, Outcome::Success, 1},
                                {Operation::SqliteOpen, Outcome::Success, 1},
                                {Operation::SqliteRecovery, Outcome::Success, 1}}));
}

TEST(RecognitionKeys, OrderByAccountThenIdentityBytewise) {
    using classification::scoped_identity_key;
    std::vector<classification::ScopedIdentityKey> scoped = {
        scoped_identity_key("b", "a"), scoped_identity_key("a", "\xc3\xa9"),
        scoped_identity_key("a", "z"), scoped_identity_key(std::nullopt, "z"),
        scoped_identity_key("", "a"),  scoped_identity_key("B", "a"),
    };
    std::sort(scoped.begin(), scoped.end());
    // An absent account sorts before an empty one, as std::optional orders it. Then bytes decide:
    // "B" (0x42) comes before "a" (0x61), and "z" (0x7a) before the two-byte character starting
    // with 0xc3.
    const std::vector<classification::ScopedIdentityKey> expected = {
        {std::nullopt, "z"}, {"", "a"}, {"B", "a"}, {"a", "z"}, {"a", "\xc3\xa9"}, {"b", "a"},
    };
    EXPECT_EQ(scoped, expected);

    // Bytes must compare as unsigned: as signed characters 0x80 would be -128 and sort before
    // 0x7f, which is 127.
    EXPECT_LT(classification::correction_key("a", "\x7f"),
              classification::correction_key("a", "\x80"));
    // The account decides before the identity is looked at, so "A" with "z" still precedes "a"
    // with "a".
    EXPECT_LT(classification::correction_key("A", "z"), classification::correction_key("a", "a"));
}

TEST(RecognitionTime, WholeUnixSecondsAndDailyCounters) {
    // 1,999 milliseconds are cut down to 1 second, not rounded to 2.
    base::FakeClock clock(1'999);
    EXPECT_EQ(classification::unix_now_secs(clock), 1u);
    clock.set_wall_ms(0);  // the clock reads 0 for any time before 1970
    EXPECT_EQ(classification::unix_now_secs(clock), 0u);

    classification::ClassificationDiagnostics counters{.utc_day = 19'000,
                                                       .local_hits = 1,
                                                       .shared_hits = 2,
                                                       .misses = 3,
                                                       .inference_input_tokens = 4,
                                                       .estimated_neurons = 5.5};
    const auto same_day = counters;
    // The last second of day 19,000, which is 1,641,686,399; the counters must stay untouched
    // until the very next second, used below, starts day 19,001.
    classification::roll_diagnostics_day(counters, 19'000 * 86'400 + 86'399);
    EXPECT_EQ(counters, same_day);
    classification::roll_diagnostics_day(counters, 19'001 * 86'400);
    // The new day is set and every other counter is back at its default, including the estimate,
    // which is a fraction.
    EXPECT_EQ(counters, classification::ClassificationDiagnostics{.utc_day = 19'001});
}

TEST(StoredCategories, OnlyTheFiveExactTexts) {
    EXPECT_EQ(classification::category_from_stored_text("launcher"), Category::launcher);
    EXPECT_EQ(classification::category_from_stored_text("unknown"), Category::unknown);
    for (const char* text : {"Game", "GAME", "", " game", "games", "0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(classification::category_from_stored_text(text));
    }
    // The length of 5 keeps the zero byte in the string. A comparison that stopped at the zero
    // byte, as C strings do, would wrongly take this for "game".
    EXPECT_FALSE(classification::category_from_stored_text(std::string("game\0", 5)));
}

}  // namespace state_test
}  // namespace
