/*
 * Exercises step storage in LocalStore against real SQLite files in a temporary directory. A
 * reading enters through record_step_sample; the part inside a finished session becomes an
 * interval at once, while for the running session the reading waits as a sample. Saving the active
 * session folds samples into intervals, and finishing a session or opening the store again clips
 * and folds what is left. Sessions live in "local.sqlite" and steps in "walkingpad.sqlite", so a
 * save can succeed in the first while the second is locked, and a repair later brings them back in
 * line. The fixture opens the store before each test, and raw connections check committed rows
 * without going through it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "support/database_probe.hpp"
#include "support/foreign_lock.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace movement_test {

namespace fs = std::filesystem;
using local_store::ActiveSessionRecord;
using local_store::EndReason;
using local_store::LocalStore;
using local_store::MovementStepInterval;
using local_store::SessionRecord;
using test_support::exec;
using test_support::query_integer;
using test_support::query_text;

// A fixed clock keeps results independent of the day the tests run. The store is opened with it,
// and kT0 lies one hour earlier.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
// Step times are written as offsets from here, recent enough for any
// retention rule.
constexpr std::uint64_t kT0 = kNow - 3'600'000;
constexpr const char* kAlice = "alice@example.com";
// A second account, used to show that one account's consent, time slots and deletions are kept
// apart from the other's.
constexpr const char* kBob = "bob@example.com";
// Compared word for word with the error a store call returns while another program holds the write
// lock.
constexpr const char* kBusy = "Local data is busy or not writable; retry available.";

// Offsets are in milliseconds: reading(1000, 2000, 5) is five steps in the second that begins one
// second after kT0. No check is made here, so refused shapes such as an empty span can be built
// too.
MovementStepInterval reading(std::uint64_t start, std::uint64_t end, std::uint64_t steps) {
    return {kT0 + start, kT0 + end, steps};
}

// Expects end >= start, because the unsigned subtraction would wrap otherwise. Elapsed time drops
// the fraction: a session from 0 to 1300 counts as 1 second, while its end keeps the exact 1300 ms
// used for clipping.
SessionRecord finished(std::string id, std::uint64_t start, std::uint64_t end) {
    SessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = std::move(id);
    record.started_at_ms = kT0 + start;
    record.ended_at_ms = kT0 + end;
    record.elapsed_secs = (end - start) / 1000;
    record.end_reason = EndReason::ProcessExited;
    return record;
}

// The observation time is the last moment the session was known to run. Folding stops there, so
// tests move `observed` forward to let more samples become intervals.
ActiveSessionRecord running(std::string id, std::uint64_t start, std::uint64_t observed) {
    ActiveSessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = std::move(id);
    record.started_at_ms = kT0 + start;
    record.observed_at_ms = kT0 + observed;
    record.elapsed_secs = (observed - start) / 1000;
    return record;
}

// "start-end:steps" of each row, times relative to kT0, by start.
std::string rows_of(sqlite::Connection& pad, std::string_view table, std::string_view where) {
    // The offset is subtracted inside SQL so that expected strings stay short. group_concat gives
    // NULL when no row matches, which coalesce turns into an empty string, so "no rows" compares
    // equal to "". The account is not part of the text: rows of two accounts look alike here.
    const std::string t0 = std::to_string(kT0);
    return query_text(pad,
                      "SELECT coalesce(group_concat(r, ' '), '') FROM (SELECT "
                      "(started_at_ms - " +
                          t0 + ") || '-' || (ended_at_ms - " + t0 + ") || ':' || steps AS r FROM " +
                          std::string(table) + " WHERE " + std::string(where) +
                          " ORDER BY started_at_ms, ended_at_ms)");
}

// Gives each test its own directory and an open store. Members are destroyed in reverse order, so
// the store goes before the directory that holds its files.
class MovementTest : public ::testing::Test {
  protected:
    void SetUp() override { store = open(); }

    // Also used to open the directory a second time. Tests reset `store` first, because a plain
    // assignment would open the new store while the old one is still alive.
    std::shared_ptr<LocalStore> open() { return local_store::open_local_store(dir.path(), kNow); }
    fs::path local_file() const { return dir / "local.sqlite"; }
    fs::path pad_file() const { return dir / "walkingpad.sqlite"; }
    sqlite::Connection pad() { return test_support::raw_connection(pad_file()); }
    sqlite::Connection local() { return test_support::raw_connection(local_file()); }

    // Step sharing on for `identity` from kT0 + `since` on.
    void share(const char* identity = kAlice, std::uint64_t since = 0) {
        // ASSERT_TRUE returns from this helper only, not from the calling test; the test is still
        // marked as failed. The same holds for the other void helpers.
        ASSERT_TRUE(store->set_step_consent(identity, true, kT0 + since));
    }
    void save(std::optional<ActiveSessionRecord> active, std::vector<SessionRecord> done = {}) {
        ASSERT_TRUE(store->save_active_session(active, done));
    }
    // Tells "refused" from "failed": a reading that is not stored gives false without an error,
    // while an error fails the test as well. ASSERT_TRUE cannot be used in a function that returns
    // a value, hence EXPECT_TRUE with value_or. The error is only read when the check fails.
    bool record(MovementStepInterval r, const char* identity = kAlice) {
        const auto recorded = store->record_step_sample(identity, r);
        EXPECT_TRUE(recorded) << recorded.error();
        return recorded.value_or(false);
    }
    // Opens a fresh connection for each call, so it shows what is committed in the file and not
    // the pending state of the store's own connection.
    std::string intervals(std::string_view session) {
        auto raw = pad();
        return rows_of(raw, "movement_step_intervals",
                       "session_id = '" + std::string(session) + "'");
    }
    std::string samples(std::string_view session) {
        auto raw = pad();
        return rows_of(raw, "movement_step_samples", "session_id = '" + std::string(session) + "'");
    }
    // Makes the store's walking-pad connection give up at once on a held lock.
    void no_waiting() {
        // The guard must be gone before the test calls the store again, since the store locks the
        // same connection. Leaving this helper releases it. With a time-out of 0, SQLite reports a
        // busy file immediately instead of retrying.
        auto connection = store->movement_connection()->lock();
        ASSERT_TRUE(connection->set_busy_timeout(0));
    }

    test_support::TempDir dir;
    std::shared_ptr<LocalStore> store;
};

// ------------------------------------------------------------------ rules

TEST(StepRules, AccountKeyIsTheLowerCaseHexDigestOfTheIdentity) {
    // The expected text is the well-known SHA-256 test value for "abc". A digest of 32 bytes gives
    // 64 hex digits, whatever the length of the identity.
    EXPECT_EQ(local_store::account_key("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(local_store::account_key(kAlice).size(), 64u);
}

// The largest accepted counts in the table all fit one step per started 200 ms plus five: 1 ms
// gives 1 + 5 = 6, 1000 ms gives 5 + 5 = 10, 1001 ms gives 6 + 5 = 11, and 60000 ms gives 300 + 5
// = 305. The spans near UINT64_MAX check that the arithmetic does not wrap.
TEST(StepRules, StepRuleBounds) {
    struct Case {
        std::uint64_t start, end, steps;
        bool accepted;
    };
    const Case cases[] = {
        {1000, 1000, 0, false},  // empty
        {2000, 1000, 0, false},  // backwards
        {0, 1, 6, true},
        {0, 1, 7, false},
        {0, 1000, 10, true},
        {0, 1000, 11, false},
        {0, 1001, 11, true},
        {0, 1001, 12, false},
        {0, 60'000, 305, true},
        {0, 60'000, 306, false},
        {0, 60'001, 0, false},  // longer than a minute
        {UINT64_MAX - 1000, UINT64_MAX, 10, true},
        {0, UINT64_MAX, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end) + " " +
                     std::to_string(c.steps));
        EXPECT_EQ(local_store::meets_step_rule(c.start, c.end, c.steps), c.accepted);
    }
}

TEST(StepRules, SplitPartsAlwaysAddUp) {
    // Rounding each part down on its own would lose a step: 7 * 0.7 = 4.9 gives 4 and 7 * 0.3 =
    // 2.1 gives 2, six in all. The expected values match differences of rounded-down running
    // totals: up to 1300 there are 2 steps and up to 2000 there are 7, so the second part gets 7 -
    // 2 = 5.
    EXPECT_EQ(local_store::split_steps(7, 1000, 2000, 1300, 2000), 5u);
    EXPECT_EQ(local_store::split_steps(7, 1000, 2000, 1000, 1300), 2u);
    // Products beyond 64 bits: the largest count over the longest span.
    EXPECT_EQ(local_store::split_steps(UINT64_MAX, 0, UINT64_MAX, 0, UINT64_MAX), UINT64_MAX);
    // The largest 64-bit value is divisible by 3, so this third is exact and leaves no rounding to
    // hide an overflow.
    EXPECT_EQ(local_store::split_steps(UINT64_MAX, 0, 3, 0, 1), UINT64_MAX / 3);

    const std::uint64_t counts[] = {0, 1, 7, 305, 1'000'003, UINT64_MAX - 1, UINT64_MAX};
    const std::uint64_t spans[] = {1, 3, 997, 60'000, UINT64_MAX};
    for (const std::uint64_t steps : counts) {
        for (const std::uint64_t span : spans) {
            // Cut [0, span) at a few uneven points; the parts must add up.
            std::uint64_t total = 0;
            std::uint64_t at = 0;
            for (std::uint64_t k = 1; at < span; ++k) {
                // The remainder is smaller than span - at, so each cut moves forward by at least 1
                // and stays within the span; the fifth cut closes it. For span 997 the cuts are
                // 143, 428, 855, 856 and 997, which includes a part only 1 ms long. A span of 1 is
                // finished after a single cut.
                const std::uint64_t next =
                    k == 5 ? span : std::min(span, at + 1 + (span / 7) * k % (span - at));
                total += local_store::split_steps(steps, 0, span, at, next);
                at = next;
            }
            EXPECT_EQ(total, steps) << steps << " over " << span;
        }
    }
}

// ---------------------------------------------------------------- consent

TEST_F(MovementTest, ConsentCreatesTheWalkingPadFileOnlyWhenEnabling) {
    // No file yet: the local stand-ins answer, and disabling has nothing to do.
    EXPECT_EQ(store->read_step_consent(kAlice).value(), false);
    // Disabling before there is a file succeeds, since no steps can be stored yet, and it must not
    // create the file as a side effect.
    ASSERT_TRUE(store->set_step_consent(kAlice, false, kT0));
    EXPECT_FALSE(fs::exists(pad_file()));
    EXPECT_EQ(store->movement_connection(), nullptr);
    EXPECT_EQ(store->revision(), 1u);

    // Enabling is what creates and attaches the file, so the connection is there right after the
    // call and no reopening is needed. The revision moves from 1 to 2.
    ASSERT_TRUE(store->set_step_consent(kAlice, true, kT0 + 5));
    ASSERT_NE(store->movement_connection(), nullptr);
    EXPECT_EQ(store->read_step_consent(kAlice).value(), true);
    // An account without a consent row reads as "off", not as an error.
    EXPECT_EQ(store->read_step_consent(kBob).value(), false);
    EXPECT_EQ(store->revision(), 2u);

    {
        auto raw = pad();
        EXPECT_EQ(
            query_text(raw, "SELECT account_key || ':' || enabled FROM movement_step_consent"),
            local_store::account_key(kAlice) + ":1");
        // SQLite keeps application_id as a signed 32-bit number, so the unsigned constant is cast
        // before comparing.
        EXPECT_EQ(query_integer(raw, "PRAGMA application_id"),
                  static_cast<std::int32_t>(local_store::kMovementApplicationId));
        EXPECT_EQ(query_text(raw, "PRAGMA journal_mode"), "wal");
    }
    // The store's connection: "local.sqlite" with the walking-pad file
    // attached, written with full durability there only.
    auto connection = store->movement_connection()->lock();
    EXPECT_EQ(query_text(*connection, "SELECT file FROM pragma_database_list WHERE name = 'main'"),
              local_file().string());
    EXPECT_EQ(
        query_text(*connection, "SELECT file FROM pragma_database_list WHERE name = 'movement'"),
        pad_file().string());
    // In SQLite, synchronous 2 is FULL and 1 is NORMAL. The setting belongs to each attached
    // database, so the two are read separately.
    EXPECT_EQ(query_integer(*connection, "PRAGMA movement.synchronous"), 2);
    EXPECT_EQ(query_integer(*connection, "PRAGMA main.synchronous"), 1);
}

TEST_F(MovementTest, RepeatedChoiceKeepsItsTimeAndDisablingDropsUnsentSteps) {
    // The second call for the same account repeats a choice already in force. Taking its time of
    // 200 would move the start of the consent forward; the query below still finds 0.
    share(kAlice, 0);
    share(kAlice, 200);
    share(kBob, 100);
    auto raw = pad();
    const std::string alice = local_store::account_key(kAlice);
    const std::string since = "SELECT since_ms - " + std::to_string(kT0) +
                              " FROM movement_step_consent WHERE account_key = '" + alice + "'";
    EXPECT_EQ(query_integer(raw, since), 0);

    // One finished and one running session give rows in both tables, so disabling has to clear
    // unsent intervals as well as samples.
    save(running("s2", 5000, 5000), {finished("s1", 0, 5000)});
    ASSERT_TRUE(record(reading(0, 1000, 5)));
    ASSERT_TRUE(record(reading(1000, 2000, 5)));
    ASSERT_TRUE(record(reading(2000, 3000, 5), kBob));
    ASSERT_TRUE(record(reading(5000, 6000, 5)));  // a sample of the running session
    const MovementStepInterval sent[] = {reading(0, 1000, 5)};
    // Marks only the first of the three intervals as sent. After disabling, 0-1000 stays because
    // it was sent, 1000-2000 goes, and 2000-3000 stays because it belongs to the other account.
    ASSERT_EQ(store->mark_step_intervals_uploaded(kAlice, "s1", sent, kNow).value(), 1u);
    const auto revision = store->revision();

    ASSERT_TRUE(store->set_step_consent(kAlice, false, kT0 + 300));
    EXPECT_EQ(store->revision(), revision + 1);
    EXPECT_EQ(store->read_step_consent(kAlice).value(), false);
    // A real change of choice does take the new time. Disabling again at 400 changes nothing, so
    // 300 remains.
    EXPECT_EQ(query_integer(raw, since), 300);
    // The uploaded interval stays, the other account keeps everything.
    EXPECT_EQ(intervals("s1"), "0-1000:5 2000-3000:5");
    EXPECT_EQ(samples("s2"), "");
    ASSERT_TRUE(store->set_step_consent(kAlice, false, kT0 + 400));
    EXPECT_EQ(query_integer(raw, since), 300);
    EXPECT_EQ(store->read_step_consent(kBob).value(), true);
}

TEST_F(MovementTest, ExistingWalkingPadFileIsAttachedAtOpen) {
    share();
    // Releases the first store, so the next one must find the file on disk by itself. No consent
    // call comes in between: attaching happens while opening.
    store.reset();
    store = open();
    ASSERT_NE(store->movement_connection(), nullptr);
    EXPECT_EQ(store->read_step_consent(kAlice).value(), true);
}

TEST_F(MovementTest, UnusableWalkingPadFileLeavesTheStoreReadyWithoutSteps) {
    const std::string newer =
        "Local data belongs to a different or newer version; original retained.";
    share();
    store.reset();
    {
        // The scope closes this connection before the digest is taken. The file uses a write-ahead
        // log, and closing the last connection moves the new version number into the main file;
        // otherwise the digest could change later without any write by the store.
        auto raw = pad();
        exec(raw, "PRAGMA user_version = 2");
    }
    const auto digest = test_support::sha256_of_file(pad_file());
    store = open();
    ASSERT_TRUE(store->connection()) << store->open_error();
    EXPECT_EQ(store->movement_connection(), nullptr);
    // Reading the consent and recording treat the unusable file like a missing one and answer
    // false, while changing the consent must report the reason. The equal digest at the end shows
    // that none of these calls altered the refused file.
    EXPECT_EQ(store->read_step_consent(kAlice).value(), false);
    EXPECT_EQ(store->record_step_sample(kAlice, reading(0, 1000, 5)).value(), false);
    // Both choices now try the file again and say why it cannot be used.
    EXPECT_EQ(store->set_step_consent(kAlice, true, kT0).error(), newer);
    EXPECT_EQ(store->set_step_consent(kAlice, false, kT0).error(), newer);
    EXPECT_EQ(test_support::sha256_of_file(pad_file()), digest);
    save(running("s1", 0, 1000));
}

// A walking-pad name that cannot be inspected may hide steps the user wants
// kept private: disabling says so instead of reporting success.
TEST_F(MovementTest, DisablingReportsAWalkingPadFileThatCannotBeInspected) {
    // Following the link fails with an error other than "not found". That separates this case from
    // a missing file, where disabling succeeds because there is nothing to delete.
    fs::create_symlink("walkingpad.sqlite", pad_file());  // a link to itself
    EXPECT_EQ(store->set_step_consent(kAlice, false, kT0).error(),
              "Local data could not be inspected; original retained.");
}

TEST_F(MovementTest, OpeningTheMovementConnectionFailures) {
    // A name that is not UTF-8 text cannot be handed to SQLite faithfully.
    const auto odd = dir / "walking\xff.sqlite";
    EXPECT_EQ(local_store::open_movement_connection(local_file(), odd).error(),
              "WalkingPad path is invalid.");
    // A foreign "local.sqlite" is refused with the file rule's sentence.
    test_support::TempDir other;
    {
        // The tables are those of a local file and only the application id differs, so the refusal
        // rests on the id. The scope closes the database before it is opened again below.
        auto created = local_store::open_or_create_database(other / "local.sqlite",
                                                            local_store::kRecognitionApplicationId,
                                                            local_store::kLocalSchema);
        ASSERT_TRUE(created);
    }
    EXPECT_EQ(
        local_store::open_movement_connection(other / "local.sqlite", other / "w.sqlite").error(),
        "Local data belongs to a different or newer version; original retained.");
}

TEST_F(MovementTest, PoisonedConnectionsAnswerWithTheirSentences) {
    // Before the walking-pad file exists the local mutex guards the consent.
    (*store->connection())->poison_for_test();
    EXPECT_EQ(store->read_step_consent(kAlice).error(), "Local data is unavailable.");
    EXPECT_EQ(store->set_step_consent(kAlice, true, kT0).error(), "Local data is unavailable.");

    // A second store is needed because the first one's local connection stays poisoned. Here the
    // walking-pad file is created first and then only its connection is poisoned. Reading the
    // consent and asking for a batch name the walking-pad storage; changing the consent, recording
    // and marking answer with the local data sentence.
    test_support::TempDir second;
    auto other = local_store::open_local_store(second.path(), kNow);
    ASSERT_TRUE(other->set_step_consent(kAlice, true, kT0));
    other->movement_connection()->poison_for_test();
    EXPECT_EQ(other->read_step_consent(kAlice).error(), "WalkingPad storage is unavailable.");
    EXPECT_EQ(other->set_step_consent(kAlice, false, kT0).error(), "Local data is unavailable.");
    EXPECT_EQ(other->record_step_sample(kAlice, reading(0, 1000, 5)).error(),
              "Local data is unavailable.");
    EXPECT_EQ(other->next_step_upload_batch(kAlice, "", {}).error(),
              "WalkingPad storage is unavailable.");
    EXPECT_EQ(other->mark_step_intervals_uploaded(kAlice, "s1", {}, kNow).error(),
              "Local data is unavailable.");
}

TEST_F(MovementTest, FailedStoreHasNoSteps) {
    test_support::TempDir second;
    fs::create_directory(second / "local.sqlite");  // cannot be opened as a file
    auto failed = local_store::open_local_store(second.path(), kNow);
    // The consent calls repeat this reason. Recording answers false and the next batch is empty,
    // so callers that ask regularly do not see an error each time; marking intervals does fail.
    // Enabling must not leave a walking-pad file beside the unusable local one.
    const std::string reason = failed->open_error();
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(failed->read_step_consent(kAlice).error(), reason);
    EXPECT_EQ(failed->set_step_consent(kAlice, true, kT0).error(), reason);
    EXPECT_EQ(failed->record_step_sample(kAlice, reading(0, 1000, 5)).value(), false);
    EXPECT_EQ(failed->next_step_upload_batch(kAlice, "", {}).value(), std::nullopt);
    EXPECT_EQ(failed->mark_step_intervals_uploaded(kAlice, "s1", {}, kNow).error(),
              "WalkingPad storage is unavailable.");
    EXPECT_FALSE(fs::exists(second / "walkingpad.sqlite"));
}

// -------------------------------------------------------------- recording

TEST_F(MovementTest, ReadingsOutsideTheStepRuleAreRefused) {
    share();
    // The session is longer than all the readings, so a refusal below can only come from the step
    // rule and not from the session's bounds.
    save(std::nullopt, {finished("s1", 0, 200'000)});
    struct Case {
        MovementStepInterval reading;
        bool stored;
    };
    const Case cases[] = {
        {reading(1000, 1000, 0), false},      // 0 ms
        {reading(1000, 61'001, 0), false},    // 60001 ms
        {reading(1000, 61'000, 306), false},  // one step too many
        {reading(1000, 61'000, 305), true},  {reading(70'000, 71'000, 10), true},
        {reading(80'000, 80'001, 7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reading.ended_at_ms - c.reading.started_at_ms);
        EXPECT_EQ(record(c.reading), c.stored);
    }
    EXPECT_EQ(intervals("s1"), "1000-61000:305 70000-71000:10");
}

TEST_F(MovementTest, OnlyStepsAfterTheConsentBeganAreStored) {
    save(std::nullopt, {finished("s1", 0, 10'000)});
    EXPECT_FALSE(record(reading(1000, 2000, 5)));  // no consent row
    share(kAlice, 1000);
    // A reading that starts before the consent is refused whole and not trimmed to 1000-2000,
    // although all but 1 ms of it lies after the start.
    EXPECT_FALSE(record(reading(999, 2000, 5)));  // starts 1 ms early
    EXPECT_FALSE(record(reading(1000, 2000, 5), kBob));
    EXPECT_TRUE(record(reading(1000, 2000, 5)));
    ASSERT_TRUE(store->set_step_consent(kAlice, false, kT0 + 3000));
    // This reading starts after the change at 3000, so it is the switched-off state that refuses
    // it, not the time. The interval stored earlier was unsent and went with the disabling.
    EXPECT_FALSE(record(reading(4000, 5000, 5)));
    EXPECT_EQ(intervals("s1"), "");
}

TEST_F(MovementTest, ReadingOverFinishedAndRunningSessionIsStoredForBoth) {
    share();
    // The sessions meet at 1000 without overlapping, so each moment of the reading belongs to one
    // of them. The finished session gets its share at once: 500 of 1000 ms, 5 of 10 steps. The
    // running one has no final end yet, so its sample is kept whole and cut when folded.
    save(running("s2", 1000, 1000), {finished("s1", 0, 1000)});
    const auto revision = store->revision();

    EXPECT_TRUE(record(reading(500, 1500, 10)));
    EXPECT_EQ(intervals("s1"), "500-1000:5");
    EXPECT_EQ(samples("s2"), "500-1500:10");  // whole, as received
    EXPECT_EQ(store->revision(), revision + 1);

    // The fold keeps the part inside the running session: the other half.
    save(running("s2", 1000, 2000));
    EXPECT_EQ(intervals("s2"), "1000-1500:5");
    EXPECT_EQ(samples("s2"), "");
}

TEST_F(MovementTest, OnlyIntervalsMoveTheRevision) {
    share();
    // With the last observation at the session's start, the reading can only be kept as a sample.
    // Samples are not yet part of the history, so the revision stays where it was.
    save(running("s1", 0, 0));
    const auto revision = store->revision();
    EXPECT_TRUE(record(reading(0, 1000, 5)));
    EXPECT_EQ(store->revision(), revision);
    EXPECT_EQ(samples("s1"), "0-1000:5");
}

TEST_F(MovementTest, ReadingWhereSessionsOverlapIsStoredNowhere) {
    share();
    // Between 1000 and 2000 both sessions claim the same time, and the steps could belong to
    // either. A reading that touches both is dropped whole; even its undisputed part from 500 to
    // 1000 is not kept.
    save(std::nullopt, {finished("s1", 0, 2000), finished("s2", 1000, 3000)});
    EXPECT_FALSE(record(reading(1200, 1800, 5)));
    EXPECT_FALSE(record(reading(500, 1500, 5)));  // reaches into both
    EXPECT_TRUE(record(reading(0, 900, 5)));      // before the second begins
    EXPECT_EQ(intervals("s1"), "0-900:5");
    EXPECT_EQ(intervals("s2"), "");
}

TEST_F(MovementTest, DuplicateReadingsAreStoredOnce) {
    share();
    share(kBob);
    save(running("s2", 20'000, 20'000), {finished("s1", 0, 10'000)});
    struct Case {
        MovementStepInterval reading;
        const char* identity;
        bool stored;
    };
    // The cases build on each other and must run in this order. Spans are half-open, so a reading
    // may start exactly where the last one ended, but a shared millisecond (21999 against 22000)
    // is a duplicate. The second account is refused too: a stretch of time counts for one account
    // only.
    const Case cases[] = {
        {reading(1000, 2000, 5), kAlice, true},
        {reading(1000, 2000, 5), kAlice, false},  // the same reading again
        {reading(1500, 2500, 5), kAlice, false},  // over part of it
        {reading(1000, 2000, 5), kBob, false},    // another account, same time
        {reading(2000, 3000, 5), kAlice, true},   // right after it
        {reading(21'000, 22'000, 5), kAlice, true},
        {reading(21'000, 22'000, 5), kAlice, false},
        {reading(21'000, 21'500, 5), kAlice, false},
        {reading(21'999, 22'999, 5), kAlice, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reading.started_at_ms - kT0) + " " + c.identity);
        EXPECT_EQ(record(c.reading, c.identity), c.stored);
    }
    EXPECT_EQ(intervals("s1"), "1000-2000:5 2000-3000:5");
    EXPECT_EQ(samples("s2"), "21000-22000:5");
}

TEST_F(MovementTest, ReadingOutsideEverySessionOrWithoutUploadIdIsNotStored) {
    share();
    SessionRecord anonymous = finished("x", 0, 5000);
    // Step rows are filed under the upload id, so a session without one has no key to store them
    // by, even though the reading lies well inside it.
    anonymous.upload_id.reset();
    save(std::nullopt, {anonymous, finished("s1", 10'000, 20'000)});
    // The next two readings fail for different reasons: this one has a session but no id, the
    // other only touches the edges of both sessions. The last one overhangs the end by half, so 5
    // of its 10 steps are kept.
    EXPECT_FALSE(record(reading(1000, 2000, 5)));
    EXPECT_FALSE(record(reading(5000, 10'000, 5)));  // between the two
    EXPECT_TRUE(record(reading(19'500, 20'500, 10)));
    EXPECT_EQ(intervals("s1"), "19500-20000:5");
}

TEST_F(MovementTest, NoRecordingWithoutTheWalkingPadFile) {
    save(std::nullopt, {finished("s1", 0, 10'000)});
    EXPECT_FALSE(record(reading(1000, 2000, 5)));
    EXPECT_FALSE(fs::exists(pad_file()));
}

// ------------------------------------------------------ clipping, folding

class RowRulesTest : public MovementTest {
  protected:
    void SetUp() override {
        // The base class must open the store first, since share() uses it. Enabling then creates
        // the walking-pad file, so the helpers below can rely on movement_connection().
        MovementTest::SetUp();
        share();
    }
    // Runs `work` on the store's walking-pad connection in one transaction.
    template <class Work>
    void in_transaction(Work&& work) {
        // The guard is held while `work` runs, so `work` must use the connection passed to it and
        // not call the store. An immediate transaction takes the write lock at its start, and the
        // commit is reached only after `work` succeeded. Rows are checked after this helper
        // returns.
        auto connection = store->movement_connection()->lock();
        auto transaction =
            sqlite::Transaction::begin(*connection, sqlite::Transaction::Kind::Immediate);
        ASSERT_TRUE(transaction);
        const sqlite::Status done = work(*connection);
        ASSERT_TRUE(done) << done.error().message;
        ASSERT_TRUE(transaction->commit());
    }
    void clear() {
        auto raw = pad();
        exec(raw, "DELETE FROM movement_step_samples; DELETE FROM movement_step_intervals");
    }
    void add(std::string_view table, const MovementStepInterval& row, const char* identity,
             bool uploaded = false, std::string_view session = "s") {
        // Writes rows directly and skips the checks of record_step_sample, so a test can set up
        // states that recording would refuse, such as steps for a session that does not exist. The
        // upload mark is set by start time alone, so it fits interval tables with distinct starts.
        auto raw = pad();
        exec(raw, "INSERT INTO " + std::string(table) +
                      " (account_key, session_id, started_at_ms, ended_at_ms, steps) VALUES ('" +
                      local_store::account_key(identity) + "', '" + std::string(session) + "', " +
                      std::to_string(row.started_at_ms) + ", " + std::to_string(row.ended_at_ms) +
                      ", " + std::to_string(row.steps) + ")");
        if (uploaded)
            exec(raw,
                 "UPDATE movement_step_intervals SET uploaded_at_ms = 1 WHERE started_at_ms "
                 "= " +
                     std::to_string(row.started_at_ms));
    }
};

TEST_F(RowRulesTest, FoldingJoinsOnlyPartsAtTheSameRate) {
    struct Sample {
        MovementStepInterval row;
        const char* identity = kAlice;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::uint64_t window_start, window_end;
        bool all;
        const char* intervals;
        const char* left;
    };
    // One hundred seconds at 5 steps each. Sixty of them fill the longest allowed interval with
    // 300 steps, and the other forty form a second one with 200.
    std::vector<Sample> minute_run;
    for (std::uint64_t i = 0; i < 100; ++i)
        minute_run.push_back({reading(i * 1000, i * 1000 + 1000, 5)});
    // Neighbours join when they touch, have the same account and the same rate, and the result
    // still meets the step rule. In "clipped", 400 ms of the first sample hold 2 steps and 800 ms
    // of the second hold 4, both at the old rate, which gives 600-1800:6. In "merged breaks the
    // rule", 12 steps in 200 ms would be too many. With `all` set, samples outside the window are
    // removed as well.
    const Case cases[] = {
        {"equal rate",
         {{reading(0, 1000, 5)}, {reading(1000, 2000, 5)}},
         0,
         10'000,
         true,
         "0-2000:10",
         ""},
        {"other rate",
         {{reading(0, 1000, 5)}, {reading(1000, 2000, 6)}},
         0,
         10'000,
         true,
         "0-1000:5 1000-2000:6",
         ""},
        {"gap",
         {{reading(0, 1000, 5)}, {reading(1500, 2500, 5)}},
         0,
         10'000,
         true,
         "0-1000:5 1500-2500:5",
         ""},
        {"rest at the same rate",
         {{reading(0, 1000, 0)}, {reading(1000, 4000, 0)}},
         0,
         10'000,
         true,
         "0-4000:0",
         ""},
        // At a steady rate an interval grows to one minute, then the next
        // one starts.
        {"long run", minute_run, 0, 200'000, true, "0-60000:300 60000-100000:200", ""},
        // Clipped parts keep the rate of their samples and still join.
        {"clipped",
         {{reading(0, 1000, 5)}, {reading(1000, 2000, 5)}},
         600,
         1800,
         true,
         "600-1800:6",
         ""},
        // Same rate, but together too many steps for their time.
        {"merged breaks the rule",
         {{reading(0, 100, 6)}, {reading(100, 200, 6)}},
         0,
         10'000,
         true,
         "0-100:6 100-200:6",
         ""},
        {"other account",
         {{reading(0, 1000, 5)}, {reading(1000, 2000, 5), kBob}},
         0,
         10'000,
         true,
         "0-1000:5 1000-2000:5",
         ""},
        // A running session folds only what ended inside its window.
        {"still running",
         {{reading(0, 1000, 5)}, {reading(1000, 2000, 5)}},
         0,
         1500,
         false,
         "0-1000:5",
         "1000-2000:5"},
        {"outside the window", {{reading(0, 1000, 5)}}, 1000, 5000, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the session id "s" and many start times, so rows of the previous case
        // would mix with this one.
        clear();
        for (const auto& sample : c.samples)
            add("movement_step_samples", sample.row, sample.identity);
        in_transaction([&](sqlite::Connection& connection) {
            return local_store::fold_samples_into_intervals(connection, "s", kT0 + c.window_start,
                                                            kT0 + c.window_end, c.all);
        });
        EXPECT_EQ(intervals("s"), c.intervals);
        EXPECT_EQ(samples("s"), c.left);
    }
}

TEST_F(RowRulesTest, FoldingNeverExtendsAnUploadedInterval) {
    // Both rows have the same rate and touch, so only the upload mark keeps them apart. Growing a
    // sent interval would add steps to a row that already counts as delivered.
    add("movement_step_intervals", reading(0, 1000, 5), kAlice, true);
    add("movement_step_samples", reading(1000, 2000, 5), kAlice);
    in_transaction([&](sqlite::Connection& connection) {
        return local_store::fold_samples_into_intervals(connection, "s", kT0, kT0 + 5000, true);
    });
    EXPECT_EQ(intervals("s"), "0-1000:5 1000-2000:5");
}

TEST_F(RowRulesTest, ClippingTrimsUnsentIntervalsToTheSession) {
    struct Case {
        const char* name;
        std::uint64_t start, end;
        bool uploaded;
        const char* intervals;
    };
    // The interval is 7 steps over 1000-2000. Ending at 1300 keeps 2 steps and starting at 1300
    // keeps 5, so the two cuts together give the original 7. With no time left inside the session
    // the row is removed, and a sent row keeps its full span even beyond the session.
    const Case cases[] = {
        {"ends early", 0, 1300, false, "1000-1300:2"},
        {"starts late", 1300, 5000, false, "1300-2000:5"},
        {"starts at its end", 2000, 5000, false, ""},
        {"inside", 0, 5000, false, "1000-2000:7"},
        {"already sent", 0, 1300, true, "1000-2000:7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        add("movement_step_intervals", reading(1000, 2000, 7), kAlice, c.uploaded);
        in_transaction([&](sqlite::Connection& connection) {
            return local_store::clip_session_intervals(connection, "s", kT0 + c.start, kT0 + c.end);
        });
        EXPECT_EQ(intervals("s"), c.intervals);
    }
}

TEST_F(RowRulesTest, AnIntervalThatWouldCollideIsAnErrorForTheCaller) {
    // The second insert uses the same account, session and start with another count. It must come
    // back as a constraint error, not quietly replace the 5 steps or be ignored.
    add("movement_step_intervals", reading(0, 1000, 5), kAlice);
    auto connection = store->movement_connection()->lock();
    const auto key = local_store::account_key(kAlice);
    const auto inserted =
        local_store::insert_step_interval(*connection, key, "s", kT0, kT0 + 1000, 9);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().primary(), sqlite::kConstraint);
}

// The running session's samples are folded up to its last observation at
// each save; finishing it clips and folds the rest.
TEST_F(MovementTest, SavesFoldTheRunningSessionAndClipTheFinishedOne) {
    share();
    // The session is observed at 0, so all three samples are still waiting when the next save
    // moves the observation forward.
    save(running("s1", 0, 0));
    for (std::uint64_t start : {0, 1000, 2000})
        ASSERT_TRUE(record(reading(start, start + 1000, 5)));
    const auto revision = store->revision();

    // At 2500 the first two samples have ended and become 0-2000:10. The third ends at 3000 and
    // stays whole, because cutting it now would split a reading whose rest may still belong to the
    // session.
    save(running("s1", 0, 2500));
    EXPECT_EQ(intervals("s1"), "0-2000:10");
    EXPECT_EQ(samples("s1"), "2000-3000:5");
    EXPECT_EQ(store->revision(), revision);  // a tick is not history

    // Finished at 2600: the last sample keeps 3 of its 5 steps, at the same
    // rate as the interval before it.
    save(std::nullopt, {finished("s1", 0, 2600)});
    EXPECT_EQ(intervals("s1"), "0-2600:13");
    EXPECT_EQ(samples("s1"), "");
    EXPECT_FALSE(store->movement_repair_pending());
}

TEST_F(RowRulesTest, RepairLeavesTheRunningSessionAlone) {
    // The finished session needs its interval cut, and the running one has a sample that looks
    // unfolded but is only waiting. Repair has to tell them apart by the session's state, not by
    // the rows alone.
    save(running("s3", 50'000, 50'000), {finished("s", 0, 1300)});
    add("movement_step_intervals", reading(1000, 2000, 7), kAlice);
    add("movement_step_samples", reading(50'000, 51'000, 5), kAlice, false, "s3");
    in_transaction([](sqlite::Connection& connection) {
        return local_store::repair_movement_sessions(connection);
    });
    EXPECT_EQ(intervals("s"), "1000-1300:2");
    EXPECT_EQ(samples("s3"), "50000-51000:5");
}

// A run that ended without folding its steps: at the next start the session
// in progress becomes history and every finished session's rows are put back
// in place.
TEST_F(MovementTest, OpeningRepairsRowsLeftOutsideTheirSessions) {
    share();
    // Saved before the rows are added, so the save itself has nothing to fold and the states below
    // survive until the store is opened again.
    save(running("s3", 50'000, 51'000), {finished("s1", 0, 1300), finished("s2", 10'000, 20'000)});
    {
        auto raw = pad();
        const std::string alice = local_store::account_key(kAlice);
        const auto row = [&](const char* table, const char* session, std::uint64_t start,
                             std::uint64_t end, std::uint64_t steps) {
            exec(raw, std::string("INSERT INTO ") + table +
                          " (account_key, session_id, started_at_ms, ended_at_ms, steps) VALUES "
                          "('" +
                          alice + "', '" + session + "', " + std::to_string(kT0 + start) + ", " +
                          std::to_string(kT0 + end) + ", " + std::to_string(steps) + ")");
        };
        row("movement_step_intervals", "s1", 1000, 2000, 7);     // reaches past the end
        row("movement_step_samples", "s2", 19'000, 21'000, 10);  // never folded
        row("movement_step_samples", "s3", 50'000, 51'000, 5);   // was running
    }
    // The reopened store finds three kinds of leftovers. The interval is cut to 300 of its 1000
    // ms, 2 of 7 steps. The sample of the second session overhangs by half and keeps 5 of 10. The
    // third session ends at its last observation, 51000, so its sample fits whole.
    store.reset();
    store = open();
    ASSERT_NE(store->movement_connection(), nullptr);
    EXPECT_EQ(intervals("s1"), "1000-1300:2");
    EXPECT_EQ(intervals("s2"), "19000-20000:5");
    EXPECT_EQ(samples("s2"), "");
    EXPECT_EQ(intervals("s3"), "50000-51000:5");
    EXPECT_EQ(samples("s3"), "");
}

// ------------------------------------------- another program holds the file

TEST_F(MovementTest, LockedWalkingPadFileSetsTheRepairFlagAndTheStoreKeepsWorking) {
    share();
    save(running("s1", 0, 0));
    ASSERT_TRUE(record(reading(0, 1000, 5)));
    ASSERT_TRUE(record(reading(1000, 2000, 5)));
    // Set before the lock is taken, so that the blocked calls below return at once instead of each
    // waiting out the busy time-out.
    no_waiting();

    test_support::ForeignWriteLock lock(pad_file());
    ASSERT_TRUE(lock.held());
    const auto revision = store->revision();
    // Saving the finished session succeeds in "local.sqlite" although its steps cannot be folded.
    // The flag remembers the open work, and the revision moves because the session itself is new
    // history.
    save(std::nullopt, {finished("s1", 0, 1600)});
    EXPECT_TRUE(store->movement_repair_pending());
    EXPECT_EQ(store->revision(), revision + 1);

    // Local data is untouched by the walking-pad file's state.
    ASSERT_TRUE(store->write_setting("native_theme_light", true));
    EXPECT_EQ(store->read_setting("native_theme_light").value(), true);
    EXPECT_EQ(store->recent_sessions().value().size(), 1u);
    save(running("s2", 5000, 6000));
    EXPECT_EQ(store->record_step_sample(kAlice, reading(5000, 6000, 5)).error(), kBusy);
    {
        // Only the walking-pad file is locked, so another connection can still write to
        // "local.sqlite".
        auto raw = local();
        exec(raw, "UPDATE sessions SET uploaded_at_ms = 1");
    }
    // The repair before the next batch cannot run yet, and is asked for again.
    EXPECT_EQ(store->next_step_upload_batch(kAlice, "", {}).error(), kBusy);
    EXPECT_TRUE(store->movement_repair_pending());
    EXPECT_EQ(samples("s1"), "0-1000:5 1000-2000:5");

    // With the lock gone, the same call first does the repair and then builds the batch. The
    // second sample is cut at 1600 and keeps 3 of its 5 steps, which join the first 5 to give
    // 0-1600:8.
    lock.release();
    const auto batch = store->next_step_upload_batch(kAlice, "", {});
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_TRUE(*batch);
    EXPECT_EQ((*batch)->upload_id, "s1");
    EXPECT_EQ((*batch)->intervals, (std::vector<MovementStepInterval>{reading(0, 1600, 8)}));
    EXPECT_FALSE(store->movement_repair_pending());
    EXPECT_EQ(samples("s1"), "");
}

TEST_F(MovementTest, RepairAtOpenWaitsForAnotherWriterToFinish) {
    share();
    save(running("s1", 0, 0));
    ASSERT_TRUE(record(reading(0, 1000, 5)));
    // The store is closed before the session is moved by hand, so it cannot fold the sample on the
    // way. The SQL ends the session at the last observation plus 1000, which is exactly the end of
    // the sample.
    store.reset();
    {
        // The session was finished by a run whose walking-pad step failed.
        auto raw = local();
        exec(raw,
             "INSERT INTO sessions (upload_id, app_name, started_at_ms, ended_at_ms, "
             "elapsed_secs, end_reason) SELECT upload_id, app_name, started_at_ms, "
             "observed_at_ms + 1000, 1, 'interrupted' FROM active_session; "
             "DELETE FROM active_session");
    }
    test_support::ForeignWriteLock lock(pad_file());
    ASSERT_TRUE(lock.held());
    // Opening blocks while the lock is held, and this thread is the one that must release it. Run
    // in the same thread, the call could only end with a time-out.
    auto opening = std::async(std::launch::async, [&] {
        return local_store::open_movement_connection(local_file(), pad_file());
    });
    // The other writer finishes well within the busy time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.release();
    const auto opened = opening.get();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(intervals("s1"), "0-1000:5");
    EXPECT_EQ(samples("s1"), "");
}

TEST_F(MovementTest, LockedWalkingPadFileAtOpenNeedingRepairIsLeftForLater) {
    share();
    save(running("s1", 0, 0));
    ASSERT_TRUE(record(reading(0, 1000, 5)));
    store.reset();
    {
        // The session was finished by a run whose walking-pad step failed.
        auto raw = local();
        exec(raw,
             "INSERT INTO sessions (upload_id, app_name, started_at_ms, ended_at_ms, "
             "elapsed_secs, end_reason) SELECT upload_id, app_name, started_at_ms, "
             "observed_at_ms + 1000, 1, 'interrupted' FROM active_session; "
             "DELETE FROM active_session");
    }
    {
        // The scope ends the lock before the consent is enabled again below. Until then opening
        // fails for the walking-pad file alone: the store itself is ready, but has no steps and
        // reads the consent as off.
        test_support::ForeignWriteLock lock(pad_file());
        ASSERT_TRUE(lock.held());
        store = open();  // the repair waits out the busy timeout
        ASSERT_TRUE(store->connection()) << store->open_error();
        EXPECT_EQ(store->movement_connection(), nullptr);
        EXPECT_EQ(store->read_step_consent(kAlice).value(), false);
        EXPECT_EQ(local_store::open_movement_connection(local_file(), pad_file()).error(),
                  "WalkingPad recovery is unavailable.");
    }
    // Enabling again opens it, and the repair runs then.
    share();
    // The sample survived the failed attempts unchanged, so the late repair gives the same
    // interval as one done on time.
    EXPECT_EQ(intervals("s1"), "0-1000:5");
    EXPECT_EQ(samples("s1"), "");
}

}  // namespace movement_test
}  // namespace
