/*
 * Checks how measurements are counted per operation and outcome, turned into batch bodies,
 * retried, dropped or acknowledged, and how the install id is kept on disk. A measurement goes
 * into an OperationsRecorder, build_batch moves its counters into the pending body of a
 * BatchState, and finish_batch then decides from the attempt's outcome whether that body is
 * resent, forgotten or ends the run. No batch test sleeps or posts: both the monotonic time and
 * the wall time are passed in by hand, so a test that moves one forward has to move the other with
 * it. The OperationsMeasurement tests share the one recorder a process can install, while the
 * other recorder and batch tests build their own. The install id tests work on real files, each
 * case in its own temporary folder.
 */
#include "native-core/operations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <thread>

#include "native-core/recognition_store.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace operations_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using operations::AttemptOutcome;
using operations::BatchState;
using operations::Operation;
using operations::OperationEntry;
using operations::OperationRecord;
using operations::OperationsRecorder;
using operations::Outcome;
using operations::ReplyBody;
using operations::WallTime;

// Every armed record starts here. The value is large so that tests can also go back from it, as in
// kMono - 5s, and still hold a positive time.
constexpr auto kMono = operations::MonoTime(std::chrono::hours(10'000));
// 2024-03-05T07:08:09.123Z
const WallTime kNow =
    WallTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5)) + 7h + 8min + 9s + 123ms;
// Exactly 32 lower-case hex digits, the form that is_valid_install_id accepts. The install id
// cases below are mostly this text with one thing changed.
constexpr auto kValidId = "0123456789abcdef0123456789abcdef";

// The monotonic start is fixed at kMono, so a record's duration is set by the end time given to
// record(). The wall time `at` affects the entry's stamp and age, not its duration.
OperationRecord armed(Operation operation, Outcome outcome, WallTime at = kNow) {
    return {.operation = operation,
            .outcome = outcome,
            .started = kMono,
            .started_at = at,
            .armed = true};
}

// Records one measurement that took `took`.
void record(OperationsRecorder& recorder, Operation operation, Outcome outcome,
            std::chrono::nanoseconds took = 5ms, WallTime at = kNow) {
    // The end is kMono + took, so `took` is the measured duration whatever `at` says. A test can
    // therefore record a 1 ms operation that began eight days ago.
    recorder.record(armed(operation, outcome, at), kMono + took);
}

// Returns a copy made while the guard is still held, so later records do not change what a test
// has already fetched. The lock is free again on return, which matters because record() drops a
// sample when another holder has the lock.
std::vector<OperationEntry> entries_of(OperationsRecorder& recorder) {
    auto guard = recorder.aggregator().lock();
    return guard->entries;
}

// The result points into the vector passed in and is null when the key is absent. With a temporary
// vector the entry must be copied within the same statement, as the saturation test does.
const OperationEntry* find(const std::vector<OperationEntry>& entries, Operation operation,
                           Outcome outcome) {
    for (const auto& e : entries)
        if (e.operation == operation && e.outcome == outcome)
            return &e;
    return nullptr;
}

// The "events" of a body, as (operation, outcome, count) texts.
std::string events_of(std::string_view body) {
    // Plain text search, not a JSON parser: it relies on each event holding operation, outcome and
    // count in that order, with a comma after the count. One failed app start reads as
    // "app.start/failurex1", and several events are joined by blanks.
    std::string out;
    std::size_t at = 0;
    while ((at = body.find("\"operation\":\"", at)) != std::string_view::npos) {
        // Skips the 13 characters of the key with its colon and opening quote, so `at` stands on
        // the first letter of the name. The 11 and 8 below do the same for the outcome and count
        // keys.
        at += 13;
        const auto op_end = body.find('"', at);
        const auto outcome_at = body.find("\"outcome\":\"", op_end) + 11;
        const auto outcome_end = body.find('"', outcome_at);
        const auto count_at = body.find("\"count\":", outcome_end) + 8;
        const auto count_end = body.find(',', count_at);
        if (!out.empty())
            out += ' ';
        out += std::string(body.substr(at, op_end - at)) + "/" +
               std::string(body.substr(outcome_at, outcome_end - outcome_at)) + "x" +
               std::string(body.substr(count_at, count_end - count_at));
    }
    return out;
}

// ---- Codes and texts ---------------------------------------------------------

TEST(OperationsNames, CodesMapToTheirWireNames) {
    // These texts are what the service receives, so a renamed code must still produce the same
    // string.
    const std::pair<Operation, std::string_view> cases[] = {
        {Operation::AppStart, "app.start"},
        {Operation::StartupPreference, "startup.preference"},
        {Operation::RecognitionIdentify, "recognition.identify"},
        {Operation::SqliteOpen, "sqlite.open"},
        {Operation::SqliteRecovery, "sqlite.recovery"},
        {Operation::UpdatePrompt, "update.prompt"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(operations::operation_name(code), name);
    EXPECT_EQ(operations::outcome_name(Outcome::Success), "success");
    EXPECT_EQ(operations::outcome_name(Outcome::Failure), "failure");
    EXPECT_EQ(operations::outcome_name(Outcome::Unavailable), "unavailable");
}

TEST(OperationsTimestamp, UtcWithTruncatedMilliseconds) {
    using std::chrono::sys_days;
    // The second case adds 999 µs and must still read .123, so milliseconds are cut and not
    // rounded. The last lies 999 ms before the epoch: it has to come out as second 59 plus 1 ms,
    // which needs rounding down to the earlier second; cutting towards zero would land in 1970.
    const std::pair<WallTime, std::string_view> cases[] = {
        {WallTime{}, "1970-01-01T00:00:00.000Z"},
        {kNow + 999us, "2024-03-05T07:08:09.123Z"},
        {WallTime(sys_days(std::chrono::year(2024) / 2 / 29)) + 23h + 59min + 59s + 999ms,
         "2024-02-29T23:59:59.999Z"},
        {WallTime(sys_days(std::chrono::year(1969) / 12 / 31)) + 23h + 59min + 59s + 1ms,
         "1969-12-31T23:59:59.001Z"},
    };
    for (const auto& [instant, text] : cases)
        EXPECT_EQ(operations::format_timestamp(instant), text);
}

// ---- Recording ---------------------------------------------------------------

TEST(OperationsRecorder, FoldsMeasurementsPerOperationAndOutcome) {
    OperationsRecorder recorder;
    // The two successes share one entry and the failure gets its own, because the key is operation
    // plus outcome. Entries stay in order of first arrival, which the indexes below depend on.
    record(recorder, Operation::CatalogLoad, Outcome::Success, 40ms, kNow);
    record(recorder, Operation::CatalogLoad, Outcome::Failure, 7ms, kNow + 1s);
    // 90.999 ms counts as 90 whole milliseconds, giving a total of 40 + 90 = 130 and a maximum of
    // 90.
    record(recorder, Operation::CatalogLoad, Outcome::Success, 90ms + 999us, kNow + 2s);
    // An end 3 ms before the start must count as zero. Taken as an unsigned number, the negative
    // difference would become a huge duration.
    recorder.record(armed(Operation::UpdateCheck, Outcome::Success),
                    kMono - 3ms);  // clock went back

    const auto entries = entries_of(recorder);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].operation, Operation::CatalogLoad);
    EXPECT_EQ(entries[0].outcome, Outcome::Success);
    EXPECT_EQ(entries[0].count, 2u);
    EXPECT_EQ(entries[0].duration_ms_total, 130u);
    EXPECT_EQ(entries[0].duration_ms_max, 90u);
    // The first measurement of a key stamps it; later ones do not move it.
    EXPECT_EQ(entries[0].first_seen, kNow);
    EXPECT_EQ(entries[0].timestamp, "2024-03-05T07:08:09.123Z");
    EXPECT_EQ(entries[1].outcome, Outcome::Failure);
    EXPECT_EQ(entries[1].timestamp, "2024-03-05T07:08:10.123Z");
    EXPECT_EQ(entries[2].duration_ms_total, 0u);
}

TEST(OperationsRecorder, DurationsAreCappedAtOneHour) {
    // One hour is 3,600,000 ms. The cases lie just below, on, just above and far above the cap,
    // and with a single sample the total must equal the maximum.
    const std::pair<std::chrono::nanoseconds, std::uint64_t> cases[] = {
        {1h - 1ms, 3'599'999},
        {1h, 3'600'000},
        {1h + 1ms, 3'600'000},
        {72h, 3'600'000},
    };
    for (const auto& [took, expected] : cases) {
        OperationsRecorder recorder;
        record(recorder, Operation::UpdateDownload, Outcome::Success, took);
        const auto entries = entries_of(recorder);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].duration_ms_max, expected);
        EXPECT_EQ(entries[0].duration_ms_total, expected);
    }
}

TEST(OperationsRecorder, CountsSaturateAndTotalsAreCapped) {
    OperationsRecorder recorder;
    // The first 1,001 samples last 2 h but count as one hour each, 3,603,600,000 ms together; the
    // remaining 998,999 add 1 ms each. The total must stop at its own cap while the count goes on
    // to its limit.
    for (std::uint32_t i = 0; i < operations::kMaxCount; ++i)
        record(recorder, Operation::RecognitionScan, Outcome::Success, i < 1001 ? 2h : 1ms);
    // The entry is copied before the temporary vector goes away at the end of this statement.
    auto entry = *find(entries_of(recorder), Operation::RecognitionScan, Outcome::Success);
    // Written as a number and not as kMaxCount, so that changing the constant makes this test
    // fail.
    EXPECT_EQ(entry.count, 1'000'000u);
    EXPECT_EQ(entry.duration_ms_total, operations::kMaxDurationTotalMs);
    EXPECT_EQ(entry.duration_ms_max, operations::kMaxDurationMs);

    // The saturated counter no longer moves at all.
    record(recorder, Operation::RecognitionScan, Outcome::Success, 1h);
    // Once the count is full the whole entry stands still. If the total went on growing alone,
    // total divided by count would no longer be an average.
    const auto after = *find(entries_of(recorder), Operation::RecognitionScan, Outcome::Success);
    EXPECT_EQ(after.count, entry.count);
    EXPECT_EQ(after.duration_ms_total, entry.duration_ms_total);
}

TEST(OperationsRecorder, SaturatesAtFortyEightEntries) {
    OperationsRecorder recorder;
    std::vector<std::pair<Operation, Outcome>> keys;
    // Pairs each operation code with its three outcomes until there are 49 distinct keys. Codes 0
    // to 15 fill the first 48, and the 49th is code 16 with the first outcome, so it cannot fold
    // into an entry that exists.
    for (int op = 0; op <= 20 && keys.size() < 49; ++op)
        for (int outcome = 0; outcome < 3 && keys.size() < 49; ++outcome)
            keys.emplace_back(static_cast<Operation>(op), static_cast<Outcome>(outcome));
    for (std::size_t i = 0; i < 48; ++i) record(recorder, keys[i].first, keys[i].second);
    ASSERT_EQ(entries_of(recorder).size(), 48u);

    // A 49th key is dropped; keys already present still count.
    record(recorder, keys[48].first, keys[48].second);
    // The first and the last stored key are counted again to show that a full table still finds
    // both ends. Entries keep their insertion order, so these are front() and back() below.
    record(recorder, keys[0].first, keys[0].second);
    record(recorder, keys[47].first, keys[47].second);
    const auto entries = entries_of(recorder);
    ASSERT_EQ(entries.size(), 48u);
    EXPECT_EQ(find(entries, keys[48].first, keys[48].second), nullptr);
    EXPECT_EQ(entries.front().count, 2u);
    EXPECT_EQ(entries.back().count, 2u);
}

TEST(OperationsRecorder, DropsSamplesRatherThanWaitOrWriteWhereItMustNot) {
    OperationsRecorder recorder;
    // Not armed: never counted.
    auto unarmed = armed(Operation::AppStart, Outcome::Success);
    unarmed.armed = false;
    // The record is complete apart from its armed flag, so that flag alone keeps it out.
    recorder.record(unarmed, kMono);
    EXPECT_TRUE(entries_of(recorder).empty());

    // While another thread holds the lock, the sample is lost, not queued.
    std::latch held(1);
    // The two latches fix the order: `held` makes sure the other thread owns the lock before the
    // sample is recorded, and `release` keeps it owned until record() has returned. If record()
    // waited for the lock, this test would hang, since `release` is only counted down afterwards.
    std::latch release(1);
    std::thread holder([&] {
        auto guard = recorder.aggregator().lock();
        held.count_down();
        release.wait();
    });
    held.wait();
    record(recorder, Operation::AppStart, Outcome::Success);
    release.count_down();
    holder.join();
    EXPECT_TRUE(entries_of(recorder).empty());

    // A closed aggregator keeps nothing.
    recorder.aggregator().lock()->closed = true;
    // The guard that set `closed` was a temporary and is already released, so it is the flag that
    // turns this sample away and not a busy lock.
    record(recorder, Operation::AppStart, Outcome::Success);
    EXPECT_TRUE(entries_of(recorder).empty());

    // Neither does a poisoned one, and recording does not throw.
    OperationsRecorder poisoned;
    poisoned.aggregator().poison_for_test();
    record(poisoned, Operation::AppStart, Outcome::Success);
}

TEST(OperationsRecorder, FirstValidInstallIdStays) {
    OperationsRecorder recorder;
    // An id in upper case is refused and does not use up the slot, so the valid id that follows is
    // still taken. After that even another valid id is refused, which keeps one id for the whole
    // run.
    EXPECT_FALSE(recorder.set_install_id("0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_EQ(recorder.install_id(), std::nullopt);
    EXPECT_TRUE(recorder.set_install_id(kValidId));
    EXPECT_FALSE(recorder.set_install_id("ffffffffffffffffffffffffffffffff"));
    EXPECT_EQ(recorder.install_id(), kValidId);
}

TEST(OperationsRecorder, RecoveryRecordBecomesSqliteRecovery) {
    // Different from kMono, so the checks show that the recovery's own start is carried over. The
    // time it took is then counted from when it began, not from when it was reported.
    const auto started = kMono - 5s;
    for (const bool success : {true, false}) {
        const auto made = operations::recovery_operation(
            {.started = started, .started_at = kNow, .success = success});
        EXPECT_EQ(made.operation, Operation::SqliteRecovery);
        EXPECT_EQ(made.outcome, success ? Outcome::Success : Outcome::Failure);
        EXPECT_EQ(made.started, started);
        EXPECT_EQ(made.started_at, kNow);
        // Without this flag record() would drop the converted record unseen.
        EXPECT_TRUE(made.armed);
    }
}

// ---- The measurement handle (process-wide recorder) ----------------------------

class OperationsMeasurement : public ::testing::Test {
  protected:
    void SetUp() override {
        // Takes effect only the first time in a process; for later tests the new recorder is
        // refused and the first one stays. That is why the next line asks for the installed
        // recorder instead of keeping the one made here.
        operations::install_recorder(std::make_shared<OperationsRecorder>());
        recorder_ = operations::installed_recorder();
        ASSERT_NE(recorder_, nullptr);
        // Clears only the counters left by an earlier test. An install id would remain, so a test
        // that expects none must not run after one that sets it in the same process.
        recorder_->aggregator().lock()->entries.clear();
    }
    std::vector<OperationEntry> entries() { return entries_of(*recorder_); }

    // Borrowed, not owned: it points to the process-wide recorder, the same object for each test
    // of this fixture.
    OperationsRecorder* recorder_ = nullptr;
};

TEST_F(OperationsMeasurement, FinishRecordsTheOutcomeDropRecordsFailureDiscardRecordsNothing) {
    // A handle can end in three ways: finished with a given outcome, discarded without a trace, or
    // simply destroyed. The last counts as a failure, so a path that leaves early without
    // reporting is still seen.
    operations::finish_operation(operations::begin_operation(Operation::WindowOpen),
                                 Outcome::Unavailable);
    { auto dropped = operations::begin_operation(Operation::WindowOpen); }
    operations::discard_operation(operations::begin_operation(Operation::WindowClose));
    {
        auto set = operations::begin_operation(Operation::TrackingStart);
        // Changes what the destructor will record, so leaving the scope counts a success here in
        // place of the usual failure.
        set.set_outcome(Outcome::Success);
    }

    const auto got = entries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].operation, Operation::WindowOpen);
    EXPECT_EQ(got[0].outcome, Outcome::Unavailable);
    EXPECT_EQ(got[1].operation, Operation::WindowOpen);
    EXPECT_EQ(got[1].outcome, Outcome::Failure);
    EXPECT_EQ(got[2].operation, Operation::TrackingStart);
    EXPECT_EQ(got[2].outcome, Outcome::Success);
    for (const auto& entry : got) EXPECT_EQ(entry.count, 1u);
}

TEST_F(OperationsMeasurement, AMovedMeasurementIsRecordedOnce) {
    // Ownership of the install measurement goes from first to moved to replaced, and only the last
    // holder may record it. The assignment first ends the update check that `replaced` held, so
    // its failure comes before the install's success in the entries.
    auto first = operations::begin_operation(Operation::UpdateInstall);
    auto moved = std::move(first);
    auto replaced = operations::begin_operation(Operation::UpdateCheck);
    replaced = std::move(moved);  // the update check is dropped: one failure
    operations::finish_operation(std::move(replaced), Outcome::Success);

    const auto got = entries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].operation, Operation::UpdateCheck);
    EXPECT_EQ(got[0].outcome, Outcome::Failure);
    EXPECT_EQ(got[1].operation, Operation::UpdateInstall);
    EXPECT_EQ(got[1].outcome, Outcome::Success);
    EXPECT_EQ(got[1].count, 1u);
}

TEST_F(OperationsMeasurement, RecoveriesAndInstallIdReachTheInstalledRecorder) {
    // Goes through the process-wide function, so it also covers the way from there to the
    // installed recorder. Real clocks are enough because only the key and the count of entries are
    // checked.
    operations::record_recovery({.started = std::chrono::steady_clock::now(),
                                 .started_at = std::chrono::system_clock::now(),
                                 .success = false});
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].operation, Operation::SqliteRecovery);
    EXPECT_EQ(entries()[0].outcome, Outcome::Failure);

    // Only one recorder per process.
    EXPECT_FALSE(operations::install_recorder(std::make_shared<OperationsRecorder>()));
    EXPECT_EQ(operations::installed_recorder(), recorder_);

    // The process-wide setter reports nothing back, so the refusal has to be read from the
    // recorder itself.
    operations::set_install_id("not an id");
    EXPECT_EQ(recorder_->install_id(), std::nullopt);
    operations::set_install_id(kValidId);
    EXPECT_EQ(recorder_->install_id(), kValidId);
}

// ---- Batch bodies --------------------------------------------------------------

TEST(OperationsBatch, BodyKeepsItsKeyOrder) {
    OperationsRecorder recorder;
    record(recorder, Operation::AppStart, Outcome::Success, 1500ms);
    // 61 s after kNow carries over into the minutes: 07:08:09.123 becomes 07:09:10.123 in the
    // expected text.
    record(recorder, Operation::SqliteOpen, Outcome::Failure, 3ms, kNow + 61s);
    const auto entries = entries_of(recorder);

    // Compares the whole text, so key order, missing blanks and the version string all count. A
    // changed app version needs a new expected text here and in the case below.
    EXPECT_EQ(
        operations::write_batch_body(entries, kValidId),
        R"({"type":"desktop.operations","version":1,)"
        R"("device":{"platform":"windows","appVersion":"0.1.11"},)"
        R"("installId":"0123456789abcdef0123456789abcdef","events":[)"
        R"({"operation":"app.start","outcome":"success","count":1,)"
        R"("durationMsTotal":1500,"durationMsMax":1500,"timestamp":"2024-03-05T07:08:09.123Z"},)"
        R"({"operation":"sqlite.open","outcome":"failure","count":1,)"
        R"("durationMsTotal":3,"durationMsMax":3,"timestamp":"2024-03-05T07:09:10.123Z"}]})");
    // Without a valid id the key is left out.
    for (const std::optional<std::string_view> id :
         {std::optional<std::string_view>(), std::optional<std::string_view>("ABC")}) {
        // An id that fails validation is treated like none at all: the body is still written,
        // without the key. No entries give an empty events array, not a missing one.
        EXPECT_EQ(operations::write_batch_body({}, id),
                  R"({"type":"desktop.operations","version":1,)"
                  R"("device":{"platform":"windows","appVersion":"0.1.11"},"events":[]})");
    }
}

// ---- Building batches ----------------------------------------------------------

TEST(OperationsBatch, NothingBeforeTheDueTime) {
    OperationsRecorder recorder;
    record(recorder, Operation::AppStart, Outcome::Failure);
    BatchState state;
    // One second too early. The call must leave both the due time and the counters as they are, so
    // that asking too soon costs nothing.
    EXPECT_EQ(operations::build_batch(recorder, state, 59s, kNow), std::nullopt);
    EXPECT_EQ(state.due, 60s);
    EXPECT_EQ(entries_of(recorder).size(), 1u);
    // On the due time itself the batch is built. The counters move out of the recorder into the
    // pending body, this counts as attempt 1, and the next due time is 60 + 60 = 120 s.
    EXPECT_TRUE(operations::build_batch(recorder, state, 60s, kNow).has_value());
    EXPECT_EQ(state.due, 120s);
    EXPECT_EQ(state.pending->attempts, 1);
    EXPECT_TRUE(entries_of(recorder).empty());
}

TEST(OperationsBatch, OnlyCurrentCountersAreSent) {
    OperationsRecorder recorder;
    // The window reaches from 604,740 s back, which is seven days less one minute, to 300 s ahead,
    // both ends included. So 604,741 s back, eight days back and ten minutes ahead are left out.
    // All are failures, so the quiet rule cannot be what holds any of them back.
    record(recorder, Operation::AppStart, Outcome::Failure, 1ms, kNow - std::chrono::days(8));
    record(recorder, Operation::AppQuit, Outcome::Failure, 1ms, kNow + 10min);
    record(recorder, Operation::WindowOpen, Outcome::Failure, 1ms, kNow - 604'740s);
    record(recorder, Operation::WindowClose, Outcome::Failure, 1ms, kNow + 300s);
    record(recorder, Operation::TrackingStop, Outcome::Failure, 1ms, kNow - 604'741s);

    BatchState state;
    const auto body = operations::build_batch(recorder, state, 60s, kNow);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(events_of(*body), "window.open/failurex1 window.close/failurex1");
    // Counters outside the window are removed as well, not kept for a later batch; otherwise they
    // would hold table slots without ever being sent.
    EXPECT_TRUE(entries_of(recorder).empty());
}

TEST(OperationsBatch, EmptyRecorderWaitsAnotherMinute) {
    OperationsRecorder recorder;
    BatchState state;
    // The next minute counts from the time of the call, not from the missed due time: 75 + 60 =
    // 135 s, not 120 s.
    EXPECT_EQ(operations::build_batch(recorder, state, 75s, kNow), std::nullopt);
    EXPECT_EQ(state.due, 135s);
}

TEST(OperationsBatch, QuietRuleHoldsAFewRoutineSuccesses) {
    struct Case {
        const char* name;
        std::vector<std::pair<Operation, Outcome>> extra;  // on top of 5 scans and 3 opens
        bool sent;
    };
    // The base is 5 scans and 3 opens, 8 routine successes. Three more make 11, which is held, and
    // a fourth makes 12, which is sent. Measurements are counted and not entries: the twelve lie
    // in only three entries. One failure or one operation of another kind sends the batch at once.
    const Case cases[] = {
        {"routine only", {}, false},
        {"a failure", {{Operation::RecognitionScan, Outcome::Failure}}, true},
        {"another operation", {{Operation::AppStart, Outcome::Success}}, true},
        {"eleven routine",
         {{Operation::RecognitionPersist, Outcome::Success},
          {Operation::RecognitionPersist, Outcome::Success},
          {Operation::SqliteOpen, Outcome::Success}},
         false},
        {"twelve routine",
         {{Operation::RecognitionPersist, Outcome::Success},
          {Operation::RecognitionPersist, Outcome::Success},
          {Operation::SqliteOpen, Outcome::Success},
          {Operation::RecognitionScan, Outcome::Success}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsRecorder recorder;
        for (int i = 0; i < 5; ++i)
            record(recorder, Operation::RecognitionScan, Outcome::Success, 1ms, kNow - 50s);
        for (int i = 0; i < 3; ++i)
            record(recorder, Operation::SqliteOpen, Outcome::Success, 1ms, kNow - 10s);
        for (const auto& [op, outcome] : c.extra) record(recorder, op, outcome, 1ms, kNow);

        BatchState state;
        const auto body = operations::build_batch(recorder, state, 60s, kNow);
        EXPECT_EQ(body.has_value(), c.sent);
        // The same whether sent or held. The oldest counter is 50 s old and would need 250 s more
        // to reach five minutes, so the ordinary one-minute wait comes first.
        EXPECT_EQ(state.due, 120s);
    }
}

TEST(OperationsBatch, QuietCountersGoOnceTheFirstIsFiveMinutesOld) {
    OperationsRecorder recorder;
    // Already 270 s old, so 30 s short of the five-minute limit. The wait is then cut to 30 s
    // instead of the usual 60, giving a due time of 90 s.
    record(recorder, Operation::RecognitionScan, Outcome::Success, 1ms, kNow - 270s);
    record(recorder, Operation::SqliteOpen, Outcome::Success, 1ms, kNow);

    BatchState state;
    EXPECT_EQ(operations::build_batch(recorder, state, 60s, kNow), std::nullopt);
    EXPECT_EQ(state.due, 90s);  // 30 s left until the first is 300 s old
    EXPECT_EQ(operations::build_batch(recorder, state, 89s, kNow + 29s), std::nullopt);
    // The first counter is now exactly 300 s old, which is enough. The younger one goes along with
    // it, although it would not yet be due by itself.
    const auto body = operations::build_batch(recorder, state, 90s, kNow + 30s);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(events_of(*body), "recognition.scan/successx1 sqlite.open/successx1");
}

TEST(OperationsBatch, PendingBodyIsResentWhileNewerCountersWait) {
    OperationsRecorder recorder;
    record(recorder, Operation::CatalogRefresh, Outcome::Failure);
    BatchState state;
    const auto first = operations::build_batch(recorder, state, 60s, kNow);
    ASSERT_TRUE(first.has_value());

    // Arrives while the first body is pending. It must wait in the recorder: adding it would
    // change a body that the service may already have received.
    record(recorder, Operation::CatalogPersist, Outcome::Failure, 1ms, kNow + 30s);
    operations::finish_batch(recorder, state, 61s, AttemptOutcome::Retryable);
    // The wait starts at the end of the attempt: 61 + 120 = 181 s.
    EXPECT_EQ(state.due, 181s);
    const auto again = operations::build_batch(recorder, state, 181s, kNow + 121s);
    EXPECT_EQ(again, first);
    EXPECT_EQ(state.pending->attempts, 2);
    EXPECT_EQ(entries_of(recorder).size(), 1u);

    // Delivery forgets the body and the failure count together, so the next wait is back to one
    // minute: 182 + 60 = 242 s.
    operations::finish_batch(recorder, state, 182s, AttemptOutcome::Delivered);
    EXPECT_FALSE(state.pending.has_value());
    EXPECT_EQ(state.failures, 0u);
    EXPECT_EQ(state.due, 242s);
    const auto next = operations::build_batch(recorder, state, 242s, kNow + 182s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(events_of(*next), "catalog.persist/failurex1");
}

TEST(OperationsBatch, PendingBodyWhoseCountersLeftTheWindowIsDropped) {
    OperationsRecorder recorder;
    // Just inside the window now, 40 s from its edge. At the retry 120 s later it is 604,820 s
    // old, past the limit of 604,740.
    record(recorder, Operation::CatalogRefresh, Outcome::Failure, 1ms, kNow - 604'700s);
    BatchState state;
    ASSERT_TRUE(operations::build_batch(recorder, state, 60s, kNow).has_value());
    operations::finish_batch(recorder, state, 61s, AttemptOutcome::Retryable);
    record(recorder, Operation::UpdateCheck, Outcome::Failure, 1ms, kNow + 100s);

    // One call both drops the outdated body and builds a new one from the waiting counter, so no
    // round is lost. The new body starts again at attempt 1.
    const auto body = operations::build_batch(recorder, state, 181s, kNow + 120s);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(events_of(*body), "update.check/failurex1");
    EXPECT_EQ(state.pending->attempts, 1);
}

TEST(OperationsBatch, RetryWaitsDoubleUpToHalfAnHourAndABodyGoesAfterThreeAttempts) {
    OperationsRecorder recorder;
    record(recorder, Operation::UpdateCheck, Outcome::Failure);
    BatchState state;
    std::chrono::nanoseconds now = 60s;
    const auto first = operations::build_batch(recorder, state, now, kNow);
    ASSERT_TRUE(first.has_value());

    // Each wait doubles from 120 s; the fifth would be 1,920 s and is cut to 1,800. The failure
    // count runs on when a body is given up, so a new body does not bring the short waits back.
    const std::chrono::seconds waits[] = {120s, 240s, 480s, 960s, 1800s, 1800s};
    std::vector<std::optional<std::string>> bodies{first};
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        // Must come before the new counter is recorded and the next body built: the third failure
        // in a row on a body drops it here, and only then can build_batch take the newer counters.
        operations::finish_batch(recorder, state, now, AttemptOutcome::Retryable);
        EXPECT_EQ(state.failures, i + 1);
        EXPECT_EQ(state.due - now, waits[i]) << "after failure " << i + 1;
        // A newer counter arrives before each retry.
        record(recorder, static_cast<Operation>(i), Outcome::Failure, 1ms, kNow + now - 60s);
        // Jumps straight to the due time. The wall time passed next is kNow + now - 60s, which
        // keeps both clocks in step, so counters age as they would in a real run.
        now = state.due;
        bodies.push_back(operations::build_batch(recorder, state, now, kNow + now - 60s));
    }
    // Attempts 1 to 3 carry the first body; the fourth is built afresh from
    // the counters that came after it, and the first counter is gone.
    EXPECT_EQ(bodies[1], first);
    EXPECT_EQ(bodies[2], first);
    ASSERT_TRUE(bodies[3].has_value());
    EXPECT_EQ(events_of(*bodies[3]),
              "app.start/failurex1 app.quit/failurex1 window.open/failurex1");
    EXPECT_EQ(bodies[4], bodies[3]);
    EXPECT_EQ(bodies[5], bodies[3]);
    // The second body failed for the third time in the last round. This third body therefore holds
    // the counters from rounds 4 to 6, codes 3, 4 and 5.
    EXPECT_EQ(events_of(*bodies[6]),
              "window.close/failurex1 startup.preference/failurex1 "
              "tracking.start/failurex1");

    operations::finish_batch(recorder, state, now, AttemptOutcome::Delivered);
    EXPECT_EQ(state.failures, 0u);
    EXPECT_EQ(state.due - now, 60s);
}

TEST(OperationsBatch, RefusalClosesTheRecorderForTheRun) {
    OperationsRecorder recorder;
    record(recorder, Operation::AppStart, Outcome::Failure);
    BatchState state;
    ASSERT_TRUE(operations::build_batch(recorder, state, 60s, kNow).has_value());
    // Recorded after the batch was built, so it is still in the recorder when the refusal comes.
    // The refusal must clear it as well as the pending body.
    record(recorder, Operation::AppQuit, Outcome::Failure);

    operations::finish_batch(recorder, state, 61s, AttemptOutcome::Permanent);
    EXPECT_TRUE(state.stopped);
    EXPECT_FALSE(state.pending.has_value());
    EXPECT_TRUE(entries_of(recorder).empty());
    record(recorder, Operation::AppQuit, Outcome::Failure);
    EXPECT_TRUE(entries_of(recorder).empty());
    // Long past any due time, so it is the stopped state that yields nothing here and not an early
    // call.
    EXPECT_EQ(operations::build_batch(recorder, state, 10'000s, kNow), std::nullopt);
}

TEST(OperationsBatch, PoisonedRecorderStopsTheSender) {
    OperationsRecorder recorder;
    recorder.aggregator().poison_for_test();
    BatchState state;
    // A poisoned lock cannot be expected to recover, so the state is marked stopped. With a plain
    // "nothing to send" the sender would go on asking every minute.
    EXPECT_EQ(operations::build_batch(recorder, state, 60s, kNow), std::nullopt);
    EXPECT_TRUE(state.stopped);
}

// ---- Judging replies -----------------------------------------------------------

TEST(OperationsReply, StatusAndAcknowledgementDecideTheOutcome) {
    // Blanks after valid JSON are allowed, so a success followed by these would still parse as
    // one. Only the size of the reply makes that case retryable.
    const std::string huge(20'000, ' ');
    struct Case {
        std::optional<std::uint16_t> status;
        // Tells whether the reply's body was read to its end. A 200 whose body broke off is
        // retried even if the part that arrived reads as a success.
        ReplyBody body_end;
        std::string body;
        AttemptOutcome expected;
    };
    const auto D = AttemptOutcome::Delivered;
    const auto R = AttemptOutcome::Retryable;
    const auto P = AttemptOutcome::Permanent;
    // The status is judged first. Only 200 has its body read, and it must hold one plain true: the
    // string "true", a repeated key or text after the object is not an acknowledgement. No reply,
    // 408, 429 and 500 to 599 are retried whatever the body says. The other statuses listed are
    // final, even 201 with a success body and 600, just past the retry range.
    const Case cases[] = {
        {std::nullopt, ReplyBody::Unreadable, "", R},
        {200, ReplyBody::Complete, R"({"success":true})", D},
        {200, ReplyBody::Complete, R"( {"received":3,"success":true} )", D},
        {200, ReplyBody::Complete, "[true]", D},
        {200, ReplyBody::Complete, R"({"success":false})", R},
        {200, ReplyBody::Complete, R"({"success":"true"})", R},
        {200, ReplyBody::Complete, R"({"success":true,"success":true})", R},
        {200, ReplyBody::Complete, R"({"success":true} x)", R},
        {200, ReplyBody::Complete, "", R},
        {200, ReplyBody::Unreadable, R"({"success":true})", R},
        {200, ReplyBody::Complete, R"({"success":true})" + huge, R},
        {408, ReplyBody::Complete, "", R},
        {429, ReplyBody::Complete, "", R},
        {500, ReplyBody::Complete, "", R},
        {503, ReplyBody::Unreadable, "", R},
        {599, ReplyBody::Complete, R"({"success":true})", R},
        {201, ReplyBody::Complete, R"({"success":true})", P},
        {204, ReplyBody::Complete, "", P},
        {301, ReplyBody::Complete, "", P},
        {400, ReplyBody::Complete, "", P},
        {401, ReplyBody::Complete, "", P},
        {403, ReplyBody::Complete, "", P},
        {404, ReplyBody::Unreadable, "", P},
        {413, ReplyBody::Complete, "", P},
        {600, ReplyBody::Complete, "", P},
    };
    for (const auto& c : cases) {
        // A missing status is shown as 0, and the body is cut to 40 characters to keep the 20,000
        // blanks out of a failure message.
        SCOPED_TRACE(testing::Message()
                     << (c.status ? *c.status : 0) << " " << c.body.substr(0, 40));
        EXPECT_EQ(operations::judge_reply(c.status, c.body_end, c.body), c.expected);
    }
}

// ---- Install id ----------------------------------------------------------------

std::string read_file(const fs::path& path) {
    // Binary mode, so line ends come back byte for byte and the comparison with the written
    // content is exact. A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view content) {
    // Replaces what was there and adds no line end. The stream closes on return, so the content is
    // in the file before the loader looks at it.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Lists everything in the folder, so a temporary file left behind by the loader would show up next
// to the id file.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST(OperationsInstallId, ValidIdsAreLowerCaseHexOfLength32) {
    EXPECT_TRUE(operations::is_valid_install_id(kValidId));
    // In order: empty, 31 digits, 33 digits, one capital, one letter past f, and a leading blank.
    // The last shows that this check does not trim; removing white space is left to the loader.
    for (const std::string_view id :
         {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
          "0123456789abcdef0123456789abcdeF", "0123456789abcdef0123456789abcdeg",
          " 123456789abcdef0123456789abcdef"})
        EXPECT_FALSE(operations::is_valid_install_id(id)) << id;
}

TEST(OperationsInstallId, KeptWhenValidReplacedWhenNot) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        bool kept;
    };
    // White space around the id is accepted, including the no-break space written as C2 A0, but
    // not a blank between two ids. The byte FF cannot occur in UTF-8. The huge file would trim
    // down to a valid id, so it is refused for its size alone.
    const Case cases[] = {
        {"exact", std::string(kValidId), true},
        {"line end", std::string(kValidId) + "\n", true},
        {"surrounding white space", " \t" + std::string(kValidId) + "\r\n\xC2\xA0", true},
        {"missing", std::nullopt, false},
        {"empty", "", false},
        {"upper case", "0123456789ABCDEF0123456789ABCDEF", false},
        {"too short", "0123456789abcdef0123456789abcde", false},
        {"two ids", std::string(kValidId) + " " + kValidId, false},
        {"not UTF-8", std::string(kValidId) + "\xFF", false},
        {"huge", std::string(kValidId) + std::string(100'000, ' '), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto path = dir / "operations-install-id";
        if (c.content)
            write_file(path, *c.content);

        // An id must come back in each case: either the stored one or a new one that replaces
        // unusable content.
        const auto id = operations::load_install_id(dir.path());
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(operations::is_valid_install_id(*id));
        if (c.kept) {
            EXPECT_EQ(*id, kValidId);
            EXPECT_EQ(read_file(path), *c.content);  // left as it was
        } else {
            EXPECT_NE(*id, kValidId);
            EXPECT_EQ(read_file(path), *id);  // exactly the id, no line end
        }
        // Holds for kept and replaced ids alike: writing a new id must leave no helper file in the
        // data folder.
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"operations-install-id"});
        // A second start finds the same id.
        EXPECT_EQ(operations::load_install_id(dir.path()), id);
    }
}

TEST(OperationsInstallId, UnreadableFileIsLeftAloneAndNoIdIsUsed) {
    {
        test_support::TempDir dir;
        // A folder under the file's name cannot be read as an id. The loader must give no id and
        // not remove the folder to make room.
        fs::create_directory(dir / "operations-install-id");
        EXPECT_EQ(operations::load_install_id(dir.path()), std::nullopt);
        EXPECT_TRUE(fs::is_directory(dir / "operations-install-id"));
        EXPECT_EQ(names_in(dir.path()).size(), 1u);
    }
    {
        test_support::TempDir dir;
        // The target holds an invalid id, the kind of content that is replaced in an ordinary
        // file. An unchanged target therefore shows that nothing was written through the link.
        write_file(dir / "elsewhere", "0123456789ABCDEF0123456789ABCDEF");
        fs::create_symlink(dir / "elsewhere", dir / "operations-install-id");
        EXPECT_EQ(operations::load_install_id(dir.path()), std::nullopt);
        EXPECT_TRUE(fs::is_symlink(dir / "operations-install-id"));
        EXPECT_EQ(read_file(dir / "elsewhere"), "0123456789ABCDEF0123456789ABCDEF");
    }
    {
        // A data folder that is not there: nothing can be written.
        test_support::TempDir dir;
        // A new id that cannot be stored is not handed out, since the next start would not find it
        // again. The loader also does not create the missing folder.
        EXPECT_EQ(operations::load_install_id(dir / "missing"), std::nullopt);
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
}

}  // namespace operations_test
}  // namespace
