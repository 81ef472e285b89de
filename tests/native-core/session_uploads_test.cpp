/*
 * Checks the session and step upload functions against real SQLite files in a temporary directory.
 * Tests write rows through raw connections, call the function under test on the store, and read
 * the files back. Sessions and the single `upload_state` row, which holds the device id, the bound
 * account and the binding time, are in "local.sqlite"; step intervals are in "walkingpad.sqlite",
 * which exists only after `attach()`. The binding decides which sessions are due, due sessions and
 * step batches become JSON bodies, and a matching step reply marks its intervals as uploaded.
 * Errors are compared as whole sentences.
 */
#include "native-core/session_uploads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "support/database_probe.hpp"
#include "support/fake_account_gate.hpp"
#include "support/foreign_lock.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace session_uploads_test {

namespace fs = std::filesystem;
using local_store::LocalStore;
using local_store::MovementStepInterval;
using local_store::StepUploadBatch;
using session_uploads::SessionStepTotal;
using session_uploads::StepSharingState;
using session_uploads::UploadSession;
using test_support::exec;
using test_support::query_integer;
using test_support::query_text;

// Times are passed in as arguments, so stored values can be compared exactly with this constant.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr const char* kAlice = "alice@example.com";
constexpr const char* kBob = "bob@example.com";
constexpr const char* kBusy = "Local data is busy or not writable; retry available.";
constexpr const char* kUnexpectedStep = "Unexpected WalkingPad step sharing reply.";
constexpr const char* kStepMismatch =
    "WalkingPad step sharing reply did not match the saved batch.";

class SessionUploadsTest : public ::testing::Test {
  protected:
    // Opening returns a store even when the database could not be opened, so the connection has to
    // be tested here; otherwise each test would fail later with a less useful message.
    void SetUp() override {
        store = local_store::open_local_store(dir.path(), kNow);
        ASSERT_TRUE(store->connection()) << store->open_error();
    }

    fs::path local_file() const { return dir / "local.sqlite"; }
    sqlite::Connection local() { return test_support::raw_connection(local_file()); }
    // Call after `attach()`, which creates the file.
    sqlite::Connection pad() { return test_support::raw_connection(dir / "walkingpad.sqlite"); }
    // Creates "walkingpad.sqlite" with step sharing on for Alice.
    void attach() { ASSERT_TRUE(store->set_step_consent(kAlice, true, 0)); }

    // Has no WHERE clause because the table holds one row, which binding updates in place.
    std::int64_t since_ms() {
        auto raw = local();
        return query_integer(raw, "SELECT since_ms FROM upload_state");
    }
    // `uploaded` and `title` are pasted as SQL, so text needs its own quotes, as in `'Game'`, and
    // NULL has none. The start is `ended - 1000` in unsigned arithmetic, so `ended` must be at
    // least 1000.
    void add_session(const std::string& id, std::uint64_t ended, const char* uploaded = "NULL",
                     const char* title = "'Game'") {
        auto raw = local();
        exec(raw,
             "INSERT INTO sessions (upload_id, app_name, title, title_source, started_at_ms, "
             "ended_at_ms, elapsed_secs, end_reason, uploaded_at_ms) VALUES ('" +
                 id + "', 'Game.exe', " + title + ", 'steam', " + std::to_string(ended - 1000) +
                 ", " + std::to_string(ended) + ", 1, 'switched', " + uploaded + ")");
    }
    // An interval lasts 1000 ms from `start`. The row stores the key derived from the identity, as
    // the store's own rows do, so that lookups by account find it.
    void add_interval(const char* identity, const std::string& session, std::uint64_t start,
                      std::uint64_t steps, bool uploaded = false) {
        auto raw = pad();
        exec(raw,
             "INSERT INTO movement_step_intervals (account_key, session_id, started_at_ms, "
             "ended_at_ms, steps, uploaded_at_ms) VALUES ('" +
                 local_store::account_key(identity) + "', '" + session + "', " +
                 std::to_string(start) + ", " + std::to_string(start + 1000) + ", " +
                 std::to_string(steps) + ", " + (uploaded ? "1" : "NULL") + ")");
    }
    // Keeps the order of the result, since some tests check it. A failed read is recorded as a
    // test failure and then treated as an empty list, so the caller's comparison still runs.
    std::vector<std::string> pending_ids(const char* identity = kAlice) {
        const auto sessions = session_uploads::pending_upload_sessions(*store, identity);
        EXPECT_TRUE(sessions) << sessions.error();
        std::vector<std::string> ids;
        for (const UploadSession& session : sessions.value_or(std::vector<UploadSession>{}))
            ids.push_back(session.id);
        return ids;
    }
    // Sorts by session id because the order of the totals isn't part of what is tested; expected
    // lists therefore have to be in alphabetical order.
    std::vector<SessionStepTotal> totals(const char* identity = kAlice) {
        auto list = session_uploads::session_step_totals(*store, identity);
        EXPECT_TRUE(list) << list.error();
        auto sorted = list.value_or(std::vector<SessionStepTotal>{});
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
        return sorted;
    }

    test_support::TempDir dir;
    // Declared after `dir`, so it is destroyed first, while the directory object still exists.
    std::shared_ptr<LocalStore> store;
};

// ---------------------------------------------------------------- device id

TEST_F(SessionUploadsTest, DeviceIdIsMadeOnceAndOutlivesTheStore) {
    const auto first = session_uploads::ensure_device_id(*store);
    ASSERT_TRUE(first) << first.error();
    // Sixteen bytes written as two lowercase hex digits each.
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    {
        auto raw = local();
        // Asking for the id creates the row with no account and a time of 0, so it doesn't count
        // as a binding. `coalesce` is needed because joining NULL to text in SQL gives NULL.
        EXPECT_EQ(query_text(raw,
                             "SELECT coalesce(account_key, 'null') || ' ' || since_ms FROM "
                             "upload_state"),
                  "null 0");
    }
    EXPECT_EQ(session_uploads::ensure_device_id(*store).value(), *first);
    // Binding writes to the row that also holds the device id, so the checks below would catch a
    // binding that replaced the whole row.
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, kNow));

    // The new store is opened before the assignment lets go of the old one, so for a moment both
    // are open on the same files.
    store = local_store::open_local_store(dir.path(), kNow);
    EXPECT_EQ(session_uploads::ensure_device_id(*store).value(), *first);
    const auto body = session_uploads::build_upload_body(*store, {});
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ((*body)["deviceId"], *first);
}

TEST_F(SessionUploadsTest, DeviceIdKeepsTwoDigitsPerByteAndAStoredLeadingZero) {
    // 0x0f has to become "0f" and not "f", and 0x00 has to become "00". The four leading bytes
    // give 8 digits, the eleven zero bytes 22 and 0xff the last 2, which makes 32.
    const std::uint8_t bytes[16] = {0x0f, 0x00, 0xa0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff};
    EXPECT_EQ(session_uploads::device_id_from_bytes(bytes),
              "0f00a001" + std::string(22, '0') + "ff");

    auto raw = local();
    // A stored id is returned as the text it is. Passing it through a number would lose the
    // leading zero.
    exec(raw, "INSERT INTO upload_state VALUES (1, '0123456789abcdef0123456789abcdef', NULL, 0)");
    EXPECT_EQ(session_uploads::ensure_device_id(*store).value(),
              "0123456789abcdef0123456789abcdef");
}

TEST_F(SessionUploadsTest, AStoreThatDidNotOpenAnswersWithItsOpenError) {
    // Builds a store in the failed state directly, with the message it should give. The calls
    // below must pass that message on unchanged instead of replacing it with one of their own.
    LocalStore failed(dir.path(), "Local data could not be opened.");
    EXPECT_EQ(session_uploads::ensure_device_id(failed).error(), "Local data could not be opened.");
    EXPECT_EQ(session_uploads::bind_upload_account(failed, kAlice, kNow).error(),
              "Local data could not be opened.");
    EXPECT_EQ(session_uploads::pending_upload_sessions(failed, kAlice).error(),
              "Local data could not be opened.");
    EXPECT_EQ(session_uploads::session_step_totals(failed, kAlice).error(),
              "Local data could not be opened.");
}

// ------------------------------------------------------------------ binding

TEST_F(SessionUploadsTest, RebindingTheSameAccountKeepsItsTimeAndASwitchResetsIt) {
    // The time moves only when the account changes: 100 stays 100 on the second binding, then
    // becomes 300 and 400. Switching back gives 400 and not 100, because one row keeps no memory
    // of earlier accounts.
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, 100));
    EXPECT_EQ(since_ms(), 100);
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, 200));
    EXPECT_EQ(since_ms(), 100);
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kBob, 300));
    EXPECT_EQ(since_ms(), 300);
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, 400));
    EXPECT_EQ(since_ms(), 400);
    auto raw = local();
    EXPECT_EQ(query_text(raw, "SELECT account_key FROM upload_state"),
              local_store::account_key(kAlice));
}

TEST_F(SessionUploadsTest, ASwitchBackDropsOlderSessionsUnlessTheAccountWalkedDuringThem) {
    attach();
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, 1000));
    add_session("plain", 5000);
    add_session("walked", 6000);
    // The interval ties the session "walked" to this account by its key, and that is the sole
    // difference from "plain" that matters below.
    add_interval(kAlice, "walked", 5000, 3);
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"plain", "walked"}));
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kBob, 7000));
    // The list is still asked for `kAlice`, but the bound account is now `kBob`, so nothing is due
    // for her.
    EXPECT_TRUE(pending_ids().empty());
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, 8000));
    // The binding time is now 8000 and both sessions ended before it. "plain" could belong to
    // anyone and is dropped; "walked" stays because the recorded steps show whose session it was.
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"walked"});
}

TEST_F(SessionUploadsTest, ABusyDatabaseRefusesTheBindingAndKeepsTheRow) {
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, 100));
    {
        // With no busy timeout the binding fails at once instead of waiting for the foreign lock.
        // The inner scope gives the connection back before the store needs it again.
        auto connection = (*store->connection())->lock();
        ASSERT_TRUE(connection->set_busy_timeout(0));
    }
    test_support::ForeignWriteLock lock(local_file());
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(session_uploads::bind_upload_account(*store, kBob, 200).error(), kBusy);
    lock.release();
    // The refused switch left the old time in place, so a failed binding changes nothing and can
    // be tried again.
    EXPECT_EQ(since_ms(), 100);
}

// ------------------------------------------------------------ due sessions

TEST_F(SessionUploadsTest, ABatchHoldsTheFiftyThatEndedFirstInInsertionOrderOnATie) {
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, 1000));
    // Inserts from 59 down to 0, with end times of 2000 + i / 2, so neighbours share a time: s0
    // and s1 both end at 2000, s48 and s49 at 2024. Insertion order is thus the reverse of the
    // numbering, and the two can't be confused.
    for (int i = 59; i >= 0; --i)
        add_session("s" + std::to_string(i), 2000 + static_cast<std::uint64_t>(i) / 2);
    const auto ids = pending_ids();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids[0], "s1");  // s1 was inserted before s0, at the same end time
    EXPECT_EQ(ids[1], "s0");
    // The pairs come out as s1, s0, s3, s2 and so on, which puts s48 in the fiftieth place. The
    // ten that ended last, s50 to s59, wait for a later batch.
    EXPECT_EQ(ids[49], "s48");
}

TEST_F(SessionUploadsTest, AFailingMovementReadFallsBackToTheLocalConnection) {
    attach();
    ASSERT_TRUE(session_uploads::bind_upload_account(*store, kAlice, 1000));
    add_session("a", 2000);
    // Breaks only the connection that reads movement data. Due sessions can still be listed from
    // the local one, so a problem with step storage doesn't stop session uploads.
    store->movement_connection()->poison_for_test();
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"a"});

    // Only the local connection's failures are reported.
    add_session("b", 3000, "NULL", "'Game'");
    {
        auto raw = local();
        // This end reason is not one the read accepts. A single such row fails the whole list,
        // although "a" is still readable, instead of being left out silently.
        exec(raw, "UPDATE sessions SET end_reason = 'crashed' WHERE upload_id = 'b'");
    }
    EXPECT_EQ(session_uploads::pending_upload_sessions(*store, kAlice).error(),
              "Local data could not be read.");
    (*store->connection())->poison_for_test();
    // A connection that can't be used has its own sentence, different from the one for a row that
    // can't be read.
    EXPECT_EQ(session_uploads::pending_upload_sessions(*store, kAlice).error(),
              "Local data is unavailable.");
}

// ------------------------------------------------------------------ bodies

TEST_F(SessionUploadsTest, UploadBodyIsByteExactInKeyOrder) {
    {
        auto raw = local();
        // A short id is enough here, since the body copies the stored text without checking its
        // length.
        exec(raw, "INSERT INTO upload_state VALUES (1, '00ff', NULL, 0)");
    }
    // Covers a title with quotes that need escaping and the largest unsigned 64-bit value, which
    // has to be written as a plain unsigned integer and neither as -1 nor in floating-point form.
    const UploadSession sessions[] = {
        {"id-1", "Game \"One\"", local_store::TitleSource::Correction, 1, 18446744073709551615ULL,
         local_store::EndReason::CompanionClosed},
        {"id-2", "Two", local_store::TitleSource::Catalog, 0, 2, local_store::EndReason::Switched},
    };
    const auto body = session_uploads::build_upload_body(*store, sessions);
    ASSERT_TRUE(body) << body.error();
    // Comparing the dumped text fixes the key order as well as the values, so the body has to be
    // built in a JSON type that keeps insertion order.
    EXPECT_EQ(body->dump(),
              R"({"schemaVersion":1,"source":"desktop","deviceId":"00ff","sessions":[)"
              R"({"id":"id-1","title":"Game \"One\"","titleSource":"correction",)"
              R"("startedAtMs":1,"endedAtMs":18446744073709551615,"endReason":"companion_closed"},)"
              R"({"id":"id-2","title":"Two","titleSource":"catalog","startedAtMs":0,)"
              R"("endedAtMs":2,"endReason":"switched"}]})");

    const auto empty = session_uploads::build_upload_body(*store, {});
    ASSERT_TRUE(empty);
    // With no sessions the list is still written, as an empty array.
    EXPECT_EQ(empty->dump(),
              R"({"schemaVersion":1,"source":"desktop","deviceId":"00ff","sessions":[]})");
}

TEST_F(SessionUploadsTest, StepBodyCarriesMoreOnlyWhenSetAndAsTheLastKey) {
    StepUploadBatch batch{"s", 10, 20, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, false};
    EXPECT_EQ(session_uploads::build_step_sharing_body(batch).dump(),
              R"({"schemaVersion":1,"id":"s","startedAtMs":10,"endedAtMs":20,"intervals":[)"
              R"({"startedAtMs":1,"endedAtMs":2,"steps":3},{"startedAtMs":4,"endedAtMs":5,)"
              R"("steps":6},{"startedAtMs":7,"endedAtMs":8,"steps":9}]})");

    // Checks that a batch of 256 intervals goes into one body without being cut.
    batch.intervals.assign(256, MovementStepInterval{0, 1000, 4});
    batch.more = true;
    const auto body = session_uploads::build_step_sharing_body(batch);
    EXPECT_EQ(body["intervals"].size(), 256u);
    EXPECT_EQ(body.back(), true);
    // In a JSON type that sorts its keys, `schemaVersion` and `startedAtMs` would come after
    // `more`, so this also guards the insertion order.
    EXPECT_EQ(std::prev(body.end()).key(), "more");
}

// ------------------------------------------------------------- step replies

class StepReplyTest : public SessionUploadsTest {
  protected:
    // The batch repeats the two stored rows: `add_interval` ends an interval 1000 ms after its
    // start, hence 1000 to 2000 and 2000 to 3000. With two intervals, a reply matches only if it
    // accepted 2.
    void SetUp() override {
        SessionUploadsTest::SetUp();
        attach();
        add_session("s", 10'000, "5");
        add_interval(kAlice, "s", 1000, 4);
        add_interval(kAlice, "s", 2000, 5);
        batch = StepUploadBatch{"s", 9000, 10'000, {{1000, 2000, 4}, {2000, 3000, 5}}, false};
    }
    // An interval without an upload time counts as not sent.
    std::int64_t unsent() {
        auto raw = pad();
        return query_integer(
            raw, "SELECT count(*) FROM movement_step_intervals WHERE uploaded_at_ms IS NULL");
    }

    StepUploadBatch batch;
};

TEST_F(StepReplyTest, AMatchingReplyMarksTheBatchOnceAndTheSecondConfirmationNone) {
    // The keys are in another order than usual and there are spaces around the object; both are
    // allowed.
    const char* reply = R"( {"accepted":2,"id":"s","schemaVersion":1} )";
    const auto revision = store->revision();
    EXPECT_EQ(
        session_uploads::confirm_step_sharing_reply(*store, kAlice, batch, reply, kNow).value(),
        2u);
    EXPECT_EQ(unsent(), 0);
    // The revision goes up by one for the batch, not by one for each of its two intervals.
    EXPECT_EQ(store->revision(), revision + 1);
    EXPECT_EQ(
        session_uploads::confirm_step_sharing_reply(*store, kAlice, batch, reply, kNow + 1).value(),
        0u);
    auto raw = pad();
    // A repeated confirmation finds no unsent rows and returns 0. Had it written again, the
    // smallest time would be `kNow + 1`.
    EXPECT_EQ(query_integer(raw, "SELECT min(uploaded_at_ms) FROM movement_step_intervals"),
              static_cast<std::int64_t>(kNow));
}

TEST_F(StepReplyTest, RepliesThatAreUnreadableOrAnswerAnotherBatchMarkNothing) {
    struct Case {
        const char* reply;
        const char* sentence;
    };
    // The replies in the first group can't be read in the exact form expected: an extra, missing
    // or repeated key, a wrong type, an array, or text after the object. The last four are
    // readable but don't fit the batch. Version 2 is therefore a mismatch, while 300 and -1
    // already fail as unreadable. Ids are compared with case, so "S" is not "s".
    const Case cases[] = {
        {R"({"schemaVersion":1,"id":"s","accepted":2,"extra":0})", kUnexpectedStep},
        {R"({"schemaVersion":300,"id":"s","accepted":2})", kUnexpectedStep},
        {R"({"schemaVersion":-1,"id":"s","accepted":2})", kUnexpectedStep},
        {R"({"schemaVersion":1,"id":"s"})", kUnexpectedStep},
        {R"({"schemaVersion":1,"id":"s","accepted":2,"accepted":2})", kUnexpectedStep},
        {R"({"schemaVersion":1,"id":"s","accepted":2.0})", kUnexpectedStep},
        {R"({"schemaVersion":1,"id":5,"accepted":2})", kUnexpectedStep},
        {R"([1,"s",2])", kUnexpectedStep},
        {R"({"schemaVersion":1,"id":"s","accepted":2} x)", kUnexpectedStep},
        {"", kUnexpectedStep},
        {R"({"schemaVersion":2,"id":"s","accepted":2})", kStepMismatch},
        {R"({"schemaVersion":1,"id":"s","accepted":1})", kStepMismatch},
        {R"({"schemaVersion":1,"id":"s","accepted":3})", kStepMismatch},
        {R"({"schemaVersion":1,"id":"S","accepted":2})", kStepMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(session_uploads::confirm_step_sharing_reply(*store, kAlice, batch, c.reply, kNow)
                      .error(),
                  c.sentence);
    }
    // All cases ran against the same rows, so one check at the end shows that none of them marked
    // anything.
    EXPECT_EQ(unsent(), 2);
}

TEST_F(StepReplyTest, TheAccountGuardChecksTheReplyBeforeMarking) {
    test_support::FakeAccountGate gate(kAlice);
    base::FakeClock clock(kNow);
    // Both calls pass the same gate identity and account, so the different results come from the
    // reply alone: accepting 1 of 2 intervals is refused before any row is touched, accepting 2
    // marks both.
    EXPECT_EQ(local_store::mark_step_intervals_uploaded_for_account(
                  *store, gate, gate.identity(), kAlice, batch,
                  R"({"schemaVersion":1,"id":"s","accepted":1})", clock)
                  .error(),
              kStepMismatch);
    EXPECT_EQ(unsent(), 2);
    EXPECT_EQ(local_store::mark_step_intervals_uploaded_for_account(
                  *store, gate, gate.identity(), kAlice, batch,
                  R"({"schemaVersion":1,"id":"s","accepted":2})", clock)
                  .value(),
              2u);
}

TEST_F(SessionUploadsTest, WithoutAWalkingPadFileMarkingFailsAndTotalsAreEmpty) {
    // One interval and a reply that accepted 1, so the reply itself matches and the error can come
    // only from the missing storage.
    const StepUploadBatch batch{"s", 0, 1, {{0, 1, 1}}, false};
    EXPECT_EQ(session_uploads::confirm_step_sharing_reply(
                  *store, kAlice, batch, R"({"schemaVersion":1,"id":"s","accepted":1})", kNow)
                  .error(),
              "WalkingPad storage is unavailable.");
    // For the totals a missing file means that no steps were ever recorded, which is an empty
    // answer and not an error.
    EXPECT_TRUE(totals().empty());
}

// -------------------------------------------------------------- step totals

TEST_F(SessionUploadsTest, StepTotalsTellLocalOnlyPendingAndShared) {
    attach();
    // Uploaded, with both intervals sent, so its state is Shared and its total is 5 + 7 = 12.
    add_session("shared", 5000, "5");
    add_interval(kAlice, "shared", 0, 5, true);
    add_interval(kAlice, "shared", 1000, 7, true);
    // Not uploaded yet, and one of its intervals is unsent. The total counts sent and unsent steps
    // alike: 3 + 4 = 7.
    add_session("pending", 5000);
    add_interval(kAlice, "pending", 0, 3, true);
    add_interval(kAlice, "pending", 1000, 4);
    // An upload time of 0 stands for a session that was refused. It stays LocalOnly even though
    // its interval is marked as sent.
    add_session("refused", 5000, "0");
    add_interval(kAlice, "refused", 0, 1, true);
    // Without a title the session is LocalOnly, although it has an upload time and an unsent
    // interval.
    add_session("untitled", 5000, "5", "NULL");
    add_interval(kAlice, "untitled", 0, 2);
    // These steps belong to the other account, so the session must not appear in the list at all.
    add_session("bobs", 5000);
    add_interval(kBob, "bobs", 0, 9);
    EXPECT_EQ(totals(),
              (std::vector<SessionStepTotal>{{"pending", 7, StepSharingState::Pending},
                                             {"refused", 1, StepSharingState::LocalOnly},
                                             {"shared", 12, StepSharingState::Shared},
                                             {"untitled", 2, StepSharingState::LocalOnly}}));

    // Here the file exists but its connection is unusable, so the call reports an error; an empty
    // list would look as if there were no steps.
    store->movement_connection()->poison_for_test();
    EXPECT_EQ(session_uploads::session_step_totals(*store, kAlice).error(),
              "WalkingPad storage is unavailable.");
}

}  // namespace session_uploads_test
}  // namespace
