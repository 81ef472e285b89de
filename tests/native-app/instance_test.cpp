/*
 * Exercises the single-instance start from the lock file over the socket hand-over to the queue of
 * launch requests. One start takes the lock and becomes Primary, whose guard keeps it serving. A
 * later start on the same data folder finds the lock held, talks to the running one and ends as
 * Forwarded or with an error text. Many tests play both parts in one process; others start this
 * program again as a child. XDG_RUNTIME_DIR helps decide where the socket lives, so the basic
 * fixture points it at a folder of its own.
 */
#include "native-app/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "native-app/main/crash_markers.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCallback = "com.walkora.desktop://auth/callback#token=abc_DEF-123=";

// Records what the running instance is handed; called on the server thread.
class RecordingHandler final : public LaunchHandler {
  public:
    bool deliver_open() override {
        std::lock_guard lock(mutex_);
        ++opens_;
        return answer_;
    }
    bool deliver_callback(std::string_view text) override {
        std::lock_guard lock(mutex_);
        callbacks_.emplace_back(text);
        return answer_;
    }
    // Takes the lock because the server thread may be reading the answer at the same moment.
    void set_answer(bool answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }
    int opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    // Returns a copy, so the test can compare it while the server thread goes on adding.
    std::vector<std::string> callbacks() const {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }

  private:
    mutable std::mutex mutex_;
    bool answer_ = true;
    int opens_ = 0;
    std::vector<std::string> callbacks_;
};

LaunchWireRequest open_request() {
    return {kOpenTag, {}};
}
LaunchWireRequest probe_request() {
    return {kProbeTag, {}};
}
LaunchWireRequest callback_request(std::string_view text) {
    return {kCallbackTag, text};
}

// ---- the second process ------------------------------------------------------
// The test program starts itself again as a later launch or as a running
// instance to kill. The child does its work before the test framework
// starts and never returns to it.

int run_child(std::string_view mode, const fs::path& data) {
    // Hands one launch to a running instance. The exit code tells the parent what happened: 0 for
    // a launch that was forwarded, 1 for an error text on standard error, 3 for a child that
    // became the running instance itself.
    if (mode == "forward") {
        const char* callback = std::getenv("WALKORA_INSTANCE_CALLBACK");
        const LaunchWireRequest request = callback ? callback_request(callback) : open_request();
        auto acquired = acquire_single_instance(data, request, std::make_shared<RecordingHandler>(),
                                                InstanceKind::Installed, 1);
        if (!acquired) {
            std::fprintf(stderr, "Walkora: %s\n", acquired.error().c_str());
            return 1;
        }
        return std::holds_alternative<Forwarded>(*acquired) ? 0 : 3;
    }
    // Becomes the running instance and stays so until it is killed; 4 and 5 tell which of the two
    // steps failed.
    if (mode == "run") {
        auto acquired = acquire_single_instance(
            data, open_request(), std::make_shared<RecordingHandler>(), InstanceKind::Installed, 1);
        if (!acquired || !std::holds_alternative<Primary>(*acquired))
            return 4;
        // The acquisition and the recorder both stay alive through the endless pause below. Their
        // destructors do not run, so the lock is held and the marker stays on disk when the test
        // kills the child.
        auto recorder = main::open_crash_recorder(data);
        if (!recorder)
            return 5;
        std::fputs("ready\n", stdout);
        // Standard output is a pipe here and therefore buffered. Without the flush the line would
        // stay in the child, and the parent would wait for it forever.
        std::fflush(stdout);
        for (;;) ::pause();
    }
    return 6;
}

// A static initializer runs before main, which is what lets a child turn off before the test
// framework starts. Constants with dynamic initialization further down, such as kHello, are not
// built yet at this point, so run_child must not use them. Without both variables this is an
// ordinary test run.
[[maybe_unused]] const bool kIsChild = [] {
    const char* mode = std::getenv("WALKORA_INSTANCE_CHILD");
    const char* data = std::getenv("WALKORA_INSTANCE_DATA");
    if (mode == nullptr || data == nullptr)
        return false;
    // Ends the child without static destructors or exit handlers, which belong to a test program
    // that has not been fully set up.
    std::_Exit(run_child(mode, data));
}();

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output

    // Blocks until the child exits; its exit code, or -signal.
    int wait() const {
        // Reaps first and closes the pipe afterwards, so a child that is still writing does not
        // meet a closed pipe. Nothing empties the pipe here, which is enough for the child modes:
        // they print one short line at most. The call blocks, so a "run" child has to be killed
        // first.
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out >= 0)
            ::close(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

// Starts this program again, with the mode and the data folder passed in the environment. When the
// pipe or the spawn fails, the result is an empty Child with pid -1.
Child spawn_child(std::string_view mode, const fs::path& data,
                  std::optional<std::string_view> callback = std::nullopt) {
    std::vector<std::string> env_text;
    // The whole environment is copied, so the child gets the XDG_RUNTIME_DIR that the fixture has
    // set and looks for the socket in the same place.
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back("WALKORA_INSTANCE_CHILD=" + std::string(mode));
    env_text.push_back("WALKORA_INSTANCE_DATA=" + data.string());
    if (callback)
        env_text.push_back("WALKORA_INSTANCE_CALLBACK=" + std::string(*callback));
    // The pointers are taken once env_text is complete; a later push_back could move the strings
    // and leave them dangling.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the child keeps the pipe as its standard output
    // while the original ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    char program[] = "/proc/self/exe";
    char* argv[] = {program, nullptr};
    Child child;
    const int rc = ::posix_spawn(&child.pid, program, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The write end was closed in either case. If the parent kept it, read_line could not see the
    // end of the output of a child that died early.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return {};
    }
    child.out = pipe_fds[0];
    return child;
}

std::string read_line(int fd) {
    // Reads one byte at a time, so nothing after the newline is taken from the pipe. A child that
    // exits first ends the loop as well, and the result is then empty or cut short instead of a
    // test that hangs.
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- a raw client ------------------------------------------------------------

// Speaks bytes to the running instance the way any program could.
class RawClient {
  public:
    explicit RawClient(const platform::LaunchPipeAddress& pipe) {
        // Non-blocking only while connecting: a full backlog refuses at once.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        // The address is either a socket file or, when `socket` is empty, a name in the abstract
        // namespace.
        if (!pipe.socket.empty()) {
            // The struct was zeroed, so a zero byte follows the path and the whole struct can
            // serve as the length.
            std::memcpy(address.sun_path, pipe.socket.c_str(), pipe.socket.native().size());
            length = sizeof address;
        } else {
            // An abstract name starts with a zero byte, so the text goes in one place further on.
            // Here the length has to be exact, because trailing zeros would count as part of the
            // name. A name of 39 characters gives 2 + 1 + 39 = 42 on Linux.
            std::memcpy(address.sun_path + 1, pipe.name.data(), pipe.name.size());
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + pipe.name.size());
        }
        // The outcome is kept, not asserted, because one test connects until it is refused. The
        // socket goes back to blocking afterwards, so that sending waits for room.
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(std::string_view bytes) const {
        (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Half-closes the connection: the server reads its end.
    void stop_sending() const { ::shutdown(fd_, SHUT_WR); }
    // Everything the server says until it closes the connection (or 5
    // seconds pass, which no exchange may take).
    std::string read_until_closed(bool* closed = nullptr) const {
        std::string got;
        for (;;) {
            // The 5 seconds start again with each piece that arrives. After a timeout `closed` is
            // left untouched, so a caller has to set it to false beforehand to tell the two
            // endings apart.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                break;
            char buffer[64];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // An error, such as a reset connection, counts as closed just like an orderly end.
            if (n <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (const int v : values) s.push_back(static_cast<char>(v));
    return s;
}

const std::string kHello = bytes({'H', 1, 3, 1});
const std::string kAck = bytes({'A', 1, 3, 1, 1});

class Instance : public ::testing::Test {
  protected:
    // The hand-over's socket folder lives in a runtime folder of the test's
    // own, as it would in the user's session.
    void SetUp() override {
        fs::create_directory(temp_ / "runtime");
        // Exactly 0700 whatever the umask was, so the folder qualifies as private to the user.
        fs::permissions(temp_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        // The environment belongs to the whole test program, so the old value is kept for
        // TearDown. An unset variable is remembered as nullopt and unset again, which is not the
        // same as setting it to an empty text.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            saved_runtime_ = old;
        ::setenv("XDG_RUNTIME_DIR", (temp_ / "runtime").c_str(), 1);
    }
    void TearDown() override {
        if (saved_runtime_)
            ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    // SetUp does not create "share", so a first start has to make both levels.
    fs::path data() const { return temp_ / "share" / "com.walkora.desktop"; }

    // Where the running instance of `data()` listens.
    platform::LaunchPipeAddress pipe() const {
        // Works out the address from the data folder, as a later launch would, so a raw client and
        // the running instance meet without passing the name around.
        auto resolved = platform::resolve_launch_pipe(launch_socket_name(data()));
        EXPECT_TRUE(resolved);
        return resolved.value_or(platform::LaunchPipeAddress{});
    }

    // Becomes the running instance of `data()`.
    InstanceGuard start(InstanceKind kind = InstanceKind::Installed, std::uint8_t callbacks = 1) {
        // The caller has to keep the returned guard: the instance runs for as long as the guard
        // lives. Deliveries go to handler_, where the tests count them.
        auto acquired = acquire_single_instance(data(), open_request(), handler_, kind, callbacks);
        EXPECT_TRUE(acquired) << acquired.error();
        EXPECT_TRUE(std::holds_alternative<Primary>(*acquired));
        return std::move(std::get<Primary>(*acquired).guard);
    }

    base::Result<Acquisition> launch_again(LaunchWireRequest request,
                                           InstanceKind kind = InstanceKind::Installed,
                                           std::uint8_t callbacks = 1) {
        // Plays a later launch inside the same process. It gets a handler of its own that is
        // thrown away, so the counts in handler_ show solely what the running instance was handed.
        return acquire_single_instance(data(), request, std::make_shared<RecordingHandler>(), kind,
                                       callbacks);
    }

    test_support::TempDir temp_;
    std::optional<std::string> saved_runtime_;
    std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

// ---- acquisition ---------------------------------------------------------------

TEST_F(Instance, FirstStartCreatesTheFolderAndAnEmptyLockFile) {
    auto guard = start();
    EXPECT_TRUE(guard.serving());
    EXPECT_TRUE(fs::is_regular_file(data() / "instance.lock"));
    EXPECT_EQ(fs::file_size(data() / "instance.lock"), 0U);
    // Folders made for the user's data are the user's alone.
    for (const auto& folder : {data(), data().parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The mask takes in the set-id and sticky bits too, so the mode has to be 0700 and nothing
        // more.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

// A process of another user (nobody) listening on an abstract name until
// the object goes. Needs root.
class ForeignListener {
  public:
    explicit ForeignListener(const std::string& name) {
        // Two pipes tie parent and child together: over `ready` the child reports one byte once it
        // has tried to listen, and closing `done_` tells it to go. If a pipe cannot be made, the
        // object simply reports that it is not listening.
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(done_) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::alarm(60);
            ::close(ready[0]);
            ::close(done_[1]);
            // The group changes first, because a process that has given up root may no longer
            // change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(90);
            auto squatter = platform::LaunchPipeListener::create(name);
            const char byte = squatter ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            // Returns when the parent closes its write end or dies. The child closed its own copy
            // of that end above; with it still open this read would wait forever. The alarm is the
            // last resort if the parent hangs.
            char ignored = 0;
            (void)!::read(done_[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done_[0]);
        char byte = 0;
        // A child that could not change user exits without sending a byte, so read gives 0. That,
        // a failed fork and an 'n' all leave the object not listening.
        listening_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    ~ForeignListener() {
        ::close(done_[1]);
        int status = 0;
        // Waits for the child to be gone, so the name is free again once the object is destroyed.
        if (child_ > 0)
            ::waitpid(child_, &status, 0);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening() const { return listening_; }

  private:
    pid_t child_ = -1;
    int done_[2] = {-1, -1};
    bool listening_ = false;
};

// The abstract namespace has no permissions: another user can bind any name
// there. The hand-over lives in the user's private socket folder instead, so
// such a squatter cannot stop the companion from starting.
TEST_F(Instance, AnotherUsersListenerOnTheAbstractNameDoesNotStopTheStart) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    // Takes the very name that the start below works out from the same data folder.
    ForeignListener squatter(launch_socket_name(data()));
    ASSERT_TRUE(squatter.listening());

    auto guard = start();
    EXPECT_TRUE(guard.serving());
    const auto later = launch_again(open_request());
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*later));
}

// Without a runtime folder the name is the shared one: a start that finds it
// taken says why and what to do, not just "Address already in use".
TEST_F(Instance, WithoutARuntimeFolderAnotherUsersNameIsExplained) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    ::unsetenv("XDG_RUNTIME_DIR");
    // The variable was unset before this, so the start below falls back to the abstract name that
    // the other user now holds. TearDown puts the variable back.
    ForeignListener squatter(launch_socket_name(data()));
    ASSERT_TRUE(squatter.listening());

    const auto acquired =
        acquire_single_instance(data(), open_request(), handler_, InstanceKind::Installed, 1);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(),
              "The runtime folder is missing (XDG_RUNTIME_DIR names no private folder of yours), "
              "so Walkora's launch name is shared by every account, and another account holds "
              "it; start Walkora from your desktop session, or set XDG_RUNTIME_DIR to a folder "
              "only you can use.");
}

TEST_F(Instance, ALaterLaunchIsHandedOverAndTheLockFileIsLeftAlone) {
    auto guard = start();
    // Taken once the instance runs; after three later launches the time has to be the same, so
    // none of them wrote to the file.
    const auto before = fs::last_write_time(data() / "instance.lock");

    const auto opened = launch_again(open_request());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*opened));
    // The hand-over is complete when launch_again returns, so the count can be read without
    // waiting.
    EXPECT_EQ(handler_->opens(), 1);

    // A launch at login only checks that the instance is alive.
    const auto probed = launch_again(probe_request());
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*probed));
    EXPECT_EQ(handler_->opens(), 1);
    EXPECT_TRUE(handler_->callbacks().empty());

    const auto called_back = launch_again(callback_request(kCallback));
    ASSERT_TRUE(called_back) << called_back.error();
    EXPECT_EQ(handler_->callbacks(), std::vector<std::string>{std::string(kCallback)});

    EXPECT_EQ(fs::file_size(data() / "instance.lock"), 0U);
    EXPECT_EQ(fs::last_write_time(data() / "instance.lock"), before);
}

TEST_F(Instance, DroppingTheGuardLetsTheNextLaunchRun) {
    { auto guard = start(); }
    // The guard from the block above is gone by now, and with it the lock and the socket. A lock
    // still held would make this start a forwarded launch and fail the check for Primary.
    auto again = start();
    EXPECT_TRUE(again.serving());
}

TEST_F(Instance, ASymlinkedDataFolderIsRefusedBeforeAnythingIsCreated) {
    const auto elsewhere = temp_ / "elsewhere";
    fs::create_directories(elsewhere);
    // The parent is a real folder and only the last part of the path is a link, so it is the data
    // folder itself that gets refused.
    fs::create_directories(data().parent_path());
    fs::create_directory_symlink(elsewhere, data());
    const auto acquired = launch_again(open_request());
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), "Native app data must not redirect to another installation.");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Instance, ADataFolderThatCannotBeCreatedIsTheSystemsError) {
    fs::create_directories(data().parent_path());
    // The temporary stream closes at the end of the statement, so a finished file stands where the
    // folder should go.
    std::ofstream(data()) << "a file where the folder belongs";
    const auto acquired = launch_again(open_request());
    ASSERT_FALSE(acquired);
    // The words come from the operating system, so the test asks only that there are some.
    EXPECT_FALSE(acquired.error().empty());
}

// ---- what the later launch is told ---------------------------------------------

TEST_F(Instance, AnotherFlavourIsToldToQuitTheRunningOne) {
    // Both flavours share the data folder and therefore the lock, so the difference first shows in
    // the hello. The server declines it before a request is handled, which is why no open is
    // counted at the end.
    auto guard = start(InstanceKind::OfflinePreview, 0);
    const auto acquired = launch_again(open_request(), InstanceKind::Installed, 1);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(),
              "Quit the existing Native app before opening the installed Walkora app: the offline "
              "Native Preview is already running.");
    EXPECT_EQ(handler_->opens(), 0);
}

TEST_F(Instance, ARefusedRequestIsNotAccepted) {
    auto guard = start();
    // The server still acknowledges the hello and the request arrives; it is the final answer that
    // says no.
    handler_->set_answer(false);  // the UI side has gone away
    const auto acquired = launch_again(open_request());
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), "The existing Native app did not accept the launch request.");
}

// A lock held by "another process" (another descriptor) with a pipe that
// behaves as the test says.
class StrangePeer : public Instance {
  protected:
    void SetUp() override {
        fs::create_directories(data());
        // flock belongs to the open file description and not to the process. A second open of the
        // same file in this process therefore conflicts with this one just as another process
        // would.
        lock_fd_ = ::open((data() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Without LOCK_NB a lock held elsewhere would make the test hang instead of fail.
        ASSERT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the descriptor releases the lock.
    void TearDown() override { ::close(lock_fd_); }
    int lock_fd_ = -1;
};

TEST_F(StrangePeer, NoPipeYetIsTheSystemsError) {
    // With the lock taken, the launch cannot run by itself, and with nobody listening it cannot
    // hand over either. The text of the failed connect is what comes back.
    const auto acquired = launch_again(open_request());
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), "Connection refused");
}

TEST_F(StrangePeer, APeerThatNeverAnswersIsALegacyInstance) {
    // The kernel completes a connection from the listener's backlog, so the launch connects
    // although nobody accepts it. It then waits in vain for an acknowledgement, and since the peer
    // has not said what it is, the sentence names no flavour.
    auto listener = platform::LaunchPipeListener::create(pipe());
    ASSERT_TRUE(listener);
    const auto acquired = launch_again(open_request());  // connects; nobody accepts or answers
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(),
              "Quit the existing Native app before opening the installed Walkora app: a legacy or "
              "incompatible Native app is already running.");
}

TEST_F(StrangePeer, AnAcknowledgementWithoutAFinalAnswerIsNotAccepted) {
    const auto name = pipe();
    auto listener = platform::LaunchPipeListener::create(name);
    ASSERT_TRUE(listener);
    // Closing the write end wakes the peer thread from accept_client or from its last read, so the
    // test need not sit out the 5-second limit.
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::thread peer([&] {
        auto client = listener->accept_client(stop[0]);
        if (client.wait != platform::LaunchPipeListener::Wait::connected)
            return;
        // Four bytes of hello and one of request make 5, the same size as the acknowledgement sent
        // in between. An open has no text after its tag.
        std::array<std::uint8_t, 5> request{};  // hello and the request byte
        const auto far = std::chrono::steady_clock::now() + 5s;
        // The steps follow the client's order: it sends the request after a good acknowledgement,
        // so the fifth byte cannot be asked for before kAck is written.
        client.connection.read_exact(std::span(request).first(4), far);
        client.connection.write_all(
            std::span(reinterpret_cast<const std::uint8_t*>(kAck.data()), 5), far);
        client.connection.read_exact(std::span(request).subspan(4), far);
        // Then silence until the client gives up and closes.
        std::array<std::uint8_t, 1> more{};
        client.connection.read_exact(more, far, stop[0]);
    });
    const auto acquired = launch_again(open_request());
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), "The existing Native app did not accept the launch request.");
    ::close(stop[1]);
    // The thread uses `listener` and `stop` by reference, so it has to end before either of them
    // goes.
    peer.join();
    ::close(stop[0]);
}

TEST_F(StrangePeer, EveryInstanceBusyRunsOutTheWholeLimit) {
    const auto name = pipe();
    auto listener = platform::LaunchPipeListener::create(name);
    ASSERT_TRUE(listener);
    std::vector<std::unique_ptr<RawClient>> queue;  // never taken: the backlog fills up
    // Each client stays open in `queue`, because a closed one might make room again. The loop
    // stops at the first refusal; 64 is merely an upper bound.
    for (int i = 0; i < 64; ++i) {
        auto client = std::make_unique<RawClient>(name);
        if (!client->connected())
            break;
        queue.push_back(std::move(client));
    }
    // The 2-second limit of the acquisition, made short for the test.
    const auto handed = send_launch_request(name, open_request(), InstanceKind::Installed, 1,
                                            std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(handed);
    // This is not the sentence for a refused request: here no connection was made, so no peer was
    // there to say no.
    EXPECT_EQ(handed.error(), "The existing Walkora process did not accept the launch request.");
}

// ---- the running instance under a raw client -----------------------------------

TEST_F(Instance, TheServerAnswersEveryRowAndKeepsServing) {
    auto guard = start();
    const auto name = pipe();
    const std::string long_text(2049, 'a');
    struct Row {
        const char* name;
        std::string sent;
        std::string answer;
    };
    // The two stalling rows stay connected and send nothing more, so they end through the server's
    // own time limit. The shorter table entries end with an answer or a dropped connection. In the
    // last row 40 bytes are announced and 11 arrive.
    const Row rows[] = {
        {"open", kHello + "O", kAck + bytes({'F', 1})},
        {"probe", kHello + "Q", kAck + bytes({'F', 1})},
        {"callback",
         kHello + bytes({'C', 0, static_cast<int>(kCallback.size())}) + std::string(kCallback),
         kAck + bytes({'F', 1})},
        {"wrong magic", bytes({'X', 1, 3, 1}) + "O", ""},
        {"other version", bytes({'H', 7, 3, 1}) + "O", ""},
        {"other flavour", bytes({'H', 1, 2, 1}) + "O", bytes({'A', 1, 3, 1, 0})},
        {"length 0", kHello + bytes({'C', 0, 0}), kAck + bytes({'F', 0})},
        {"length 2049", kHello + bytes({'C', 0x08, 0x01}) + long_text, kAck + bytes({'F', 0})},
        {"not UTF-8", kHello + bytes({'C', 0, 4, 'a', 0xFF, 0xFE, 'b'}), kAck + bytes({'F', 0})},
        {"unknown request", kHello + "Z", kAck + bytes({'F', 0})},
        {"stalling", "", ""},
        {"stalling after the hello", kHello, kAck},
        {"closed mid-message", kHello + bytes({'C', 0, 40}) + "com.walkora", kAck},
    };
    for (const auto& row : rows) {
        RawClient client(name);
        ASSERT_TRUE(client.connected()) << row.name;
        client.send(row.sent);
        // Compared as string_view, since comparing two const char pointers would compare
        // addresses. The half-close lets the server see the end of the message while the client
        // can still read the acknowledgement.
        if (std::string_view(row.name) == "closed mid-message")
            client.stop_sending();
        bool closed = false;
        EXPECT_EQ(client.read_until_closed(&closed), row.answer) << row.name;
        EXPECT_TRUE(closed) << row.name;  // the exchange ends, by answer or by its limit
    }
    // Only the good requests were handed on, once each.
    EXPECT_EQ(handler_->opens(), 1);
    // The probe row and the refused rows add nothing to either record.
    EXPECT_EQ(handler_->callbacks(), std::vector<std::string>{std::string(kCallback)});

    // And the instance still takes a launch.
    const auto later = launch_again(open_request());
    ASSERT_TRUE(later) << later.error();
    // One open from the table and one from this launch.
    EXPECT_EQ(handler_->opens(), 2);
    EXPECT_TRUE(guard.serving());
}

TEST_F(Instance, AClientThatHangsUpMidMessageDoesNotStopTheServer) {
    auto guard = start();
    const auto name = pipe();
    // The messages break off inside the hello, before the length, inside the length and inside the
    // text, so each read of the server meets a client that has gone.
    for (const std::string& partial : {std::string("H"), kHello + "C", kHello + bytes({'C', 0}),
                                       kHello + bytes({'C', 0, 9, 'a'})}) {
        RawClient client(name);
        client.send(partial);
    }  // each closes right away
    const auto later = launch_again(callback_request(kCallback));
    ASSERT_TRUE(later) << later.error();
    // The broken messages were not delivered, not even the one whose text had begun.
    EXPECT_EQ(handler_->callbacks().size(), 1U);
}

// ---- into launch_requests --------------------------------------------------------

std::size_t drain(app_channels::LaunchRequestReceiver& receiver,
                  std::vector<app_channels::LaunchEntry>* entries = nullptr) {
    std::size_t count = 0;
    // The loop tests the optional and not the pointer inside it, so an open, which is a null
    // entry, is counted too. New entries go behind those already in the vector, which makes back()
    // the latest one.
    while (auto entry = receiver.try_recv()) {
        ++count;
        if (entries)
            entries->push_back(std::move(*entry));
    }
    return count;
}

lib::SignInCallback valid_callback(std::string_view text = kCallback) {
    // Entries hold validated callbacks, so the text has to pass the library's own check first.
    auto callback = lib::validate_sign_in_callback(std::string(text));
    EXPECT_TRUE(callback);
    return *callback;
}

TEST(DeliverLaunchRequest, NeverWaitsAndMakesRoomOnlyForCallbacks) {
    auto [sender, receiver] = app_channels::make_launch_requests();
    // The queue holds eight entries, and these opens fill it.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(deliver_launch_request(sender, nullptr));
    // A ninth open is answered yes and adds nothing: eight already wait.
    EXPECT_TRUE(deliver_launch_request(sender, nullptr));
    // A callback never waits either: the oldest entry gives way.
    EXPECT_TRUE(
        deliver_launch_request(sender, std::make_unique<lib::SignInCallback>(valid_callback())));
    std::vector<app_channels::LaunchEntry> entries;
    // Still eight: the callback took the place of the oldest open and stands last.
    EXPECT_EQ(drain(receiver, &entries), 8U);
    EXPECT_EQ(entries.back()->as_text(), kCallback);

    { auto gone = std::move(receiver); }
    EXPECT_FALSE(deliver_launch_request(sender, nullptr));
    // With the receiver gone even a callback, which could have made room, is answered no.
    EXPECT_FALSE(
        deliver_launch_request(sender, std::make_unique<lib::SignInCallback>(valid_callback())));
}

TEST_F(Instance, LaterLaunchesReachLaunchRequests) {
    auto [sender, receiver] = app_channels::make_launch_requests();
    // This form takes the sender of a queue instead of a handler. `acquired` holds the guard, so
    // it has to live to the end of the test.
    auto acquired = acquire_single_instance(data(), lib::LaunchRequest::open(), std::move(sender),
                                            InstanceKind::Installed, 1);
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_TRUE(std::holds_alternative<Primary>(*acquired));

    const auto later = [&](lib::LaunchRequest request) {
        // A later launch needs a queue in case it becomes the running instance. Here it does not,
        // so both ends are dropped when the call returns.
        auto [unused_sender, unused_receiver] = app_channels::make_launch_requests();
        return acquire_single_instance(data(), std::move(request), std::move(unused_sender),
                                       InstanceKind::Installed, 1);
    };

    ASSERT_TRUE(later(lib::LaunchRequest::open()));
    std::vector<app_channels::LaunchEntry> entries;
    EXPECT_EQ(drain(receiver, &entries), 1U);
    // A null entry means a plain open; a callback comes as a pointer to its validated value.
    EXPECT_EQ(entries.back(), nullptr);

    ASSERT_TRUE(later(lib::LaunchRequest::probe()));
    EXPECT_EQ(drain(receiver), 0U);

    ASSERT_TRUE(later(lib::LaunchRequest::callback(valid_callback())));
    EXPECT_EQ(drain(receiver, &entries), 1U);
    ASSERT_NE(entries.back(), nullptr);
    EXPECT_EQ(entries.back()->as_text(), kCallback);

    // The running instance checks a callback again; a later launch that
    // sends any other text is refused and nothing is pushed.
    const auto name = pipe();
    // Uses the wire function directly, because a LaunchRequest takes a validated callback and
    // could not carry this text. The space in the token is what makes it invalid.
    const auto refused =
        send_launch_request(name, callback_request("com.walkora.desktop://auth/callback#token=a b"),
                            InstanceKind::Installed, 1, std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The existing Native app did not accept the launch request.");
    EXPECT_EQ(drain(receiver), 0U);

    // Once the UI side is gone, only a probe still succeeds.
    { auto gone = std::move(receiver); }
    // The request reaches the server, but delivery fails because the receiver has been destroyed.
    const auto open = later(lib::LaunchRequest::open());
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "The existing Native app did not accept the launch request.");
    const auto callback = later(lib::LaunchRequest::callback(valid_callback()));
    ASSERT_FALSE(callback);
    EXPECT_EQ(callback.error(), "The existing Native app did not accept the launch request.");
    // A probe asks for no delivery, so the closed queue does not matter to it.
    EXPECT_TRUE(later(lib::LaunchRequest::probe()));
}

// ---- two real processes --------------------------------------------------------

TEST_F(Instance, ASecondProcessHandsOverAndExitsZero) {
    auto guard = start();
    const Child second = spawn_child("forward", data());
    ASSERT_GT(second.pid, 0);
    // Exit code 0 means forwarded; a child that had taken the lock itself would give 3.
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(handler_->opens(), 1);

    const Child third = spawn_child("forward", data(), kCallback);
    EXPECT_EQ(third.wait(), 0);
    // Still one: the third process carried a callback, which is not counted as an open.
    EXPECT_EQ(handler_->opens(), 1);
    EXPECT_EQ(handler_->callbacks(), std::vector<std::string>{std::string(kCallback)});
}

TEST_F(Instance, AKilledInstanceLeavesTheLockFreeAndItsUncleanExitOnRecord) {
    const Child first = spawn_child("run", data());
    ASSERT_GT(first.pid, 0);
    // The child prints this after it has opened its crash recorder, so the marker can be read from
    // here on.
    ASSERT_EQ(read_line(first.out), "ready");
    // Read while the child still runs, because the recorder opened further down arms a new marker
    // at the same path.
    const auto marker = main::parse_active_marker(read_file(data() / main::kActiveMarkerName));
    ASSERT_TRUE(marker);

    ::kill(first.pid, SIGKILL);
    // The kernel drops the lock when the process ends, so the next start has to come after this
    // wait.
    EXPECT_EQ(first.wait(), -SIGKILL);

    // The next start takes the lock and notices the run that never ended.
    auto guard = start();
    // Follows the start, as in the child: the lock comes first, so a marker found now cannot
    // belong to an instance that is still running.
    const auto recorder = main::open_crash_recorder(data());
    ASSERT_TRUE(recorder) << recorder.error();
    const std::string record = read_file(data() / main::kCrashRecordName);
    EXPECT_NE(record.find(R"("reason":"unclean_exit")"), std::string::npos) << record;
    // The start time from the old marker ties the record to the killed run.
    EXPECT_NE(record.find(R"("sessionStartedAtMs":)" + std::to_string(marker->started_at_ms)),
              std::string::npos)
        << record;
}

}  // namespace
}  // namespace instance
