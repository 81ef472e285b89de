// The local pipe of the launch hand-over: a Unix stream socket named by the
// pipe's name, in the private folder "walkora" of the user's runtime folder
// ($XDG_RUNTIME_DIR, mode 0700), or in the abstract namespace where there is
// no usable runtime folder.
//
// The socket folder is the user's own, so no other user can connect to the
// pipe or take its name first. The abstract namespace has no permissions at
// all, so there another user could bind the name before us. Both ends
// therefore also look at the other end's user id (SO_PEERCRED): the listener
// drops clients of another user without a byte of answer, and a client
// refuses a listener of another user with "Permission denied", before it
// sends anything. Every descriptor is close-on-exec, so a child such as a
// browser never keeps the name bound.
//
// Used by the single-instance module only: the listener on the launch
// server's thread, the client on the main thread during start-up. Blocking
// calls, each bounded by a deadline and, on the server side, by an abort
// descriptor (an eventfd) that the guard signals to stop the server. No
// locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;

// Where the pipe of one name lives.
struct LaunchPipeAddress {
    std::string name;              // the pipe's name
    std::filesystem::path socket;  // its socket file; empty: the abstract namespace
};

// Resolves the pipe `name`. With a runtime folder ($XDG_RUNTIME_DIR: an
// absolute path to a folder of this user) the socket lives in its "walkora"
// folder, which is created with mode 0700 when missing. That folder is
// refused, with a sentence that names it, when it is a link, not a folder,
// another user's, or open to other users: the hand-over may carry a sign-in
// token. Without a usable runtime folder, or when the socket's path would be
// too long for a socket address, the pipe uses the abstract namespace.
tl::expected<LaunchPipeAddress, std::string> resolve_launch_pipe(std::string_view name);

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
    // Binds and listens at `address`. A socket file left there by a killed
    // instance is replaced: the caller holds the instance lock, so no live
    // listener can own it. Anything else at that path gives "File exists";
    // an abstract name held by any socket, ours or another user's, gives
    // "Address already in use". The socket file goes with the listener.
    static tl::expected<LaunchPipeListener, std::error_code> create(
        const LaunchPipeAddress& address);
    // The abstract name `name`.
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
    std::filesystem::path socket_;  // the bound socket file, removed on close
};

// How a connection attempt ended when it did not connect.
struct ConnectFailure {
    bool timed_out = false;  // the deadline passed while the listener was busy
    std::error_code error;   // otherwise: the system's error
};

// Connects to the listener at `address`. A full backlog (every pipe instance
// busy) is retried until `deadline`. No listener (or no socket file) is
// "Connection refused"; a listener of another user is "Permission denied".
tl::expected<LaunchPipeConnection, ConnectFailure> connect_launch_pipe(
    const LaunchPipeAddress& address, Deadline deadline);
// The abstract name `name`.
tl::expected<LaunchPipeConnection, ConnectFailure> connect_launch_pipe(std::string_view name,
                                                                       Deadline deadline);

}  // namespace platform
