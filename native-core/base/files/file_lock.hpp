// Exclusive locks on small lock files: the single-instance lock, the data
// folder's session lock and the step publisher's lock. A lock is the open
// file itself: it is held for as long as the descriptor stays open and goes
// with it when it closes (or the process ends).
//
// The lock is flock(LOCK_EX | LOCK_NB), never fcntl: a second descriptor of
// the same file in the same process must conflict too, and a lock must not
// vanish when some other descriptor of the file is closed.
//
// Blocking file I/O (one open, one flock; never a wait for the lock): call
// from the blocking pool or start-up, not from a runtime worker or the UI
// thread. No locks of ours.
#pragma once

#include <filesystem>
#include <system_error>

#include "native-core/base/files/fd.hpp"

namespace base {

// Whether the last component of a lock file's path may be a symbolic link.
enum class LockLinks {
    follow,  // a link is followed (and a dangling one creates its target)
    refuse,  // O_NOFOLLOW: a link fails the open with ELOOP
};

struct FileLockAttempt {
    enum class Outcome {
        locked,       // `file` holds the lock
        held,         // another descriptor holds it (EWOULDBLOCK)
        open_failed,  // the file could not be opened or created; see `error`
        lock_failed,  // flock failed for another reason; see `error`
    };
    Outcome outcome = Outcome::open_failed;
    UniqueFd file;  // open when `locked`, and when `held`: the caller decides when to let go
    std::error_code error;

    bool locked() const { return outcome == Outcome::locked; }
};

// Opens `path` (relative to the open folder `folder_fd`, or to the working
// folder for AT_FDCWD) for reading and writing, creating it with mode 0600
// when missing and never truncating it, then takes the exclusive lock
// without waiting. An interrupted flock is retried.
FileLockAttempt try_lock_file(int folder_fd, const std::filesystem::path& path, LockLinks links);

// The same for a plain path.
FileLockAttempt try_lock_file(const std::filesystem::path& path, LockLinks links);

}  // namespace base
