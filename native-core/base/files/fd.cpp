/*
 * Wraps the raw descriptor calls so that partial transfers and interrupted calls stay hidden from
 * callers. The reading and writing loops send each system call through retry_on_interrupt and
 * advance by the count it returns, until the buffer is done, the file ends or a call fails. A
 * failure is turned into an error code straight from errno, so no other call may come between the
 * two.
 */
#include "native-core/base/files/fd.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace base {
namespace {

// What a file that tells no size (those of /proc) is first read into.
constexpr std::size_t kFirstBlockBytes = 4096;

}  // namespace

void UniqueFd::reset() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::error_code UniqueFd::close() noexcept {
    // Given up before the close, so the destructor cannot close the same number again after
    // another open has reused it. A failed close is not retried for the same reason.
    const int fd = std::exchange(fd_, -1);
    if (fd < 0)
        return {};
    return ::close(fd) == 0 ? std::error_code{} : last_system_error();
}

std::error_code last_system_error() noexcept {
    return {errno, std::system_category()};
}

tl::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> out) {
    const ssize_t n = retry_on_interrupt([&] { return ::read(fd, out.data(), out.size()); });
    if (n < 0)
        return tl::unexpected(last_system_error());
    return static_cast<std::size_t>(n);
}

// pread leaves the descriptor's own position alone, so this does not disturb a read_some on the
// same descriptor.
tl::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                                   std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto at = static_cast<off_t>(offset + done);
        const ssize_t n = retry_on_interrupt(
            [&] { return ::pread(fd, out.data() + done, out.size() - done, at); });
        if (n < 0)
            return tl::unexpected(last_system_error());
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

CappedRead read_to_end(int fd, std::size_t max_bytes, std::size_t expected_bytes) {
    CappedRead result;
    // One byte past the cap, unless the cap is no cap at all.
    const std::size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    // The extra byte leaves room for the read that finds the end: with 10000 expected and a larger
    // cap, the buffer is 10001 bytes, the first read can take 10000 and the next returns 0 without
    // growing it.
    std::string bytes(std::min(want, std::max(expected_bytes + 1, kFirstBlockBytes)), '\0');
    std::size_t got = 0;
    while (got < want) {
        if (got == bytes.size())
            bytes.resize(std::min(want, bytes.size() * 2));
        const ssize_t n =
            retry_on_interrupt([&] { return ::read(fd, bytes.data() + got, bytes.size() - got); });
        if (n < 0) {
            result.error = last_system_error();
            return result;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // With a cap of 100 the loop stops at 101 bytes at the latest, so 100 passes and 101 is
    // refused.
    if (got > max_bytes) {
        result.outcome = CappedRead::Outcome::too_large;
        return result;
    }
    // Cuts off the zero fill beyond what was read.
    bytes.resize(got);
    result.outcome = CappedRead::Outcome::bytes;
    result.bytes = std::move(bytes);
    return result;
}

// On an error the bytes already written stay in the file, and their count is not reported.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n =
            retry_on_interrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0)
            return last_system_error();
        if (n == 0)  // no progress and no error: never spin on it
            return std::make_error_code(std::errc::io_error);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
    return write_all(fd,
                     std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::error_code fsync_retrying(int fd) {
    return retry_on_interrupt([&] { return ::fsync(fd); }) == 0 ? std::error_code{}
                                                                : last_system_error();
}

}  // namespace base
