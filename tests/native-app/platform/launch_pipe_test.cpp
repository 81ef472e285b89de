/*
 * Drives the launch pipe's listener and client against each other over Unix sockets, first under
 * abstract names and then through a socket file in the runtime folder. In most exchanges the
 * listener accepts on a second thread while the test's own thread connects; a deadline bounds the
 * client, and an event descriptor can abort the accept. The tests with another user fork a child
 * that gives up root, so they are skipped without it. The folder tests change XDG_RUNTIME_DIR for
 * the whole process, and so put the old value back afterwards.
 */
#include "native-app/platform/launch_pipe.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Abstract names are machine-wide: every test takes a fresh random one.
std::string fresh_name() {
    return "walkora-test-" + base::uuid_v4();
}

// Deadlines are fixed points in time, not durations: the span starts when this is evaluated, and
// whatever a call does inside, retries included, shares it.
Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

// The span only borrows the string's bytes. Passing span_of("Hello") straight into a call is fine,
// since the temporary string lives until the full statement ends; keeping the span in a variable
// would leave it dangling.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A plain client socket that checks nothing, as a foreign or hostile
// program would open it.
int raw_connect(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero from the initialiser, which is what marks the name as
    // abstract; the name itself starts at byte 1 and has no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Every byte within the length belongs to an abstract name, so trailing zeros would make it a
    // different one. A 5-byte name gives 2 for the family, 1 for the leading zero and 5, so 8.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An abort switch that can be polled like a socket. The class offers no read, so it never clears a
// signal itself. An eventfd accepts only 8-byte writes, hence the fixed-width integer in signal().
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
    // A missing listener is reported at once as refused, unlike a full backlog, which is retried
    // and ends as timed_out.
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
    // The listener was moved into a local that died at its brace, while first itself is still in
    // scope. The name is free only if the moved-from object no longer holds the socket.
    EXPECT_TRUE(LaunchPipeListener::create(name));
}

TEST(LaunchPipe, MovesBytesBothWaysAndReportsHowAReadEnded) {
    const auto name = fresh_name();
    auto listener = LaunchPipeListener::create(name);
    ASSERT_TRUE(listener);
    // accept_client needs an abort descriptor; this one is never signalled, so only a client can
    // end the accept.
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
    // With no deadline at all, the signalled descriptor is the only thing that can end this read.
    EXPECT_EQ(server.connection.read_exact(one, Deadline::max(), stop.get()).status,
              IoStatus::aborted);

    // Half a message, then the peer goes.
    ASSERT_TRUE(client->write_all(span_of("ab"), in(1s)).ok());
    { auto gone = std::move(*client); }
    std::array<std::uint8_t, 4> four{};
    // Two of the four bytes did arrive, but a message cut short counts as closed, not as success.
    EXPECT_EQ(server.connection.read_exact(four, in(1s)).status, IoStatus::closed);
    // Writing to a peer that is gone is a plain result, not a SIGPIPE.
    EXPECT_EQ(server.connection.write_all(span_of("x"), in(1s)).status, IoStatus::closed);
}

TEST(LaunchPipe, AcceptStopsWhenAborted) {
    auto listener = LaunchPipeListener::create(fresh_name());
    ASSERT_TRUE(listener);
    // Signalled before the accept starts: an abort that comes early must still end the wait.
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
    // A non-blocking connect to a Unix socket with a full backlog fails with EAGAIN instead of
    // waiting. That failure ends the loop; 64 is only a cap.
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
    // Fewer than 64 means the loop ended on EAGAIN, so the backlog really is full and the connect
    // below has to wait for a place.
    ASSERT_LT(waiting.size(), 64U);

    const auto busy = connect_launch_pipe(name, in(60ms));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().timed_out);

    // Once the listener takes a client, the next knock gets in.
    EventFd never;
    // Accepting after 30 ms takes the client that has waited longest, one of the raw sockets, not
    // the one connecting below. It only frees a place in the backlog, which the later connect
    // finds on a retry.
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
    // The group goes first, because after setuid the process no longer has the right to change it.
    // _exit leaves without running the test program's exit handlers in the forked child; the codes
    // from 90 up tell the parent which step failed.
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
        // The listener may already have closed this client: a write then
        // fails instead of raising SIGPIPE, and that is the answer too.
        const char hello[] = {'H', 1, 3, 1};
        const ssize_t written = ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
        if (written < 0 && (errno == EPIPE || errno == ECONNRESET))
            ::_exit(0);
        // The four bytes of the hello must have gone out whole, so that what follows depends on
        // the listener alone.
        if (written != 4)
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
    // The child may knock before this thread runs; its connection then waits in the backlog until
    // the accept gets to it.
    auto accepted =
        std::async(std::launch::async, [&] { return listener->accept_client(stop.get()); });
    // A failed assertion below must not leave the accepting thread waiting
    // forever inside the future's destructor.
    struct StopOnExit {
        // Declared after the future and therefore destroyed before it: the signal ends the accept
        // first, and the future's destructor, which waits for the thread, can then finish.
        const EventFd& stop;
        ~StopOnExit() { stop.signal(); }
    } stop_on_exit{stop};
    int status = 0;
    // The child ends only once its connection was closed or reset, or one of its own steps failed,
    // so its exit code carries the whole verdict.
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
    // Two pipes keep the processes in step: the child reports on ready whether it listens, then
    // blocks on done. The parent never writes to done; closing its end gives the child an end of
    // file, which works because the child closed its own copy of that end.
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
        // Abstract names carry no file permissions, so any user can take one and the kernel lets
        // the connection through. The "Permission denied" expected below must come from the
        // client's own look at who is listening.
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
    // If the child died before reporting, the read returns 0 instead of blocking, since the parent
    // has closed its own write end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    const auto connection = connect_launch_pipe(name, in(1s));
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The result is judged only after the child has been released and reaped, so a failure here
    // leaves no process behind.
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().error.message(), "Permission denied");
}

// ---- the socket folder ----------------------------------------------------

// Points XDG_RUNTIME_DIR at a fresh folder of this user for one test.
class RuntimeFolder {
  public:
    RuntimeFolder() {
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        // The value is copied into a string before setenv runs, because setenv may invalidate the
        // pointer getenv returned. An unset variable leaves old_ without a value, so the
        // destructor can tell it from one that was set but empty.
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old != nullptr)
            old_ = old;
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    ~RuntimeFolder() {
        if (old_)
            ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::path walkora() const { return dir_ / "walkora"; }
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    test_support::TempDir dir_;
    std::optional<std::string> old_;
};

TEST(LaunchPipeFolder, ThePipeLivesInAPrivateFolderOfTheRuntimeFolder) {
    RuntimeFolder runtime;
    const auto name = fresh_name();
    const auto pipe = resolve_launch_pipe(name);
    ASSERT_TRUE(pipe) << pipe.error();
    EXPECT_EQ(pipe->socket, runtime.walkora() / name);
    struct stat info {};
    // Resolving the name already made the folder, before any listener exists. lstat does not
    // follow links, so a link to a proper folder would fail the check below.
    ASSERT_EQ(::lstat(runtime.walkora().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so none of
    // those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    {
        auto listener = LaunchPipeListener::create(*pipe);
        ASSERT_TRUE(listener);
        EventFd stop;
        auto accepted =
            std::async(std::launch::async, [&] { return listener->accept_client(stop.get()); });
        auto client = connect_launch_pipe(*pipe, in(5s));
        ASSERT_TRUE(client);
        EXPECT_EQ(accepted.get().wait, LaunchPipeListener::Wait::connected);
        // Nothing listens under the abstract name.
        EXPECT_FALSE(connect_launch_pipe(name, in(1s)));
    }
    // The socket file goes with the listener; then nobody answers.
    EXPECT_FALSE(std::filesystem::exists(pipe->socket));
    const auto gone = connect_launch_pipe(*pipe, in(1s));
    ASSERT_FALSE(gone);
    // The socket file is gone, for which a bare connect would report a missing file. The pipe
    // gives the same "refused" as for an abstract name without a listener, so callers have one
    // case to handle.
    EXPECT_EQ(gone.error().error, std::make_error_code(std::errc::connection_refused));
}

TEST(LaunchPipeFolder, AStaleSocketIsReplacedAndAnythingElseIsLeftAlone) {
    RuntimeFolder runtime;
    const auto pipe = resolve_launch_pipe(fresh_name());
    ASSERT_TRUE(pipe);
    {
        // A listener that died without closing leaves its socket file.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, pipe->socket.c_str(), pipe->socket.native().size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // The listener is a temporary that dies at the end of this statement and takes its socket file
    // along, so the path is free for the plain file written next.
    EXPECT_TRUE(LaunchPipeListener::create(*pipe));

    std::ofstream(pipe->socket) << "not a socket";
    const auto refused = LaunchPipeListener::create(*pipe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::make_error_code(std::errc::file_exists));
    // The refusal must also leave the file in place: only a socket may be cleared away.
    EXPECT_TRUE(std::filesystem::is_regular_file(pipe->socket));
}

TEST(LaunchPipeFolder, AFolderOthersCouldUseIsRefusedWithALineNamingIt) {
    struct Case {
        const char* name;
        // Puts something unacceptable where the pipe's folder would be. The first argument is that
        // path, the second the runtime folder around it.
        std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make;
        const char* says;
        bool needs_root;
    };
    const Case cases[] = {
        {"a link",
         [](const auto& folder, const auto& runtime) {
             std::filesystem::create_directory(runtime / "elsewhere");
             std::filesystem::create_directory_symlink(runtime / "elsewhere", folder);
         },
         "is a link", false},
        {"open to others",
         [](const auto& folder, const auto&) {
             // The mode is set by a separate chmod, because the one create_directory gives depends
             // on the process's umask and the expected message names 0755 exactly.
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0755);
         },
         "is open to other users (mode 0755)", false},
        {"not a folder", [](const auto& folder, const auto&) { std::ofstream(folder) << "x"; },
         "is not a folder", false},
        {"another user's",
         [](const auto& folder, const auto&) {
             // With mode 0700 the owner is the only thing wrong with this folder, so the refusal
             // cannot be due to the permissions.
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
             ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
         },
         "belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a folder away, so without root this one case is passed over and the
        // others still run.
        if (c.needs_root && ::geteuid() != 0)
            continue;
        RuntimeFolder runtime;
        c.make(runtime.walkora(), runtime.path());
        const auto pipe = resolve_launch_pipe(fresh_name());
        ASSERT_FALSE(pipe);
        EXPECT_TRUE(pipe.error().starts_with("The launch hand-over folder " +
                                             runtime.walkora().string() + " "))
            << pipe.error();
        EXPECT_NE(pipe.error().find(c.says), std::string::npos) << pipe.error();
    }
}

// A socket address holds at most 107 bytes of path: under a runtime folder
// so deep that the socket's path would not fit, the pipe takes the abstract
// name and still carries a hand-over.
TEST(LaunchPipeFolder, APathTooLongForASocketAddressTakesTheAbstractName) {
    const std::string name = fresh_name();
    // sun_path has 108 bytes on Linux, and one is kept for the terminating zero, which leaves 107.
    constexpr std::size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;
    const std::size_t below_runtime = std::string("/walkora/").size() + name.size();
    // Both sides of the limit are tried: a path of 107 bytes must still become a file, one of 108
    // must not.
    for (const std::size_t length : {kLongest, kLongest + 1}) {
        SCOPED_TRACE(length);
        RuntimeFolder outer;
        const std::size_t above = outer.path().native().size() + 1;
        // Strictly less, so at least one 'r' remains for the folder's name and the unsigned
        // subtraction below cannot wrap round.
        ASSERT_LT(above + below_runtime, length) << "the temporary folder's path is too long";
        // Pads the folder's name until the socket's path has exactly the wanted length. With a
        // 20-byte outer path and a 49-byte name, 107 - 58 - 21 leaves 28 letters, and 20 + 1 + 28
        // + 9 + 49 is 107 again.
        const auto runtime = outer.path() / std::string(length - below_runtime - above, 'r');
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

        const auto pipe = resolve_launch_pipe(name);
        ASSERT_TRUE(pipe) << pipe.error();
        if (length == kLongest) {
            EXPECT_EQ(pipe->socket.native().size(), kLongest);
            continue;
        }
        EXPECT_TRUE(pipe->socket.empty());
        // Falling back must leave no trace: the folder is not created when the path would not fit.
        EXPECT_FALSE(std::filesystem::exists(runtime / "walkora"));
        auto listener = LaunchPipeListener::create(*pipe);
        ASSERT_TRUE(listener);
        EventFd stop;
        auto accepted =
            std::async(std::launch::async, [&] { return listener->accept_client(stop.get()); });
        // Connects by the bare name, not through the resolved pipe, which proves that the listener
        // really took the abstract name.
        const auto client = connect_launch_pipe(name, in(5s));
        // Without a client the accept would never return, and accepted.get() below would block;
        // the signal turns a failed connect into a failed test.
        if (!client)
            stop.signal();
        EXPECT_TRUE(client);
        EXPECT_EQ(accepted.get().wait, LaunchPipeListener::Wait::connected);
    }
}

TEST(LaunchPipeFolder, WithoutAUsableRuntimeFolderTheNameIsAbstract) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before the loop overwrites the variable, since the pointer from getenv may not
    // survive that.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    test_support::TempDir elsewhere;
    // Empty, relative, and absolute but missing; the variable being unset is tried after the loop.
    // Each must give an empty socket path rather than an error. Nothing listens here, so a fixed
    // name cannot clash with another run.
    for (const char* value : {"", "relative/run", "/nonexistent-runtime-folder"}) {
        SCOPED_TRACE(value);
        ::setenv("XDG_RUNTIME_DIR", value, 1);
        const auto pipe = resolve_launch_pipe("walkora-test");
        ASSERT_TRUE(pipe);
        EXPECT_TRUE(pipe->socket.empty());
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto pipe = resolve_launch_pipe("walkora-test");
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(pipe->socket.empty());
    // If the variable was not set at the start, it is already unset again at this point and
    // nothing is left to restore.
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace platform
