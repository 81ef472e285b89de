/*
 * Runs a LocalStore on a temporary folder and compares its answers with what a second, plain
 * connection sees in the same file. Opening a store again on that folder stands for the next
 * program start: an active row left behind must become history, or the store must fail with a
 * reason that its later calls repeat. Saves replace the active row and add finished sessions in
 * one transaction, and the revision, which starts at 1, rises once for a committed save that
 * carries finished sessions. The last tests add a second connection for the walking-pad file,
 * whose failure may set a repair flag but must not undo the save.
 */
#include "native-core/local_store/local_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace local_store_test {

namespace fs = std::filesystem;
using local_store::ActiveSessionRecord;
using local_store::EndReason;
using local_store::LocalStore;
using local_store::SessionRecord;
using local_store::TitleSource;
using test_support::exec;
using test_support::query_integer;
using test_support::query_text;

// A fixed clock value handed to each open, so the age of a test session does not depend on the day
// the tests run.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr const char* kNotRead = "Local data could not be read.";
constexpr const char* kNotSaved = "Local data could not be saved.";
// Given when another connection holds the write lock, so the same call can succeed later. A value
// or row that is refused for itself gives kNotSaved.
constexpr const char* kBusy = "Local data is busy or not writable; retry available.";
constexpr const char* kRecoveryFailed =
    "An interrupted session could not be recovered; original retained.";

// Starts 60 seconds before kNow and was last observed elapsed seconds after its start: with the
// default 10 that is kNow - 50'000.
ActiveSessionRecord active_session(std::string upload_id, std::uint64_t elapsed = 10) {
    ActiveSessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = std::move(upload_id);
    record.title = "A Game";
    record.title_source = TitleSource::Steam;
    record.started_at_ms = kNow - 60'000;
    record.observed_at_ms = kNow - 60'000 + elapsed * 1000;
    record.elapsed_secs = elapsed;
    return record;
}

// The start lies 5000 ms before the end, in step with elapsed_secs = 5. The times are unsigned, so
// an end below 5000 would wrap the start to a huge value.
SessionRecord finished_session(std::optional<std::string> upload_id, std::uint64_t ended_at_ms,
                               EndReason reason = EndReason::ProcessExited) {
    SessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = std::move(upload_id);
    record.started_at_ms = ended_at_ms - 5000;
    record.ended_at_ms = ended_at_ms;
    record.elapsed_secs = 5;
    record.end_reason = reason;
    return record;
}

class LocalStoreTest : public ::testing::Test {
  protected:
    // Each call opens a separate store on the same folder. It acts as a restart when the earlier
    // store has been released first.
    std::shared_ptr<LocalStore> open() { return local_store::open_local_store(dir.path(), kNow); }
    fs::path file() const { return dir / "local.sqlite"; }
    // A connection of another program on the same file.
    sqlite::Connection other(int busy_timeout_ms = 5000) {
        return test_support::raw_connection(file(), busy_timeout_ms);
    }
    // Makes the store's own connection give up at once on a held lock.
    static void no_waiting(LocalStore& store) {
        // Without this each refused write would wait out the 2-second busy timeout. The lock on
        // the connection is held until the helper returns, and then the store can use it again.
        auto cell = store.connection();
        ASSERT_TRUE(cell);
        auto connection = (*cell)->lock();
        ASSERT_TRUE(connection->set_busy_timeout(0));
    }
    // Leaves an active_session row behind, as a crash would.
    void leave_active_row(const ActiveSessionRecord& record) {
        // The store is released when the helper returns, and closing it does not clear the active
        // row, so the next open finds what a killed program would leave.
        auto store = open();
        ASSERT_TRUE(store->save_active_session(record, {}));
    }

    // Made anew for each test. Stores and connections are locals of the test body, so they are
    // closed before this folder goes away.
    test_support::TempDir dir;
};

// ------------------------------------------------------------------- open

TEST_F(LocalStoreTest, FirstStartCreatesAReadyStoreWithEmptyStandIns) {
    // A first start creates the database with nothing to recover, so the revision is at its
    // starting value and there is no movement connection until one is installed.
    auto store = open();
    ASSERT_TRUE(store->connection()) << store->open_error();
    EXPECT_EQ(store->open_error(), "");
    EXPECT_EQ(store->revision(), 1u);
    EXPECT_FALSE(store->movement_repair_pending());
    EXPECT_EQ(store->movement_connection(), nullptr);
    EXPECT_EQ(store->data_folder(), dir.path());
    EXPECT_TRUE(store->recent_sessions().value().empty());

    {
        // The inner block gives the connection lock back before the test goes on.
        // sqlite_temp_master lists the objects of this one connection, which is why the query has
        // to run here and not on a raw one.
        auto connection = (*store->connection())->lock();
        // The walking-pad tables exist on this connection only, empty, in
        // the TEMP schema; their index is not copied.
        EXPECT_EQ(query_text(*connection,
                             "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                             "sqlite_temp_master WHERE type = 'table' ORDER BY name)"),
                  "movement_step_consent,movement_step_intervals,movement_step_samples");
        EXPECT_EQ(query_integer(*connection, "SELECT count(*) FROM movement_step_intervals"), 0);
    }
    // Not in the file: another connection does not see them, and the file
    // still passes its own schema check.
    auto raw = other();
    EXPECT_EQ(
        query_integer(raw, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'movement_step%'"),
        0);
    EXPECT_FALSE(fs::exists(dir / "walkingpad.sqlite"));
}

// The recovered session takes its end from the last observation, kNow - 5'000, not from the time
// of the new start. The elapsed seconds are copied rather than worked out again: they stay 10
// although start and end are 5 seconds apart.
TEST_F(LocalStoreTest, InterruptedSessionBecomesHistory) {
    auto left = active_session("u-1");
    // Recent enough that retention at open keeps it.
    left.started_at_ms = kNow - 10'000;
    left.observed_at_ms = kNow - 5'000;
    leave_active_row(left);

    auto store = open();
    ASSERT_TRUE(store->connection()) << store->open_error();
    const auto sessions = store->recent_sessions();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    const SessionRecord& recovered = sessions->front();
    EXPECT_EQ(recovered.upload_id, "u-1");
    EXPECT_EQ(recovered.app_name, left.app_name);
    EXPECT_EQ(recovered.title, left.title);
    EXPECT_EQ(recovered.title_source, left.title_source);
    EXPECT_EQ(recovered.started_at_ms, kNow - 10'000);
    EXPECT_EQ(recovered.ended_at_ms, kNow - 5'000);
    EXPECT_EQ(recovered.elapsed_secs, left.elapsed_secs);
    EXPECT_EQ(recovered.end_reason, EndReason::Interrupted);

    auto raw = other();
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM active_session"), 0);
    EXPECT_EQ(query_text(raw, "SELECT end_reason FROM sessions"), "interrupted");
    // A null upload time marks the recovered session as not yet uploaded.
    EXPECT_EQ(query_integer(raw, "SELECT uploaded_at_ms IS NULL FROM sessions"), 1);
}

// The same upload id is in the history and in the active row. Recovery must keep the stored
// session with its own end reason, and still remove the active row, or the next start would meet
// it again.
TEST_F(LocalStoreTest, InterruptedSessionAlreadyInHistoryIsNotAddedTwice) {
    {
        auto store = open();
        const SessionRecord earlier[] = {finished_session("u-1", kNow - 1000)};
        ASSERT_TRUE(store->save_active_session(active_session("u-1"), earlier));
    }
    auto store = open();
    ASSERT_TRUE(store->connection()) << store->open_error();
    const auto sessions = store->recent_sessions();
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().end_reason, EndReason::ProcessExited);
    auto raw = other();
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM active_session"), 0);
}

// An active row that cannot be read leaves the store failed for this run and
// the row in place for the next one.
TEST_F(LocalStoreTest, UnreadableInterruptedSessionFailsTheStoreAndStays) {
    // One case each for an unknown word, a negative count, text in a number column and a blob in a
    // text column. Recovery has to refuse them rather than convert them.
    const char* corruptions[] = {
        "UPDATE active_session SET title_source = 'unknown'",
        "UPDATE active_session SET elapsed_secs = -1",
        "UPDATE active_session SET started_at_ms = 'yesterday'",
        "UPDATE active_session SET upload_id = x'05'",
    };
    for (const char* corruption : corruptions) {
        SCOPED_TRACE(corruption);
        // A folder for each case, because the damaged row stays in its file and would make the
        // next case fail for the wrong reason.
        test_support::TempDir case_dir;
        {
            // The block closes this store, so the damage is done between two runs and is met by
            // the second open.
            auto store = local_store::open_local_store(case_dir.path(), kNow);
            ASSERT_TRUE(store->save_active_session(active_session("u-1"), {}));
        }
        auto raw = test_support::raw_connection(case_dir / "local.sqlite");
        exec(raw, corruption);
        auto store = local_store::open_local_store(case_dir.path(), kNow);
        ASSERT_EQ(store->open_error(), kRecoveryFailed);
        EXPECT_EQ(store->read_setting("x").error(), kRecoveryFailed);
        // The raw connection was opened before the failed recovery and reads the file after it:
        // the row is still in place and no half-made history row was committed.
        EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM active_session"), 1);
        EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM sessions"), 0);
    }
}

// SQLite allows one writer at a time, and an immediate transaction takes the write lock at once.
// The second open can read the left row but cannot move it, so it gives up and reports a reason
// that allows another try.
TEST_F(LocalStoreTest, RecoveryWaitsForAnotherWriterThenReportsBusy) {
    leave_active_row(active_session("u-1"));
    auto raw = other();
    auto held = sqlite::Transaction::begin(raw, sqlite::Transaction::Kind::Immediate);
    ASSERT_TRUE(held);
    auto store = open();  // waits out the 2-second busy timeout
    EXPECT_EQ(store->open_error(), kBusy);
    held->rollback();
    // Giving up must leave the row where it was, so that a later start can still recover the
    // session.
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM active_session"), 1);
}

// A foreign file fails the store; every operation answers with that reason
// and the file is not touched.
TEST_F(LocalStoreTest, FailedStoreAnswersEveryCallWithItsReason) {
    {
        // The schema is the right one and just the application id differs, so the refusal rests on
        // the identity alone. The block closes the file before its digest is taken.
        auto created = local_store::open_or_create_database(
            file(), local_store::application_id_from_letters("WKRC"), local_store::kLocalSchema);
        ASSERT_TRUE(created);
    }
    const auto digest = test_support::sha256_of_file(file());
    const std::string reason =
        "Local data belongs to a different or newer version; original retained.";

    // A failed store is still an object that can be called: open returns it, and the calls below
    // answer with the open error instead of their own.
    auto store = open();
    EXPECT_EQ(store->open_error(), reason);
    EXPECT_EQ(store->connection().error(), reason);
    EXPECT_EQ(store->read_setting("native_theme_light").error(), reason);
    EXPECT_EQ(store->write_setting("native_theme_light", true).error(), reason);
    EXPECT_EQ(store->delete_setting("native_theme_light").error(), reason);
    EXPECT_EQ(store->save_active_session(active_session("u-1"), {}).error(), reason);
    EXPECT_EQ(store->recent_sessions().error(), reason);
    EXPECT_EQ(store->revision(), 1u);
    EXPECT_EQ(test_support::sha256_of_file(file()), digest);
}

// --------------------------------------------------------------- settings

TEST_F(LocalStoreTest, SettingsRowsReadAsNotSetTrueOrFalse) {
    auto store = open();
    const std::string key(local_store::setting_keys::kThemeLight);
    // There are two layers here: value() says that the read succeeded, and the empty optional
    // inside it says that no row exists. A failed read would be an error, not "not set".
    EXPECT_EQ(store->read_setting(key).value(), std::nullopt);  // never written: not set

    ASSERT_TRUE(store->write_setting(key, true));
    EXPECT_EQ(store->read_setting(key).value(), true);
    ASSERT_TRUE(store->write_setting(key, false));
    EXPECT_EQ(store->read_setting(key).value(), false);
    {
        auto raw = other();
        // One row with value 0: the second write replaced the first instead of adding a row.
        EXPECT_EQ(query_text(raw, "SELECT count(*) || ':' || max(value) FROM settings"), "1:0");
    }

    // Following the system theme deletes the row; deleting again succeeds.
    ASSERT_TRUE(store->delete_setting(key));
    EXPECT_EQ(store->read_setting(key).value(), std::nullopt);
    // Deleting a row that is not there counts as success, so a caller need not read the setting
    // first.
    ASSERT_TRUE(store->delete_setting(key));
    EXPECT_EQ(store->revision(), 1u);  // settings are not history
}

TEST_F(LocalStoreTest, SettingsValuesWrittenByOtherTools) {
    auto store = open();
    // stored is an SQL literal put into the statement as it stands, read is the expected setting,
    // and fails marks values that must give an error instead.
    struct Case {
        const char* stored;
        std::optional<bool> read;
        bool fails;
    };
    // A stored integer reads as true unless it is 0, so 5 and -1 are both true. The text 'yes',
    // the fraction 1.5 and the blob cannot become integers without loss; they keep their own type
    // in the column and must fail rather than be guessed.
    const Case cases[] = {
        {"5", true, false},
        {"-1", true, false},
        {"0", false, false},
        // The column's integer affinity stores 1.0 and '1' as the integer 1.
        {"1.0", true, false},
        {"'1'", true, false},
        {"'yes'", {}, true},
        {"1.5", {}, true},
        {"x'01'", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        {
            auto raw = other();
            exec(raw, std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('k', ") +
                          c.stored + ")");
        }
        const auto read = store->read_setting("k");
        if (c.fails) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), kNotRead);
        } else {
            EXPECT_EQ(read.value(), c.read);
        }
    }
}

// The prefix names the group that is replaced: rows whose key starts with it are deleted and the
// given ones inserted, in one transaction. Keys outside the prefix, such as "kept", stay.
TEST_F(LocalStoreTest, SettingsWrittenTogetherReplaceTheirPrefixOrChangeNothing) {
    auto store = open();
    ASSERT_TRUE(store->write_setting("w.a.left", true));
    ASSERT_TRUE(store->write_setting("w.b.left", true));
    ASSERT_TRUE(store->write_setting("kept", true));

    const local_store::SettingRow rows[] = {{"w.c.left", 7}, {"w.c.top", -3}};
    // Removes w.a.left and w.b.left, which are not in the new list, and stores 7 and -3 as they
    // are. These rows hold integers, not just the 0 and 1 of a switch.
    ASSERT_TRUE(store->write_settings(rows, "w."));
    {
        auto raw = other();
        EXPECT_EQ(query_text(raw,
                             "SELECT group_concat(key || '=' || value, ' ') FROM "
                             "(SELECT key, value FROM settings ORDER BY key)"),
                  "kept=1 w.c.left=7 w.c.top=-3");
        // The trigger lets w.d.left in and refuses w.d.top, so the failure comes after the
        // deletion and one insert. ABORT undoes the failing statement alone; the earlier steps go
        // back only if the whole transaction is rolled back.
        ASSERT_TRUE(
            raw.exec("CREATE TRIGGER refuse_top BEFORE INSERT ON settings WHEN NEW.key = 'w.d.top' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // A refused row rolls back the deletion and the rows before it.
    const local_store::SettingRow refused[] = {{"w.d.left", 1}, {"w.d.top", 2}};
    EXPECT_EQ(store->write_settings(refused, "w.").error(), "Local data could not be saved.");
    auto raw = other();
    EXPECT_EQ(query_text(raw,
                         "SELECT group_concat(key, ' ') FROM "
                         "(SELECT key FROM settings ORDER BY key)"),
              "kept w.c.left w.c.top");
}

// Covers the three kinds of write against a lock held elsewhere: write a setting, delete one and
// save sessions. Each must report the busy sentence and leave its rows as they were.
TEST_F(LocalStoreTest, WritesReportABusyFileAndChangeNothing) {
    auto store = open();
    ASSERT_TRUE(store->write_setting("k", true));
    ASSERT_TRUE(store->save_active_session(active_session("u-1"), {}));
    // Done after the setup writes and before the lock is taken, so that the three refusals below
    // return at once.
    no_waiting(*store);

    auto raw = other();
    auto held = sqlite::Transaction::begin(raw, sqlite::Transaction::Kind::Immediate);
    ASSERT_TRUE(held);
    EXPECT_EQ(store->write_setting("k", false).error(), kBusy);
    EXPECT_EQ(store->delete_setting("k").error(), kBusy);
    const SessionRecord done[] = {finished_session("u-1", kNow)};
    EXPECT_EQ(store->save_active_session(std::nullopt, done).error(), kBusy);
    // Readers are not blocked by a writer.
    EXPECT_EQ(store->read_setting("k").value(), true);
    // The write lock is given up before the final counts, which run on the same raw connection
    // that held it.
    held->rollback();

    EXPECT_EQ(store->revision(), 1u);
    // The refused save would have cleared the active row and added u-1 to the history; neither
    // happened, and the revision did not move.
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM active_session"), 1);
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM sessions"), 0);
}

// A poisoned connection gives its own sentence, not the busy one, as waiting for a lock would not
// help. Reads, writes and even a save with nothing in it are refused.
TEST_F(LocalStoreTest, PoisonedConnectionIsUnavailable) {
    auto store = open();
    (*store->connection())->poison_for_test();
    const std::string unavailable = "Local data is unavailable.";
    EXPECT_EQ(store->read_setting("k").error(), unavailable);
    EXPECT_EQ(store->write_setting("k", true).error(), unavailable);
    EXPECT_EQ(store->delete_setting("k").error(), unavailable);
    EXPECT_EQ(store->save_active_session(std::nullopt, {}).error(), unavailable);
    EXPECT_EQ(store->recent_sessions().error(), unavailable);
}

// ---------------------------------------------------------------- sessions

TEST_F(LocalStoreTest, RecordsRoundTripWithEveryTextForm) {
    // Covers each end reason once, paired by position with a title source, and then a record with
    // its optional fields absent.
    auto store = open();
    std::vector<SessionRecord> finished;
    const EndReason reasons[] = {EndReason::UserStopped, EndReason::ProcessExited,
                                 EndReason::CompanionClosed, EndReason::Interrupted,
                                 EndReason::Switched};
    const std::optional<TitleSource> sources[] = {TitleSource::Catalog, TitleSource::Steam,
                                                  TitleSource::Epic, TitleSource::Metadata,
                                                  TitleSource::Correction};
    // End times rise by 1 ms with each record, so the insertion order is also the order of age.
    // The bound must match the length of both arrays.
    for (int i = 0; i < 5; ++i) {
        auto session = finished_session("u-" + std::to_string(i), kNow + i, reasons[i]);
        session.title = "Title " + std::to_string(i);
        session.title_source = sources[i];
        finished.push_back(session);
    }
    // Absent optionals and the largest storable values.
    SessionRecord bare;
    bare.app_name = "Bare.exe";
    bare.started_at_ms = 0;
    // INT64_MAX is the largest value that SQLite's signed integer holds. As an end time it also
    // makes this record the newest, so it must come first when the list is read back.
    bare.ended_at_ms = static_cast<std::uint64_t>(INT64_MAX);
    bare.elapsed_secs = static_cast<std::uint64_t>(INT64_MAX);
    finished.push_back(bare);

    ASSERT_TRUE(store->save_active_session(std::nullopt, finished));
    const auto read = store->recent_sessions();
    ASSERT_TRUE(read) << read.error();
    // The history is read newest first and the records were saved oldest first, so the expected
    // list is the input reversed.
    const std::vector<SessionRecord> expected{finished.rbegin(), finished.rend()};
    EXPECT_EQ(*read, expected);

    auto raw = other();
    // Checks the stored words themselves, which a round trip alone would not: a wrong word used
    // both for writing and for reading would still come back equal. The bare record has no title
    // source and is left out.
    EXPECT_EQ(query_text(raw,
                         "SELECT group_concat(end_reason || '/' || title_source, ' ') FROM "
                         "(SELECT * FROM sessions WHERE title_source IS NOT NULL ORDER BY seq)"),
              "user_stopped/catalog process_exited/steam companion_closed/epic "
              "interrupted/metadata switched/correction");
}

// The words are stored in the file, so the parsers accept an exact match alone. A capital letter,
// a trailing space and the empty string are all refused, and the error lists the accepted words.
TEST_F(LocalStoreTest, TextFormsAreExactAndCaseSensitive) {
    EXPECT_EQ(local_store::parse_end_reason("switched").value(), EndReason::Switched);
    const auto capital = local_store::parse_end_reason("Switched");
    ASSERT_FALSE(capital);
    EXPECT_EQ(capital.error(),
              "Unknown end reason; expected one of \"user_stopped\", \"process_exited\", "
              "\"companion_closed\", \"interrupted\", \"switched\".");
    EXPECT_FALSE(local_store::parse_title_source("steam "));
    EXPECT_FALSE(local_store::parse_title_source(""));
    EXPECT_EQ(local_store::to_text(TitleSource::Correction), "correction");
}

// Follows a session through its life: first save, tick, handover to the next session, a repeated
// save, and the end with nothing running.
TEST_F(LocalStoreTest, SaveReplacesTheActiveRowAndMovesFinishedSessions) {
    auto store = open();
    ASSERT_TRUE(store->save_active_session(active_session("u-1", 2), {}));
    ASSERT_TRUE(store->save_active_session(active_session("u-1", 4), {}));  // the tick
    // A tick changes just the active row, so the history revision stays at 1.
    EXPECT_EQ(store->revision(), 1u);
    auto raw = other();
    EXPECT_EQ(query_integer(raw, "SELECT elapsed_secs FROM active_session WHERE id = 1"), 4);

    // The session ends and the next one starts in the same save.
    const SessionRecord done[] = {finished_session("u-1", kNow, EndReason::Switched)};
    // Both changes belong to one save, so no reader can find u-1 missing from both tables or see
    // u-2 started before u-1 is in the history.
    ASSERT_TRUE(store->save_active_session(active_session("u-2", 0), done));
    EXPECT_EQ(store->revision(), 2u);
    EXPECT_EQ(query_text(raw, "SELECT upload_id FROM active_session"), "u-2");
    EXPECT_EQ(query_text(raw, "SELECT upload_id || ':' || end_reason FROM sessions"),
              "u-1:switched");

    // Saving the same finished session again keeps the stored row and still
    // counts as a change.
    auto again = finished_session("u-1", kNow + 99, EndReason::UserStopped);
    // The repeat carries a later end and another reason, so the check below can tell the kept row
    // from an overwritten one. The revision follows the request, not the rows added: it goes from
    // 2 to 3 although no row is new.
    const SessionRecord repeated[] = {again};
    ASSERT_TRUE(store->save_active_session(active_session("u-2", 2), repeated));
    EXPECT_EQ(store->revision(), 3u);
    EXPECT_EQ(
        query_text(raw, "SELECT upload_id || ':' || end_reason || ':' || count(*) FROM sessions"),
        "u-1:switched:1");

    // Nothing running and nothing finished: the row goes, the revision stays.
    ASSERT_TRUE(store->save_active_session(std::nullopt, {}));
    // An absent active session means that the row is deleted, not that it is left alone.
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM active_session"), 0);
    EXPECT_EQ(store->revision(), 3u);

    // Sessions without an upload id never conflict.
    const SessionRecord anonymous[] = {finished_session(std::nullopt, kNow),
                                       finished_session(std::nullopt, kNow)};
    ASSERT_TRUE(store->save_active_session(std::nullopt, anonymous));
    // One session was stored before, and two without an id are added, although those two are equal
    // in every field: 1 + 2 = 3.
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM sessions"), 3);
}

// One value that cannot be stored fails the whole save: no finished session
// and no change of the active row.
TEST_F(LocalStoreTest, UnstorableValueFailsTheWholeSave) {
    auto store = open();
    ASSERT_TRUE(store->save_active_session(active_session("u-1", 2), {}));

    auto too_large = active_session("u-2");
    // One above INT64_MAX fits the unsigned field but not SQLite's signed column. It must be
    // refused, since a plain cast would store a negative number.
    too_large.elapsed_secs = static_cast<std::uint64_t>(INT64_MAX) + 1;
    const SessionRecord done[] = {finished_session("u-1", kNow)};
    EXPECT_EQ(store->save_active_session(too_large, done).error(), kNotSaved);

    auto bad_finished = finished_session("u-3", kNow);
    bad_finished.ended_at_ms = UINT64_MAX;
    // The good session comes first, so it may already be inserted when the bad one is reached; the
    // empty history below shows that it was rolled back.
    const SessionRecord mixed[] = {finished_session("u-1", kNow), bad_finished};
    EXPECT_EQ(store->save_active_session(std::nullopt, mixed).error(), kNotSaved);

    EXPECT_EQ(store->revision(), 1u);
    auto raw = other();
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM sessions"), 0);
    EXPECT_EQ(query_text(raw, "SELECT upload_id || ':' || elapsed_secs FROM active_session"),
              "u-1:2");
    // The connection is left outside any transaction and keeps working.
    ASSERT_TRUE(store->save_active_session(std::nullopt, done));
    EXPECT_EQ(store->revision(), 2u);
}

TEST_F(LocalStoreTest, HistoryIsNewestFirstAndCappedAt200) {
    // All 252 sessions go in with one save, so the test depends on the ordering and the limit of
    // the read, not on the order of saving.
    auto store = open();
    std::vector<SessionRecord> finished;
    // 250 sessions in a shuffled order of end times, two of them tied.
    for (int i = 0; i < 250; ++i) {
        // 7919 leaves 169 when divided by 250, and 169 shares no factor with 250, so each offset
        // from 0 to 249 comes up exactly once: i = 1 gives 169, i = 2 gives 88.
        const std::uint64_t ended = kNow + static_cast<std::uint64_t>((i * 7919) % 250) * 1000;
        finished.push_back(finished_session("u-" + std::to_string(i), ended));
    }
    // The loop already made one session with offset 249, so three now share the latest end time.
    // The two added last must be listed before it.
    finished.push_back(finished_session("tie-first", kNow + 249'000));
    finished.push_back(finished_session("tie-second", kNow + 249'000));
    ASSERT_TRUE(store->save_active_session(std::nullopt, finished));

    const auto sessions = store->recent_sessions();
    ASSERT_TRUE(sessions);
    // The two added sessions and the 198 offsets from 249 down to 52 make 200, so offsets 0 to 51
    // are cut off and the last one listed ends at kNow + 52'000.
    ASSERT_EQ(sessions->size(), 200u);
    // Later insertion first on the same end time.
    EXPECT_EQ((*sessions)[0].upload_id, "tie-second");
    EXPECT_EQ((*sessions)[1].upload_id, "tie-first");
    for (std::size_t i = 1; i < sessions->size(); ++i) {
        // Equal neighbours are allowed because of the shared end time at the top.
        EXPECT_GE((*sessions)[i - 1].ended_at_ms, (*sessions)[i].ended_at_ms);
    }
    // The oldest kept is the 200th latest end time.
    EXPECT_EQ(sessions->back().ended_at_ms, kNow + 52'000);
}

TEST_F(LocalStoreTest, OneUnreadableHistoryRowFailsTheList) {
    // Each statement damages u-1 alone. The fraction 2.5 stays a fraction in an integer column,
    // and x'41' is a blob even though its byte is a letter, so a reader that converted types would
    // let both pass.
    const char* corruptions[] = {
        "UPDATE sessions SET end_reason = 'Switched' WHERE upload_id = 'u-1'",
        "UPDATE sessions SET end_reason = 'abandoned' WHERE upload_id = 'u-1'",
        "UPDATE sessions SET title_source = 'STEAM' WHERE upload_id = 'u-1'",
        "UPDATE sessions SET elapsed_secs = 'long' WHERE upload_id = 'u-1'",
        "UPDATE sessions SET started_at_ms = -5 WHERE upload_id = 'u-1'",
        "UPDATE sessions SET ended_at_ms = 2.5 WHERE upload_id = 'u-1'",
        "UPDATE sessions SET title = x'41' WHERE upload_id = 'u-1'",
        "UPDATE sessions SET upload_id = x'00' WHERE upload_id = 'u-1'",
    };
    for (const char* corruption : corruptions) {
        SCOPED_TRACE(corruption);
        // A fresh folder for each case; a row damaged by an earlier case would otherwise make the
        // later ones fail whatever their own damage is.
        test_support::TempDir case_dir;
        auto store = local_store::open_local_store(case_dir.path(), kNow);
        const SessionRecord done[] = {finished_session("u-1", kNow),
                                      finished_session("u-2", kNow + 1)};
        ASSERT_TRUE(store->save_active_session(std::nullopt, done));
        auto raw = test_support::raw_connection(case_dir / "local.sqlite");
        exec(raw, corruption);
        const auto sessions = store->recent_sessions();
        // The readable row u-2 is not returned by itself: a shortened list would look complete to
        // the caller, while an error does not.
        ASSERT_FALSE(sessions);
        EXPECT_EQ(sessions.error(), kNotRead);
    }
}

// ------------------------------------------------------- walking-pad phase

class MovementPhaseTest : public LocalStoreTest {
  protected:
    // A movement connection as the store uses it: "local.sqlite" with a
    // walking-pad file attached; it gives up at once on a held lock.
    void attach_movement(LocalStore& store) {
        // The walking-pad file is created with its own identity and schema before it is attached.
        // ATTACH on a missing file would start an empty database without those tables.
        auto created = local_store::open_or_create_database(
            movement_file(), local_store::kMovementApplicationId, local_store::kMovementSchema);
        ASSERT_TRUE(created);
        auto connection = test_support::raw_connection(file(), 0);
        auto attach = connection.prepare("ATTACH DATABASE ?1 AS movement");
        ASSERT_TRUE(attach);
        // The path is bound as a parameter, so a quote in it cannot end the SQL text.
        ASSERT_TRUE(attach->bind_text(1, movement_file().string()));
        ASSERT_TRUE(attach->run());
        // Drops the finished statement before its connection is moved into the store, so that
        // nothing here still refers to it.
        attach = {};
        ASSERT_TRUE(store.install_movement_connection(std::move(connection)));
        // A store takes one movement connection; a second is refused.
        EXPECT_FALSE(store.install_movement_connection(test_support::raw_connection(file())));
    }
    fs::path movement_file() const { return dir / "walkingpad.sqlite"; }
};

// The walking-pad step belongs to the save but may fail without failing it. The first save shows
// the flag staying clear when the file is free, and the second shows it set when the file is
// locked.
TEST_F(MovementPhaseTest, LockedWalkingPadFileDoesNotFailTheSave) {
    auto store = open();
    attach_movement(*store);

    const SessionRecord first[] = {finished_session("u-1", kNow)};
    ASSERT_TRUE(store->save_active_session(active_session("u-2"), first));
    EXPECT_FALSE(store->movement_repair_pending());
    EXPECT_EQ(store->revision(), 2u);

    // This connection opens the walking-pad file directly, so its lock covers that file and leaves
    // "local.sqlite" free for the save.
    auto pad = test_support::raw_connection(movement_file());
    auto held = sqlite::Transaction::begin(pad, sqlite::Transaction::Kind::Immediate);
    ASSERT_TRUE(held);
    const SessionRecord second[] = {finished_session("u-2", kNow + 1000)};
    ASSERT_TRUE(store->save_active_session(std::nullopt, second));
    EXPECT_TRUE(store->movement_repair_pending());
    // The revision rises for the committed history even though the walking-pad step failed.
    EXPECT_EQ(store->revision(), 3u);
    held->rollback();

    auto raw = other();
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM sessions"), 2);
    EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM active_session"), 0);
    // The flag stays until the step upload takes it.
    ASSERT_TRUE(store->save_active_session(std::nullopt, {}));
    // Taking the flag returns it and clears it in one call. The empty save before this must not
    // have cleared it, or the pending repair would be forgotten.
    EXPECT_TRUE(store->take_movement_repair_pending());
    EXPECT_FALSE(store->movement_repair_pending());
}

// Here the movement connection itself is unusable, not merely locked. The store's own connection
// is separate, so the save, the revision and the history list all work and the failure shows up as
// the flag alone.
TEST_F(MovementPhaseTest, PoisonedMovementConnectionOnlySetsTheRepairFlag) {
    auto store = open();
    attach_movement(*store);
    store->movement_connection()->poison_for_test();
    const SessionRecord done[] = {finished_session("u-1", kNow)};
    ASSERT_TRUE(store->save_active_session(std::nullopt, done));
    EXPECT_TRUE(store->movement_repair_pending());
    EXPECT_EQ(store->revision(), 2u);
    EXPECT_EQ(store->recent_sessions()->size(), 1u);
}

}  // namespace local_store_test
}  // namespace
