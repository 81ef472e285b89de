/*
 * Measures operations, folds the results into counters and turns those counters into batches for
 * posting. A measurement takes both clocks when it begins; finishing or dropping it passes its
 * record through the process-wide cell to the recorder, which merges it into the counter for that
 * operation and outcome. build_batch moves counters out of the recorder into a pending body,
 * judge_reply classifies the answer, and finish_batch applies that verdict to the retry state.
 * Each body handed out needs its finish_batch call before the next build_batch. Anything measured
 * before install_recorder runs is lost.
 */
#include "native-core/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <utility>

#include "native-core/auth/transport/transport.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/files/state_file.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/base/text.hpp"
#include "native-core/base/version.hpp"
#include "native-core/recognition_store.hpp"

namespace operations {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Indexed by the numeric value of Operation, so the order must match the enum: SqliteOpen is 15
// and picks "sqlite.open". A new code needs its name in the same position and a larger array size.
constexpr std::array<std::string_view, 21> kOperationNames{
    "app.start",          "app.quit",         "window.open",         "window.close",
    "startup.preference", "tracking.start",   "tracking.stop",       "tracking.persist",
    "recognition.scan",   "recognition.load", "recognition.persist", "recognition.identify",
    "catalog.load",       "catalog.refresh",  "catalog.persist",     "sqlite.open",
    "sqlite.recovery",    "update.check",     "update.download",     "update.install",
    "update.prompt",
};

constexpr std::array<std::string_view, 3> kOutcomeNames{"success", "failure", "unavailable"};

// The install id file holds 32 characters; anything near this size is
// already not an id, and a larger file is not worth reading to find out.
constexpr std::size_t kInstallIdReadCap = 4096;

// Whole milliseconds from `started` to `now`, truncated, within 0..one hour.
std::uint64_t duration_ms(MonoTime started, MonoTime now) {
    // A start later than `now` would give a negative count, which the unsigned cast below would
    // turn into a huge value and report as a full hour.
    if (now <= started)
        return 0;
    const auto ms = std::chrono::duration_cast<milliseconds>(now - started).count();
    // 1.9996 s gives 1999 ms; two hours, 7,200,000 ms, is cut to 3,600,000.
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), kMaxDurationMs);
}

// Routine successes that are not worth a post on their own.
bool is_routine(const OperationEntry& entry) {
    if (entry.outcome != Outcome::Success)
        return false;
    // build_batch holds back a batch only while its entries all pass this test, so adding an
    // operation here can delay its successes by up to five minutes.
    switch (entry.operation) {
        case Operation::RecognitionScan:
        case Operation::RecognitionPersist:
        case Operation::SqliteOpen:
            return true;
        default:
            return false;
    }
}

// The process's recorder. Never destroyed: measurements may arrive from
// threads that outlive static destruction at exit.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<OperationsRecorder> owner;
    // The same recorder that `owner` keeps alive, published as a plain pointer so that measuring
    // threads can read it without taking the mutex.
    std::atomic<OperationsRecorder*> recorder{nullptr};
};

Installed& installed() {
    // Built on first use, which the language makes thread-safe, so a measurement made during
    // static initialisation finds a valid cell with no recorder in it.
    static Installed* const cell = new Installed();
    return *cell;
}

}  // namespace

std::string_view operation_name(Operation operation) {
    const auto index = static_cast<std::size_t>(operation);
    base::check(index < kOperationNames.size(), "unknown operation code");
    return kOperationNames[index];
}

std::string_view outcome_name(Outcome outcome) {
    const auto index = static_cast<std::size_t>(outcome);
    base::check(index < kOutcomeNames.size(), "unknown outcome code");
    return kOutcomeNames[index];
}

// ---- Measuring -------------------------------------------------------------

OperationMeasurement::OperationMeasurement(OperationMeasurement&& other) noexcept
    : record_(other.record_) {
    // Both handles now hold the same record. If the source stayed armed, its destructor would
    // count the operation a second time.
    other.record_.armed = false;
}

OperationMeasurement& OperationMeasurement::operator=(OperationMeasurement&& other) noexcept {
    // Without this test, moving a handle onto itself would record the operation early and then
    // disarm it.
    if (this != &other) {
        // The measurement being replaced is dropped, and counts as such.
        record_operation(record_);
        record_ = other.record_;
        other.record_.armed = false;
    }
    return *this;
}

OperationMeasurement::~OperationMeasurement() {
    // Finished, discarded and moved-from handles also end here; record_operation ignores them
    // because they are disarmed.
    record_operation(record_);
}

// The steady clock gives the duration, so clock changes cannot distort it; the system clock is
// kept only for the timestamp and the age checks.
OperationMeasurement begin_operation(Operation operation) {
    return OperationMeasurement(OperationRecord{.operation = operation,
                                                .outcome = Outcome::Failure,
                                                .started = std::chrono::steady_clock::now(),
                                                .started_at = std::chrono::system_clock::now(),
                                                .armed = true});
}

void finish_operation(OperationMeasurement measurement, Outcome outcome) {
    measurement.record_.outcome = outcome;
    record_operation(measurement.record_);
    // The parameter is destroyed as the call ends, and its destructor would record the outcome
    // again if it were still armed.
    measurement.record_.armed = false;
}

void discard_operation(OperationMeasurement measurement) {
    measurement.record_.armed = false;
}

void record_operation(const OperationRecord& record) {
    if (!record.armed)
        return;
    // The pointer needs no reference count: the installed recorder is never replaced and its cell
    // is never destroyed.
    if (auto* recorder = installed_recorder())
        recorder->record(record, std::chrono::steady_clock::now());
}

// The record carries no end time. Its duration runs until record_operation is called, so any delay
// before recording counts as recovery time.
OperationRecord recovery_operation(const recognition_store::RecoveryRecord& recovery) {
    return OperationRecord{.operation = Operation::SqliteRecovery,
                           .outcome = recovery.success ? Outcome::Success : Outcome::Failure,
                           .started = recovery.started,
                           .started_at = recovery.started_at,
                           .armed = true};
}

void record_recovery(const recognition_store::RecoveryRecord& recovery) {
    record_operation(recovery_operation(recovery));
}

base::Result<recognition_store::RecognitionStore> open_recognition_store(
    const std::filesystem::path& database) {
    // Started before the call, so the time for "sqlite.open" includes any recovery made on the
    // way, and an exception still counts as a failure through the destructor.
    auto measurement = begin_operation(Operation::SqliteOpen);
    auto store =
        recognition_store::open_recognition_store(database, {.record_recovery = record_recovery});
    finish_operation(std::move(measurement), store ? Outcome::Success : Outcome::Failure);
    return store;
}

// ---- Recorder --------------------------------------------------------------

void OperationsRecorder::record(const OperationRecord& record, MonoTime now) {
    if (!record.armed)
        return;
    const std::uint64_t duration = duration_ms(record.started, now);

    // A measurement must never hold up its caller (the UI thread among
    // them): when the sender is building a batch, this sample is lost.
    auto guard = aggregator_.try_lock();
    if (!guard || guard->poisoned())
        return;
    Aggregator& aggregator = **guard;
    if (aggregator.closed)
        return;

    // Each pair of operation and outcome has at most one entry. There are 21 × 3 = 63 possible
    // pairs but room for 48, so the limit below can be reached.
    for (auto& entry : aggregator.entries) {
        if (entry.operation != record.operation || entry.outcome != record.outcome)
            continue;
        // A full counter drops the whole sample, so its total and maximum never include a
        // measurement that its count leaves out.
        if (entry.count >= kMaxCount)
            return;
        entry.count += 1;
        // The sum cannot overflow, as both terms are already capped. A total of 3,599,999,000 plus
        // 5,000 stops at 3,600,000,000.
        entry.duration_ms_total = std::min(entry.duration_ms_total + duration, kMaxDurationTotalMs);
        entry.duration_ms_max = std::max(entry.duration_ms_max, duration);
        return;
    }
    if (aggregator.entries.size() >= kMaxEntries)
        return;
    // Later samples leave first_seen and the timestamp unchanged. Entries are appended when a
    // measurement ends, not when it starts, so first_seen is not necessarily in ascending order
    // along the vector.
    aggregator.entries.push_back(OperationEntry{.operation = record.operation,
                                                .outcome = record.outcome,
                                                .count = 1,
                                                .duration_ms_total = duration,
                                                .duration_ms_max = duration,
                                                .first_seen = record.started_at,
                                                .timestamp = format_timestamp(record.started_at)});
}

bool OperationsRecorder::set_install_id(std::string_view id) {
    if (!is_valid_install_id(id))
        return false;
    std::lock_guard<std::mutex> lock(install_id_mutex_);
    if (install_id_)
        return false;
    install_id_.emplace(id);
    return true;
}

std::optional<std::string> OperationsRecorder::install_id() const {
    // Returns a copy, so the caller can use the id after the lock is released.
    std::lock_guard<std::mutex> lock(install_id_mutex_);
    return install_id_;
}

void OperationsRecorder::wake() const noexcept {
    if (wake_)
        wake_->fire();
}

bool install_recorder(std::shared_ptr<OperationsRecorder> recorder) {
    base::check(recorder != nullptr, "install_recorder needs a recorder");
    auto& cell = installed();
    std::lock_guard<std::mutex> lock(cell.mutex);
    if (cell.owner)
        return false;
    cell.owner = std::move(recorder);
    // Published only after `owner` holds the recorder. The release store pairs with the acquire
    // load in installed_recorder, so a thread that sees the pointer also sees a fully built
    // recorder.
    cell.recorder.store(cell.owner.get(), std::memory_order_release);
    return true;
}

OperationsRecorder* installed_recorder() noexcept {
    return installed().recorder.load(std::memory_order_acquire);
}

void set_install_id(std::string_view id) {
    if (auto* recorder = installed_recorder())
        recorder->set_install_id(id);
}

void wake_sender() noexcept {
    if (auto* recorder = installed_recorder())
        recorder->wake();
}

// ---- Install id ------------------------------------------------------------

bool is_valid_install_id(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return base::is_ascii_digit(c) || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string> load_install_id(const std::filesystem::path& data_folder) {
    const auto path = data_folder / kInstallIdFileName;
    const auto read = base::read_state_file(path, kInstallIdReadCap);
    switch (read.outcome) {
        case base::StateFileRead::Outcome::bytes:
            // Bytes that are not valid UTF-8 are treated like any other text that is not an id,
            // and the file is replaced.
            if (base::is_valid_utf8(read.bytes)) {
                const auto text = base::trim_white_space(read.bytes);
                if (is_valid_install_id(text))
                    return std::string(text);
            }
            break;  // not an id: replaced below
        case base::StateFileRead::Outcome::missing:
        case base::StateFileRead::Outcome::too_large:
            break;
        case base::StateFileRead::Outcome::refused:
        case base::StateFileRead::Outcome::io_error:
            // A link, a folder or an unreadable file is left alone: the
            // batches simply go without an id.
            return std::nullopt;
    }

    // Sixteen random bytes become 32 lower-case hex digits, the form is_valid_install_id accepts
    // on the next start.
    std::string id = base::to_lower_hex(base::random_bytes(16));
    // A true result means the write failed. An id that was not stored is not used, since the next
    // start would make a different one.
    if (base::write_state_file(path, id, base::TempName::random))
        return std::nullopt;
    return id;
}

// ---- Batches ---------------------------------------------------------------

std::chrono::seconds retry_delay(std::uint32_t failures) {
    // The cap keeps the shift small even when the failure count is saturated. One failure waits
    // 120 s, two 240 s, four 960 s; five would give 1920 s and are cut to 1800 s.
    const std::uint32_t doublings = std::min<std::uint32_t>(failures, 5);
    return std::min(kSendInterval * (std::int64_t{1} << doublings), kMaxRetryDelay);
}

bool is_current(WallTime instant, WallTime now) {
    // Both limits are inclusive. The allowance ahead keeps counters usable after the wall clock is
    // set back by up to five minutes.
    return instant <= now + kMaxAhead && instant >= now - kMaxAge;
}

std::string format_timestamp(WallTime instant) {
    using namespace std::chrono;
    // The text has room for years 0000 to 9999 only.
    constexpr auto kFirst = sys_days(year(0) / January / 1);
    constexpr auto kLast = sys_days(year(9999) / December / 31) + days(1) - milliseconds(1);
    // Floor rounds towards the past, also before 1970, where a cast would round towards zero: half
    // a millisecond before the epoch becomes 23:59:59.999 on the previous day.
    auto ms = floor<milliseconds>(instant);
    ms = std::clamp<sys_time<milliseconds>>(ms, kFirst, kLast);
    // Flooring to the day keeps the remaining time of day between zero and just under 24 hours.
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    const hh_mm_ss time(ms - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

std::string write_batch_body(std::span<const OperationEntry> entries,
                             std::optional<std::string_view> install_id) {
    strict_json::Writer out;
    out.begin_object();
    out.key("type").string(kBatchType);
    out.key("version").number(kBatchVersion);
    out.key("device").begin_object();
    out.key("platform").string(kPlatform);
    out.key("appVersion").string(base::kAppVersion);
    out.end_object();
    // An invalid id is left out rather than making the batch fail.
    if (install_id && is_valid_install_id(*install_id))
        out.key("installId").string(*install_id);
    out.key("events").begin_array();
    for (const auto& entry : entries) {
        out.begin_object();
        out.key("operation").string(operation_name(entry.operation));
        out.key("outcome").string(outcome_name(entry.outcome));
        out.key("count").number(entry.count);
        out.key("durationMsTotal").number(entry.duration_ms_total);
        out.key("durationMsMax").number(entry.duration_ms_max);
        out.key("timestamp").string(entry.timestamp);
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return std::move(out).take();
}

std::optional<std::string> build_batch(OperationsRecorder& recorder, BatchState& state,
                                       SinceStart now, WallTime wall_now) {
    if (state.stopped || now < state.due)
        return std::nullopt;

    // Held until the function returns, including while the body is written. Samples that arrive
    // meanwhile fail their try_lock and are dropped.
    auto guard = recorder.aggregator().lock();
    if (guard.poisoned()) {
        // Without the aggregator no attempt can be settled; a sender that
        // went on would wake at once, forever.
        state.stopped = true;
        return std::nullopt;
    }
    auto& entries = guard->entries;
    // Age is judged by the first sample, so an expired counter goes as a whole, together with any
    // recent samples folded into it.
    std::erase_if(entries,
                  [&](const OperationEntry& e) { return !is_current(e.first_seen, wall_now); });

    if (state.pending) {
        // The current range has no gaps, so if the earliest and latest counters lie inside it,
        // those between them do too.
        if (is_current(state.pending->earliest, wall_now) &&
            is_current(state.pending->latest, wall_now)) {
            state.due = now + kSendInterval;
            if (state.pending->attempts < std::numeric_limits<std::uint8_t>::max())
                state.pending->attempts += 1;
            // The stored text is resent unchanged; counters gathered since then stay in the
            // recorder for a later batch.
            return state.pending->body;
        }
        // The expired body is dropped with its counters, and this same call goes on to build a new
        // one.
        state.pending.reset();
    }

    if (entries.empty()) {
        state.due = now + kSendInterval;
        return std::nullopt;
    }

    // A handful of routine successes waits, up to five minutes after the
    // first of them, for something more worth a post.
    const auto earliest_entry = std::min_element(
        entries.begin(), entries.end(), [](const OperationEntry& a, const OperationEntry& b) {
            return a.first_seen < b.first_seen;
        });
    // A single failure, or a success outside the routine set, ends the wait for the whole batch.
    if (std::all_of(entries.begin(), entries.end(), is_routine)) {
        std::uint64_t total = 0;
        for (const auto& entry : entries) total += entry.count;
        const auto age = wall_now - earliest_entry->first_seen;
        if (total <= kQuietMaxCount && age < kQuietHold) {
            const auto left = std::chrono::duration_cast<nanoseconds>(kQuietHold - age);
            // Wakes when the hold ends if that comes before the normal interval: at an age of 270
            // s the next look is in 30 s, at 100 s it is in 60 s.
            state.due = now + std::min<nanoseconds>(kSendInterval, left);
            return std::nullopt;
        }
    }

    const auto install_id = recorder.install_id();
    std::size_t n = std::min(entries.size(), kMaxEntries);
    std::string body;
    // Drops the last entry and writes the body again until it fits. Entries cut here stay in the
    // recorder for the next batch.
    for (; n > 0; --n) {
        body = write_batch_body(std::span(entries).first(n), install_id);
        if (body.size() <= kMaxBodyBytes)
            break;
    }
    // Set before the empty case returns, so a sender with nothing that fits still waits a full
    // interval.
    state.due = now + kSendInterval;
    if (n == 0)
        return std::nullopt;

    const auto [first, last] =
        std::minmax_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n),
                            [](const OperationEntry& a, const OperationEntry& b) {
                                return a.first_seen < b.first_seen;
                            });
    // Attempts start at one because returning the body below is its first hand-out.
    state.pending = PendingBatch{
        .body = body, .earliest = first->first_seen, .latest = last->first_seen, .attempts = 1};
    // Must come after the first-seen times are copied, since erasing invalidates `first` and
    // `last`. Later samples of these operations start new counters, so nothing is sent in two
    // different bodies.
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
    return body;
}

void finish_batch(OperationsRecorder& recorder, BatchState& state, SinceStart now,
                  AttemptOutcome outcome) {
    switch (outcome) {
        case AttemptOutcome::Delivered:
            state.pending.reset();
            state.failures = 0;
            state.due = now + kSendInterval;
            return;
        case AttemptOutcome::Retryable:
            if (state.failures < std::numeric_limits<std::uint32_t>::max())
                state.failures += 1;
            // Its counters are lost with it; newer ones make the next body.
            if (state.pending && state.pending->attempts >= kMaxAttempts)
                state.pending.reset();
            // Replaces the 60 s that build_batch set. Dropping a body does not reset the streak:
            // three failures in a row wait 120, 240 and 480 s, and the last wait applies to the
            // next body.
            state.due = now + retry_delay(state.failures);
            return;
        case AttemptOutcome::Permanent: {
            state.pending.reset();
            // Set before the lock is taken, so the sender stops even if the aggregator turns out
            // to be poisoned.
            state.stopped = true;
            auto guard = recorder.aggregator().lock();
            if (guard.poisoned())
                return;
            // record() checks this flag under the same lock, so no counter can be added after the
            // clear.
            guard->closed = true;
            guard->entries.clear();
            guard->entries.shrink_to_fit();
            return;
        }
    }
}

// ---- Judging a reply -------------------------------------------------------

AttemptOutcome judge_reply(std::optional<std::uint16_t> status, ReplyBody body_end,
                           std::string_view body) {
    if (!status)
        return AttemptOutcome::Retryable;
    const std::uint16_t code = *status;
    const bool retryable = code == 408 || code == 429 || (code >= 500 && code <= 599);
    // Decided before the body is looked at: a 404 is permanent even when its body could not be
    // read, while a 503 goes on to be retried.
    if (code != 200 && !retryable)
        return AttemptOutcome::Permanent;
    if (body_end != ReplyBody::Complete || body.size() > kMaxBodyBytes)
        return AttemptOutcome::Retryable;
    if (code != 200)
        return AttemptOutcome::Retryable;
    const auto ack = transport::read_acknowledgement(body);
    // A 200 whose acknowledgement cannot be read, or does not report success, keeps the batch
    // pending for another attempt.
    return ack && ack->success ? AttemptOutcome::Delivered : AttemptOutcome::Retryable;
}

}  // namespace operations
