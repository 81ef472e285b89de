/*
 * Takes locks on files in a temporary folder and checks the three outcomes: locked, held by
 * someone else, and failed to open. An attempt owns its descriptor, and the lock lasts as long as
 * that descriptor stays open, so the tests release a lock by resetting it or letting the attempt
 * go out of scope. The rest covers what opening does to the disk: existing content, permissions of
 * a new file, and symbolic links.
 */
#include "native-core/base/files/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace {
namespace file_lock_test {

namespace fs = std::filesystem;
using Outcome = base::FileLockAttempt::Outcome;

TEST(FileLock, SecondDescriptorInTheSameProcessConflictsUntilTheFirstCloses) {
    test_support::TempDir dir;
    auto first = base::try_lock_file(dir / "sessions.lock", base::LockLinks::follow);
    ASSERT_EQ(first.outcome, Outcome::locked);

    // The conflict shows that the lock belongs to the open file and not to the process; a classic
    // per-process record lock would be granted here.
    auto second = base::try_lock_file(dir / "sessions.lock", base::LockLinks::follow);
    EXPECT_EQ(second.outcome, Outcome::held);
    EXPECT_TRUE(second.file.valid());  // the caller decides when to let go

    first.file.reset();
    second.file.reset();
    EXPECT_EQ(base::try_lock_file(dir / "sessions.lock", base::LockLinks::follow).outcome,
              Outcome::locked);
}

TEST(FileLock, AnotherProcessSeesTheLockHeld) {
    test_support::TempDir dir;
    auto held = base::try_lock_file(dir / "a.lock", base::LockLinks::follow);
    ASSERT_TRUE(held.locked());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes its own attempt while the parent's stays alive, and reports through its exit
    // status. Leaving with _exit skips destructors, so the child does not remove the parent's
    // folder.
    if (child == 0) {
        auto attempt = base::try_lock_file(dir / "a.lock", base::LockLinks::follow);
        ::_exit(attempt.outcome == Outcome::held ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileLock, NeverTruncatesAndCreatesPrivately) {
    test_support::TempDir dir;
    { std::ofstream(dir / "kept.lock") << "content"; }
    ASSERT_TRUE(base::try_lock_file(dir / "kept.lock", base::LockLinks::follow).locked());
    EXPECT_EQ(fs::file_size(dir / "kept.lock"), 7u);

    ASSERT_TRUE(base::try_lock_file(dir / "new.lock", base::LockLinks::follow).locked());
    struct stat info {};
    ASSERT_EQ(::stat((dir / "new.lock").c_str(), &info), 0);
    // The mask keeps the group and other bits: mode 0600 gives 0, while 0644 would give 0044 and
    // fail.
    EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(FileLock, RefusingLinksLeavesADanglingTargetUncreated) {
    test_support::TempDir dir;
    // The link's target does not exist, so an open that followed the link with creation allowed
    // would make it.
    fs::create_symlink(dir / "elsewhere", dir / "a.lock");

    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    auto refused = base::try_lock_file(folder, "a.lock", base::LockLinks::refuse);
    ::close(folder);
    EXPECT_EQ(refused.outcome, Outcome::open_failed);
    // ELOOP is the error for meeting a link where none may be followed.
    EXPECT_EQ(refused.error.value(), ELOOP);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));

    // Following links, the same name creates the target.
    EXPECT_TRUE(base::try_lock_file(dir / "a.lock", base::LockLinks::follow).locked());
    EXPECT_TRUE(fs::exists(dir / "elsewhere"));
}

TEST(FileLock, MissingFolderFailsToOpen) {
    test_support::TempDir dir;
    // Only the lock file itself may be created, not its parent folder, so the attempt ends with
    // ENOENT and no descriptor, unlike a held lock.
    auto attempt = base::try_lock_file(dir / "absent" / "a.lock", base::LockLinks::follow);
    EXPECT_EQ(attempt.outcome, Outcome::open_failed);
    EXPECT_EQ(attempt.error.value(), ENOENT);
    EXPECT_FALSE(attempt.file.valid());
}

}  // namespace file_lock_test
}  // namespace
