#include "platform/launch_pipe.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Abstract names are machine-wide: every test takes a fresh random one.
std::string fresh_name() {
    return "walkora-test-" + base::uuid_v4();
}

Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A plain client socket that checks nothing, as a foreign or hostile
// program would open it.
int raw_connect(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class EventFd {
  public:
    EventFd() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~EventFd() { ::close(fd_); }
    void signal() const {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

TEST(LaunchPipe, NoListenerIsARefusedConnection) {
    const auto connection = connect_launch_pipe(fresh_name(), in(1s));
    ASSERT_FALSE(connection);
    EXPECT_FALSE(connection.error().timed_out);
    EXPECT_EQ(connection.error().error.message(), "Connection refused");
}

TEST(LaunchPipe, ATakenNameCannotBeListenedOnTwice) {
    const auto name = fresh_name();
    auto first = LaunchPipeListener::create(name);
    ASSERT_TRUE(first);
    const auto second = LaunchPipeListener::create(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Address already in use");
    // Closing the listener frees the name at once.
    { auto gone = std::move(*first); }
    EXPECT_TRUE(LaunchPipeListener::create(name));
}

TEST(LaunchPipe, MovesBytesBothWaysAndReportsHowAReadEnded) {
    const auto name = fresh_name();
    auto listener = LaunchPipeListener::create(name);
    ASSERT_TRUE(listener);
    EventFd never;
    auto accepted =
        std::async(std::launch::async, [&] { return listener->accept_client(never.get()); });
    auto client = connect_launch_pipe(name, in(1s));
    ASSERT_TRUE(client);
    auto server = accepted.get();
    ASSERT_EQ(server.wait, LaunchPipeListener::Wait::connected);

    ASSERT_TRUE(client->write_all(span_of("Hello"), in(1s)).ok());
    std::array<std::uint8_t, 5> got{};
    ASSERT_TRUE(server.connection.read_exact(got, in(1s)).ok());
    EXPECT_EQ(std::string(got.begin(), got.end()), "Hello");

    // Nothing more comes: the deadline ends the read.
    std::array<std::uint8_t, 1> one{};
    EXPECT_EQ(server.connection.read_exact(one, in(20ms)).status, IoStatus::timed_out);

    // The abort descriptor ends it as well, deadline or not.
    EventFd stop;
    stop.signal();
    EXPECT_EQ(server.connection.read_exact(one, Deadline::max(), stop.get()).status,
              IoStatus::aborted);

    // Half a message, then the peer goes.
    ASSERT_TRUE(client->write_all(span_of("ab"), in(1s)).ok());
    { auto gone = std::move(*client); }
    std::array<std::uint8_t, 4> four{};
    EXPECT_EQ(server.connection.read_exact(four, in(1s)).status, IoStatus::closed);
    // Writing to a peer that is gone is a plain result, not a SIGPIPE.
    EXPECT_EQ(server.connection.write_all(span_of("x"), in(1s)).status, IoStatus::closed);
}

TEST(LaunchPipe, AcceptStopsWhenAborted) {
    auto listener = LaunchPipeListener::create(fresh_name());
    ASSERT_TRUE(listener);
    EventFd stop;
    stop.signal();
    EXPECT_EQ(listener->accept_client(stop.get()).wait, LaunchPipeListener::Wait::aborted);
}

TEST(LaunchPipe, AFullBacklogIsRetriedUntilTheDeadline) {
    const auto name = fresh_name();
    auto listener = LaunchPipeListener::create(name);
    ASSERT_TRUE(listener);
    // Fill the backlog with clients the listener has not taken yet.
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    ASSERT_LT(waiting.size(), 64U);

    const auto busy = connect_launch_pipe(name, in(60ms));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().timed_out);

    // Once the listener takes a client, the next knock gets in.
    EventFd never;
    auto taken = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(30ms);
        return listener->accept_client(never.get());
    });
    const auto later = connect_launch_pipe(name, in(5s));
    EXPECT_TRUE(later) << later.error().error.message();
    EXPECT_EQ(taken.get().wait, LaunchPipeListener::Wait::connected);
    for (const int fd : waiting) ::close(fd);
}

// ---- peers of another user ---------------------------------------------------

constexpr uid_t kNobody = 65534;

void become_nobody() {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(90);
}

TEST(LaunchPipe, AClientOfAnotherUserIsClosedWithoutAnAnswer) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    const auto name = fresh_name();
    auto listener = LaunchPipeListener::create(name);
    ASSERT_TRUE(listener);
    // Fork before any thread starts: the child must not inherit a lock that
    // some thread held at that moment.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);  // a stuck child ends instead of holding the test
        become_nobody();
        const int fd = raw_connect(name);
        if (fd < 0)
            ::_exit(91);
        const char hello[] = {'H', 1, 3, 1};
        if (::write(fd, hello, sizeof hello) != 4)
            ::_exit(92);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1)
            ::_exit(93);  // never closed
        // Closed (or reset, the hello being unread), not a byte of answer.
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 94);
    }
    EventFd stop;
    auto accepted =
        std::async(std::launch::async, [&] { return listener->accept_client(stop.get()); });
    // A failed assertion below must not leave the accepting thread waiting
    // forever inside the future's destructor.
    struct StopOnExit {
        const EventFd& stop;
        ~StopOnExit() { stop.signal(); }
    } stop_on_exit{stop};
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The listener skipped that client and still serves this user.
    auto own = connect_launch_pipe(name, in(1s));
    ASSERT_TRUE(own);
    const auto served = accepted.get();
    EXPECT_EQ(served.wait, LaunchPipeListener::Wait::connected);
}

TEST(LaunchPipe, AListenerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    const auto name = fresh_name();
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        become_nobody();
        auto squatter = LaunchPipeListener::create(name);
        const char byte = squatter ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        char ignored = 0;
        (void)!::read(done[0], &ignored, 1);  // until the parent has tried
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    const auto connection = connect_launch_pipe(name, in(1s));
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().error.message(), "Permission denied");
}

}  // namespace
}  // namespace platform
