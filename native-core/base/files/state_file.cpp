#include "native-core/base/files/state_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "native-core/base/bytes.hpp"
#include "native-core/base/files/fd.hpp"

namespace base {
namespace {

StateFileRead refused(StateFileRead::Refusal why) {
    StateFileRead r;
    r.outcome = StateFileRead::Outcome::refused;
    r.refusal = why;
    return r;
}

StateFileRead with_outcome(StateFileRead::Outcome outcome, std::error_code error = {}) {
    StateFileRead r;
    r.outcome = outcome;
    r.error = error;
    return r;
}

// Anything but a regular file is refused, by what it is.
std::optional<StateFileRead> refusal_for(mode_t mode) {
    if (S_ISLNK(mode))
        return refused(StateFileRead::Refusal::symlink);
    if (S_ISDIR(mode))
        return refused(StateFileRead::Refusal::directory);
    if (!S_ISREG(mode))
        return refused(StateFileRead::Refusal::not_regular);
    return std::nullopt;
}

// The errno every write of these writers fails with under test, or 0.
std::atomic<int> g_write_failure{0};

// Writes through the failure a test may have set.
std::error_code write_or_fail(int fd, std::string_view bytes) {
    if (const int failure = g_write_failure.load(); failure != 0 && !bytes.empty())
        return {failure, std::system_category()};
    return write_all(fd, bytes);
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    const auto parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string random_temp_name() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".tmp";
    while (name.size() < 10) {
        std::array<std::uint8_t, 16> pool{};
        fill_random(pool);
        for (const std::uint8_t b : pool) {
            // 248 = 4 * 62: dropping the bytes above keeps every character
            // equally likely.
            if (b < 248 && name.size() < 10)
                name += kAlphabet[b % 62];
        }
    }
    return name;
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kCreateMode = 0600;
// A new file that other programs read.
constexpr mode_t kSharedMode = 0644;

}  // namespace

StateFileRead read_state_file(const std::filesystem::path& path, std::size_t max_bytes) {
    using Outcome = StateFileRead::Outcome;

    // Look at the path itself first so that a link, a FIFO or a device is
    // turned away before anything opens it.
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        if (errno == ENOENT)
            return with_outcome(Outcome::missing);
        return with_outcome(Outcome::io_error, last_system_error());
    }
    if (auto r = refusal_for(before.st_mode))
        return *r;
    if (static_cast<std::uintmax_t>(before.st_size) > max_bytes)
        return with_outcome(Outcome::too_large);

    // The path may have been swapped since: O_NOFOLLOW refuses a link that
    // appeared, O_NONBLOCK keeps a FIFO that appeared from blocking the open,
    // and fstat below checks what was actually opened.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return with_outcome(Outcome::missing);
        if (errno == ELOOP)
            return refused(StateFileRead::Refusal::symlink);
        return with_outcome(Outcome::io_error, last_system_error());
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return with_outcome(Outcome::io_error, last_system_error());
    if (auto r = refusal_for(opened.st_mode))
        return *r;
    if (static_cast<std::uintmax_t>(opened.st_size) > max_bytes)
        return with_outcome(Outcome::too_large);

    // The file may grow while it is read: reading on past the cap tells a
    // file that outgrew it from one that fills it exactly.
    CappedRead read = read_to_end(fd.get(), max_bytes, static_cast<std::size_t>(opened.st_size));
    if (read.outcome == CappedRead::Outcome::failed)
        return with_outcome(Outcome::io_error, read.error);
    if (read.outcome == CappedRead::Outcome::too_large)
        return with_outcome(Outcome::too_large);

    StateFileRead r;
    r.outcome = Outcome::bytes;
    r.bytes = std::move(read.bytes);
    return r;
}

namespace {

// The errno the folder flush fails with under test, or 0.
std::atomic<int> g_folder_flush_failure{0};

std::error_code flush_folder(const std::filesystem::path& folder) {
    if (const int failure = g_folder_flush_failure.load())
        return {failure, std::system_category()};
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return last_system_error();
    return fsync_retrying(dir.get());
}

using Step = ReplaceOutcome::Step;

ReplaceOutcome stopped(Step step, std::error_code error) {
    return {step, error};
}

// The replace shared by both forms. Paths are relative to `folder_fd`
// (AT_FDCWD for plain paths); the temporary goes into `temp_folder`, the
// target's own folder.
ReplaceOutcome replace_relative(int folder_fd, const std::filesystem::path& target,
                                const std::filesystem::path& temp_folder, std::string_view bytes,
                                TempName temp_name, Flush flush, Permissions permissions) {
    // The bits are looked up before the temporary exists and set on it
    // before the rename, so readers never see the file with other bits.
    std::optional<mode_t> mode;
    if (permissions == Permissions::as_replaced) {
        struct stat replaced {};
        mode = ::fstatat(folder_fd, target.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(replaced.st_mode)
                   ? replaced.st_mode & 0777
                   : kSharedMode;
    }
    std::filesystem::path temp;
    int raw_fd = -1;
    if (temp_name == TempName::sibling || temp_name == TempName::process) {
        if (temp_name == TempName::sibling) {
            temp = target;
            temp += ".tmp";
        } else {
            temp = temp_folder / fmt::format(".{}.{}.tmp", target.filename().string(), ::getpid());
        }
        // A crash between create and rename leaves the sibling behind; it
        // holds nothing that the target lacks, and keeping it would make
        // every later save fail on the exclusive create. unlink never
        // follows a link, so only the name itself goes.
        if (::unlinkat(folder_fd, temp.c_str(), 0) != 0 && errno != ENOENT)
            return stopped(Step::create, last_system_error());
        raw_fd = ::openat(folder_fd, temp.c_str(), kCreateFlags, kCreateMode);
        if (raw_fd < 0)
            return stopped(Step::create, last_system_error());
    } else {
        // A name already taken is drawn again; a few draws are plenty with
        // 62^6 names.
        for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
            temp = temp_folder / random_temp_name();
            raw_fd = ::openat(folder_fd, temp.c_str(), kCreateFlags, kCreateMode);
            if (raw_fd < 0 && errno != EEXIST)
                return stopped(Step::create, last_system_error());
        }
        if (raw_fd < 0)
            return stopped(Step::create, std::make_error_code(std::errc::file_exists));
    }

    UniqueFd fd(raw_fd);
    const auto fail = [&](Step step, std::error_code error) {
        ::unlinkat(folder_fd, temp.c_str(), 0);
        return stopped(step, error);
    };
    // fchmod and not the create mode: the umask would narrow that.
    if (mode && ::fchmod(fd.get(), *mode) != 0)
        return fail(Step::create, last_system_error());
    if (auto e = write_or_fail(fd.get(), bytes))
        return fail(Step::write, e);
    if (flush == Flush::to_disk) {
        if (auto e = fsync_retrying(fd.get()))
            return fail(Step::write, e);
    }
    if (auto e = fd.close())
        return fail(Step::write, e);
    if (::renameat(folder_fd, temp.c_str(), folder_fd, target.c_str()) != 0)
        return fail(Step::replace, last_system_error());
    return {};
}

}  // namespace

void detail::fail_folder_flush_for_test(int error_number) {
    g_folder_flush_failure.store(error_number);
}

void detail::fail_writes_for_test(int error_number) {
    g_write_failure.store(error_number);
}

StateFileWrite write_state_file(const std::filesystem::path& target, std::string_view bytes,
                                TempName temp_name) {
    const std::filesystem::path folder = folder_of(target);
    const auto replaced = replace_relative(AT_FDCWD, target, folder, bytes, temp_name,
                                           Flush::to_disk, Permissions::owner_only);
    if (!replaced.ok())
        return StateFileWrite{replaced.error, {}};

    // The rename lives in the folder: flush it too, or a power cut may bring
    // back the old file (or none) despite the flushed data. The target is
    // replaced either way; a failed flush only makes that less durable.
    return StateFileWrite{{}, flush_folder(folder)};
}

ReplaceOutcome replace_file_at(int folder_fd, std::string_view name, std::string_view bytes,
                               TempName temp_name, Flush flush, Permissions permissions) {
    auto replaced = replace_relative(folder_fd, std::filesystem::path(name),
                                     std::filesystem::path(), bytes, temp_name, flush, permissions);
    if (!replaced.ok() || flush == Flush::none)
        return replaced;
    if (auto e = fsync_retrying(folder_fd))
        return stopped(Step::flush, e);
    return replaced;
}

std::error_code create_file_exclusive(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), kCreateFlags, kCreateMode));
    if (!fd.valid())
        return last_system_error();
    // A file that could not be written in full (a full disk) would read as
    // empty or cut off: it goes again, and only the error stays.
    std::error_code error = write_or_fail(fd.get(), bytes);
    if (!error)
        error = fsync_retrying(fd.get());
    if (auto closed = fd.close(); !error)
        error = closed;
    if (error)
        ::unlink(path.c_str());
    return error;
}

}  // namespace base
