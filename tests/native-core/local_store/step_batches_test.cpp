/*
 * Checks how a LocalStore hands out unsent step intervals for upload, one session at a time, and
 * how it marks them as sent. The fixture gives Alice's consent, saves finished sessions through
 * the store, and writes upload states and intervals straight into the two SQLite files. A caller
 * asks for a batch with a cursor and a list of ids to pass over, then hands the batch's intervals
 * back to be marked; only marking moves the work forward. Further tests cover the repair of
 * unfolded samples, a store without a step file, and values that cannot be read or stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace step_batches_test {

namespace fs = std::filesystem;
using local_store::EndReason;
using local_store::LocalStore;
using local_store::MovementStepInterval;
using local_store::SessionRecord;
using local_store::StepUploadBatch;
using test_support::exec;
using test_support::query_integer;

constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
// One day before kNow, which leaves room for the sessions of a test to end before the time the
// store is opened with.
constexpr std::uint64_t kT0 = kNow - 86'400'000;
constexpr const char* kAlice = "alice@example.com";
constexpr const char* kBob = "bob@example.com";

SessionRecord finished(std::string id, std::uint64_t index) {
    SessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = std::move(id);
    // Sessions start 1'000'000 ms apart and last 900'000 ms, so they do not overlap. Index 1 runs
    // from kT0 + 1'000'000 to kT0 + 1'900'000.
    record.started_at_ms = kT0 + index * 1'000'000;
    record.ended_at_ms = record.started_at_ms + 900'000;
    record.elapsed_secs = 900;
    record.end_reason = EndReason::UserStopped;
    return record;
}

// The n-th one-second interval of a session.
MovementStepInterval nth(const SessionRecord& session, std::uint64_t n, std::uint64_t steps = 4) {
    // Interval 2 covers 2000 to 3000 ms after the session's start. Neighbours touch without
    // overlapping, and the session's 900 seconds hold all the numbers used below, the highest
    // being 299.
    const std::uint64_t start = session.started_at_ms + n * 1000;
    return {start, start + 1000, steps};
}

// Sessions are made before their intervals, because an interval takes its times and its session id
// from the record. Consent is needed twice over: it creates the step file and it lets a batch be
// handed out.
class StepBatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store = local_store::open_local_store(dir.path(), kNow);
        ASSERT_TRUE(store->set_step_consent(kAlice, true, kT0));
    }

    sqlite::Connection pad() { return test_support::raw_connection(dir / "walkingpad.sqlite"); }
    sqlite::Connection local() { return test_support::raw_connection(dir / "local.sqlite"); }

    // Finished sessions that the service has accepted (uploaded > 0).
    std::vector<SessionRecord> accepted(std::vector<std::string> ids) {
        std::vector<SessionRecord> sessions;
        // The index lives in the fixture, so a test that calls this several times still gets
        // sessions at different times.
        for (auto& id : ids) sessions.push_back(finished(id, next_index_++));
        // An expectation rather than an assertion, since a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(store->save_active_session(std::nullopt, sessions));
        auto raw = local();
        // There is no WHERE clause: sessions from earlier calls are set as well. A test that wants
        // another upload state has to change it after its last call.
        exec(raw, "UPDATE sessions SET uploaded_at_ms = " + std::to_string(kNow));
        return sessions;
    }
    // Unsent intervals of `identity` for `session`, written in one go.
    void add_intervals(const SessionRecord& session, const std::vector<MovementStepInterval>& rows,
                       const char* identity = kAlice) {
        // Writing past the store leaves its revision alone, so the tests can tie a change of
        // revision to the store's own calls.
        auto raw = pad();
        exec(raw, "BEGIN");
        for (const auto& row : rows) {
            exec(raw,
                 "INSERT INTO movement_step_intervals (account_key, session_id, started_at_ms, "
                 "ended_at_ms, steps) VALUES ('" +
                     local_store::account_key(identity) + "', '" + *session.upload_id + "', " +
                     std::to_string(row.started_at_ms) + ", " + std::to_string(row.ended_at_ms) +
                     ", " + std::to_string(row.steps) + ")");
        }
        exec(raw, "COMMIT");
    }
    std::optional<std::string> next_id(std::string_view cursor,
                                       std::vector<std::string> pass_over = {},
                                       const char* identity = kAlice) {
        // Returns nullopt both when nothing is due and when the call fails, but a failure is also
        // recorded by the expectation, so the two cannot be confused in a passing test.
        const auto batch = store->next_step_upload_batch(identity, cursor, pass_over);
        EXPECT_TRUE(batch) << batch.error();
        if (!batch || !*batch)
            return std::nullopt;
        return (*batch)->upload_id;
    }

    // Must stay ahead of the store: destruction runs in reverse, so the fixture gives up the store
    // before the directory goes.
    test_support::TempDir dir;
    std::shared_ptr<LocalStore> store;
    std::uint64_t next_index_ = 0;
};

TEST_F(StepBatchTest, SessionsTakeTurnsInUploadIdOrder) {
    // The sessions are created as c, a, b, so neither time nor insertion order could produce the
    // expected turns; only sorting by id does.
    for (const auto& session : accepted({"c", "a", "b"})) add_intervals(session, {nth(session, 0)});
    struct Case {
        const char* cursor;
        std::vector<std::string> pass_over;
        std::optional<std::string> expected;
    };
    // The search starts after the cursor, wraps once and ends with the cursor's own id. With
    // cursor b and c passed over it continues to a; with a passed over too it arrives back at b.
    // If all ids are passed over, the answer is empty.
    const Case cases[] = {
        {"", {}, "a"},     {"a", {}, "b"},         {"b", {}, "c"},
        {"c", {}, "a"},   // wraps round
        {"zz", {}, "a"},  // a cursor past every id wraps too
        {"b0", {}, "c"},  // a cursor between ids
        {"b", {"c"}, "a"}, {"b", {"c", "a"}, "b"}, {"", {"a", "b", "c"}, std::nullopt},
    };
    // Asking does not mark anything and the cursor comes from the caller, so the cases cannot
    // influence one another.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("cursor '") + c.cursor + "'");
        EXPECT_EQ(next_id(c.cursor, c.pass_over), c.expected);
    }
}

TEST_F(StepBatchTest, OneDueSessionComesBackWhateverTheCursor) {
    const auto sessions = accepted({"m"});
    add_intervals(sessions[0], {nth(sessions[0], 0)});
    for (const char* cursor : {"", "a", "m", "z"}) {
        SCOPED_TRACE(cursor);
        EXPECT_EQ(next_id(cursor), "m");
    }
    // Passed over, it is met again after one turn and then given up.
    EXPECT_EQ(next_id("", {"m"}), std::nullopt);
    EXPECT_EQ(next_id("m", {"m"}), std::nullopt);
}

TEST_F(StepBatchTest, OnlyAcceptedSessionsWithSettledStepsAreDue) {
    const auto sessions =
        accepted({"kept-local", "waiting", "has-samples", "all-sent", "bob-only"});
    // Bob gets an interval in all five sessions and Alice in four. Each session then fails Alice's
    // query for one reason of its own, while Bob's rows check that another account's steps are not
    // taken for hers.
    for (const auto& session : sessions) add_intervals(session, {nth(session, 0)}, kBob);
    for (const auto& session : sessions) {
        if (session.upload_id != "bob-only")
            add_intervals(session, {nth(session, 1)});
    }
    {
        auto raw = local();
        // 0 means the session stays local and NULL means it is not uploaded yet. Either way the
        // service does not know the session, so its steps are not due.
        exec(raw, "UPDATE sessions SET uploaded_at_ms = 0 WHERE upload_id = 'kept-local'");
        exec(raw, "UPDATE sessions SET uploaded_at_ms = NULL WHERE upload_id = 'waiting'");
    }
    {
        auto raw = pad();
        // Samples of any account hold the session back until its fold.
        exec(raw,
             "INSERT INTO movement_step_samples (account_key, session_id, started_at_ms, "
             "ended_at_ms, steps) VALUES ('" +
                 local_store::account_key(kBob) + "', 'has-samples', " +
                 std::to_string(sessions[2].started_at_ms + 5000) + ", " +
                 std::to_string(sessions[2].started_at_ms + 6000) + ", 3)");
        // Only Alice's interval is marked. Bob's in the same session stays unsent, which is why
        // "all-sent" comes up first for him below.
        exec(raw,
             "UPDATE movement_step_intervals SET uploaded_at_ms = 1 WHERE session_id = "
             "'all-sent' AND account_key = '" +
                 local_store::account_key(kAlice) + "'");
    }
    EXPECT_EQ(next_id(""), std::nullopt);

    // Bob's steps wait for Bob's consent.
    EXPECT_EQ(next_id("", {}, kBob), std::nullopt);
    ASSERT_TRUE(store->set_step_consent(kBob, true, kT0));
    // By id the order is all-sent, bob-only, has-samples, kept-local, waiting. Only the first two
    // have been accepted and are free of samples.
    EXPECT_EQ(next_id("", {}, kBob), "all-sent");
    EXPECT_EQ(next_id("all-sent", {}, kBob), "bob-only");

    // A consent row that says no holds everything back.
    {
        auto raw = pad();
        exec(raw, "UPDATE movement_step_consent SET enabled = 0");
    }
    EXPECT_EQ(next_id("", {}, kBob), std::nullopt);
}

TEST_F(StepBatchTest, BatchCarriesTheSessionRangeAndItsIntervalsInOrder) {
    const auto sessions = accepted({"s1", "s2"});
    // Inserted as 2, 0, 1 and expected back by start time. The different step count of interval 0
    // would reveal rows that were sorted without their values.
    add_intervals(sessions[0], {nth(sessions[0], 2), nth(sessions[0], 0, 6), nth(sessions[0], 1)});
    add_intervals(sessions[0], {nth(sessions[0], 3)}, kBob);
    add_intervals(sessions[1], {nth(sessions[1], 0)});

    const auto batch = store->next_step_upload_batch(kAlice, "", {});
    ASSERT_TRUE(batch && *batch);
    // The times are those of the whole session, 900 seconds, although the intervals cover only its
    // first three. Bob's interval and the one of s2 must not show up.
    const StepUploadBatch expected{
        "s1",
        sessions[0].started_at_ms,
        sessions[0].ended_at_ms,
        {nth(sessions[0], 0, 6), nth(sessions[0], 1), nth(sessions[0], 2)},
        false,
    };
    EXPECT_EQ(**batch, expected);
}

TEST_F(StepBatchTest, LongSessionsGoInBatchesOf256) {
    struct Case {
        std::uint64_t intervals;
        std::vector<std::size_t> batches;
        std::vector<bool> more;
    };
    // The rows with 256 and 257 intervals pin down `more`: a full batch does not set it, only a
    // further unsent interval does.
    const Case cases[] = {
        {1, {1}, {false}},
        {256, {256}, {false}},
        {257, {256, 1}, {true, false}},
        {300, {256, 44}, {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.intervals);
        const auto session = accepted({"long-" + std::to_string(c.intervals)})[0];
        std::vector<MovementStepInterval> rows;
        // Written from last to first: the batch order is by time.
        for (std::uint64_t n = c.intervals; n-- > 0;) rows.push_back(nth(session, n));
        add_intervals(session, rows);

        // Index of the first interval expected in the batch. With 300 intervals the first batch
        // holds 0 to 255, then `first` becomes 256 and the second holds 256 to 299.
        std::uint64_t first = 0;
        for (std::size_t i = 0; i < c.batches.size(); ++i) {
            // The cursor stays empty throughout. The next part of the session comes up only
            // because the previous one was marked; without that the same 256 intervals would
            // return.
            const auto batch = store->next_step_upload_batch(kAlice, "", {});
            ASSERT_TRUE(batch && *batch);
            ASSERT_EQ((*batch)->intervals.size(), c.batches[i]);
            EXPECT_EQ((*batch)->more, c.more[i]);
            EXPECT_EQ((*batch)->intervals.front(), nth(session, first));
            EXPECT_EQ((*batch)->intervals.back(), nth(session, first + c.batches[i] - 1));
            first += c.batches[i];

            const auto revision = store->revision();
            const auto marked = store->mark_step_intervals_uploaded(kAlice, (*batch)->upload_id,
                                                                    (*batch)->intervals, kNow + 1);
            EXPECT_EQ(marked.value(), c.batches[i]);
            // The revision rises by one for the whole call, not for each interval, and stays put
            // when no row was changed.
            EXPECT_EQ(store->revision(), revision + 1);

            // Marking the same batch again changes nothing.
            EXPECT_EQ(store
                          ->mark_step_intervals_uploaded(kAlice, (*batch)->upload_id,
                                                         (*batch)->intervals, kNow + 2)
                          .value(),
                      0u);
            EXPECT_EQ(store->revision(), revision + 1);
        }
        EXPECT_EQ(store->next_step_upload_batch(kAlice, "", {}).value(), std::nullopt);
    }
    auto raw = pad();
    // All 814 intervals still carry the time of the first marking, so the repeated calls with kNow
    // + 2 did not overwrite it.
    EXPECT_EQ(query_integer(raw,
                            "SELECT count(*) FROM movement_step_intervals WHERE "
                            "uploaded_at_ms = " +
                                std::to_string(kNow + 1)),
              1 + 256 + 257 + 300);
}

TEST_F(StepBatchTest, MarkingMatchesTheWholeIntervalOfThatAccountAndSession) {
    const auto sessions = accepted({"s1", "s2"});
    add_intervals(sessions[0], {nth(sessions[0], 0), nth(sessions[0], 1), nth(sessions[0], 2)});
    add_intervals(sessions[0], {nth(sessions[0], 5)}, kBob);
    add_intervals(sessions[1], {nth(sessions[1], 0)});
    const auto batch = store->next_step_upload_batch(kAlice, "", {});
    ASSERT_TRUE(batch && *batch);
    {
        // A fold lengthened one interval after the batch was read, and a
        // clip removed another.
        auto raw = pad();
        // Simulates a change between reading a batch and marking it. The start time alone picks
        // the row here, because no other interval in this test starts at that moment.
        exec(raw,
             "UPDATE movement_step_intervals SET steps = 8, ended_at_ms = ended_at_ms + "
             "1000 WHERE started_at_ms = " +
                 std::to_string(nth(sessions[0], 1).started_at_ms));
        exec(raw, "DELETE FROM movement_step_intervals WHERE started_at_ms = " +
                      std::to_string(nth(sessions[0], 2).started_at_ms));
    }
    // Bob's interval and the other session's are never matched, even when
    // handed over by mistake.
    std::vector<MovementStepInterval> sent = (*batch)->intervals;
    sent.push_back(nth(sessions[0], 5));
    sent.push_back(nth(sessions[1], 0));
    // Five intervals are handed over and one is marked. Interval 1 no longer has the same end and
    // steps, interval 2 is gone, and the last two belong to Bob and to s2. Matching by start alone
    // would mark interval 1 and lose its added steps.
    EXPECT_EQ(store->mark_step_intervals_uploaded(kAlice, "s1", sent, kNow).value(), 1u);

    const auto again = store->next_step_upload_batch(kAlice, "s1", {});
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->upload_id, "s2");
    // Past s2 the search wraps to s1, which is still due because of the lengthened interval. That
    // one now runs from 1000 to 3000 ms after the start, with 8 steps.
    const auto rest = store->next_step_upload_batch(kAlice, "s2", {});
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ((*rest)->intervals,
              (std::vector<MovementStepInterval>{
                  {nth(sessions[0], 1).started_at_ms, nth(sessions[0], 1).ended_at_ms + 1000, 8}}));
}

TEST_F(StepBatchTest, MarkingUnstorableValuesSavesNothing) {
    const auto sessions = accepted({"s1"});
    add_intervals(sessions[0], {nth(sessions[0], 0), nth(sessions[0], 1)});
    // SQLite integers are signed 64-bit, so UINT64_MAX cannot be stored. The valid interval comes
    // first to show that the call is all or nothing: it must not stay marked when the second one
    // fails.
    const MovementStepInterval sent[] = {nth(sessions[0], 0), {UINT64_MAX - 5, UINT64_MAX, 1}};
    const auto revision = store->revision();
    EXPECT_EQ(store->mark_step_intervals_uploaded(kAlice, "s1", sent, kNow).error(),
              "Local data could not be saved.");
    EXPECT_EQ(store->revision(), revision);
    auto raw = pad();
    EXPECT_EQ(query_integer(raw,
                            "SELECT count(*) FROM movement_step_intervals WHERE "
                            "uploaded_at_ms IS NOT NULL"),
              0);
}

// The unfolded sample keeps the session from being due until a repair folds it. When that repair
// fails, the call returns the error instead of an empty answer, and the flag stays set so that the
// work is not forgotten.
TEST_F(StepBatchTest, PendingRepairRunsBeforeTheBatch) {
    const auto sessions = accepted({"s1"});
    {
        // Steps that a failed save left unfolded, partly past the session's end.
        auto raw = pad();
        exec(raw,
             "INSERT INTO movement_step_samples (account_key, session_id, started_at_ms, "
             "ended_at_ms, steps) VALUES ('" +
                 local_store::account_key(kAlice) + "', 's1', " +
                 std::to_string(sessions[0].ended_at_ms - 500) + ", " +
                 std::to_string(sessions[0].ended_at_ms + 500) + ", 4)");
    }
    EXPECT_EQ(next_id(""), std::nullopt);  // without the flag nothing repairs

    store->set_movement_repair_pending();
    store->movement_connection()->poison_for_test();
    EXPECT_EQ(store->next_step_upload_batch(kAlice, "", {}).error(), "Local data is unavailable.");
    EXPECT_TRUE(store->movement_repair_pending());
}

TEST_F(StepBatchTest, RepairedRowsAreHandedOut) {
    const auto sessions = accepted({"s1"});
    {
        auto raw = pad();
        exec(raw,
             "INSERT INTO movement_step_samples (account_key, session_id, started_at_ms, "
             "ended_at_ms, steps) VALUES ('" +
                 local_store::account_key(kAlice) + "', 's1', " +
                 std::to_string(sessions[0].ended_at_ms - 500) + ", " +
                 std::to_string(sessions[0].ended_at_ms + 500) + ", 4)");
    }
    // The repair runs inside the next batch request, so the same call can already return the
    // folded interval.
    store->set_movement_repair_pending();
    const auto revision = store->revision();
    const auto batch = store->next_step_upload_batch(kAlice, "", {});
    ASSERT_TRUE(batch && *batch);
    // The sample is 1000 ms long with 4 steps and half of it lies past the session's end. Clipping
    // keeps 500 ms and the matching share of the steps, 4 * 500 / 1000 = 2.
    EXPECT_EQ((*batch)->intervals,
              (std::vector<MovementStepInterval>{
                  {sessions[0].ended_at_ms - 500, sessions[0].ended_at_ms, 2}}));
    EXPECT_FALSE(store->movement_repair_pending());
    // The one step up comes from the repair, which changed stored rows. Handing out the batch adds
    // nothing to it.
    EXPECT_EQ(store->revision(), revision + 1);
}

TEST_F(StepBatchTest, WithoutAWalkingPadFileNothingIsDue) {
    test_support::TempDir second;
    // No consent is given in this store, so it has no step file. Asking for a batch then means
    // nothing is due, even with a repair pending, whereas marking is an error because there is
    // nowhere to save it.
    auto bare = local_store::open_local_store(second.path(), kNow);
    bare->set_movement_repair_pending();
    EXPECT_EQ(bare->next_step_upload_batch(kAlice, "", {}).value(), std::nullopt);
    const MovementStepInterval sent[] = {{kT0, kT0 + 1000, 3}};
    EXPECT_EQ(bare->mark_step_intervals_uploaded(kAlice, "s1", sent, kNow).error(),
              "WalkingPad storage is unavailable.");
    // Neither call may create the file as a side effect; that is left to giving consent.
    EXPECT_FALSE(fs::exists(second / "walkingpad.sqlite"));
}

TEST_F(StepBatchTest, UnreadableIntervalFailsTheBatch) {
    const auto sessions = accepted({"s1"});
    add_intervals(sessions[0], {nth(sessions[0], 0)});
    {
        auto raw = pad();
        // SQLite keeps text that is not a number as text, so the row exists but its steps cannot
        // be read as a count. The whole batch fails rather than leaving the row out unnoticed.
        exec(raw, "UPDATE movement_step_intervals SET steps = 'many'");
    }
    EXPECT_EQ(store->next_step_upload_batch(kAlice, "", {}).error(),
              "WalkingPad data could not be read.");
}

}  // namespace step_batches_test
}  // namespace
