/*
 * Opens or creates the lock file and tries flock once without waiting, keeping the descriptor in
 * the returned attempt, since closing it would drop the lock.
 */
#include "native-core/base/files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace base {

FileLockAttempt try_lock_file(int folder_fd, const std::filesystem::path& path, LockLinks links) {
    using Outcome = FileLockAttempt::Outcome;
    FileLockAttempt attempt;
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (links == LockLinks::refuse)
        flags |= O_NOFOLLOW;
    attempt.file = UniqueFd(::openat(folder_fd, path.c_str(), flags, 0600));
    if (!attempt.file.valid()) {
        attempt.outcome = Outcome::open_failed;
        attempt.error = {errno, std::system_category()};
        return attempt;
    }
    const int locked =
        retry_on_interrupt([&] { return ::flock(attempt.file.get(), LOCK_EX | LOCK_NB); });
    if (locked == 0) {
        attempt.outcome = Outcome::locked;
        return attempt;
    }
    // Kept in a local because errno can be overwritten by later calls, and both the outcome and
    // the error need it. The file stays open here even though no lock was gained.
    const int lock_error = errno;
    attempt.outcome = lock_error == EWOULDBLOCK ? Outcome::held : Outcome::lock_failed;
    attempt.error = {lock_error, std::system_category()};
    return attempt;
}

FileLockAttempt try_lock_file(const std::filesystem::path& path, LockLinks links) {
    // AT_FDCWD makes openat resolve a relative path as plain open does.
    return try_lock_file(AT_FDCWD, path, links);
}

}  // namespace base
