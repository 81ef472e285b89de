/*
 * Runs the processes a desktop test needs. `SessionBus` brings up a bus daemon, puts its address
 * in this process's environment, then starts the keyring and the accessibility bus, waiting for
 * each before going on and keeping the reason in `failure_` when a step fails. Programs started
 * through `ProgramProcess` inherit that address, so they have to be created after the bus and
 * ended before it. Children are reaped in `wait_for_exit`, which both classes use to learn that a
 * process has ended.
 */
#include "e2e/desktop.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// The pointers lead into `strings`, which must stay alive and unchanged while the array is used.
// The closing nullptr is what marks the end of an argument list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> array;
    for (std::string& text : strings) array.push_back(text.data());
    array.push_back(nullptr);
    return array;
}

// Starts `argv` with standard input from `input_fd` (or /dev/null), and
// standard output and error to `log` (or /dev/null).
pid_t spawn_with(std::vector<std::string> argv, int input_fd, const std::string& log) {
    std::vector<char*> args = c_strings(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string out = log.empty() ? "/dev/null" : log;
    // Appends, so output already in the log from an earlier process stays there.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so this has to follow the open above: standard error
    // becomes a copy of the new standard output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Its own process group, so that ending it never signals the test.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // Returns an error number instead of setting `errno`. The program is looked up on PATH, and
    // `argv` must name at least that.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void end_process(pid_t& pid) {
    // Also keeps `kill` from ever seeing 0 or -1, which would signal the test's own process group
    // or every process it may signal.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // A process that ignores SIGTERM for five seconds is killed, so ending one can take up to
    // about ten.
    if (!wait_for_exit(pid, 5s)) {
        ::kill(pid, SIGKILL);
        (void)wait_for_exit(pid, 5s);
    }
    // The number may be reused once the process is reaped, so it is forgotten here.
    pid = -1;
}

std::string random_password() {
    std::array<unsigned char, 18> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return "walkora-e2e-keyring";
    std::string text;
    // Two digits a byte, high half first: 0xa7 becomes "a7", and 18 bytes give 36 characters.
    for (const unsigned char byte : bytes) {
        constexpr const char* digits = "0123456789abcdef";
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// Calls `method` on the bus at `address` over a connection of its own and
// gives the reply (the caller unrefs it), or nullptr when the bus or the
// call fails.
GVariant* call_on_bus(const std::string& address, const char* destination, const char* path,
                      const char* interface, const char* method, GVariant* parameters,
                      const GVariantType* reply_type, int timeout_ms) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        // The call below would have consumed the floating parameters; on this path nothing does,
        // so they are sunk and released here.
        if (parameters != nullptr)
            g_variant_unref(g_variant_ref_sink(parameters));
        g_clear_error(&error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method,
                                                  parameters, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                  timeout_ms, nullptr, &error);
    g_clear_error(&error);
    // The reply holds its own data and stays valid after the connection is gone.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

// Whether `name` has an owner on the bus at `address`.
bool name_has_owner(const std::string& address, const char* name) {
    // A failed call counts as no owner, which lets the caller simply ask again.
    GVariant* reply = call_on_bus(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner",
                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), 5000);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned != FALSE;
}

// Asks the bus to start the accessibility bus: a toolkit that starts
// before it would wait for it instead of showing its tree.
bool start_accessibility_bus(const std::string& address) {
    // Only the arrival of a reply matters; the address in it is dropped.
    GVariant* reply = call_on_bus(address, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), 30000);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

// Checks at least once, even with a limit of zero, and once more after the last sleep. With 120 ms
// and an instant check, the checks fall near 0, 50, 100 and 150 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    return spawn_with(argv, -1, log.string());
}

// Gives the raw wait status, not the exit code: on Linux, exit code 3 arrives as 768, to be taken
// apart with `WIFEXITED` and its kin. It is -1 when there is no such child left to wait for, and
// empty when the process still runs at the limit.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> result;
    (void)wait_until(
        [&] {
            int status = 0;
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid || (got < 0 && errno == ECHILD)) {
                result = got == pid ? status : -1;
                return true;
            }
            return false;
        },
        limit);
    return result;
}

SessionBus::SessionBus(const std::filesystem::path& home) {
    int pipe[2];
    // Made without close-on-exec, because the daemon must inherit the write end whose number it is
    // given.
    if (::pipe(pipe) != 0) {
        failure_ = "no pipe";
        return;
    }
    // The daemon writes its address to the descriptor once it listens.
    const std::string socket = "unix:path=" + (home / "session-bus").string();
    bus_ = spawn_with({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + socket,
                       "--print-address=" + std::to_string(pipe[1])},
                      -1, "");
    ::close(pipe[1]);
    std::string address;
    pollfd ready{pipe[0], POLLIN, 0};
    // The 30 seconds apply to each byte. With this process's write end closed, a daemon that dies
    // ends the read at once instead of using up the wait.
    while (bus_ > 0 && ::poll(&ready, 1, 30'000) == 1) {
        char c = 0;
        if (::read(pipe[0], &c, 1) != 1 || c == '\n')
            break;
        address += c;
    }
    ::close(pipe[0]);
    // Covers a failed spawn, a timeout and a daemon that quit before writing.
    if (address.empty()) {
        failure_ = "dbus-daemon did not start";
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // A throwaway keyring password, handed over on a pipe and never written
    // down.
    int input[2];
    // Close-on-exec keeps the write end out of the daemon, which would otherwise hold its own
    // input open and never see it end. The copy made onto its standard input does not carry the
    // flag.
    if (::pipe2(input, O_CLOEXEC) != 0) {
        failure_ = "no pipe";
        return;
    }
    keyring_ =
        spawn_with({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   input[0], (home / "keyring.log").string());
    ::close(input[0]);
    const std::string password = random_password();
    (void)!::write(input[1], password.data(), password.size());
    ::close(input[1]);
    // A running process is not enough: programs can reach the service only once it owns its name
    // on the bus.
    if (keyring_ <= 0 ||
        !wait_until([&] { return name_has_owner(address, "org.freedesktop.secrets"); }, 30s)) {
        failure_ = "the Secret Service never appeared on the session bus";
        return;
    }
    if (!start_accessibility_bus(address))
        failure_ = "the accessibility bus did not start";
}

// The keyring goes first, while the bus it is connected to still runs; the variable is cleared
// last so that nothing later picks up a dead address.
SessionBus::~SessionBus() {
    end_process(keyring_);
    // The accessibility bus and its registry leave with the bus.
    end_process(bus_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

ProgramProcess::ProgramProcess(const std::vector<std::string>& argv, std::filesystem::path log)
    : log_(std::move(log)) {
    // Uses `log_` because `log` has been moved from. A failed spawn leaves `pid_` at -1, and
    // `stop` and `wait` then return nothing.
    pid_ = spawn_logged(argv, log_);
}

ProgramProcess::~ProgramProcess() {
    if (pid_ > 0)
        (void)stop(SIGKILL, 10s);
}

// Reads the file afresh on each call, so it also works while the program runs; a log that cannot
// be opened gives an empty string.
std::string ProgramProcess::output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An empty result means either that there was no process or that it outlived `limit`; in the
// second case `pid_` is kept, so a stronger signal can follow.
std::optional<int> ProgramProcess::stop(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0)
        return std::nullopt;
    ::kill(pid_, signal);
    return wait(limit);
}

std::optional<int> ProgramProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0)
        return std::nullopt;
    auto status = wait_for_exit(pid_, limit);
    // Forgotten only once reaped, so that a later `stop` or the destructor cannot signal a
    // stranger that got the same number.
    if (status)
        pid_ = -1;
    return status;
}

}  // namespace e2e
