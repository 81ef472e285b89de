#include "native-app/main/crash_markers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "native-core/base/files/private_folder.hpp"
#include "native-core/base/files/state_file.hpp"
#include "native-core/base/panic.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/base/text.hpp"
#include "native-core/base/version.hpp"

namespace main {

// The records' JSON forms: fields in this order, written compact. A marker
// read back refuses unknown keys and takes the array form as well.
strict_json::Record<ActiveMarker> json_record(strict_json::Tag<ActiveMarker>) {
    return strict_json::Record<ActiveMarker>(
               "ActiveMarker", {strict_json::UnknownKeys::refuse, strict_json::ArrayForm::exact})
        .field("schemaVersion", &ActiveMarker::schema_version)
        .field("appVersion", &ActiveMarker::app_version)
        .field("startedAtMs", &ActiveMarker::started_at_ms);
}

strict_json::Record<CrashRecord> json_record(strict_json::Tag<CrashRecord>) {
    return strict_json::Record<CrashRecord>("CrashRecord")
        .field("schemaVersion", &CrashRecord::schema_version)
        .field("reason", &CrashRecord::reason)
        .field("appVersion", &CrashRecord::app_version)
        .field("observedAtMs", &CrashRecord::observed_at_ms)
        .field("sessionStartedAtMs", &CrashRecord::session_started_at_ms,
               strict_json::Presence::required);
}

namespace {

std::string system_text(std::error_code error) {
    return error.message();
}
std::string errno_text() {
    return system_text({errno, std::system_category()});
}

// The crash-record writer's steps; the marker follows the same ones.
base::Status replace_small_file(const std::filesystem::path& target, std::string_view bytes) {
    if (bytes.size() > kMaxMarkerBytes)
        return base::fail(std::string(kOversizedRecord));

    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return base::fail(errno_text());
    } else if (S_ISDIR(info.st_mode)) {
        return base::fail(std::string(kTargetNotAFile));
    } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        // A file or a link: the link itself goes, never what it points at.
        return base::fail(errno_text());
    }
    // Exclusive and without following links: should anything appear at the
    // path meanwhile, the write fails instead of landing somewhere else.
    if (const auto error = base::create_file_exclusive(target, bytes))
        return base::fail(system_text(error));
    return base::ok();
}

// Whether `text` is a marker whose write stopped part way: nothing at all,
// or the start of the compact form that serialize_active_marker writes, cut
// short. A disk that was full when the marker was created leaves one, and
// the run that left it never got its recorder, so nothing would have
// removed the marker at its exit: it says nothing about how that run ended.
bool cut_off_marker(std::string_view text) {
    std::size_t at = 0;
    bool ran_out = false;  // the text ended inside the form
    const auto literal = [&](std::string_view expected) {
        if (ran_out)
            return true;
        const std::string_view rest = text.substr(at);
        if (rest.size() < expected.size()) {
            ran_out = true;
            return expected.starts_with(rest);
        }
        if (!rest.starts_with(expected))
            return false;
        at += expected.size();
        return true;
    };
    const auto number = [&] {
        if (ran_out)
            return true;
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        ran_out = at == text.size();
        return ran_out || at > from;
    };
    const auto string_body = [&] {
        if (ran_out)
            return true;
        while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
        ran_out = at >= text.size();
        return true;
    };
    return literal(R"({"schemaVersion":)") && number() && literal(R"(,"appVersion":")") &&
           string_body() && literal(R"(","startedAtMs":)") && number() && literal("}") && ran_out;
}

// The recorder the panic hook writes for, and the hook that was installed
// before ours.
std::atomic<std::weak_ptr<CrashRecorder>> g_hook_recorder;
std::atomic<base::PanicHook> g_previous_hook{nullptr};

void crash_panic_hook(std::string_view message) noexcept {
    record_panic_crash(message);
    if (const base::PanicHook previous = g_previous_hook.load())
        previous(message);
}

}  // namespace

// ---- records ---------------------------------------------------------------

base::Result<std::string> serialize_active_marker(const ActiveMarker& marker) {
    // The writer would patch bad bytes into U+FFFD; a record that cannot be
    // written as it is gets no file at all.
    if (!base::is_valid_utf8(marker.app_version))
        return base::fail(std::string(kInvalidRecord));
    return strict_json::write(marker);
}

base::Result<std::string> serialize_crash_record(const CrashRecord& record) {
    if (!base::is_valid_utf8(record.reason) || !base::is_valid_utf8(record.app_version))
        return base::fail(std::string(kInvalidRecord));
    return strict_json::write(record);
}

std::optional<ActiveMarker> parse_active_marker(std::string_view text) {
    auto marker = strict_json::read<ActiveMarker>(text, {.max_bytes = kMaxMarkerBytes});
    if (!marker)
        return std::nullopt;
    return std::move(*marker);
}

base::Status write_crash_record(const std::filesystem::path& target, const CrashRecord& record) {
    const auto json = serialize_crash_record(record);
    if (!json)
        return tl::unexpected(json.error());
    return replace_small_file(target, *json);
}

// ---- recorder --------------------------------------------------------------

CrashRecorder::CrashRecorder(std::filesystem::path marker_path, std::filesystem::path crash_path,
                             std::uint64_t started_at_ms, const base::Clock& clock)
    : marker_path_(std::move(marker_path)),
      crash_path_(std::move(crash_path)),
      started_at_ms_(started_at_ms),
      clock_(clock) {}

CrashRecorder::~CrashRecorder() {
    mark_clean_exit(*this);
}

void mark_clean_exit(CrashRecorder& recorder) {
    // Once only: a later call must not delete a marker that a newer run (or
    // a test) has written since.
    if (recorder.clean_exit_.exchange(true))
        return;
    ::unlink(recorder.marker_path_.c_str());
}

base::Result<std::shared_ptr<CrashRecorder>> open_crash_recorder(
    const std::filesystem::path& data_folder, const base::Clock& clock) {
    std::error_code error;
    error = base::create_private_directories(data_folder);
    if (error)
        return base::fail(system_text(error));

    const auto marker_path = data_folder / kActiveMarkerName;
    const auto crash_path = data_folder / kCrashRecordName;
    const std::uint64_t now = clock.wall_ms();

    // Anything at the marker path means the previous run never reached its
    // clean exit, even when what is there cannot be read; only a marker
    // whose own write was cut off is no sign of that (it is replaced below).
    struct stat info {};
    const auto read = ::lstat(marker_path.c_str(), &info) == 0
                          ? std::optional(base::read_state_file(marker_path, kMaxMarkerBytes))
                          : std::nullopt;
    if (read && !(read->ok() && cut_off_marker(read->bytes))) {
        std::optional<std::uint64_t> previous_start;
        if (read->ok()) {
            const auto marker = parse_active_marker(read->bytes);
            // A start in the future belongs to a clock that was wrong then
            // or is wrong now; either way it says nothing about that run.
            if (marker && marker->schema_version == kMarkerSchemaVersion &&
                marker->started_at_ms <= now)
                previous_start = marker->started_at_ms;
        }
        const CrashRecord record{kMarkerSchemaVersion, std::string(kUncleanExitReason),
                                 std::string(base::kAppVersion), now, previous_start};
        // Without the record the old marker is the only trace of that run:
        // leave it for the next start.
        if (auto written = write_crash_record(crash_path, record); !written)
            return tl::unexpected(written.error());
    }

    const auto marker =
        serialize_active_marker({kMarkerSchemaVersion, std::string(base::kAppVersion), now});
    if (!marker)
        return tl::unexpected(marker.error());
    if (auto written = replace_small_file(marker_path, *marker); !written)
        return tl::unexpected(written.error());

    return std::make_shared<CrashRecorder>(marker_path, crash_path, now, clock);
}

void install_crash_panic_hook(const std::shared_ptr<CrashRecorder>& recorder) {
    g_hook_recorder.store(recorder);
    const base::PanicHook previous = base::set_panic_hook(&crash_panic_hook);
    // Installing again (a second recorder in the same process) must not
    // chain our hook to itself.
    if (previous != &crash_panic_hook)
        g_previous_hook.store(previous);
}

void record_panic_crash(std::string_view /*message*/) noexcept {
    try {
        const std::shared_ptr<CrashRecorder> recorder = g_hook_recorder.load().lock();
        if (!recorder)
            return;
        const CrashRecord record{kMarkerSchemaVersion, std::string(kPanicReason),
                                 std::string(base::kAppVersion), recorder->clock().wall_ms(),
                                 recorder->started_at_ms()};
        // A panic always ends this process, and nothing unwinds to release
        // the recorder. Remove the marker as that release would, so that the
        // next start keeps this record instead of replacing it with an
        // "unclean_exit" one; without a record the marker stays as the trace.
        if (write_crash_record(recorder->crash_path(), record))
            mark_clean_exit(*recorder);
    } catch (...) {
        // Nothing may escape a panic hook; the process ends either way.
    }
}

}  // namespace main
