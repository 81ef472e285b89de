#include "base/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/file_lock.hpp"

namespace base {

namespace {

// What a file that tells no size (those of /proc) is first read into.
constexpr std::size_t first_block_bytes = 4096;

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
    // Non-blocking, so that a FIFO put in place of the file cannot stall
    // the reader; the type check below refuses it before any read.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return std::nullopt;

    // One byte more than the cap tells a file that grew since the check.
    const std::size_t want = max_bytes + 1;
    std::string bytes(
        std::min(want, std::max(static_cast<std::size_t>(info.st_size) + 1, first_block_bytes)),
        '\0');
    std::size_t got = 0;
    while (got < want) {
        if (got == bytes.size())
            bytes.resize(std::min(want, bytes.size() * 2));
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes)
        return std::nullopt;
    bytes.resize(got);
    return bytes;
}

}  // namespace base
