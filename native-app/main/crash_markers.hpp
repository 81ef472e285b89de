// Crash markers: the record of runs that did not end in order.
//
// While an instance runs, "native-session-active.json" in the data folder
// says so. Start-up opens the `CrashRecorder` right after taking the
// single-instance lock: a marker left behind by the previous run becomes a
// "native-crash.json" record with the reason "unclean_exit", then this run's
// marker is written. The panic hook writes a record for a programming error
// on any thread. An orderly shutdown removes the marker (`mark_clean_exit`),
// and so does releasing the last holder of the recorder. The program itself
// never reads "native-crash.json"; it is there for people and support tools.
//
// Both files are at most 512 bytes and are replaced by deleting the old file
// and creating the new one exclusively (never through a link), written in
// full and flushed; there is no temporary sibling. A file that cannot be
// written in full (a full disk) is removed again, never left empty or cut
// off, and a marker found empty or cut off is no sign of an unclean exit:
// the run that left it never had a recorder to remove it.
//
// Threads: start-up and shutdown on the main thread, the hook on whichever
// thread panics. Blocking file I/O, but only a few hundred bytes at start-up,
// at exit and while the process ends. No locks: the clean-exit flag is one
// atomic exchange, and the hook reaches the recorder through an atomic weak
// reference, so it never keeps the recorder alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"

namespace main {

inline constexpr std::string_view kActiveMarkerName = "native-session-active.json";
inline constexpr std::string_view kCrashRecordName = "native-crash.json";
inline constexpr std::size_t kMaxMarkerBytes = 512;
inline constexpr std::uint8_t kMarkerSchemaVersion = 1;

inline constexpr std::string_view kUncleanExitReason = "unclean_exit";
// The reason of a record written by the panic hook.
inline constexpr std::string_view kPanicReason = "panic";

// What start-up prints, and then goes on, when the recorder cannot open.
inline constexpr std::string_view kRecordingUnavailable =
    "Native crash recording is unavailable for this session.";
inline constexpr std::string_view kInvalidRecord = "invalid crash record";
inline constexpr std::string_view kOversizedRecord = "oversized crash record";
inline constexpr std::string_view kTargetNotAFile = "crash record target is not a file";

// "native-session-active.json": this run is under way.
struct ActiveMarker {
    std::uint8_t schema_version = kMarkerSchemaVersion;
    std::string app_version;
    std::uint64_t started_at_ms = 0;

    friend bool operator==(const ActiveMarker&, const ActiveMarker&) = default;
};

// "native-crash.json": the last abnormal end that was noticed.
struct CrashRecord {
    std::uint8_t schema_version = kMarkerSchemaVersion;
    std::string reason;
    std::string app_version;
    std::uint64_t observed_at_ms = 0;
    // The start of the run that ended, when known.
    std::optional<std::uint64_t> session_started_at_ms;
};

// Compact JSON, fields in declaration order ("schemaVersion", "appVersion",
// "startedAtMs" / "schemaVersion", "reason", "appVersion", "observedAtMs",
// "sessionStartedAtMs"). Fails with "invalid crash record" when a text is not
// valid UTF-8.
base::Result<std::string> serialize_active_marker(const ActiveMarker& marker);
base::Result<std::string> serialize_crash_record(const CrashRecord& record);

// Reads a marker's text: a JSON object with exactly the three fields (none
// unknown, repeated or missing, each of its type and range), or the three
// values as an array in that order; only white space may follow. Anything
// else is nullopt. Whether its schema version is usable is the caller's
// question.
std::optional<ActiveMarker> parse_active_marker(std::string_view text);

// Shared by start-up, the launch routine and (weakly) the panic hook.
class CrashRecorder {
  public:
    CrashRecorder(std::filesystem::path marker_path, std::filesystem::path crash_path,
                  std::uint64_t started_at_ms, const base::Clock& clock);
    // The last holder letting go counts as a clean exit.
    ~CrashRecorder();
    CrashRecorder(const CrashRecorder&) = delete;
    CrashRecorder& operator=(const CrashRecorder&) = delete;

    const std::filesystem::path& marker_path() const { return marker_path_; }
    const std::filesystem::path& crash_path() const { return crash_path_; }
    std::uint64_t started_at_ms() const { return started_at_ms_; }
    const base::Clock& clock() const { return clock_; }

  private:
    friend void mark_clean_exit(CrashRecorder& recorder);

    std::filesystem::path marker_path_;
    std::filesystem::path crash_path_;
    std::uint64_t started_at_ms_;
    const base::Clock& clock_;
    std::atomic<bool> clean_exit_{false};  // one way: false, then true
};

// Notes an unfinished previous run (not for a marker that is empty or the
// cut-off start of one), then writes this run's marker. A failure
// is the sentence or system error text; start-up prints
// `kRecordingUnavailable` and goes on without a recorder. `clock` must
// outlive the recorder.
base::Result<std::shared_ptr<CrashRecorder>> open_crash_recorder(
    const std::filesystem::path& data_folder, const base::Clock& clock = base::system_clock());

// Installs the hook that writes a panic record, chaining the hook installed
// before. The hook keeps only a weak reference to `recorder`.
void install_crash_panic_hook(const std::shared_ptr<CrashRecorder>& recorder);

// Removes the active-session marker, the first time only; errors ignored.
void mark_clean_exit(CrashRecorder& recorder);

// Replaces `target` with `record`: deletes what is there (a file or a link;
// a directory is refused with "crash record target is not a file"), then
// creates the file exclusively, writes it in full and flushes it.
base::Status write_crash_record(const std::filesystem::path& target, const CrashRecord& record);

// The panic hook's body: writes a panic record for this run while the
// recorder still exists. Failures are ignored.
void record_panic_crash(std::string_view message) noexcept;

}  // namespace main
