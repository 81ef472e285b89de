// A write lock on a database file held by another process, as another
// program (or a second copy of this one) would hold it while it writes.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace test_support {

class ForeignWriteLock {
  public:
    // Forks a child that opens `database` and begins an immediate
    // transaction on it; returns once the child holds the lock. Fails the
    // calling test when it cannot (held() is then false).
    explicit ForeignWriteLock(const std::filesystem::path& database);
    ~ForeignWriteLock();
    ForeignWriteLock(const ForeignWriteLock&) = delete;
    ForeignWriteLock& operator=(const ForeignWriteLock&) = delete;

    bool held() const { return child_ > 0; }

    // Tells the child to roll back and waits for it to end.
    void release();

  private:
    pid_t child_ = -1;
    int release_fd_ = -1;
};

}  // namespace test_support
