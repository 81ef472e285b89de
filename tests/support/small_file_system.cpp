/*
 * Makes writes fail for lack of room, either on a real tmpfs of limited size or through a
 * simulated full disk. The tmpfs kind mounts in a private mount namespace and is filled by one
 * growing file, which is unlinked to make room again. The seam kind puts wrappers in SQLite's
 * system-call table when constructed; they forward to the saved calls until a process-wide flag is
 * set. Filling and freeing switch that flag together with the state-file writers' own failure
 * setting, and destruction frees the space before it unmounts or restores the table.
 */
#include "support/small_file_system.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>

#include "native-core/base/files/state_file.hpp"

namespace test_support {

namespace {

// Without a size, a tmpfs may grow to half of the machine's memory; with 2 MiB, at most 32 blocks
// of 64 KiB fit before ENOSPC.
constexpr const char* kTmpfsOptions = "size=2m,mode=0755";
constexpr const char* kFillerName = "filler";

// ---- the tmpfs ----

bool mount_tmpfs(const std::filesystem::path& where) {
    return ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kTmpfsOptions) == 0;
}

bool enter_private_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    // Mounts made here must not propagate to the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Leaving the old namespace does not prove that a tmpfs can be mounted, so one trial mount is
    // made and detached.
    TempDir probe;
    if (!mount_tmpfs(probe.path()))
        return false;
    ::umount2(probe.path().c_str(), MNT_DETACH);
    return true;
}

// Writes until the file system has no room left, not even for one byte.
void fill_up(const std::filesystem::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create the filler file");
    const std::string block(64 * 1024, 'x');
    std::size_t size = block.size();
    for (;;) {
        const ssize_t written = ::write(fd, block.data(), size);
        // A short write also counts as progress: the next attempt meets ENOSPC if nothing is left.
        if (written >= 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != ENOSPC) {
            ::close(fd);
            throw std::runtime_error("the filler file could not be written");
        }
        if (size == 1)
            break;
        // A refused 64 KiB block can still leave room for less, so single bytes follow until one
        // of them is refused too.
        size = 1;
    }
    ::close(fd);
}

// ---- the seam ----

std::atomic<bool> g_seam_full{false};
sqlite3_syscall_ptr g_write = nullptr;
sqlite3_syscall_ptr g_pwrite = nullptr;
sqlite3_syscall_ptr g_pwrite64 = nullptr;
sqlite3_syscall_ptr g_fallocate = nullptr;

// Sets errno because the write wrappers return -1, and their caller reads the reason from there.
bool refuse() {
    if (!g_seam_full.load())
        return false;
    errno = ENOSPC;
    return true;
}

ssize_t full_write(int fd, const void* bytes, std::size_t count) {
    if (refuse())
        return -1;
    // The table holds generic function pointers; each must be cast back to its exact signature
    // before the call.
    return reinterpret_cast<ssize_t (*)(int, const void*, std::size_t)>(g_write)(fd, bytes, count);
}

ssize_t full_pwrite(int fd, const void* bytes, std::size_t count, off_t offset) {
    if (refuse())
        return -1;
    return reinterpret_cast<ssize_t (*)(int, const void*, std::size_t, off_t)>(g_pwrite)(
        fd, bytes, count, offset);
}

ssize_t full_pwrite64(int fd, const void* bytes, std::size_t count, off64_t offset) {
    if (refuse())
        return -1;
    return reinterpret_cast<ssize_t (*)(int, const void*, std::size_t, off64_t)>(g_pwrite64)(
        fd, bytes, count, offset);
}

// posix_fallocate answers the error number itself.
int full_fallocate(int fd, off_t offset, off_t length) {
    if (g_seam_full.load())
        return ENOSPC;
    return reinterpret_cast<int (*)(int, off_t, off_t)>(g_fallocate)(fd, offset, length);
}

sqlite3_vfs& unix_vfs() {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    // The version is tested before the pointer, since the system-call members exist only from
    // version 3 of the structure.
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr)
        throw std::runtime_error("SQLite's default file layer has no system-call table");
    return *vfs;
}

// Puts `replacement` in front of SQLite's system call `name`, when it has one.
void intercept(sqlite3_vfs& vfs, const char* name, sqlite3_syscall_ptr& real,
               sqlite3_syscall_ptr replacement) {
    // Must run on an unwrapped table: a second install before `remove_seam` would save the wrapper
    // as its own real call, and it would recurse without end.
    real = vfs.xGetSystemCall(&vfs, name);
    if (real != nullptr)
        vfs.xSetSystemCall(&vfs, name, replacement);
}

void install_seam() {
    sqlite3_vfs& vfs = unix_vfs();
    intercept(vfs, "write", g_write, reinterpret_cast<sqlite3_syscall_ptr>(&full_write));
    intercept(vfs, "pwrite", g_pwrite, reinterpret_cast<sqlite3_syscall_ptr>(&full_pwrite));
    intercept(vfs, "pwrite64", g_pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(&full_pwrite64));
    intercept(vfs, "fallocate", g_fallocate,
              reinterpret_cast<sqlite3_syscall_ptr>(&full_fallocate));
}

void remove_seam() {
    sqlite3_vfs& vfs = unix_vfs();
    vfs.xSetSystemCall(&vfs, nullptr, nullptr);  // every call back to its default
}

}  // namespace

bool tmpfs_available() {
    static std::once_flag once;
    static bool available = false;
    // The first caller's thread enters the namespace; the remembered answer does not move a thread
    // that was already running into it.
    std::call_once(once, [] { available = enter_private_mount_namespace(); });
    return available;
}

std::vector<SmallFileSystem::Kind> small_file_system_kinds() {
    std::vector<SmallFileSystem::Kind> kinds{SmallFileSystem::Kind::seam};
    if (tmpfs_available())
        kinds.push_back(SmallFileSystem::Kind::tmpfs);
    return kinds;
}

SmallFileSystem::SmallFileSystem(Kind kind) : kind_(kind), path_(temp_.path() / "small") {
    std::filesystem::create_directory(path_);
    if (kind_ == Kind::tmpfs) {
        if (!tmpfs_available() || !mount_tmpfs(path_))
            throw std::runtime_error("a tmpfs cannot be mounted here");
    } else {
        install_seam();
    }
}

SmallFileSystem::~SmallFileSystem() {
    // The full state of the seam is process-wide and would otherwise outlast this object.
    free_space();
    if (kind_ == Kind::tmpfs) {
        ::umount2(path_.c_str(), MNT_DETACH);
    } else {
        remove_seam();
    }
}

void SmallFileSystem::fill() {
    if (full_)
        return;
    // Set before filling, so that if `fill_up` throws, `free_space` still removes the partly
    // written filler.
    full_ = true;
    if (kind_ == Kind::tmpfs) {
        fill_up(path_ / kFillerName);
    } else {
        g_seam_full.store(true);
        base::detail::fail_writes_for_test(ENOSPC);
    }
}

void SmallFileSystem::free_space() {
    if (!full_)
        return;
    full_ = false;
    if (kind_ == Kind::tmpfs) {
        ::unlink((path_ / kFillerName).c_str());
    } else {
        g_seam_full.store(false);
        base::detail::fail_writes_for_test(0);
    }
}

}  // namespace test_support
