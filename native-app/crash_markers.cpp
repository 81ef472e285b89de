#include "crash_markers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/panic.hpp"
#include "base/state_file.hpp"

namespace main {
namespace {

std::string system_text(std::error_code error) { return error.message(); }
std::string errno_text() { return system_text({errno, std::system_category()}); }

// ---- marker reader -------------------------------------------------------

// Reads the three marker values from the SAX events of one JSON text,
// refusing everything but the flat object or the flat three-value array.
class MarkerReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    enum Field : int { schema_version = 0, app_version = 1, started_at_ms = 2, none = -1 };

    ActiveMarker marker;

    bool complete() const { return finished_ && seen_ == kAllSeen; }

    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t value) override {
        // Negative integers arrive here ("-0" too); only the latter is a
        // value the fields can hold.
        return value == 0 && number(0);
    }
    bool number_unsigned(number_unsigned_t value) override { return number(value); }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t& value) override {
        if (next_field() != Field::app_version) return false;
        seen(Field::app_version);
        marker.app_version = std::move(value);
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        if (shape_ != Shape::undecided) return false;  // nested values are not marker fields
        shape_ = Shape::object;
        return true;
    }
    bool key(string_t& name) override {
        if (name == "schemaVersion") {
            current_ = Field::schema_version;
        } else if (name == "appVersion") {
            current_ = Field::app_version;
        } else if (name == "startedAtMs") {
            current_ = Field::started_at_ms;
        } else {
            return false;  // unknown field
        }
        const unsigned bit = 1U << current_;
        if ((seen_ & bit) != 0) return false;  // repeated field
        return true;
    }
    bool end_object() override {
        finished_ = true;
        return seen_ == kAllSeen;
    }
    bool start_array(std::size_t) override {
        if (shape_ != Shape::undecided) return false;
        shape_ = Shape::array;
        return true;
    }
    bool end_array() override {
        finished_ = true;
        return seen_ == kAllSeen;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Shape : std::uint8_t { undecided, object, array };
    static constexpr unsigned kAllSeen = 0b111;

    // The field the next value belongs to: named by the key in an object,
    // by position in an array. A bare value at the top is no marker.
    Field next_field() {
        if (shape_ == Shape::object) return std::exchange(current_, Field::none);
        if (shape_ == Shape::array && position_ <= Field::started_at_ms)
            return static_cast<Field>(position_++);
        return Field::none;
    }

    void seen(Field field) { seen_ |= 1U << field; }

    bool number(std::uint64_t value) {
        const Field field = next_field();
        if (field == Field::schema_version) {
            if (value > 255) return false;
            marker.schema_version = static_cast<std::uint8_t>(value);
        } else if (field == Field::started_at_ms) {
            marker.started_at_ms = value;
        } else {
            return false;
        }
        seen(field);
        return true;
    }

    Shape shape_ = Shape::undecided;
    Field current_ = Field::none;
    int position_ = 0;
    unsigned seen_ = 0;
    bool finished_ = false;
};

// ---- writer ----------------------------------------------------------------

// The crash-record writer's steps; the marker follows the same ones.
base::Status replace_small_file(const std::filesystem::path& target, std::string_view bytes) {
    if (bytes.size() > kMaxMarkerBytes) return base::fail(std::string(kOversizedRecord));

    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
        if (errno != ENOENT) return base::fail(errno_text());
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

// The recorder the panic hook writes for, and the hook that was installed
// before ours.
std::atomic<std::weak_ptr<CrashRecorder>> g_hook_recorder;
std::atomic<base::PanicHook> g_previous_hook{nullptr};

void crash_panic_hook(std::string_view message) noexcept {
    record_panic_crash(message);
    if (const base::PanicHook previous = g_previous_hook.load()) previous(message);
}

}  // namespace

// ---- records ---------------------------------------------------------------

base::Result<std::string> serialize_active_marker(const ActiveMarker& marker) {
    try {
        nlohmann::ordered_json json;
        json["schemaVersion"] = marker.schema_version;
        json["appVersion"] = marker.app_version;
        json["startedAtMs"] = marker.started_at_ms;
        return json.dump();
    } catch (const std::exception&) {
        return base::fail(std::string(kInvalidRecord));
    }
}

base::Result<std::string> serialize_crash_record(const CrashRecord& record) {
    try {
        nlohmann::ordered_json json;
        json["schemaVersion"] = record.schema_version;
        json["reason"] = record.reason;
        json["appVersion"] = record.app_version;
        json["observedAtMs"] = record.observed_at_ms;
        if (record.session_started_at_ms) {
            json["sessionStartedAtMs"] = *record.session_started_at_ms;
        } else {
            json["sessionStartedAtMs"] = nullptr;
        }
        return json.dump();
    } catch (const std::exception&) {
        return base::fail(std::string(kInvalidRecord));
    }
}

std::optional<ActiveMarker> parse_active_marker(std::string_view text) {
    // The JSON library skips a byte-order mark; a marker never has one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    MarkerReader reader;
    try {
        const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                                      nlohmann::json::input_format_t::json,
                                                      /*strict=*/true);
        if (!parsed || !reader.complete()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.marker);
}

base::Status write_crash_record(const std::filesystem::path& target, const CrashRecord& record) {
    const auto json = serialize_crash_record(record);
    if (!json) return tl::unexpected(json.error());
    return replace_small_file(target, *json);
}

// ---- recorder --------------------------------------------------------------

CrashRecorder::CrashRecorder(std::filesystem::path marker_path, std::filesystem::path crash_path,
                             std::uint64_t started_at_ms, const base::Clock& clock)
    : marker_path_(std::move(marker_path)),
      crash_path_(std::move(crash_path)),
      started_at_ms_(started_at_ms),
      clock_(clock) {}

CrashRecorder::~CrashRecorder() { mark_clean_exit(*this); }

void mark_clean_exit(CrashRecorder& recorder) {
    // Once only: a later call must not delete a marker that a newer run (or
    // a test) has written since.
    if (recorder.clean_exit_.exchange(true)) return;
    ::unlink(recorder.marker_path_.c_str());
}

base::Result<std::shared_ptr<CrashRecorder>> open_crash_recorder(
    const std::filesystem::path& data_folder, const base::Clock& clock) {
    std::error_code error;
    std::filesystem::create_directories(data_folder, error);
    if (error) return base::fail(system_text(error));

    const auto marker_path = data_folder / kActiveMarkerName;
    const auto crash_path = data_folder / kCrashRecordName;
    const std::uint64_t now = clock.wall_ms();

    // Anything at the marker path means the previous run never reached its
    // clean exit, even when what is there cannot be read.
    struct stat info {};
    if (::lstat(marker_path.c_str(), &info) == 0) {
        std::optional<std::uint64_t> previous_start;
        const auto read = base::read_state_file(marker_path, kMaxMarkerBytes);
        if (read.ok()) {
            const auto marker = parse_active_marker(read.bytes);
            // A start in the future belongs to a clock that was wrong then
            // or is wrong now; either way it says nothing about that run.
            if (marker && marker->schema_version == kMarkerSchemaVersion &&
                marker->started_at_ms <= now)
                previous_start = marker->started_at_ms;
        }
        const CrashRecord record{kMarkerSchemaVersion, std::string(kUncleanExitReason),
                                 std::string(kAppVersion), now, previous_start};
        // Without the record the old marker is the only trace of that run:
        // leave it for the next start.
        if (auto written = write_crash_record(crash_path, record); !written)
            return tl::unexpected(written.error());
    }

    const auto marker = serialize_active_marker({kMarkerSchemaVersion, std::string(kAppVersion), now});
    if (!marker) return tl::unexpected(marker.error());
    if (auto written = replace_small_file(marker_path, *marker); !written)
        return tl::unexpected(written.error());

    return std::make_shared<CrashRecorder>(marker_path, crash_path, now, clock);
}

void install_crash_panic_hook(const std::shared_ptr<CrashRecorder>& recorder) {
    g_hook_recorder.store(recorder);
    const base::PanicHook previous = base::set_panic_hook(&crash_panic_hook);
    // Installing again (a second recorder in the same process) must not
    // chain our hook to itself.
    if (previous != &crash_panic_hook) g_previous_hook.store(previous);
}

void record_panic_crash(std::string_view /*message*/) noexcept {
    try {
        const std::shared_ptr<CrashRecorder> recorder = g_hook_recorder.load().lock();
        if (!recorder) return;
        const CrashRecord record{kMarkerSchemaVersion, std::string(kPanicReason),
                                 std::string(kAppVersion), recorder->clock().wall_ms(),
                                 recorder->started_at_ms()};
        // A panic always ends this process, and nothing unwinds to release
        // the recorder. Remove the marker as that release would, so that the
        // next start keeps this record instead of replacing it with an
        // "unclean_exit" one; without a record the marker stays as the trace.
        if (write_crash_record(recorder->crash_path(), record)) mark_clean_exit(*recorder);
    } catch (...) {
        // Nothing may escape a panic hook; the process ends either way.
    }
}

}  // namespace main
