/*
 * Carries the outcomes of update steps across a restart in small files of JSON lines. An append
 * writes one entry as a line to the live log; the claim at the next start renames that log to a
 * number above those already claimed and deletes the lowest numbers beyond the limit. Collecting
 * deletes each claimed file before parsing it and judges install results against the running
 * version, and draining hands the outcomes to the operations telemetry. The state shared in memory
 * is one folder path behind a mutex, set by the claim and read by the appends that name no folder,
 * so the claim has to come first.
 */
#include "native-app/updates/telemetry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "native-app/updates/updater.hpp"
#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/files/state_file.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/base/text.hpp"
#include "native-core/base/version.hpp"

namespace updates {
namespace {

constexpr std::string_view kClaimedPrefix = "update-telemetry.claimed.";
constexpr std::string_view kClaimedSuffix = ".jsonl";
// The name lookups try codes 0 up to this count, so 0 to 20 here. An operation whose code is 21 or
// higher could be written to the log, but its line would be dropped when read back, so this count
// must grow with the enum; the outcome count below works the same way.
constexpr std::uint8_t kOperationCount = 21;
constexpr std::uint8_t kOutcomeCount = 3;

// The folder the log lives in, set once by the first claim of the process.
struct TelemetryFolder {
    std::mutex mutex;
    std::optional<std::filesystem::path> folder;
};

TelemetryFolder& telemetry_folder() {
    static TelemetryFolder instance;
    return instance;
}

// Returns a copy, so the lock is released before the caller starts its file work.
std::optional<std::filesystem::path> current_folder() {
    auto& holder = telemetry_folder();
    std::lock_guard lock(holder.mutex);
    return holder.folder;
}

// A line as read, before its names are looked up.
struct RawEntry {
    std::string operation;
    std::string outcome;
    std::optional<std::string> target;
};

strict_json::Record<RawEntry> json_record(strict_json::Tag<RawEntry>) {
    return strict_json::Record<RawEntry>("UpdateTelemetryEntry",
                                         {.unknown_keys = strict_json::UnknownKeys::skip,
                                          .array_form = strict_json::ArrayForm::refused})
        .field("operation", &RawEntry::operation)
        .field("outcome", &RawEntry::outcome)
        .field("target", &RawEntry::target, strict_json::Presence::optional);
}

std::optional<operations::Operation> operation_named(std::string_view name) {
    for (std::uint8_t code = 0; code < kOperationCount; ++code) {
        const auto operation = static_cast<operations::Operation>(code);
        if (operations::operation_name(operation) == name)
            return operation;
    }
    return std::nullopt;
}

std::optional<operations::Outcome> outcome_named(std::string_view name) {
    for (std::uint8_t code = 0; code < kOutcomeCount; ++code) {
        const auto outcome = static_cast<operations::Outcome>(code);
        if (operations::outcome_name(outcome) == name)
            return outcome;
    }
    return std::nullopt;
}

// Call this directly after the failed system call, since a later call may overwrite errno. In a
// return statement the code is built before the descriptor's destructor runs, so closing the file
// cannot change it.
std::error_code telemetry_errno() {
    return {errno, std::generic_category()};
}

// The entries of one claimed file's text, at most 16.
void read_entries(std::string_view text, std::vector<Entry>& into) {
    // Counts parsed entries, not lines: blank or malformed lines are passed over without using up
    // the limit.
    std::size_t taken = 0;
    while (!text.empty() && taken < kMaxEntriesPerClaimedFile) {
        const auto end = text.find('\n');
        // Without a line feed, the end is npos and this takes all the remaining text, so a last
        // line that was never terminated is still tried.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (auto entry = parse_entry(line)) {
            into.push_back(std::move(*entry));
            ++taken;
        }
    }
}

}  // namespace

std::string write_entry(const Entry& entry) {
    strict_json::Writer out;
    out.begin_object()
        .key("operation")
        .string(operations::operation_name(entry.operation))
        .key("outcome")
        .string(operations::outcome_name(entry.outcome));
    if (entry.target)
        out.key("target").string(*entry.target);
    out.end_object();
    return std::move(out).take();
}

std::optional<Entry> parse_entry(std::string_view line) {
    if (line.empty())
        return std::nullopt;
    auto raw = strict_json::read<RawEntry>(line, {.max_bytes = kMaxClaimedFileBytes});
    if (!raw)
        return std::nullopt;
    const auto operation = operation_named(raw->operation);
    const auto outcome = outcome_named(raw->outcome);
    if (!operation || !outcome)
        return std::nullopt;
    return Entry{*operation, *outcome, std::move(raw->target)};
}

std::error_code append_update_telemetry_to(const std::filesystem::path& folder,
                                           const Entry& entry) {
    // The line feed joins the buffer before the write, so that the entry and its terminator go out
    // in the same call.
    const std::string line = write_entry(entry) + "\n";
    // Append mode places each write at the current end of the file. A symbolic link in place of
    // the log makes the open fail instead of being followed, and a newly created log is accessible
    // to its owner alone.
    base::UniqueFd fd(::open((folder / kTelemetryFileName).c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                             0600));
    if (!fd.valid())
        return telemetry_errno();
    // One write, so a line never interleaves with another writer's.
    const ssize_t written = ::write(fd.get(), line.data(), line.size());
    if (written < 0)
        return telemetry_errno();
    if (static_cast<std::size_t>(written) != line.size())
        return std::make_error_code(std::errc::io_error);
    // Forces the line to disk before success is reported, because the program may be about to
    // quit. An error here can be returned although the line is already in the file.
    if (::fsync(fd.get()) != 0)
        return telemetry_errno();
    return {};
}

std::error_code append_update_telemetry(const Entry& entry) {
    const auto folder = current_folder();
    // With no folder set the entry is dropped and the result still reads as success.
    if (!folder)
        return {};
    return append_update_telemetry_to(*folder, entry);
}

// The success recorded here is provisional: collect_claimed_telemetry compares this version with
// the one running after the restart and decides the final outcome.
std::error_code append_install_success(std::string_view version) {
    return append_update_telemetry(Entry{operations::Operation::UpdateInstall,
                                         operations::Outcome::Success, std::string(version)});
}

std::optional<std::uint64_t> parse_claimed_telemetry_name(const std::filesystem::path& entry) {
    const std::string name = entry.filename().string();
    std::string_view text(name);
    // The size test matters because prefix and suffix can share a dot:
    // "update-telemetry.claimed.jsonl" has 30 characters and passes both text tests, yet the two
    // parts need 31, and the subtraction below would wrap around.
    if (!text.starts_with(kClaimedPrefix) || !text.ends_with(kClaimedSuffix) ||
        text.size() < kClaimedPrefix.size() + kClaimedSuffix.size())
        return std::nullopt;
    text = text.substr(kClaimedPrefix.size(),
                       text.size() - kClaimedPrefix.size() - kClaimedSuffix.size());
    // std::from_chars accepts no plus sign, so one is taken off here. "+7" gives 7, while "++7"
    // fails the digit test.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), base::is_ascii_digit))
        return std::nullopt;
    std::uint64_t value = 0;
    // Digits alone can still exceed 64 bits: 18446744073709551616 is reported as out of range and
    // the name is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;  // overflow
    return value;
}

std::vector<std::pair<std::uint64_t, std::filesystem::path>> list_claimed_telemetry(
    const std::filesystem::path& data_folder, std::error_code& error) {
    std::vector<std::pair<std::uint64_t, std::filesystem::path>> claimed;
    error.clear();
    std::filesystem::directory_iterator it(data_folder, error);
    if (error)
        return claimed;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (const auto n = parse_claimed_telemetry_name(it->path()))
            claimed.emplace_back(*n, it->path());
    }
    // A listing that broke off is discarded whole. From a partial one, the claim could pick a
    // number already in use and rename the live log over that file.
    if (error)
        return {};
    // Orders by numeric value, so 9 comes before 10, which sorting by name would reverse. Equal
    // numbers, such as "7" and "07", fall back to path order.
    std::sort(claimed.begin(), claimed.end());
    return claimed;
}

void claim_update_telemetry_in(const std::filesystem::path& data_folder) {
    std::error_code error;
    const auto claimed = list_claimed_telemetry(data_folder, error);
    if (error)
        return;
    // The next number after the highest; past the largest number nothing
    // more is claimed and the live file stays where it is.
    std::uint64_t next = 0;
    if (!claimed.empty()) {
        if (claimed.back().first == UINT64_MAX)
            return;
        // Gaps are not filled: with 3 and 7 present the next is 8, so a higher number always means
        // a later claim.
        next = claimed.back().first + 1;
    }
    const auto target = data_folder / (std::string(kClaimedPrefix) + std::to_string(next) +
                                       std::string(kClaimedSuffix));
    bool claimed_one = false;
    // A missing live log is normal and still lets the trimming below run; other rename errors end
    // the claim with the older files untouched.
    if (::rename((data_folder / kTelemetryFileName).c_str(), target.c_str()) == 0)
        claimed_one = true;
    else if (errno != ENOENT)
        return;
    const std::size_t total = claimed.size() + (claimed_one ? 1 : 0);
    if (total <= kMaxClaimedTelemetryFiles)
        return;
    const std::size_t excess = std::min(total - kMaxClaimedTelemetryFiles, claimed.size());
    // The list was taken before the rename, so the file just claimed is not in it and cannot be
    // removed here. With eight older files and one new, the total is 9 and the lowest number goes.
    for (std::size_t i = 0; i < excess; ++i) {
        std::error_code ignored;
        std::filesystem::remove(claimed[i].second, ignored);
    }
}

void claim_update_telemetry(const std::filesystem::path& data_folder) {
    claim_update_telemetry_in(data_folder);
    auto& holder = telemetry_folder();
    std::lock_guard lock(holder.mutex);
    // The first folder stays for the life of the process, and it is set even when the claim above
    // gave up, so appends work either way.
    if (!holder.folder)
        holder.folder = data_folder;
}

std::vector<std::pair<operations::Operation, operations::Outcome>> collect_claimed_telemetry(
    const std::filesystem::path& data_folder) {
    std::error_code error;
    const auto claimed = list_claimed_telemetry(data_folder, error);
    std::vector<Entry> entries;
    // Never more files than a claim keeps; unreadable ones count too.
    const std::size_t files = std::min(claimed.size(), kMaxClaimedTelemetryFiles);
    for (std::size_t i = 0; i < files; ++i) {
        const std::filesystem::path& path = claimed[i].second;
        auto read = base::read_state_file(path, kMaxClaimedFileBytes);
        if (read.outcome != base::StateFileRead::Outcome::bytes || !base::is_valid_utf8(read.bytes))
            continue;  // stays for a later start, still counted among the kept
        // The file goes before its entries are used: a crash in between loses them rather than
        // counting them twice. A file that has already vanished makes remove return false and is
        // skipped as well.
        std::error_code removed;
        if (!std::filesystem::remove(path, removed) || removed)
            continue;  // read again later: never forwarded twice
        read_entries(read.bytes, entries);
    }

    std::vector<std::pair<operations::Operation, operations::Outcome>> outcomes;
    for (const auto& entry : entries) {
        if (entry.operation == operations::Operation::UpdateInstall &&
            entry.outcome == operations::Outcome::Success) {
            if (!entry.target)
                continue;
            // The versions are compared as exact text. A target of "2.1.0" while "2.0.0" is
            // running becomes a failure, since the installer did not leave that version in place.
            outcomes.emplace_back(entry.operation, *entry.target == base::kAppVersion
                                                       ? operations::Outcome::Success
                                                       : operations::Outcome::Failure);
            continue;
        }
        outcomes.emplace_back(entry.operation, entry.outcome);
    }
    return outcomes;
}

void drain_claimed_telemetry(const std::filesystem::path& data_folder, bool forward) {
    // The claimed files stay on disk for a later start to forward, subject to the claim's limit.
    if (!forward)
        return;
    for (const auto& [operation, outcome] : collect_claimed_telemetry(data_folder)) {
        // Log lines carry no time, so an outcome is stamped with the moment it is forwarded, not
        // the moment it happened.
        const auto mono = std::chrono::steady_clock::now();
        const auto wall = std::chrono::system_clock::now();
        operations::record_operation(operations::OperationRecord{
            .operation = operation,
            .outcome = outcome,
            .started = mono,
            .started_at = wall,
            .armed = true,
        });
    }
}

namespace detail {
void reset_telemetry_folder_for_test() {
    auto& holder = telemetry_folder();
    std::lock_guard lock(holder.mutex);
    holder.folder.reset();
}
}  // namespace detail

}  // namespace updates
