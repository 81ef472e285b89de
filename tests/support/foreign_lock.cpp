/*
 * Forks a child that takes the write lock over its own connection, and joins the two processes by
 * two pipes. The child reports one byte on the first, 1 for locked and 0 for not, then waits on
 * the second until the parent closes it. Releasing closes that end and reaps the child.
 */
#include "support/foreign_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native-core/sqlite/sqlite.hpp"

namespace test_support {
namespace {

// Runs in the forked child: no test macros, no connection of the parent.
[[noreturn]] void hold_lock(const std::filesystem::path& database, int ready_fd, int release_fd) {
    char held = 0;
    sqlite::OpenOptions options;
    options.busy_timeout_ms = 5000;
    auto connection = sqlite::Connection::open(database.string(), options);
    if (connection && connection->exec("BEGIN IMMEDIATE"))
        held = 1;
    if (::write(ready_fd, &held, 1) != 1 || held == 0)
        _exit(1);
    // Blocks until the parent closes its end (or ends).
    char ignored = 0;
    while (::read(release_fd, &ignored, 1) > 0) {
    }
    (void)connection->exec("ROLLBACK");
    connection->close();
    _exit(0);
}

}  // namespace

ForeignWriteLock::ForeignWriteLock(const std::filesystem::path& database) {
    int ready[2];
    int release_pipe[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    if (::pipe2(release_pipe, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        ADD_FAILURE() << "pipe failed";
        return;
    }
    const pid_t child = ::fork();
    // The child must drop its copy of the release pipe's write end, or its own read would never
    // see the end of file.
    if (child == 0) {
        ::close(ready[0]);
        ::close(release_pipe[1]);
        hold_lock(database, ready[1], release_pipe[0]);
    }
    ::close(ready[1]);
    ::close(release_pipe[0]);
    if (child < 0) {
        ::close(ready[0]);
        ::close(release_pipe[1]);
        ADD_FAILURE() << "fork failed";
        return;
    }
    child_ = child;
    release_fd_ = release_pipe[1];
    char held = 0;
    // A child that dies before reporting leaves no write end open, so this reads 0 bytes instead
    // of hanging.
    const bool told = ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    if (!told || held != 1) {
        ADD_FAILURE() << "the other process could not lock " << database;
        release();
    }
}

ForeignWriteLock::~ForeignWriteLock() {
    release();
}

void ForeignWriteLock::release() {
    if (release_fd_ >= 0) {
        ::close(release_fd_);
        release_fd_ = -1;
    }
    // Setting both fields to -1 makes a second call, such as the destructor's, do nothing.
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
    }
}

}  // namespace test_support
