// Small state files in the data folder (crash markers, pause records, trust
// and telemetry files): a capped reader that never follows a link and never
// opens anything but a regular file, an atomic replace through a temporary
// file, and the exclusive create that the crash markers use.
//
// Blocking file I/O: call from the blocking pool or a dedicated thread, never
// from a runtime worker or the UI thread. No locks of ours; callers that
// share a file serialise their writes.
//
// Outcomes are plain values rather than sentences: each caller words its own
// failure ("Recognition pause could not be saved; ...") and decides what a
// missing or refused file means for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

struct StateFileRead {
    enum class Outcome {
        bytes,      // the whole file is in `bytes`
        missing,    // nothing at the path
        refused,    // something other than a regular file; see `refusal`
        too_large,  // more than the cap, by size on disk or by bytes read
        io_error,   // could not be examined, opened or read; see `error`
    };
    enum class Refusal { none, symlink, directory, not_regular };

    Outcome outcome = Outcome::io_error;
    Refusal refusal = Refusal::none;
    std::string bytes;
    std::error_code error;

    bool ok() const { return outcome == Outcome::bytes; }
};

// Reads the regular file at `path` when it holds at most `max_bytes` bytes.
// A symbolic link is refused, never followed; a directory, FIFO, socket or
// device is refused without being read (opened non-blocking, so a FIFO
// cannot hang the caller).
StateFileRead read_state_file(const std::filesystem::path& path, std::size_t max_bytes);

// How the temporary file of an atomic replace is named, in the target's folder.
enum class TempName {
    sibling,  // "<target name>.tmp"; a stale one left by a crash is removed first
    random,   // ".tmp" followed by six random ASCII letters and digits
    // ".<target name>.<process id>.tmp", created new; a stale one of the same
    // name (left by an earlier process with this id) is removed first
    process,
};

// Replaces `target` with `bytes`: creates the temporary exclusively (mode
// 0600, never through a link), writes it in full, flushes it to disk, renames
// it over the target and flushes the folder. On any failure the temporary is
// deleted and the target left as it was. Returns the system error, or an
// empty error_code on success.
std::error_code write_state_file(const std::filesystem::path& target, std::string_view bytes,
                                 TempName temp_name);

// Creates `path` (failing when anything is there, a link included), writes
// `bytes` in full, flushes them to disk and closes the file. Returns the
// system error, or an empty error_code on success; the file is closed on
// every path.
std::error_code create_file_exclusive(const std::filesystem::path& path, std::string_view bytes);

}  // namespace base
