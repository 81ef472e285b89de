#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "native-app/instance/platform/launch_pipe.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a client waits before it knocks again on a listener whose
// backlog is full, and how long the listener rests after running short of
// descriptors or memory.
constexpr std::chrono::milliseconds kBusyRetry{10};
constexpr std::chrono::milliseconds kShortageRest{50};
constexpr int kBacklog = 4;

std::error_code pipe_errno() {
    return {errno, std::system_category()};
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

enum class Ready : std::uint8_t { ready, timed_out, aborted, failed };

// Waits until `fd` shows `events`, `abort_fd` (when given) turns readable,
// or the deadline passes. The abort wins over readiness so that a stop is
// never delayed by a chatty peer.
Ready wait_for(int fd, short events, Deadline deadline, int abort_fd, std::error_code& error) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            return Ready::timed_out;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);

        pollfd fds[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
        const nfds_t count = abort_fd >= 0 ? 2 : 1;
        const int n = ::ppoll(fds, count, &timeout, nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = pipe_errno();
            return Ready::failed;
        }
        if (n == 0)
            continue;  // the loop head decides whether the deadline passed
        if (count == 2 && fds[1].revents != 0)
            return Ready::aborted;
        // Errors and hang-ups count as ready: the next call reports them.
        if (fds[0].revents != 0)
            return Ready::ready;
    }
}

IoResult from_ready(Ready ready, std::error_code error) {
    switch (ready) {
        case Ready::timed_out:
            return {IoStatus::timed_out, {}};
        case Ready::aborted:
            return {IoStatus::aborted, {}};
        default:
            return {IoStatus::failed, error};
    }
}

bool is_gone(int error) {
    return error == ECONNRESET || error == EPIPE;
}

// The socket address of a pipe: a path, or an abstract name (a leading zero
// byte, then the name's bytes, with the length covering exactly those).
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

tl::expected<SocketAddress, std::error_code> socket_address(const LaunchPipeAddress& pipe) {
    SocketAddress a;
    a.address.sun_family = AF_UNIX;
    if (!pipe.socket.empty()) {
        const std::string& path = pipe.socket.native();
        if (path.size() + 1 > sizeof a.address.sun_path)
            return tl::unexpected(std::make_error_code(std::errc::filename_too_long));
        std::memcpy(a.address.sun_path, path.data(), path.size());
        a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        return a;
    }
    const std::string_view name = pipe.name;
    if (name.size() + 1 > sizeof a.address.sun_path)
        return tl::unexpected(std::make_error_code(std::errc::filename_too_long));
    a.address.sun_path[0] = '\0';
    std::memcpy(a.address.sun_path + 1, name.data(), name.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

LaunchPipeAddress abstract(std::string_view name) {
    return {std::string(name), {}};
}

// The user's runtime folder, when it is one this process may trust.
std::optional<std::filesystem::path> runtime_folder() {
    // Read on the main thread during start-up, before other threads exist.
    const char* value = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    struct stat info {};
    if (::stat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return std::nullopt;
    return std::filesystem::path(value);
}

// The user id of the process at the other end, as the kernel recorded it
// when that end connected or listened.
tl::expected<uid_t, std::error_code> peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return tl::unexpected(pipe_errno());
    return credentials.uid;
}

bool is_passing_accept_error(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        case EPROTO:
        case EPERM:  // a security module turned this one client away
            return true;
        default:
            return false;
    }
}

bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

tl::expected<LaunchPipeAddress, std::string> resolve_launch_pipe(std::string_view name) {
    const auto runtime = runtime_folder();
    if (!runtime)
        return abstract(name);
    const auto folder = *runtime / "walkora";
    const auto socket = folder / std::string(name);
    if (socket.native().size() + 1 > sizeof(sockaddr_un::sun_path))
        return abstract(name);

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return abstract(name);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return abstract(name);
    const std::string shown = folder.string();
    if (S_ISLNK(info.st_mode)) {
        return tl::unexpected(fmt::format(
            "The launch hand-over folder {} is a link; remove it and start Walkora again.", shown));
    }
    if (!S_ISDIR(info.st_mode)) {
        return tl::unexpected(fmt::format(
            "The launch hand-over folder {} is not a folder; remove it and start Walkora again.",
            shown));
    }
    if (info.st_uid != ::geteuid()) {
        return tl::unexpected(fmt::format(
            "The launch hand-over folder {} belongs to another user; remove it and start Walkora "
            "again.",
            shown));
    }
    if ((info.st_mode & 07777) != 0700) {
        return tl::unexpected(fmt::format(
            "The launch hand-over folder {} is open to other users (mode {:04o}); make it private "
            "with \"chmod 700\" or remove it, and start Walkora again.",
            shown, info.st_mode & 07777));
    }
    return LaunchPipeAddress{std::string(name), socket};
}

// ---- connection ----------------------------------------------------------

LaunchPipeConnection::LaunchPipeConnection(LaunchPipeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

LaunchPipeConnection& LaunchPipeConnection::operator=(LaunchPipeConnection&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LaunchPipeConnection::~LaunchPipeConnection() {
    close_fd(fd_);
}

namespace {

// Moves `size` bytes, `step(done)` moving some of the rest without blocking
// (a recv or a send giving its count), and waits for `events` on `fd`
// between steps until `deadline` or `abort_fd`. A count of 0 is the peer's
// hang-up.
template <class Step>
IoResult move_bytes(int fd, short events, std::size_t size, Deadline deadline, int abort_fd,
                    Step step) {
    std::size_t done = 0;
    while (done < size) {
        std::error_code error;
        const Ready ready = wait_for(fd, events, deadline, abort_fd, error);
        if (ready != Ready::ready)
            return from_ready(ready, error);
        const ssize_t n = step(done);
        if (n == 0)
            return {IoStatus::closed, {}};
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            if (is_gone(errno))
                return {IoStatus::closed, pipe_errno()};
            return {IoStatus::failed, pipe_errno()};
        }
        done += static_cast<std::size_t>(n);
    }
    return {IoStatus::done, {}};
}

}  // namespace

IoResult LaunchPipeConnection::read_exact(std::span<std::uint8_t> out, Deadline deadline,
                                          int abort_fd) {
    return move_bytes(fd_, POLLIN, out.size(), deadline, abort_fd, [&](std::size_t got) {
        return ::recv(fd_, out.data() + got, out.size() - got, MSG_DONTWAIT);
    });
}

IoResult LaunchPipeConnection::write_all(std::span<const std::uint8_t> bytes, Deadline deadline,
                                         int abort_fd) {
    return move_bytes(fd_, POLLOUT, bytes.size(), deadline, abort_fd, [&](std::size_t sent) {
        return ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

// ---- listener ------------------------------------------------------------

tl::expected<LaunchPipeListener, std::error_code> LaunchPipeListener::create(
    const LaunchPipeAddress& pipe) {
    const auto address = socket_address(pipe);
    if (!address)
        return tl::unexpected(address.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return tl::unexpected(pipe_errno());
    LaunchPipeListener listener(fd);
    if (!pipe.socket.empty()) {
        // Only a socket left by an instance that did not end cleanly is
        // replaced; the instance lock says that nobody listens on it.
        struct stat info {};
        if (::lstat(pipe.socket.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode))
                return tl::unexpected(std::make_error_code(std::errc::file_exists));
            if (::unlink(pipe.socket.c_str()) != 0 && errno != ENOENT)
                return tl::unexpected(pipe_errno());
        }
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
        return tl::unexpected(pipe_errno());
    listener.socket_ = pipe.socket;
    if (::listen(fd, kBacklog) != 0)
        return tl::unexpected(pipe_errno());
    return listener;
}

tl::expected<LaunchPipeListener, std::error_code> LaunchPipeListener::create(
    std::string_view name) {
    return create(abstract(name));
}

LaunchPipeListener::LaunchPipeListener(LaunchPipeListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), socket_(std::exchange(other.socket_, {})) {}

LaunchPipeListener& LaunchPipeListener::operator=(LaunchPipeListener&& other) noexcept {
    if (this != &other) {
        this->~LaunchPipeListener();
        fd_ = std::exchange(other.fd_, -1);
        socket_ = std::exchange(other.socket_, {});
    }
    return *this;
}

LaunchPipeListener::~LaunchPipeListener() {
    // The name goes first, while the instance lock is still held, so that no
    // later instance finds a file it would have to judge.
    if (!socket_.empty()) {
        ::unlink(socket_.c_str());
        socket_.clear();
    }
    close_fd(fd_);
}

LaunchPipeListener::Accepted LaunchPipeListener::accept_client(int abort_fd) {
    const uid_t own_uid = ::geteuid();
    for (;;) {
        std::error_code error;
        const Ready ready = wait_for(fd_, POLLIN, Deadline::max(), abort_fd, error);
        if (ready == Ready::aborted)
            return {Wait::aborted, LaunchPipeConnection(-1), {}};
        if (ready != Ready::ready)
            return {Wait::failed, LaunchPipeConnection(-1), error};

        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int e = errno;
            if (is_passing_accept_error(e))
                continue;
            if (is_shortage(e)) {
                // Ending the server here would give up the single-instance
                // lock for good over a moment's shortage; rest and retry.
                std::this_thread::sleep_for(kShortageRest);
                continue;
            }
            return {Wait::failed, LaunchPipeConnection(-1),
                    std::error_code(e, std::system_category())};
        }
        LaunchPipeConnection connection(fd);
        const auto uid = peer_uid(fd);
        // Another user's process could otherwise feed this user's session
        // with open requests and sign-in callbacks.
        if (!uid || *uid != own_uid)
            continue;
        return {Wait::connected, std::move(connection), {}};
    }
}

// ---- client --------------------------------------------------------------

tl::expected<LaunchPipeConnection, ConnectFailure> connect_launch_pipe(std::string_view name,
                                                                       Deadline deadline) {
    return connect_launch_pipe(abstract(name), deadline);
}

tl::expected<LaunchPipeConnection, ConnectFailure> connect_launch_pipe(
    const LaunchPipeAddress& pipe, Deadline deadline) {
    const auto address = socket_address(pipe);
    if (!address)
        return tl::unexpected(ConnectFailure{false, address.error()});
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return tl::unexpected(ConnectFailure{false, pipe_errno()});
        LaunchPipeConnection connection(fd);
        int rc = 0;
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->address),
                           address->length);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // A full backlog: every pipe instance is busy. Knock again until
            // the caller's limit runs out.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (Clock::now() + kBusyRetry >= deadline) {
                    std::this_thread::sleep_until(deadline);
                    return tl::unexpected(ConnectFailure{true, {}});
                }
                std::this_thread::sleep_for(kBusyRetry);
                continue;
            }
            // No socket file is no listener, as for an abstract name.
            if (errno == ENOENT)
                return tl::unexpected(
                    ConnectFailure{false, std::make_error_code(std::errc::connection_refused)});
            return tl::unexpected(ConnectFailure{false, pipe_errno()});
        }
        // The launch request may carry a sign-in token: never hand it to a
        // listener that another user set up under our name.
        const auto uid = peer_uid(fd);
        if (!uid)
            return tl::unexpected(ConnectFailure{false, uid.error()});
        if (*uid != ::geteuid())
            return tl::unexpected(
                ConnectFailure{false, std::make_error_code(std::errc::permission_denied)});
        return connection;
    }
}

}  // namespace platform
