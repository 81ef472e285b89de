/*
 * Takes an exclusive flock on the lock file in the data folder and gives the open descriptor to a
 * guard, which holds the lock until it is destroyed. The folder is checked for being a link before
 * anything is created or opened in it. Failures come back as texts, and a descriptor already
 * opened is closed first.
 */
#include "instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace instance {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

}  // namespace

// Leaves -1 behind, so the moved-from guard's destructor closes nothing and the lock stays held.
InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), sender_(std::move(other.sender_)) {}

InstanceGuard::~InstanceGuard() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

base::Result<Acquisition> acquire_single_instance(const rt::Handle& /*runtime*/,
                                                  const std::filesystem::path& data_folder,
                                                  lib::LaunchRequest /*request*/,
                                                  app_channels::LaunchRequestSender sender,
                                                  InstanceKind /*kind*/,
                                                  std::uint8_t /*callbacks_allowed*/) {
    // A data folder that is a link would let another installation's files
    // stand in for ours.
    struct stat info {};
    // lstat examines the link itself, not its target; a folder that does not exist yet fails here
    // and is created below.
    if (::lstat(data_folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return base::fail("Native app data must not redirect to another installation.");

    std::error_code error;
    std::filesystem::create_directories(data_folder, error);
    if (error) return base::fail(error.message());

    const auto lock_path = data_folder / kLockFileName;
    // Close-on-exec matters: an exec'd child inheriting the descriptor would keep the lock held
    // after the guard closes its own.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(system_text(errno));
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first because close may overwrite errno.
        const int lock_error = errno;
        ::close(fd);
        // Held by the running instance; without the hand-over this launch
        // cannot be passed on.
        if (lock_error == EWOULDBLOCK)
            return base::fail("The existing Walkora process did not accept the launch request.");
        return base::fail(system_text(lock_error));
    }
    return Acquisition{Primary{InstanceGuard(fd, std::move(sender))}};
}

}  // namespace instance
