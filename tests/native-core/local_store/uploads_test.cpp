/*
 * Runs a local store in a temporary directory through its upload queue: which finished sessions
 * are due for an account, how a server reply is turned into marks on them, and how an account
 * change blocks those writes. The fixture writes rows through its own raw connections to the two
 * database files, calls the store, then reads the files back, so results are judged by what was
 * saved. Sessions and the account binding live in the local database, step data and consent in the
 * movement database, which exists only after consent was saved. The last tests repeat the writes
 * through functions that compare a captured account identity with the current one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/session_uploads.hpp"
#include "support/database_probe.hpp"
#include "support/fake_account_gate.hpp"
#include "support/foreign_lock.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace uploads_test {

namespace fs = std::filesystem;
using local_store::AccountIdentity;
using local_store::LocalStore;
using local_store::SessionStepSummary;
using session_uploads::UploadSession;
using test_support::exec;
using test_support::query_integer;
using test_support::query_text;

constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr std::uint64_t kDay = 86'400'000;
// Bound to the account a day ago; sessions end after that unless told.
constexpr std::uint64_t kSince = kNow - kDay;
constexpr const char* kAlice = "alice@example.com";
constexpr const char* kBob = "bob@example.com";
// The error sentences are compared word for word, so a change of wording in the store has to be
// made here too.
constexpr const char* kUnexpected = "Unexpected session sharing reply.";
constexpr const char* kMismatch = "Session sharing reply did not match the saved batch.";
constexpr const char* kChanged = "Account changed before local data could be saved.";

// One sessions row to insert. The three text members are pasted into the SQL as they stand, so a
// string carries its own single quotes and NULL is written bare. The defaults describe a session
// that is due: ended one second after the binding, titled, and without an upload mark.
struct Row {
    std::string id;
    std::uint64_t ended = kSince + 1000;
    // Holds an SQL literal, not plain text: 'Game' with its quotes is a string, while NULL without
    // quotes leaves the column empty.
    const char* title = "'Game'";
    const char* title_source = "'steam'";
    // NULL means still waiting, 0 means the server refused the session, and any other number is
    // the time of upload.
    const char* uploaded = "NULL";
};

class UploadQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fatal check on the next line ends a test here when the database did not open,
        // because the helpers below dereference the store's connection without looking.
        store = local_store::open_local_store(dir.path(), kNow);
        ASSERT_TRUE(store->connection()) << store->open_error();
    }

    fs::path local_file() const { return dir / "local.sqlite"; }
    fs::path pad_file() const { return dir / "walkingpad.sqlite"; }
    // Opens a separate connection to the same file, so it sees what the store has committed and
    // does not need the lock on the store's own connection.
    sqlite::Connection local() { return test_support::raw_connection(local_file()); }
    sqlite::Connection pad() { return test_support::raw_connection(pad_file()); }

    // The table is written with the fixed id 1, so binding a second account replaces the first one
    // instead of adding to it. The identity is stored as its account key, the same form that due()
    // passes to the query.
    void bind_account(const char* identity, std::uint64_t since = kSince) {
        auto raw = local();
        exec(raw, "INSERT OR REPLACE INTO upload_state VALUES (1, 'device', '" +
                      local_store::account_key(identity) + "', " + std::to_string(since) + ")");
    }
    // The start is set 1000 ms before the end, which agrees with the elapsed time of 1 second.
    // Since the values are unsigned, row.ended must be at least 1000.
    void add(const Row& row) {
        auto raw = local();
        exec(raw,
             "INSERT INTO sessions (upload_id, app_name, title, title_source, started_at_ms, "
             "ended_at_ms, elapsed_secs, end_reason, uploaded_at_ms) VALUES ('" +
                 row.id + "', 'Game.exe', " + row.title + ", " + row.title_source + ", " +
                 std::to_string(row.ended - 1000) + ", " + std::to_string(row.ended) +
                 ", 1, 'process_exited', " + row.uploaded + ")");
    }
    // Creates "walkingpad.sqlite" and the store's movement connection.
    void attach() { ASSERT_TRUE(store->set_step_consent(kAlice, true, 0)); }
    // Any table name other than "samples" goes to the intervals table. The uploaded flag is used
    // for intervals only. A row covers start to start + 1000, so giving one session two rows with
    // start 0 and 1000 yields adjacent ranges. The movement database must exist already, so call
    // attach() first.
    void add_step_row(const char* table, const char* identity, const std::string& session,
                      std::uint64_t steps = 5, bool uploaded = false, std::uint64_t start = 0) {
        auto raw = pad();
        const std::string key = "'" + local_store::account_key(identity) + "'";
        const std::string range = std::to_string(start) + ", " + std::to_string(start + 1000);
        if (std::string_view(table) == "samples") {
            exec(raw, "INSERT INTO movement_step_samples VALUES (" + key + ", '" + session + "', " +
                          range + ", " + std::to_string(steps) + ")");
        } else {
            // The columns are named here because the upload time is set as well: 1 stands for an
            // uploaded interval, NULL for one that still waits.
            exec(raw,
                 "INSERT INTO movement_step_intervals (account_key, session_id, started_at_ms, "
                 "ended_at_ms, steps, uploaded_at_ms) VALUES (" +
                     key + ", '" + session + "', " + range + ", " + std::to_string(steps) + ", " +
                     (uploaded ? "1" : "NULL") + ")");
        }
    }

    // The ids due for `identity`, run as the sync loop does: on the movement
    // connection when there is one.
    std::vector<std::string> due(const char* identity = kAlice) {
        // Without attach() there is no movement connection, and the same query then runs on the
        // local one. Tests that attach therefore cover the query with step data in reach, the
        // others cover it without.
        LocalStore::ConnectionCell* cell = store->movement_connection();
        if (cell == nullptr)
            cell = *store->connection();
        // The lock is held until the function returns, so a test must not call this while it holds
        // the same connection itself.
        auto connection = cell->lock();
        const auto sessions =
            LocalStore::sessions_awaiting_upload(local_store::account_key(identity), *connection);
        EXPECT_TRUE(sessions) << sessions.error().message;
        std::vector<std::string> ids;
        // A failed read falls back to an empty list. The expectation above has already recorded
        // the failure by then, so a test that expects nothing due cannot pass because of an error.
        for (const UploadSession& session : sessions.value_or(std::vector<UploadSession>{}))
            ids.push_back(session.id);
        return ids;
    }
    // Needs attach() first, since the movement connection is dereferenced unchecked. Unlike the
    // query for due sessions, this one is handed the plain identity and not its account key.
    std::vector<SessionStepSummary> summary(const char* identity = kAlice) {
        auto connection = store->movement_connection()->lock();
        auto rows = LocalStore::summarize_session_steps(identity, *connection);
        EXPECT_TRUE(rows) << rows.error().message;
        auto list = rows.value_or(std::vector<SessionStepSummary>{});
        // Sorting by session id keeps the expected lists independent of the order in which the
        // rows are returned.
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
        return list;
    }

    // Fills in only the id and title and leaves the other fields at their defaults; the reply
    // tests match sessions by id.
    static std::vector<UploadSession> batch(std::initializer_list<const char*> ids) {
        std::vector<UploadSession> sessions;
        for (const char* id : ids) {
            UploadSession session;
            session.id = id;
            session.title = "Game";
            sessions.push_back(session);
        }
        return sessions;
    }
    // "id=uploaded_at_ms" of every session, in insertion order.
    std::string marks() {
        // The inner coalesce is needed because joining text with NULL gives NULL, and group_concat
        // would then skip the waiting session. The outer one turns the NULL that comes from an
        // empty table into an empty string. Two sessions, one marked 42 and one waiting, read
        // "a=42 b=null".
        auto raw = local();
        return query_text(raw,
                          "SELECT coalesce(group_concat(upload_id || '=' || "
                          "coalesce(uploaded_at_ms, 'null'), ' '), '') FROM (SELECT * FROM "
                          "sessions ORDER BY seq)");
    }

    // Declared before the store on purpose of order: members are destroyed in reverse, so the
    // fixture lets go of the store before the directory that holds its databases.
    test_support::TempDir dir;
    std::shared_ptr<LocalStore> store;
};

// ---------------------------------------------------------------- due rows

TEST_F(UploadQueueTest, NothingIsDueWithoutTheAccountsUploadState) {
    // The same complete session is asked for three times: with no binding at all, with the binding
    // of another account, and with the right one. Only the last makes it due.
    add({"a"});
    EXPECT_TRUE(due().empty());
    bind_account(kBob);
    EXPECT_TRUE(due().empty());
    bind_account(kAlice);
    EXPECT_EQ(due(), std::vector<std::string>{"a"});
}

TEST_F(UploadQueueTest, OnlyWaitingCompleteSessionsEndedAfterTheBindingAreDue) {
    bind_account(kAlice);
    add({"due"});
    // Both 5 and 0 count as marks. A refused session is as finished as an uploaded one and is not
    // offered again.
    add({"uploaded", kSince + 1000, "'Game'", "'steam'", "5"});
    add({"refused", kSince + 1000, "'Game'", "'steam'", "0"});
    add({"no-title", kSince + 1000, "NULL"});
    add({"no-source", kSince + 1000, "'Game'", "NULL"});
    // The limit is strict: a session that ended exactly at the binding time is not due, one that
    // ended a millisecond or more after it can be.
    add({"at-binding", kSince});
    add({"before-binding", kSince - 1});
    {
        auto raw = local();
        // Written by hand because add() sets an upload id on each row. This one has a title, a
        // source and a late enough end, but its upload_id is left out and its end reason is
        // 'switched'.
        exec(raw,
             "INSERT INTO sessions (app_name, title, title_source, started_at_ms, ended_at_ms, "
             "elapsed_secs, end_reason) VALUES ('Game.exe', 'Game', 'steam', 0, " +
                 std::to_string(kNow) + ", 1, 'switched')");
    }
    EXPECT_EQ(due(), std::vector<std::string>{"due"});
}

TEST_F(UploadQueueTest, StepsDecideForSessionsOfTheAccountAndAgainstThoseOfOthers) {
    attach();
    bind_account(kAlice);
    // Ended a full day before the binding, so its end time alone would rule it out. The step
    // sample of the bound account is what makes it due.
    add({"walked-before", kSince - kDay});
    add_step_row("samples", kAlice, "walked-before");
    add({"interval-before", kSince - kDay + 1});
    add_step_row("intervals", kAlice, "interval-before");
    add({"other-only", kSince - kDay + 2});
    add_step_row("intervals", kBob, "other-only");
    // Ended after the binding and has steps of the bound account, yet the single sample of the
    // other account is enough to keep it back.
    add({"both", kSince + 1000});
    add_step_row("intervals", kAlice, "both");
    add_step_row("samples", kBob, "both", 5, false, 5000);
    EXPECT_EQ(due(), (std::vector<std::string>{"walked-before", "interval-before"}));
    // After the switch, the session with steps of kBob alone becomes due even though it ended
    // before the binding. The one with steps of both accounts stays out for this account as well.
    bind_account(kBob);
    EXPECT_EQ(due(kBob), std::vector<std::string>{"other-only"});
}

TEST_F(UploadQueueTest, SixtyDueSessionsGiveTheFiftyThatEndedFirst) {
    bind_account(kAlice);
    // Halving i gives two sessions to each end time: s0 and s1 end at offset 0, s2 and s3 at
    // offset 1. Inserting from 59 down makes insertion order the reverse of end order, so a query
    // sorted by insertion alone would fail here.
    for (int i = 59; i >= 0; --i)
        add({"s" + std::to_string(i), kSince + 1000 + static_cast<std::uint64_t>(i) / 2});
    const auto ids = due();
    ASSERT_EQ(ids.size(), 50u);
    // Equal end times go by insertion: s1 was inserted before s0.
    EXPECT_EQ(ids[0], "s1");
    EXPECT_EQ(ids[1], "s0");
    // The order runs s1, s0, s3, s2 and so on. Positions 48 and 49 hold the pair with offset 24,
    // s49 and then s48, which leaves s50 to s59 for a later batch.
    EXPECT_EQ(ids[49], "s48");
}

TEST_F(UploadQueueTest, RowsAreReadAsUploadRecordsAndBadTextsFailTheRead) {
    bind_account(kAlice);
    add({"a"});
    {
        auto connection = (*store->connection())->lock();
        const auto sessions =
            LocalStore::sessions_awaiting_upload(local_store::account_key(kAlice), *connection);
        ASSERT_TRUE(sessions);
        ASSERT_EQ(sessions->size(), 1u);
        // The start equals kSince because add() puts it 1000 ms before the default end of kSince +
        // 1000.
        const UploadSession expected{"a",    "Game",        local_store::TitleSource::Steam,
                                     kSince, kSince + 1000, local_store::EndReason::ProcessExited};
        EXPECT_EQ(sessions->front(), expected);
    }
    // The source text is matched with its case: 'steam' was read above, 'Steam' is not accepted.
    // One such row fails the whole read, although session a is still valid. The lock taken in the
    // block above is already released, so it can be taken again below.
    add({"b", kSince + 2000, "'Game'", "'Steam'"});
    auto connection = (*store->connection())->lock();
    EXPECT_FALSE(
        LocalStore::sessions_awaiting_upload(local_store::account_key(kAlice), *connection));
}

TEST_F(UploadQueueTest, StepSummaryPerSessionOfTheAccount) {
    attach();
    // Both intervals of this session are uploaded, and their 5 and 7 steps add up to the 12
    // expected below.
    add({"shared", kSince + 1000, "'Game'", "'steam'", "5"});
    add_step_row("intervals", kAlice, "shared", 5, true);
    add_step_row("intervals", kAlice, "shared", 7, true, 1000);
    add({"pending"});
    add_step_row("intervals", kAlice, "pending", 3, true);
    add_step_row("intervals", kAlice, "pending", 4, false, 1000);
    add({"no-source", kSince + 1000, "'Game'", "NULL"});
    add_step_row("intervals", kAlice, "no-source", 2);
    add({"refused", kSince + 1000, "'Game'", "'steam'", "0"});
    add_step_row("intervals", kAlice, "refused", 1);
    // There is no sessions row with this id, and its steps do not appear in the summary. The same
    // holds for the session below that has steps of kBob only.
    add_step_row("intervals", kAlice, "gone", 9);
    add({"bobs"});
    add_step_row("intervals", kBob, "bobs", 9);
    // Rows are id, steps and two flags. The first flag is false only for shared, the one session
    // without a waiting interval; one waiting interval out of two is enough to set it for pending.
    // The second is true for no-source and refused, the sessions that lack a title source or carry
    // the mark 0.
    EXPECT_EQ(summary(), (std::vector<SessionStepSummary>{{"no-source", 2, true, true},
                                                          {"pending", 7, true, false},
                                                          {"refused", 1, true, true},
                                                          {"shared", 12, false, false}}));
}

// ------------------------------------------------------------ the reply

TEST_F(UploadQueueTest, ReplyMarksAcceptedKnownAndRejectedSessions) {
    for (const char* id : {"a", "b", "c", "d"}) add({id});
    const auto revision = store->revision();
    // The id c is sent twice but named once in the reply, which still counts as a full answer.
    // Session d is not sent, so it has to keep its NULL.
    const auto sent = batch({"a", "b", "c", "c"});
    // The keys come in another order, an unknown key is present and a space follows the object;
    // none of this makes the reply invalid.
    const auto marked = store->mark_session_uploaded(
        sent, R"({"rejected":["c"],"known":["b"],"accepted":["a"],"extra":{"x":[1]}} )", kNow);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, 3u);  // distinct ids
    EXPECT_EQ(marks(), "a=" + std::to_string(kNow) + " b=" + std::to_string(kNow) + " c=0 d=null");
    // The whole reply raises the revision by one, not by one for each session.
    EXPECT_EQ(store->revision(), revision + 1);
}

TEST_F(UploadQueueTest, ReplyInArrayFormAndAClockBefore1970) {
    add({"a"});
    add({"b"});
    // The array form lists accepted, known and rejected ids by position. A clock value of 0 cannot
    // be stored for an accepted session, because 0 means refused, so a is marked 1 while the
    // rejected b gets 0.
    const auto marked = store->mark_session_uploaded(batch({"a", "b"}), R"([["a"],[],["b"]])", 0);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(marks(), "a=1 b=0");
}

TEST_F(UploadQueueTest, AMarkedSessionKeepsItsFirstMark) {
    add({"a", kNow - 1000, "'Game'", "'steam'", "42"});
    add({"b", kNow - 1000, "'Game'", "'steam'", "0"});
    // Neither an upload time nor a refusal is overwritten: 42 does not become kNow, and the
    // refused b stays 0 although the server now reports it as known.
    ASSERT_TRUE(store->mark_session_uploaded(
        batch({"a", "b"}), R"({"accepted":[],"known":["a","b"],"rejected":[]})", kNow));
    EXPECT_EQ(marks(), "a=42 b=0");
}

TEST_F(UploadQueueTest, RepliesThatDoNotAnswerTheBatchWriteNothing) {
    add({"a"});
    add({"b"});
    struct Case {
        const char* reply;
        const char* sentence;
    };
    // The cases fall into two groups. Text that is not exactly one JSON value of the right form
    // gives the first sentence, including a repeated key, a missing list, trailing text or a byte
    // order mark. A well-formed reply gives the second when its lists do not name each sent id
    // exactly once: an id missing, repeated, unknown or in different case.
    const Case cases[] = {
        {"", kUnexpected},
        {"not json", kUnexpected},
        {R"({"accepted":["a","b"],"known":[],"rejected":[]} x)", kUnexpected},
        {R"({"accepted":["a","b"],"known":[],"rejected":[]}{})", kUnexpected},
        {R"({"accepted":["a","b"],"known":[]})", kUnexpected},
        {R"({"accepted":["a","b"],"rejected":[]})", kUnexpected},
        {R"({"accepted":["a"],"accepted":["b"],"known":[],"rejected":[]})", kUnexpected},
        {R"({"accepted":["a",2],"known":[],"rejected":[]})", kUnexpected},
        {R"({"accepted":"a","known":[],"rejected":[]})", kUnexpected},
        {R"({"accepted":null,"known":[],"rejected":[]})", kUnexpected},
        {R"([["a","b"],[]])", kUnexpected},
        {"\xEF\xBB\xBF"
         R"({"accepted":["a","b"],"known":[],"rejected":[]})",
         kUnexpected},
        {R"({"accepted":["a","b"],"known":[],"rejected":["a"]})", kMismatch},
        {R"({"accepted":["a","a"],"known":[],"rejected":["b"]})", kMismatch},
        {R"({"accepted":["a"],"known":[],"rejected":[]})", kMismatch},
        {R"({"accepted":["a","b","z"],"known":[],"rejected":[]})", kMismatch},
        {R"({"accepted":["A","b"],"known":[],"rejected":[]})", kMismatch},
    };
    const auto revision = store->revision();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto marked = store->mark_session_uploaded(batch({"a", "b"}), c.reply, kNow);
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error(), c.sentence);
    }
    // Checked after the loop, on the one store that all cases share, so a partial write by any of
    // them would show up here, as would a raised revision.
    EXPECT_EQ(marks(), "a=null b=null");
    EXPECT_EQ(store->revision(), revision);
}

TEST_F(UploadQueueTest, ABusyDatabaseLeavesEverySessionWaiting) {
    add({"a"});
    {
        // With a timeout of 0 the write fails at once instead of waiting for the foreign lock. The
        // block hands the connection back before the store is asked to write.
        auto connection = (*store->connection())->lock();
        ASSERT_TRUE(connection->set_busy_timeout(0));
    }
    test_support::ForeignWriteLock lock(local_file());
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(store
                  ->mark_session_uploaded(batch({"a"}),
                                          R"({"accepted":["a"],"known":[],"rejected":[]})", kNow)
                  .error(),
              "Local data is busy or not writable; retry available.");
    lock.release();
    EXPECT_EQ(marks(), "a=null");
}

TEST_F(UploadQueueTest, RetentionFollowsTheMarksAndItsFailureIsReportedAfterThem) {
    attach();
    add({"old", kNow - 8 * kDay});
    add({"other", kNow - 8 * kDay});
    // Both sessions ended 8 days ago, but only old receives a mark. Age alone does not remove
    // other, since it still waits for upload.
    ASSERT_TRUE(store->mark_session_uploaded(
        batch({"old"}), R"({"accepted":["old"],"known":[],"rejected":[]})", kNow));
    EXPECT_EQ(marks(), "other=null");  // uploaded and older than 7 days: pruned

    {
        auto connection = store->movement_connection()->lock();
        ASSERT_TRUE(connection->set_busy_timeout(0));
    }
    // Gives the movement database a row whose session does not exist, so that cleanup has
    // something to delete there. It must be inserted before the foreign lock is taken, because
    // this is a write to the same file.
    add_step_row("intervals", kAlice, "orphan");
    test_support::ForeignWriteLock lock(pad_file());
    ASSERT_TRUE(lock.held());
    // The local file is not locked, so the refusal can be saved, and only the cleanup of the
    // movement database fails. The caller receives an error even though the session is already
    // marked.
    const auto marked = store->mark_session_uploaded(
        batch({"other"}), R"({"accepted":[],"known":[],"rejected":["other"]})", kNow);
    EXPECT_EQ(marked.error(), "Expired local data could not be removed; retry available.");
    lock.release();
    EXPECT_EQ(marks(), "");  // the mark stayed, and the local statements ran
}

// ----------------------------------------------------------- account guard

// A wall clock that notes whether the account-state lock was held when read.
class WatchingClock final : public base::Clock {
  public:
    // Keeps a reference only, so the gate has to outlive the clock.
    explicit WatchingClock(test_support::FakeAccountGate& gate) : gate_(gate) {}
    std::uint64_t wall_ms() const override {
        held_while_read = gate_.locked();
        return kNow;
    }
    base::MonoTime mono() const override { return {}; }
    // Mutable because wall_ms() is const in the interface. It starts as false, so the test also
    // fails if the clock is not read at all.
    mutable bool held_while_read = false;

  private:
    test_support::FakeAccountGate& gate_;
};

TEST_F(UploadQueueTest, GuardedMarkRunsWithTheWallClockUnderTheAccountLock) {
    add({"a"});
    test_support::FakeAccountGate gate(kAlice);
    WatchingClock clock(gate);
    const auto marked = local_store::mark_session_uploaded_for_account(
        *store, gate, gate.identity(), batch({"a"}),
        R"({"accepted":["a"],"known":[],"rejected":[]})", clock);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(clock.held_while_read);
    EXPECT_EQ(marks(), "a=" + std::to_string(kNow));
}

TEST_F(UploadQueueTest, AnAccountChangedInFlightIsRefusedAndTheSessionsStayWaiting) {
    add({"a"});
    add({"b"});
    struct Case {
        const char* what;
        // The lambdas below capture nothing, which is what lets them convert to this plain
        // function pointer.
        void (*change)(test_support::FakeAccountGate&);
        const char* sentence;
    };
    const Case cases[] = {
        {"sign-out", [](auto& g) { g.sign_out(); }, kChanged},
        {"another account", [](auto& g) { g.switch_account(kBob); }, kChanged},
        {"same account, new generation", [](auto& g) { g.switch_account(kAlice); }, kChanged},
        {"service closed", [](auto& g) { g.close(); }, kChanged},
        {"poisoned lock", [](auto& g) { g.poison(); }, "Account state is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::FakeAccountGate gate(kAlice);
        // Taken before the change, as a caller would do when it sends its request. Captured
        // afterwards, the identity would match the gate again in the account switches and the
        // refusals would not be tested.
        const AccountIdentity captured = gate.identity();
        c.change(gate);
        base::FakeClock clock(kNow);
        EXPECT_EQ(local_store::mark_session_uploaded_for_account(
                      *store, gate, captured, batch({"a", "b"}),
                      R"({"accepted":["a","b"],"known":[],"rejected":[]})", clock)
                      .error(),
                  c.sentence);
        // Consent is held to the same guard and gives the same sentences as the upload mark.
        EXPECT_EQ(
            local_store::set_step_consent_for_account(*store, gate, captured, kAlice, true, clock)
                .error(),
            c.sentence);
    }
    EXPECT_EQ(marks(), "a=null b=null");
    // Saving consent is what creates this file, so its absence shows that the refused consent
    // calls stopped before touching the movement database.
    EXPECT_FALSE(fs::exists(pad_file()));

    // The authenticated flag is part of the identity; two absent account
    // ids are the same account.
    test_support::FakeAccountGate gate(kAlice);
    AccountIdentity captured = gate.identity();
    captured.authenticated = false;
    EXPECT_EQ(
        local_store::mark_session_uploaded_for_account(
            *store, gate, captured, batch({"a"}), R"({"accepted":["a"],"known":[],"rejected":[]})")
            .error(),
        kChanged);
    // The identity is read after the sign-out this time, so both sides agree and the mark is
    // allowed with nobody signed in.
    gate.sign_out();
    EXPECT_TRUE(local_store::mark_session_uploaded_for_account(
        *store, gate, gate.identity(), batch({"a"}),
        R"({"accepted":["a"],"known":[],"rejected":[]})"));
}

TEST_F(UploadQueueTest, GuardedConsentUpdatesTheCacheOnlyForTheSameAccountAndGeneration) {
    test_support::FakeAccountGate gate(kAlice, 7);
    base::FakeClock clock(kNow);
    struct Case {
        std::string cache_account;
        std::uint64_t cache_generation;
        bool follows;
    };
    // The gate is at kAlice with generation 7. The second case differs from it in generation only,
    // the third in account only.
    const Case cases[] = {
        {kAlice, 7, true},
        {kAlice, 6, false},
        {kBob, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache_account + " " + std::to_string(c.cache_generation));
        // The cache starts each round as disabled, so enabled turning true can only come from the
        // call below. The save itself must succeed in all three rounds, whether or not the cache
        // follows.
        gate.cache = local_store::StepSharingCache{c.cache_account, c.cache_generation, false};
        ASSERT_TRUE(local_store::set_step_consent_for_account(*store, gate, gate.identity(), kAlice,
                                                              true, clock));
        EXPECT_EQ(gate.cache->enabled, c.follows);
    }
    EXPECT_EQ(store->read_step_consent(kAlice).value(), true);
    {
        auto raw = pad();
        EXPECT_EQ(query_integer(raw, "SELECT since_ms FROM movement_step_consent"),
                  static_cast<std::int64_t>(kNow));
    }

    // A failed save leaves the cache alone.
    gate.cache = local_store::StepSharingCache{kAlice, 7, true};
    // The request asks for false while the cache says true, so a cache updated before or despite
    // the failed save would be noticed.
    store->movement_connection()->poison_for_test();
    EXPECT_FALSE(local_store::set_step_consent_for_account(*store, gate, gate.identity(), kAlice,
                                                           false, clock));
    EXPECT_TRUE(gate.cache->enabled);
}

TEST_F(UploadQueueTest, GuardedStepMarkUsesTheWallClockAsUploadTime) {
    attach();
    add({"walked", kSince + 1000, "'Game'", "'steam'", "5"});
    add_step_row("intervals", kAlice, "walked", 5, false, 100);
    test_support::FakeAccountGate gate(kAlice);
    // Five milliseconds past kNow, so the stored time can be told apart from the constant used
    // elsewhere.
    base::FakeClock clock(kNow + 5);
    // The one interval repeats the row added above: start 100, end 1100, 5 steps. The reply
    // confirms the same session id and an accepted count of 1.
    const local_store::StepUploadBatch sent{"walked", kSince, kSince + 1000, {{100, 1100, 5}}};
    constexpr const char* kConfirmed = R"({"schemaVersion":1,"id":"walked","accepted":1})";
    const auto marked = local_store::mark_step_intervals_uploaded_for_account(
        *store, gate, gate.identity(), kAlice, sent, kConfirmed, clock);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, 1u);
    auto raw = pad();
    EXPECT_EQ(query_integer(raw, "SELECT uploaded_at_ms FROM movement_step_intervals"),
              static_cast<std::int64_t>(kNow + 5));

    // After a sign-out the confirmation of a batch sent before it is refused.
    exec(raw, "UPDATE movement_step_intervals SET uploaded_at_ms = NULL");
    const AccountIdentity captured = gate.identity();
    gate.sign_out();
    EXPECT_EQ(local_store::mark_step_intervals_uploaded_for_account(*store, gate, captured, kAlice,
                                                                    sent, kConfirmed, clock)
                  .error(),
              kChanged);
    EXPECT_EQ(query_integer(raw,
                            "SELECT count(*) FROM movement_step_intervals WHERE "
                            "uploaded_at_ms IS NULL"),
              1);
}

}  // namespace uploads_test
}  // namespace
