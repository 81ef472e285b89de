/*
 * Checks how a LocalStore's cleanup deletes expired sessions and step rows, by writing rows
 * straight into the two SQLite files, calling prune_expired with a chosen time and reading the
 * files back. The fixture opens the store first, so the tables are there before a raw connection
 * inserts into them; the step tables also need attach(). Sessions live in one file and their step
 * rows in the other, so many tests check that a decision about one takes account of the other. The
 * last group makes the step file locked, unusable or refused and checks that sessions which may
 * still have unsent steps are held back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "support/database_probe.hpp"
#include "support/foreign_lock.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace retention_test {

namespace fs = std::filesystem;
using local_store::LocalStore;
using test_support::exec;
using test_support::query_integer;
using test_support::query_text;

// A fixed time instead of the clock, so that a row can be put exactly one millisecond on either
// side of a cut-off.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr std::uint64_t kDay = 86'400'000;
// A row that ended exactly at a cut-off is kept, and one that ended a millisecond earlier has
// expired. The short age applies to uploaded and local-only sessions, the long one to those still
// waiting.
constexpr std::uint64_t kShortCutOff = kNow - local_store::kRetentionShortAgeMs;
constexpr std::uint64_t kLongCutOff = kNow - local_store::kRetentionLongAgeMs;
constexpr const char* kAlice = "alice@example.com";
constexpr const char* kRetentionFailed =
    "Expired local data could not be removed; retry available.";

// How a history row stands with the upload queue.
enum class Upload { waiting, uploaded, local_only };

// Rows are written and counted over connections separate from the store's own, so the checks see
// what was really committed to the files. No store method is used to add a session, which lets a
// test choose end times and upload states freely.
class RetentionTest : public ::testing::Test {
  protected:
    void SetUp() override { store = open(); }

    // Opening runs a cleanup as well, with `now` as its time: a later test finds the recaps
    // emptied after open() without calling prune().
    std::shared_ptr<LocalStore> open(std::uint64_t now = kNow) {
        return local_store::open_local_store(dir.path(), now);
    }
    fs::path local_file() const { return dir / "local.sqlite"; }
    fs::path pad_file() const { return dir / "walkingpad.sqlite"; }
    sqlite::Connection local() { return test_support::raw_connection(local_file()); }
    // Needs attach() first, since the step tables do not exist before consent is given.
    sqlite::Connection pad() { return test_support::raw_connection(pad_file()); }

    // Creates "walkingpad.sqlite" and the store's movement connection.
    void attach() { ASSERT_TRUE(store->set_step_consent(kAlice, true, 0)); }

    // Takes the connection from the caller, so that many rows can share one connection and one
    // transaction.
    static void add_session(sqlite::Connection& raw, const std::string& id, std::uint64_t ended,
                            Upload upload = Upload::waiting) {
        // The column holds three states: NULL for not yet uploaded, 0 for never to be uploaded,
        // and a positive number for uploaded. The cleanup reads the same column, so both 0 and 1
        // fall under the short age.
        const std::string uploaded = upload == Upload::waiting    ? "NULL"
                                     : upload == Upload::uploaded ? "1"
                                                                  : "0";
        // The start is 0 for all rows, far before either cut-off. Rows that the tests expect to
        // keep would vanish if age were measured from the start instead of the end.
        exec(raw,
             "INSERT INTO sessions (upload_id, app_name, title, title_source, started_at_ms, "
             "ended_at_ms, elapsed_secs, end_reason, uploaded_at_ms) VALUES ('" +
                 id + "', 'Game.exe', 'Game', 'steam', 0, " + std::to_string(ended) +
                 ", 1, 'process_exited', " + uploaded + ")");
    }
    void add_session(const std::string& id, std::uint64_t ended, Upload upload = Upload::waiting) {
        auto raw = local();
        add_session(raw, id, ended, upload);
    }
    // `count` sessions "<prefix>0", "<prefix>1", ... ending one millisecond
    // apart from `first_end` on, in one transaction.
    void add_sessions(const std::string& prefix, int count, std::uint64_t first_end,
                      Upload upload) {
        auto raw = local();
        // Without the explicit transaction SQLite would commit each insert by itself, which is
        // slow for the thousands of rows the backlog test needs.
        exec(raw, "BEGIN");
        for (int i = 0; i < count; ++i)
            add_session(raw, prefix + std::to_string(i), first_end + i, upload);
        exec(raw, "COMMIT");
    }
    // The session need not exist in the local file, which is how the tests make orphan rows. An
    // interval lasts 1000 ms from `start` and belongs to Alice.
    void add_interval(const std::string& session, bool uploaded, std::uint64_t start = 0) {
        auto raw = pad();
        exec(raw,
             "INSERT INTO movement_step_intervals (account_key, session_id, started_at_ms, "
             "ended_at_ms, steps, uploaded_at_ms) VALUES ('" +
                 local_store::account_key(kAlice) + "', '" + session + "', " +
                 std::to_string(start) + ", " + std::to_string(start + 1000) + ", 5, " +
                 (uploaded ? "1" : "NULL") + ")");
    }

    std::int64_t sessions_count() {
        auto raw = local();
        return query_integer(raw, "SELECT count(*) FROM sessions");
    }
    bool has_session(const std::string& id) {
        auto raw = local();
        // Compares with exactly 1, so a session stored twice would also read as false.
        return query_integer(raw, "SELECT count(*) FROM sessions WHERE upload_id = '" + id + "'") ==
               1;
    }
    std::int64_t intervals_of(const std::string& session) {
        auto raw = pad();
        // Counts sent and unsent intervals alike, for all accounts.
        return query_integer(raw,
                             "SELECT count(*) FROM movement_step_intervals WHERE "
                             "session_id = '" +
                                 session + "'");
    }
    std::string session_ids() {
        auto raw = local();
        // The inner query fixes the insertion order before the ids are joined. group_concat gives
        // NULL over no rows, hence the coalesce to an empty string.
        return query_text(raw,
                          "SELECT coalesce(group_concat(upload_id, ' '), '') FROM (SELECT "
                          "upload_id FROM sessions ORDER BY seq)");
    }

    void prune(std::uint64_t now = kNow) {
        const auto pruned = store->prune_expired(now);
        // A fatal assertion leaves only this helper, not the calling test, which then goes on to
        // its own checks.
        ASSERT_TRUE(pruned) << pruned.error();
    }

    // Declared before the store on purpose: members are destroyed in reverse order, so the fixture
    // lets go of the store before the directory is removed.
    test_support::TempDir dir;
    std::shared_ptr<LocalStore> store;
};

// --------------------------------------------------------------- sessions

TEST_F(RetentionTest, AgesCutAtTheirExactBoundaries) {
    struct Case {
        const char* id;
        std::uint64_t ended;
        Upload upload;
        bool kept;
    };
    // Each age is tested one millisecond apart, on both sides of its cut-off. The third row ended
    // at the same moment as the fourth but is kept, because the short age does not touch a session
    // still waiting for upload.
    const Case cases[] = {
        {"waiting-31d", kLongCutOff - 1, Upload::waiting, false},
        {"waiting-30d", kLongCutOff, Upload::waiting, true},
        {"waiting-8d", kShortCutOff - 1, Upload::waiting, true},
        {"uploaded-7d-1ms", kShortCutOff - 1, Upload::uploaded, false},
        {"uploaded-7d", kShortCutOff, Upload::uploaded, true},
        {"local-7d-1ms", kShortCutOff - 1, Upload::local_only, false},
        {"local-7d", kShortCutOff, Upload::local_only, true},
    };
    // All cases share one run. Seven rows stay far below the count limits tested further down, so
    // age alone decides here.
    for (const Case& c : cases) add_session(c.id, c.ended, c.upload);
    prune();
    for (const Case& c : cases) EXPECT_EQ(has_session(c.id), c.kept) << c.id;
}

// The cut-off is `now` minus the age and must stop at 0, since an unsigned subtraction would wrap
// to a huge value and expire everything. At short_age + 1 the cut-off is 1, so the uploaded row
// that ended at 0 goes; the waiting one is still covered by the long age.
TEST_F(RetentionTest, NowBelowTheShortAgeDeletesNothingForItsAge) {
    const std::uint64_t short_age = local_store::kRetentionShortAgeMs;
    add_session("uploaded-at-0", 0, Upload::uploaded);
    add_session("waiting-at-0", 0, Upload::waiting);
    prune(short_age - 1);
    prune(short_age);  // the cut-off is still 0
    EXPECT_EQ(session_ids(), "uploaded-at-0 waiting-at-0");
    prune(short_age + 1);
    EXPECT_EQ(session_ids(), "waiting-at-0");
}

TEST_F(RetentionTest, HistoryKeepsUploadedSessionsOnlyAmongTheMostRecent) {
    // 100 older uploaded sessions, then 150 waiting ones, all within 7 days:
    // only 50 uploaded ones are among the 200 most recent.
    const std::uint64_t recent = kNow - kDay;
    // The ends run from recent to recent + 99 here and from recent + 1000 on for the waiting rows.
    // The 200 latest are thus the 150 waiting ones and up50 to up99. Waiting rows use up places in
    // the history but are not deleted by its limit.
    add_sessions("up", 100, recent, Upload::uploaded);
    add_sessions("wait", 150, recent + 1000, Upload::waiting);
    prune();
    auto raw = local();
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM sessions WHERE uploaded_at_ms IS NULL"),
              150);
    EXPECT_EQ(query_text(raw,
                         "SELECT group_concat(upload_id, ' ') FROM (SELECT upload_id FROM "
                         "sessions WHERE uploaded_at_ms IS NOT NULL ORDER BY seq LIMIT 2)"),
              "up50 up51");
}

TEST_F(RetentionTest, HistoryOfExactly200StaysAndThe201stOldestGoes) {
    const std::uint64_t recent = kNow - kDay;
    // Local-only rows count towards the history just as uploaded ones do. The tie row added below
    // ends together with up0, making 201 rows, and up0 has to give way as the earlier insert.
    add_sessions("up", 200, recent, Upload::local_only);
    prune();
    EXPECT_EQ(sessions_count(), 200);
    // A tie on the end time: the one inserted first is the older.
    add_session("tie", recent, Upload::uploaded);
    prune();
    EXPECT_EQ(sessions_count(), 200);
    EXPECT_FALSE(has_session("up0"));
    EXPECT_TRUE(has_session("tie"));
}

TEST_F(RetentionTest, PendingBacklogKeepsThe5000MostRecent) {
    const std::uint64_t recent = kNow - kDay;
    // Two share the oldest end time; the later inserted one counts as newer.
    add_session("oldest-first", recent - 10);
    add_session("oldest-second", recent - 10);
    // Brings the total to 2 + 4998 = 5000, which is exactly the limit, so the first run deletes
    // nothing. The row added afterwards ends later than all others and pushes out one of the two
    // oldest.
    add_sessions("w", 4998, recent, Upload::waiting);
    prune();
    EXPECT_EQ(sessions_count(), 5000);
    add_session("newest", recent + 5000);
    prune();
    EXPECT_EQ(sessions_count(), 5000);
    EXPECT_FALSE(has_session("oldest-first"));
    EXPECT_TRUE(has_session("oldest-second"));
}

// Recaps have no age limit: a run clears the table whatever the times in its rows.
TEST_F(RetentionTest, RecapsAreAlwaysEmptied) {
    const auto add_recap = [this] {
        auto raw = local();
        exec(raw,
             "INSERT INTO movement_recaps VALUES ('k', 1, 'Game.exe', 0, 1, 1, 1, 1, 0, NULL, "
             "'switched')");
    };
    const auto recaps = [this] {
        auto raw = local();
        return query_integer(raw, "SELECT count(*) FROM movement_recaps");
    };
    // Without the walking-pad file and with it attached.
    add_recap();
    prune();
    EXPECT_EQ(recaps(), 0);
    attach();
    add_recap();
    prune();
    EXPECT_EQ(recaps(), 0);
}

// ------------------------------------------------------------ walking pad

TEST_F(RetentionTest, UnsentStepsKeepAnUploadedSessionUntilTheLongCutOff) {
    attach();
    // Eight days is past the short cut-off, so without the unsent interval this session would be
    // deleted. The second interval is already sent and shows that one unsent row is enough to keep
    // the session and its sent rows too.
    add_session("walked", kNow - 8 * kDay, Upload::uploaded);
    add_interval("walked", false);
    add_interval("walked", true, 5000);
    prune();
    EXPECT_TRUE(has_session("walked"));
    EXPECT_EQ(intervals_of("walked"), 2);

    // Once its steps are sent, the next run takes it with all its rows.
    {
        auto raw = pad();
        exec(raw, "UPDATE movement_step_intervals SET uploaded_at_ms = 2");
    }
    prune();
    EXPECT_FALSE(has_session("walked"));
    EXPECT_EQ(intervals_of("walked"), 0);
}

// Unsent steps protect a session only up to the long cut-off. One millisecond beyond it the
// session goes and takes its unsent interval along, so that no orphan is left.
TEST_F(RetentionTest, EverySessionGoesAfterTheLongCutOffWithItsStepRows) {
    attach();
    add_session("ancient", kLongCutOff - 1, Upload::uploaded);
    add_interval("ancient", false);
    add_session("many", kNow - kDay, Upload::uploaded);
    add_interval("many", false);
    prune();
    EXPECT_FALSE(has_session("ancient"));
    EXPECT_EQ(intervals_of("ancient"), 0);
    EXPECT_TRUE(has_session("many"));
}

TEST_F(RetentionTest, OrphanStepRowsGoButThoseOfTheRunningSessionStay) {
    attach();
    {
        auto raw = local();
        // The running session has no row in the sessions table, so its step rows look like orphans
        // unless this table is consulted as well.
        exec(raw,
             "INSERT INTO active_session (id, upload_id, app_name, started_at_ms, "
             "observed_at_ms, elapsed_secs) VALUES (1, 'running', 'Game.exe', 0, 0, 0)");
        // A session without an upload id must not make NOT IN match nothing.
        exec(raw,
             "INSERT INTO sessions (app_name, started_at_ms, ended_at_ms, elapsed_secs, "
             "end_reason) VALUES ('Old.exe', 0, " +
                 std::to_string(kNow) + ", 0, 'switched')");
    }
    add_interval("running", false);
    add_interval("gone", false);
    {
        auto raw = pad();
        // The account 'k' is not Alice's: orphans are removed by session id, whoever owns them,
        // from the samples as well as the intervals.
        exec(raw,
             "INSERT INTO movement_step_samples VALUES ('k', 'running', 0, 1000, 5), ('k', "
             "'gone', 0, 1000, 5)");
    }
    prune();
    EXPECT_EQ(intervals_of("running"), 1);
    EXPECT_EQ(intervals_of("gone"), 0);
    auto raw = pad();
    EXPECT_EQ(query_text(raw, "SELECT group_concat(session_id) FROM movement_step_samples"),
              "running");
}

TEST_F(RetentionTest, FreePagesOfBothFilesGoBackToTheFileSystem) {
    attach();
    {
        auto raw = local();
        exec(raw, "BEGIN");
        for (int i = 0; i < 300; ++i) {
            add_session(raw, "old" + std::to_string(i), kLongCutOff - 1);
            // printf repeats the character 500 times, so 300 rows fill many pages. Deleting them
            // then empties whole pages, which a few short rows might not do.
            exec(raw,
                 "UPDATE sessions SET app_name = printf('%.500c', 'x') WHERE upload_id = 'old" +
                     std::to_string(i) + "'");
        }
        exec(raw, "COMMIT");
        auto raw_pad = pad();
        exec(raw_pad, "BEGIN");
        for (int i = 0; i < 300; ++i)
            exec(raw_pad, "INSERT INTO movement_step_samples VALUES (printf('%.500c', 'k'), 'old" +
                              std::to_string(i) + "', 0, 1000, 5)");
        exec(raw_pad, "COMMIT");
    }
    prune();
    auto raw = local();
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM sessions"), 0);
    // Deleting rows only moves their pages to SQLite's free list. A count of 0 after so many
    // deletions shows that the file itself was shrunk.
    EXPECT_EQ(query_integer(raw, "PRAGMA main.freelist_count"), 0);
    auto raw_pad = pad();
    EXPECT_EQ(query_integer(raw_pad, "SELECT count(*) FROM movement_step_samples"), 0);
    EXPECT_EQ(query_integer(raw_pad, "PRAGMA main.freelist_count"), 0);
}

// ------------------------------------------------------------- failures

TEST_F(RetentionTest, AFailedWalkingPadRunIsReportedAndNotRepeatedWithoutIt) {
    attach();
    add_session("walked", kNow - 8 * kDay, Upload::uploaded);
    add_interval("walked", false);
    add_interval("orphan", false);
    {
        // With no busy timeout the run fails at once on the foreign lock instead of waiting for
        // it. The block ends the hold on the connection before prune_expired needs it.
        auto connection = store->movement_connection()->lock();
        ASSERT_TRUE(connection->set_busy_timeout(0));
    }
    {
        test_support::ForeignWriteLock lock(pad_file());
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(store->prune_expired(kNow).error(), kRetentionFailed);
    }
    // The local connection alone would have seen no interval and taken the
    // session; it was never asked.
    EXPECT_TRUE(has_session("walked"));
    EXPECT_EQ(intervals_of("walked"), 1);
    EXPECT_EQ(intervals_of("orphan"), 1);
    prune();  // the next trigger retries
    EXPECT_EQ(intervals_of("orphan"), 0);

    // An unusable connection gives a different error from a locked file, but the outcome is the
    // same: the cleanup does not fall back to the local file alone, where the unsent interval
    // would be invisible.
    store->movement_connection()->poison_for_test();
    EXPECT_EQ(store->prune_expired(kNow).error(), "Local data is unavailable.");
    EXPECT_TRUE(has_session("walked"));
}

// While the step file is not attached the store cannot know which sessions have unsent steps, so
// it must keep uploaded ones past the short age, both when opening and on later runs.
TEST_F(RetentionTest, UnsentStepsSurviveAWalkingPadFileThatCouldNotBeAttached) {
    attach();
    // An uploaded session whose steps are still to send, and one that a run
    // finished without folding its samples, so that attaching needs a write.
    add_session("walked", kNow - 8 * kDay, Upload::uploaded);
    add_interval("walked", false);
    add_session("unfolded", kNow - kDay);
    {
        auto raw = pad();
        exec(raw, "INSERT INTO movement_step_samples VALUES ('" + local_store::account_key(kAlice) +
                      "', 'unfolded', 0, 1000, 5)");
    }
    store.reset();

    {
        test_support::ForeignWriteLock lock(pad_file());
        ASSERT_TRUE(lock.held());
        store = open();
        ASSERT_TRUE(store->connection()) << store->open_error();
        ASSERT_EQ(store->movement_connection(), nullptr);
        EXPECT_TRUE(has_session("walked"));
        // Later triggers, while the file is still not attached, hold back too.
        prune();
        EXPECT_TRUE(has_session("walked"));
    }

    // The next start attaches the file: the interval is no orphan, and the
    // session stays until its steps are sent.
    store = open();
    ASSERT_NE(store->movement_connection(), nullptr);
    EXPECT_TRUE(has_session("walked"));
    EXPECT_EQ(intervals_of("walked"), 1);
    // Only "walked" is due: the other session is still waiting for its own upload, so its steps
    // may not go out yet.
    const auto batch = store->next_step_upload_batch(kAlice, "", {});
    ASSERT_TRUE(batch && *batch) << (batch ? "nothing due" : batch.error());
    EXPECT_EQ((*batch)->upload_id, "walked");
}

TEST_F(RetentionTest, AWalkingPadFileThatCannotBeAttachedStillEmptiesRecaps) {
    attach();
    store.reset();
    {
        // Another version's file is refused, and kept as it is.
        auto raw = pad();
        exec(raw, "PRAGMA user_version = 2");
        auto raw_local = local();
        exec(raw_local,
             "INSERT INTO movement_recaps VALUES ('k', 1, 'Game.exe', 0, 1, 1, 1, 1, 0, NULL, "
             "'switched')");
    }
    // It has no step rows at all, yet it stays, because the refused file cannot be asked. Recaps
    // are in the local file and need no such answer, so opening empties them regardless.
    add_session("walked-elsewhere", kNow - 8 * kDay, Upload::uploaded);
    store = open();
    ASSERT_TRUE(store->connection()) << store->open_error();
    EXPECT_EQ(store->movement_connection(), nullptr);
    EXPECT_TRUE(has_session("walked-elsewhere"));
    auto raw = local();
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM movement_recaps"), 0);
}

TEST_F(RetentionTest, AFailedStoreAnswersWithItsOpenError) {
    store.reset();
    {
        auto raw = local();
        // A foreign application id makes the store refuse the local file. The object still exists,
        // and prune_expired then returns the stored reason for the failed opening.
        exec(raw, "PRAGMA application_id = 1");
    }
    store = open();
    EXPECT_EQ(store->prune_expired(kNow).error(),
              "Local data belongs to a different or newer version; original retained.");
}

}  // namespace retention_test
}  // namespace
