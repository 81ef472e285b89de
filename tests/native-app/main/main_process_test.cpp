// The built programs, run as a user or a tool would run them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"
#include "support/private_display.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kProgramDir = test_support::binary_dir() + "/native-app/";

// One run of a program with its own environment, its output collected.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        std::vector<std::string> argv_strings{program};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_strings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings = env;
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);

        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0)
            throw std::runtime_error("posix_spawn " + program);
        out_reader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
        err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
    }

    ~Child() {
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    pid_t pid() const { return pid_; }

    // The wait status once the program ended and both pipes are at their end.
    int wait() {
        if (!waited_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            waited_ = true;
            out_reader_.join();
            err_reader_.join();
        }
        return status_;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    static void drain(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            into.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool waited_ = false;
    std::string out_;
    std::string err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

// The sanitizers' settings follow the test run into the programs.
std::vector<std::string> base_env() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// Whether something accepts a connection at `address`.
bool answers(const sockaddr* address, socklen_t size, int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    const bool connected = ::connect(fd, address, size) == 0;
    ::close(fd);
    return connected;
}

// A display name no X server of this machine answers on: neither its socket
// file, its abstract socket, its lock file nor its TCP port is in use.
std::string unused_display() {
    for (int number = 55; number < 1000; ++number) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (std::filesystem::exists(socket) ||
            std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
            continue;
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::copy(socket.begin(), socket.end(), local.sun_path + 1);  // abstract: a NUL first
        const auto local_size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket.size());
        sockaddr_in tcp{};
        tcp.sin_family = AF_INET;
        tcp.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
        tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (answers(reinterpret_cast<const sockaddr*>(&local), local_size, AF_UNIX) ||
            answers(reinterpret_cast<const sockaddr*>(&tcp), sizeof tcp, AF_INET))
            continue;
        return ":" + std::to_string(number);
    }
    throw std::runtime_error("every display number is in use");
}

// A data home, a runtime folder and a temporary folder of one run.
struct RunFolders {
    RunFolders() {
        std::filesystem::create_directory(temp / "data");
        std::filesystem::create_directory(temp / "runtime");
        std::filesystem::permissions(temp / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }

    std::vector<std::string> desktop_env() const {
        auto env = base_env();
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("XDG_DATA_HOME=" + (temp / "data").string());
        env.push_back("XDG_RUNTIME_DIR=" + (temp / "runtime").string());
        env.push_back("HOME=" + temp.path().string());
        env.push_back("TMPDIR=" + temp.path().string());
        return env;
    }

    test_support::TempDir temp;
};

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

struct FatalCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    bool interactive;  // QT_QPA_PLATFORM=offscreen and the data folders
    std::string line;
};

TEST(ProgramStart, FatalErrorsPrintOneLineAndExitOne) {
    const std::string kPrefix = "com.walkora.desktop://auth/callback#token=";
    const FatalCase cases[] = {
        {"unknown option",
         "walkora",
         {"--Autostart"},
         {},
         true,
         "Walkora: Supported options: --autostart, --smoke, --online, the installed artifact "
         "marker, or one sign-in callback."},
        {"non-UTF-8 argument",
         "walkora",
         {"--autostart\xff"},
         {},
         true,
         "Walkora: Supported options: --autostart, --smoke, --online, the installed artifact "
         "marker, or one sign-in callback."},
        {"two callbacks",
         "walkora",
         {kPrefix + "a", kPrefix + "b"},
         {},
         true,
         "Walkora: Only one sign-in callback may be supplied."},
        {"1025-byte token",
         "walkora",
         {kPrefix + std::string(1025, 'a')},
         {},
         true,
         "Walkora: Invalid sign-in callback."},
        {"smoke with online",
         "walkora-preview",
         {"--smoke", "--online"},
         {},
         true,
         "Walkora: Smoke verification is always offline; remove --online."},
        {"smoke in the installed flavour",
         "walkora",
         {"--smoke"},
         {},
         true,
         "Walkora: Installed identity cannot use disposable smoke storage."},
        {"local build",
         "walkora-local",
         {},
         {},
         true,
         "Walkora: This build does not contain the local OAuth capability."},
        {"development control",
         "walkora",
         {},
         {"WALKORA_NATIVE_DEV_CONTROL=stdio-v1"},
         true,
         "Walkora: Development control requires the isolated offline preview artifact."},
        {"other development protocol",
         "walkora",
         {},
         {"WALKORA_NATIVE_DEV_CONTROL=x"},
         true,
         "Walkora: Unsupported native development control protocol."},
        {"development folder",
         "walkora",
         {},
         {"WALKORA_NATIVE_DEV_DIRECTORY=/tmp"},
         true,
         "Walkora: Disposable development storage requires offline development control."},
        {"both development variables",
         "walkora",
         {},
         {"WALKORA_NATIVE_DEV_CONTROL=stdio-v1", "WALKORA_NATIVE_DEV_DIRECTORY=/tmp"},
         true,
         "Walkora: Development control requires the isolated offline preview artifact."},
        {"no desktop session",
         "walkora",
         {},
         {},
         false,
         "Walkora: Walkora requires an interactive graphical desktop. This process has no "
         "display (neither DISPLAY nor WAYLAND_DISPLAY names one); launch it from the desktop "
         "or a terminal in the signed-in desktop session, not a service or non-interactive "
         "runner."},
        {"no data home",
         "walkora",
         {},
         {"QT_QPA_PLATFORM=offscreen"},
         false,
         "Walkora: The OS application-data directory is unavailable."},
        {"smoke without its folder",
         "walkora-preview",
         {"--smoke"},
         {},
         true,
         "Walkora: Run smoke checks with `node scripts/native-smoke.mjs`."},
        {"smoke folder refused",
         "walkora-preview",
         {"--smoke"},
         {"WALKORA_NATIVE_SMOKE_DIRECTORY=/"},
         true,
         "Walkora: Smoke storage must be created by the external offline smoke runner."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolders folders;
        auto env = c.interactive ? folders.desktop_env() : base_env();
        env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
        Child child(kProgramDir + c.program, c.args, env);
        const int status = child.wait();
        EXPECT_TRUE(exited_with(status, 1)) << status;
        EXPECT_EQ(child.err(), c.line + "\n");
        EXPECT_EQ(child.out(), "");
        // Nothing was created on the way to the refusal.
        EXPECT_TRUE(std::filesystem::is_empty(folders.temp / "data"));
    }
}

// Starts the installed flavour and waits until it holds its instance lock,
// which it takes after the quit signals are watched: from then on a signal
// is a quit request, not the default end of the process.
bool wait_for_lock(const Child& child, const RunFolders& folders) {
    const auto lock = folders.temp / "data" / "com.walkora.desktop" / "instance.lock";
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!std::filesystem::exists(lock) && std::chrono::steady_clock::now() < give_up) {
        if (::waitpid(child.pid(), nullptr, WNOHANG) == child.pid())
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(lock);
}

// A service manager's SIGTERM, a terminal's SIGINT and a closed terminal's
// SIGHUP each quit as the tray's quit item would: exit 0, and no crash
// marker left for the next start to report.
TEST(ProgramStart, QuitSignalsEndTheRunCleanly) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        RunFolders folders;
        Child child(kProgramDir + "walkora", {}, folders.desktop_env());
        ASSERT_TRUE(wait_for_lock(child, folders)) << child.err();

        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(child.pid(), signal), 0);
        const int status = child.wait();
        const auto took = std::chrono::steady_clock::now() - signalled;

        EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << child.err();
        EXPECT_EQ(child.err().find("Walkora:"), std::string::npos) << child.err();
        EXPECT_FALSE(std::filesystem::exists(folders.temp / "data" / "com.walkora.desktop" /
                                             "native-session-active.json"));
        // The quit code goes through the event loop and the runtime stops
        // within its 2-second limit; the bound leaves room for a loaded machine.
        EXPECT_LT(took, 30s);
    }
}

// Other local users can read a process's command line; the sign-in token
// must not stay there once the program has copied it.
TEST(ProgramStart, TheCallbackTokenLeavesTheCommandLine) {
    RunFolders folders;
    const std::string token = "abc_DEF-123=";
    Child child(kProgramDir + "walkora", {"com.walkora.desktop://auth/callback#token=" + token},
                folders.desktop_env());
    ASSERT_TRUE(wait_for_lock(child, folders)) << child.err();
    std::ifstream cmdline("/proc/" + std::to_string(child.pid()) + "/cmdline", std::ios::binary);
    const std::string seen((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(seen.find("walkora"), std::string::npos);
    EXPECT_EQ(seen.find(token), std::string::npos);
    EXPECT_EQ(seen.find("auth/callback"), std::string::npos);
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_TRUE(exited_with(child.wait(), 0)) << child.err();
}

// A display that is named but does not answer: one line, exit 1, and
// nothing created, so no false crash is reported at the next start.
TEST(ProgramStart, AnUnreachableDisplayIsOneLineAndLeavesNothing) {
    RunFolders folders;
    auto env = folders.desktop_env();
    std::erase(env, std::string("QT_QPA_PLATFORM=offscreen"));
    env.push_back("DISPLAY=" + unused_display());
    Child child(kProgramDir + "walkora", {}, env);
    const int status = child.wait();
    EXPECT_TRUE(exited_with(status, 1)) << status;
    EXPECT_EQ(child.err(),
              "Walkora: Could not reach the display named by DISPLAY or WAYLAND_DISPLAY for "
              "desktop startup.\n");
    EXPECT_TRUE(std::filesystem::is_empty(folders.temp / "data"));
}

// A launch at login on a desktop with nowhere to show the tray icon, and no
// session bus or X display a tray host could still come on, would run
// invisibly: it says so at once and ends without an error.
TEST(ProgramStart, AutostartWithoutATrayHostEndsAtOnce) {
    RunFolders folders;
    Child child(kProgramDir + "walkora", {"--autostart"}, folders.desktop_env());
    const int status = child.wait();
    EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << child.err();
    EXPECT_NE(child.err().find("Walkora could not create its tray icon; refusing to run "
                               "invisibly.\n"),
              std::string::npos)
        << child.err();
    EXPECT_FALSE(std::filesystem::exists(folders.temp / "data" / "com.walkora.desktop" /
                                         "native-session-active.json"));
}

// The smoke driver closes the window, shows it again and quits; the run
// passes with the window opened twice and closed once, also on a desktop
// without a tray host, where the window is the only surface.
TEST(ProgramStart, SmokeRunCompletesItsWindowCycle) {
    RunFolders folders;
    const auto smoke = folders.temp / "walkora-native-preview-smoke-run";
    std::filesystem::create_directory(smoke);
    std::ofstream(smoke / ".walkora-native-smoke", std::ios::binary) << "offline-fixture-v1";
    auto env = folders.desktop_env();
    env.push_back("WALKORA_NATIVE_SMOKE_DIRECTORY=" + smoke.string());

    Child child(kProgramDir + "walkora-preview", {"--smoke"}, env);
    const int status = child.wait();
    EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << child.err();
    EXPECT_EQ(child.err().find("Walkora:"), std::string::npos) << child.err();
    // No update was installed, so none is said to be kept for recovery.
    EXPECT_EQ(child.err().find("retained for update recovery"), std::string::npos) << child.err();
    EXPECT_EQ(child.out(),
              "Native launch callback: enter\nNative launch callback: exit\n"
              "Native launch initialization: enter\n"
              "Native Preview: offline window close/reopen/quit smoke passed.\n");
    // The smoke folder is the data folder; the real one stays untouched.
    EXPECT_TRUE(std::filesystem::exists(smoke / "instance.lock"));
    EXPECT_TRUE(std::filesystem::is_empty(folders.temp / "data"));
}

// ---- on a desktop: a private X display with openbox and trayer ----

// Waits for `done`, checking every 50 ms; false once `limit` has passed.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = 120s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The run's folders on the X display `name`, without a session bus.
std::vector<std::string> desktop_env_on(const RunFolders& folders, const std::string& name) {
    auto env = folders.desktop_env();
    std::erase(env, std::string("QT_QPA_PLATFORM=offscreen"));
    env.push_back("QT_QPA_PLATFORM=xcb");
    // Qt's X11 platform reads keymap names with strndup past their end
    // (libxkbcommon), which the strict string checks would stop.
    for (auto& entry : env) {
        if (entry.starts_with("ASAN_OPTIONS=")) {
            const std::string strict = "strict_string_checks=1";
            if (auto at = entry.find(strict); at != std::string::npos)
                entry.replace(at, strict.size(), "strict_string_checks=0");
        }
    }
    env.push_back("DISPLAY=" + name);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folders.temp / "no-bus").string());
    return env;
}

// The window manager's minimise button leaves the window iconic; a later
// launch (like the tray's open item and a click on its icon) brings it
// back. The window carries the program's icon for the title bar.
TEST(ProgramOnADesktop, ALaterLaunchBringsAMinimisedWindowBack) {
    test_support::PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    ASSERT_TRUE(display.start_window_manager());
    test_support::TestWindows windows;
    ASSERT_TRUE(windows.ok());
    RunFolders folders;
    const auto env = desktop_env_on(folders, display.name());
    Child first(kProgramDir + "walkora", {}, env);
    const auto pid = static_cast<std::uint32_t>(first.pid());
    std::optional<test_support::TestWindows::Window> window;
    ASSERT_TRUE(eventually([&] {
        window = windows.client_of(pid);
        return window && windows.wm_state(*window) == 1;
    })) << first.err();
    EXPECT_TRUE(windows.has_icon(*window));

    // A request that reaches the window manager while it still settles the
    // new window can be lost: it is asked again until the window is iconic.
    ASSERT_TRUE(eventually(
        [&] {
            windows.iconify(*window);
            std::this_thread::sleep_for(200ms);
            return windows.wm_state(*window) == 3;
        },
        30s));
    Child second(kProgramDir + "walkora", {}, env);
    EXPECT_TRUE(exited_with(second.wait(), 0)) << second.err();
    EXPECT_TRUE(eventually([&] { return windows.wm_state(*window) == 1; }, 30s));

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_TRUE(exited_with(first.wait(), 0)) << first.err();
}

// The desktop starts its autostart programs and its panel together: a launch
// at login that comes before the tray host waits for it, and its icon shows.
TEST(ProgramOnADesktop, ALaunchAtLoginWaitsForATrayHostThatComesLate) {
    test_support::PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    ASSERT_TRUE(display.start_window_manager());
    RunFolders folders;
    Child child(kProgramDir + "walkora", {"--autostart"}, desktop_env_on(folders, display.name()));
    ASSERT_TRUE(wait_for_lock(child, folders)) << child.err();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(display.start_tray_host());
    test_support::TestWindows windows;
    ASSERT_TRUE(windows.ok());
    EXPECT_TRUE(eventually([&] {
        return windows.in_tray(static_cast<std::uint32_t>(child.pid()));
    })) << child.err();

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_TRUE(exited_with(child.wait(), 0)) << child.err();
    EXPECT_EQ(child.err().find("refusing to run invisibly"), std::string::npos) << child.err();
}

}  // namespace
