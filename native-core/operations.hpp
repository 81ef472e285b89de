// Operation telemetry: how often the program's main operations succeed, fail
// or are unavailable, and how long they take. This module owns the
// measurement handle that other subsystems hold around an operation, the
// process-wide recorder that folds measurements into at most 48 counters,
// the install id file, and the building and settling of the batches that the
// sender task posts (operations_sender.hpp holds the task itself). A batch
// carries the counters, a random install id, the platform and the
// application version; never account data.
//
// Callers: every subsystem measures, from any thread (UI thread and runtime
// workers included); core start-up installs the recorder and loads the
// install id; only the sender task builds and settles batches.
//
// Locks: the recorder has one aggregator lock. Recording only tries it and
// drops the sample when it is busy, so a measurement never blocks its
// caller. Building and settling a batch wait for it. The install id sits
// behind a leaf mutex of its own, taken under the aggregator lock while a
// batch is written and never the other way round.
//
// `load_install_id` reads and writes a file: blocking pool only. Everything
// else is quick and may run anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"

namespace recognition_store {
struct RecoveryRecord;
class RecognitionStore;
}  // namespace recognition_store

namespace operations {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
// Monotonic time since the sender task started.
using SinceStart = std::chrono::nanoseconds;

// ---- Codes -----------------------------------------------------------------

// One byte each; the name is the text sent.
enum class Operation : std::uint8_t {
    AppStart = 0,
    AppQuit = 1,
    WindowOpen = 2,
    WindowClose = 3,
    StartupPreference = 4,
    TrackingStart = 5,
    TrackingStop = 6,
    TrackingPersist = 7,
    RecognitionScan = 8,
    RecognitionLoad = 9,
    RecognitionPersist = 10,
    RecognitionIdentify = 11,
    CatalogLoad = 12,
    CatalogRefresh = 13,
    CatalogPersist = 14,
    SqliteOpen = 15,
    SqliteRecovery = 16,
    UpdateCheck = 17,
    UpdateDownload = 18,
    UpdateInstall = 19,
    UpdatePrompt = 20,
};

enum class Outcome : std::uint8_t { Success = 0, Failure = 1, Unavailable = 2 };

// "app.start" … "update.prompt"; "success", "failure", "unavailable".
std::string_view operation_name(Operation operation);
std::string_view outcome_name(Outcome outcome);

// ---- Limits and timing -----------------------------------------------------

inline constexpr std::size_t kMaxEntries = 48;
inline constexpr std::uint32_t kMaxCount = 1'000'000;
inline constexpr std::uint64_t kMaxDurationMs = 3'600'000;           // one hour
inline constexpr std::uint64_t kMaxDurationTotalMs = 3'600'000'000;  // a thousand hours
inline constexpr std::size_t kMaxBodyBytes = 16'384;                 // a batch, inclusive
inline constexpr std::chrono::seconds kSendInterval{60};
// An instant is current from 604740 s (seven days less a minute) before now
// to 300 s after now by the wall clock; counters outside are dropped.
inline constexpr std::chrono::seconds kMaxAge{604'740};
inline constexpr std::chrono::seconds kMaxAhead{300};
// A few routine successes wait up to this long for company.
inline constexpr std::chrono::seconds kQuietHold{300};
inline constexpr std::uint64_t kQuietMaxCount = 11;
inline constexpr std::chrono::seconds kMaxRetryDelay{1'800};
// A batch that failed this many attempts is dropped with its counters.
inline constexpr std::uint8_t kMaxAttempts = 3;

inline constexpr std::string_view kBatchType = "desktop.operations";
inline constexpr std::uint32_t kBatchVersion = 1;
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kInstallIdFileName = "operations-install-id";

// ---- Measuring -------------------------------------------------------------

// One outcome of one operation, as it is handed to the recorder.
struct OperationRecord {
    Operation operation = Operation::AppStart;
    Outcome outcome = Outcome::Failure;
    MonoTime started{};
    WallTime started_at{};
    bool armed = false;  // only armed records are counted
};

// The handle a subsystem holds while an operation runs. Finishing it
// records the outcome; dropping it while armed records its current outcome,
// "failure" unless set, so an operation abandoned by an error path or a
// cancellation counts as failed; discarding it records nothing. Move-only:
// the moved-from handle is disarmed.
class OperationMeasurement {
  public:
    explicit OperationMeasurement(OperationRecord record) : record_(record) {}
    OperationMeasurement(OperationMeasurement&& other) noexcept;
    OperationMeasurement& operator=(OperationMeasurement&& other) noexcept;
    OperationMeasurement(const OperationMeasurement&) = delete;
    OperationMeasurement& operator=(const OperationMeasurement&) = delete;
    ~OperationMeasurement();

    // The outcome recorded if the handle is dropped from now on.
    void set_outcome(Outcome outcome) { record_.outcome = outcome; }
    const OperationRecord& record() const { return record_; }

  private:
    friend void finish_operation(OperationMeasurement measurement, Outcome outcome);
    friend void discard_operation(OperationMeasurement measurement);
    OperationRecord record_;
};

// An armed measurement with outcome "failure", started now on both clocks.
[[nodiscard]] OperationMeasurement begin_operation(Operation operation);
// Sets the outcome and records it.
void finish_operation(OperationMeasurement measurement, Outcome outcome);
// Disarms the measurement: nothing is recorded.
void discard_operation(OperationMeasurement measurement);

// Folds an armed record into the installed recorder, timed up to now.
// Nothing happens without a recorder; never blocks, never fails.
void record_operation(const OperationRecord& record);

// The "sqlite.recovery" record of one recovery of the recognition database:
// "success" when it ended with a usable store, else "failure".
OperationRecord recovery_operation(const recognition_store::RecoveryRecord& recovery);
// Records it; fits `recognition_store::OpenObservers::record_recovery`.
void record_recovery(const recognition_store::RecoveryRecord& recovery);

// Opens the recognition database at `database`, recorded as "sqlite.open"; a
// recovery made on the way is recorded as "sqlite.recovery". Blocking: the
// blocking pool only.
base::Result<recognition_store::RecognitionStore> open_recognition_store(
    const std::filesystem::path& database);

// ---- Recorder --------------------------------------------------------------

// One counter: the outcomes of one operation with one result.
struct OperationEntry {
    Operation operation = Operation::AppStart;
    Outcome outcome = Outcome::Failure;
    std::uint32_t count = 0;              // 1 to kMaxCount
    std::uint64_t duration_ms_total = 0;  // at most kMaxDurationTotalMs
    std::uint64_t duration_ms_max = 0;    // at most kMaxDurationMs
    WallTime first_seen{};                // wall-clock start of the first measurement
    std::string timestamp;                // first_seen as RFC 3339 UTC with milliseconds
};

struct Aggregator {
    std::vector<OperationEntry> entries;  // in order of first appearance
    bool closed = false;                  // telemetry refused for this run: keep nothing
};

// Where the recorder's wake-up goes; the sender's side implements it.
class WakeSignal {
  public:
    virtual ~WakeSignal() = default;
    // Any thread; must not block.
    virtual void fire() noexcept = 0;
};

class OperationsRecorder {
  public:
    explicit OperationsRecorder(std::shared_ptr<WakeSignal> wake = nullptr)
        : wake_(std::move(wake)) {}
    OperationsRecorder(const OperationsRecorder&) = delete;
    OperationsRecorder& operator=(const OperationsRecorder&) = delete;

    // Folds `record` in, its duration measured up to `now`. Drops the sample
    // when the record is not armed, the lock is busy or poisoned, the
    // aggregator is closed, the counter is saturated, or a new key would be
    // the 49th.
    void record(const OperationRecord& record, MonoTime now);

    // Keeps the first valid id for the recorder's life; true when this call set it.
    bool set_install_id(std::string_view id);
    std::optional<std::string> install_id() const;

    // Asks the sender for a cycle now.
    void wake() const noexcept;

    base::Guarded<Aggregator>& aggregator() { return aggregator_; }

  private:
    base::Guarded<Aggregator> aggregator_;
    std::shared_ptr<WakeSignal> wake_;
    mutable std::mutex install_id_mutex_;
    std::optional<std::string> install_id_;
};

// Makes `recorder` the process's recorder unless one is already installed;
// true when this call installed it. An installed recorder is never replaced
// and lives until the process ends.
bool install_recorder(std::shared_ptr<OperationsRecorder> recorder);
// The installed recorder, or null.
OperationsRecorder* installed_recorder() noexcept;

// Hands `id` to the installed recorder (when there is one and the id is valid).
void set_install_id(std::string_view id);
// Fires the installed recorder's wake-up signal; the quit path uses it after
// recording "app.quit".
void wake_sender() noexcept;

// Telemetry is recorded only by the installed flavour while it is online.
constexpr bool telemetry_enabled(bool online, bool installed) {
    return online && installed;
}

// ---- Install id ------------------------------------------------------------

// Exactly 32 characters, each 0 to 9 or a to f.
bool is_valid_install_id(std::string_view id);

// The id kept in "operations-install-id" in `data_folder`, surrounding white
// space tolerated. A missing file, or one whose text is not a valid id
// (upper-case digits included), is replaced by a new random id, written
// through a temporary file and an atomic rename. Nothing when the file
// cannot be read for another reason (nothing is created then) or the new id
// cannot be written. Blocking.
std::optional<std::string> load_install_id(const std::filesystem::path& data_folder);

// ---- Batches ---------------------------------------------------------------

// The body last handed out and not yet accepted.
struct PendingBatch {
    std::string body;
    WallTime earliest{};  // first-seen times of its counters
    WallTime latest{};
    std::uint8_t attempts = 0;  // hand-outs so far
};

// The sender's retry state; only build_batch and finish_batch change it.
struct BatchState {
    std::optional<PendingBatch> pending;
    std::uint32_t failures = 0;  // consecutive retryable failures, saturating
    SinceStart due = kSendInterval;
    bool stopped = false;  // refused by the service, or the recorder is unusable
};

enum class AttemptOutcome : std::uint8_t { Delivered, Retryable, Permanent };

// The body to post now, or nothing (stopped, not due, nothing current to
// send, or only a few routine successes younger than five minutes). Resends
// the pending body while its counters are current; otherwise takes up to 48
// counters, as many as fit in 16384 bytes, out of the recorder. Sets the
// next due time whenever it looks at the counters. A poisoned recorder lock
// stops the sender: nothing could ever be settled again.
std::optional<std::string> build_batch(OperationsRecorder& recorder, BatchState& state,
                                       SinceStart now, WallTime wall_now);

// Settles the attempt made with the last body. Delivered: the pending body
// goes and the next batch is due in 60 s. Retryable: the failure streak
// grows and sets the wait; a body attempted three times is dropped with its
// counters. Permanent: the sender stops and the recorder is closed and
// emptied for the rest of the run.
void finish_batch(OperationsRecorder& recorder, BatchState& state, SinceStart now,
                  AttemptOutcome outcome);

// The wait after `failures` consecutive retryable failures:
// min(60 s × 2^min(failures, 5), 1800 s).
std::chrono::seconds retry_delay(std::uint32_t failures);

// Whether `instant` is current at `now`.
bool is_current(WallTime instant, WallTime now);

// The compact batch body of `entries`: "type", "version", "device"
// ("platform", "appVersion"), "installId" when a valid one is given, and
// "events", in that order.
std::string write_batch_body(std::span<const OperationEntry> entries,
                             std::optional<std::string_view> install_id);

// "2024-03-05T07:08:09.123Z": UTC, milliseconds truncated.
std::string format_timestamp(WallTime instant);

// ---- Judging a reply -------------------------------------------------------

// How reading a reply body ended.
enum class ReplyBody : std::uint8_t {
    Complete,    // all of it, at most kMaxBodyBytes
    Unreadable,  // reading failed, or it ran past kMaxBodyBytes
};

// The outcome of one post: no status (no reply at all) and 408, 429 and
// 5xx are retryable; 200 is delivered only with a readable acknowledgement
// whose "success" is true; every other status is permanent. An unreadable
// body never turns a permanent status into a retryable one.
AttemptOutcome judge_reply(std::optional<std::uint16_t> status, ReplyBody body_end,
                           std::string_view body);

}  // namespace operations
