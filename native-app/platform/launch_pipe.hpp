// The local pipe of the launch hand-over: a Unix stream socket in the
// abstract namespace under the pipe's name.
//
// The abstract namespace has no file permissions, so any local user could
// connect or take a name first. Both ends therefore look at the other end's
// user id (SO_PEERCRED): the listener drops clients of another user without
// a byte of answer, and a client refuses a listener of another user with
// "Permission denied", before it sends anything. Every descriptor is
// close-on-exec, so a child such as a browser never keeps the name bound.
//
// Used by the single-instance module only: the listener on the launch
// server's thread, the client on the main thread during start-up. Blocking
// calls, each bounded by a deadline and, on the server side, by an abort
// descriptor (an eventfd) that the guard signals to stop the server. No
// locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;

// How a read or write of a whole message ended.
enum class IoStatus : std::uint8_t {
    done,       // every byte moved
    closed,     // the peer closed (or reset) before every byte moved
    timed_out,  // the deadline passed
    aborted,    // the abort descriptor turned readable
    failed,     // a system error; see `error`
};

struct IoResult {
    IoStatus status = IoStatus::failed;
    std::error_code error;

    bool ok() const { return status == IoStatus::done; }
};

// One connected stream. Owns its descriptor.
class LaunchPipeConnection {
  public:
    explicit LaunchPipeConnection(int fd) : fd_(fd) {}
    LaunchPipeConnection(LaunchPipeConnection&& other) noexcept;
    LaunchPipeConnection& operator=(LaunchPipeConnection&& other) noexcept;
    LaunchPipeConnection(const LaunchPipeConnection&) = delete;
    LaunchPipeConnection& operator=(const LaunchPipeConnection&) = delete;
    ~LaunchPipeConnection();

    // Fills `out` completely. `abort_fd` is -1 or a descriptor whose
    // readability ends the wait.
    IoResult read_exact(std::span<std::uint8_t> out, Deadline deadline, int abort_fd = -1);
    // Sends every byte of `bytes`. A peer that is gone gives `closed`, never
    // a SIGPIPE.
    IoResult write_all(std::span<const std::uint8_t> bytes, Deadline deadline, int abort_fd = -1);

    int native_handle() const { return fd_; }

  private:
    int fd_ = -1;
};

// The listening end. Owns its descriptor; closing it frees the name.
class LaunchPipeListener {
  public:
    // Binds and listens under `name`. A name held by any socket, ours or
    // another user's, gives "Address already in use".
    static tl::expected<LaunchPipeListener, std::error_code> create(std::string_view name);

    LaunchPipeListener(LaunchPipeListener&& other) noexcept;
    LaunchPipeListener& operator=(LaunchPipeListener&& other) noexcept;
    LaunchPipeListener(const LaunchPipeListener&) = delete;
    LaunchPipeListener& operator=(const LaunchPipeListener&) = delete;
    ~LaunchPipeListener();

    enum class Wait : std::uint8_t { connected, aborted, failed };
    struct Accepted {
        Wait wait = Wait::failed;
        LaunchPipeConnection connection{-1};  // set when `connected`
        std::error_code error;                // set when `failed`
    };

    // Waits for the next client of this user, or until `abort_fd` turns
    // readable. Clients of other users are closed unanswered and the wait
    // goes on. Passing failures (a client that left before it was taken,
    // an interrupted call, a short shortage of descriptors or memory) are
    // retried; only an error of the listener itself ends the wait as
    // `failed`.
    Accepted accept_client(int abort_fd);

  private:
    explicit LaunchPipeListener(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// How a connection attempt ended when it did not connect.
struct ConnectFailure {
    bool timed_out = false;  // the deadline passed while the listener was busy
    std::error_code error;   // otherwise: the system's error
};

// Connects to the listener under `name`. A full backlog (every pipe instance
// busy) is retried until `deadline`. No listener is "Connection refused"; a
// listener of another user is "Permission denied".
tl::expected<LaunchPipeConnection, ConnectFailure> connect_launch_pipe(std::string_view name,
                                                                       Deadline deadline);

}  // namespace platform
