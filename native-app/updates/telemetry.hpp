// The update telemetry log: outcomes of update steps taken just before the
// program quits for the installer, which the in-memory operations telemetry
// would lose, are appended to "update-telemetry.jsonl" in the data folder,
// one compact JSON object per line. The next start claims the file under a
// numbered name ("update-telemetry.claimed.<n>.jsonl", at most 8 kept), and
// once that start is acknowledged the claimed files are read, turned back
// into operation outcomes and handed to the operations telemetry.
//
// Threads: appends come from the install job's blocking-pool thread; the
// claim runs once on the start-up thread before any append; the drain runs
// on the blocking pool. The log's folder is a set-once value, safe to read
// from any thread. Everything here is blocking file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "native-core/operations.hpp"

namespace updates {

inline constexpr std::string_view kTelemetryFileName = "update-telemetry.jsonl";
inline constexpr std::size_t kMaxClaimedTelemetryFiles = 8;
inline constexpr std::size_t kMaxEntriesPerClaimedFile = 16;
inline constexpr std::size_t kMaxClaimedFileBytes = 65'536;

// One line of the log.
struct Entry {
    operations::Operation operation = operations::Operation::AppStart;
    operations::Outcome outcome = operations::Outcome::Failure;
    std::optional<std::string> target;

    bool operator==(const Entry&) const = default;
};

// The line of `entry`, without its line feed: {"operation":…,"outcome":…}
// and "target" only when there is one.
std::string write_entry(const Entry& entry);
// One line back into an entry; unknown keys are skipped; nothing when
// "operation" or "outcome" is missing or names nothing known.
std::optional<Entry> parse_entry(std::string_view line);

// Appends one line to the log in the folder set by the first claim, and
// flushes it to disk; does nothing before that claim.
std::error_code append_update_telemetry(const Entry& entry);
// The same into `folder`, set or not.
std::error_code append_update_telemetry_to(const std::filesystem::path& folder, const Entry& entry);
// {"update.install", "success", version}.
std::error_code append_install_success(std::string_view version);

// The number of a claimed file's name: "update-telemetry.claimed." and
// ".jsonl" around an unsigned 64-bit decimal number, one leading "+"
// accepted; nothing for any other name.
std::optional<std::uint64_t> parse_claimed_telemetry_name(const std::filesystem::path& entry);

// The claimed files of `data_folder`, lowest number first.
std::vector<std::pair<std::uint64_t, std::filesystem::path>> list_claimed_telemetry(
    const std::filesystem::path& data_folder, std::error_code& error);

// Claims the live log without setting the process's log folder.
void claim_update_telemetry_in(const std::filesystem::path& data_folder);

// Reads and deletes the claimed files, the eight lowest numbers at most (a
// file that cannot be read, or is above 64 KiB, or cannot be deleted stays,
// unforwarded, and still counts among the eight) and returns their
// outcomes in order, at most 16 per file; a successful install whose target is not the running
// version counts as failed, one without a target not at all.
std::vector<std::pair<operations::Operation, operations::Outcome>> collect_claimed_telemetry(
    const std::filesystem::path& data_folder);

// With `forward` (the start-up acknowledgement succeeded): collects the
// claimed files and records each outcome as one instant occurrence in the
// operations telemetry. Without it nothing happens.
void drain_claimed_telemetry(const std::filesystem::path& data_folder, bool forward);

namespace detail {
// Tests only: forgets the log folder so that a test can claim again.
void reset_telemetry_folder_for_test();
}  // namespace detail

}  // namespace updates
