#include "native-core/base/files/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "native-core/base/files/fd.hpp"

namespace base {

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

    CappedRead read = read_to_end(fd.get(), max_bytes, static_cast<std::size_t>(info.st_size));
    if (read.outcome != CappedRead::Outcome::bytes)
        return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace base
