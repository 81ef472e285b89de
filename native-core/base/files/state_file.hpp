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

// The outcome of an atomic replace.
struct StateFileWrite {
    // Set when the target was not replaced: it is as it was, and no
    // temporary is left behind.
    std::error_code error;
    // Set when the target was replaced but its folder could not be flushed:
    // the new content is in place and every reader sees it, yet a power cut
    // before the system writes the folder out may still bring back the old
    // file. Callers that must know the new content is on disk look here.
    std::error_code not_durable;

    bool replaced() const { return !error; }
    // True, as for an error_code, only when the target was not replaced.
    explicit operator bool() const { return static_cast<bool>(error); }
};

// Replaces `target` with `bytes`: creates the temporary exclusively (mode
// 0600, never through a link), writes it in full, flushes it to disk, renames
// it over the target and flushes the folder. A failure before the rename
// deletes the temporary and leaves the target as it was (`error`); a failure
// to flush the folder after it is reported as `not_durable`.
StateFileWrite write_state_file(const std::filesystem::path& target, std::string_view bytes,
                                TempName temp_name);

namespace detail {
// Test seam: while `error_number` is not 0, flushing the folder after the
// rename fails with that errno instead of running. 0 (the default): the
// folder is flushed for real.
void fail_folder_flush_for_test(int error_number);
// Test seam: while `error_number` is not 0, every write of the writers here
// (the replace's temporary and `create_file_exclusive`) fails with that
// errno before a byte is written, as on a full disk. 0 (the default): they
// write for real.
void fail_writes_for_test(int error_number);
}  // namespace detail

// Whether an atomic replace flushes what it wrote to disk.
enum class Flush {
    to_disk,  // the file's data, then the folder's entry
    none,     // for files rewritten every few seconds, whose loss in a power
              // cut costs nothing: the rename still makes the replace atomic
              // for readers
};

// The permission bits of the file an atomic replace leaves in place.
enum class Permissions {
    owner_only,   // 0600: the program's own state
    as_replaced,  // the bits of the file it replaces, or 0644 when there is
                  // none: a file that other programs (or users) read too
};

// Where `replace_file_at` stopped.
struct ReplaceOutcome {
    enum class Step {
        done,     // the target holds the new bytes
        create,   // the temporary could not be created
        write,    // writing, flushing or closing the temporary failed
        replace,  // the rename over the target failed
        flush,    // the folder could not be flushed after the rename
    };
    Step failed = Step::done;
    std::error_code error;

    bool ok() const { return failed == Step::done; }
};

// The atomic replace of `write_state_file`, relative to an open folder:
// `name` is a plain name in `folder_fd`, and the temporary is created,
// renamed and removed relative to the descriptor, so that a link swapped in
// for the folder's path after it was opened cannot redirect the write. With
// Flush::to_disk the descriptor must be open for reading (not O_PATH).
ReplaceOutcome replace_file_at(int folder_fd, std::string_view name, std::string_view bytes,
                               TempName temp_name, Flush flush,
                               Permissions permissions = Permissions::owner_only);

// Creates `path` (failing when anything is there, a link included), writes
// `bytes` in full, flushes them to disk and closes the file. Returns the
// system error, or an empty error_code on success; the file is closed on
// every path, and a file it created but could not write, flush or close is
// removed again.
std::error_code create_file_exclusive(const std::filesystem::path& path, std::string_view bytes);

}  // namespace base
