// A small file system of a test's own that fills up and empties again, for
// what the program does when the disk is full.
//
// Two kinds:
// - `Kind::tmpfs`: a tmpfs of 2 MiB mounted on a temporary folder, in a
//   mount namespace that the calling thread takes for itself (made private,
//   so nothing reaches the rest of the system). Threads started afterwards
//   share it, threads that already run do not: make the file system before
//   the runtime or any thread that touches it. Only where the process may
//   mount (root, or CAP_SYS_ADMIN); `tmpfs_available` says whether it may.
//   Filling writes a file until the kernel answers ENOSPC.
// - `Kind::seam`: a plain temporary folder. While it is full, every write
//   of SQLite's files and of the program's small state files fails with
//   ENOSPC, through SQLite's system-call table and the state-file writers'
//   test seam. Process-wide: one at a time.
//
// `kinds()` lists the seam and, where it may be mounted, the tmpfs, so a
// test that runs its scenario on each runs both on a machine that allows
// the mount and the seam alone elsewhere, never nothing.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace test_support {

class SmallFileSystem {
  public:
    enum class Kind { tmpfs, seam };

    // Throws when a tmpfs cannot be mounted.
    explicit SmallFileSystem(Kind kind);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    Kind kind() const { return kind_; }
    std::string_view name() const { return kind_ == Kind::tmpfs ? "tmpfs" : "seam"; }

    // From now on nothing more fits.
    void fill();
    // Room again.
    void free_space();

  private:
    Kind kind_;
    TempDir temp_;
    std::filesystem::path path_;
    bool full_ = false;
};

// Whether this process may mount a tmpfs of its own (tried once: the calling
// thread enters its private mount namespace on the way).
bool tmpfs_available();

// The kinds this machine offers: the seam always, the tmpfs where it may.
std::vector<SmallFileSystem::Kind> small_file_system_kinds();

}  // namespace test_support
