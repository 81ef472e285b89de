// Owned file descriptors and the few blocking loops written around them:
// read to the end under a cap, read a span at an offset, write a whole
// buffer, flush. Every loop retries a call that a signal interrupted
// (EINTR) and reports any other failure as its error code; none of them
// throws.
//
// Blocking I/O: call from the blocking pool or start-up, never from a
// runtime worker or the UI thread. No locks; any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "native-core/base/result.hpp"

namespace base {

// An owned file descriptor, closed on every path out.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept;
    // Closes now and reports a failed close: on some file systems a write
    // error only shows here. The descriptor is gone either way.
    std::error_code close() noexcept;

  private:
    int fd_ = -1;
};

// The calling thread's errno as an error code.
std::error_code last_system_error() noexcept;

// Calls `call` again for as long as it fails with EINTR, and returns its
// last result: for the system calls whose failure is -1 with errno set
// (waitpid, flock, connect, read of a fixed size, ...).
template <typename Call>
auto retry_on_interrupt(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// Reads one chunk into `out`: the count read (0 at the end of the file).
tl::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> out);

// Reads `out.size()` bytes at `offset`, fewer only where the file ends:
// the count read.
tl::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                                   std::span<std::uint8_t> out);

// Reading a whole file through its descriptor under a cap.
struct CappedRead {
    enum class Outcome {
        bytes,      // `bytes` holds everything up to the end of the file
        too_large,  // the file holds more than the cap (perhaps it grew)
        failed,     // a read failed; see `error`
    };
    Outcome outcome = Outcome::failed;
    std::string bytes;
    std::error_code error;
};

// Reads from the descriptor's position to the end, at most `max_bytes`
// bytes; one byte past the cap tells a file that outgrew it from one that
// fills it exactly. `expected_bytes` (a size the caller already knows, or
// 0) sizes the first buffer only.
CappedRead read_to_end(int fd, std::size_t max_bytes, std::size_t expected_bytes = 0);

// Writes all of `bytes`.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
std::error_code write_all(int fd, std::string_view bytes);

// fsync, retried when interrupted.
std::error_code fsync_retrying(int fd);

}  // namespace base
