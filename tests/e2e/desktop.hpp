// The desktop around one run of the real program: a private session bus
// with a Secret Service keyring and the accessibility bus, the program's own
// processes with their output in log files, and the waits the end-to-end
// tests make on what they can observe. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Starts `argv` (looked up on PATH) with this process's environment and
// its standard output and error appended to `log`; -1 when it cannot start.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Waits for `pid` to end; its wait status, or none after `limit` (the
// process is left running then).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// A private D-Bus session bus whose address this process's environment
// names while the object lives, with an unlocked gnome-keyring Secret
// Service and the accessibility bus started on it. `home` holds the bus
// socket and the keyring; HOME and XDG_DATA_HOME should already point
// inside it.
class SessionBus {
  public:
    explicit SessionBus(const std::filesystem::path& home);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Empty when everything started; otherwise what did not.
    const std::string& failure() const { return failure_; }

  private:
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    std::string failure_;
};

// One process of the program under test. Killed with SIGKILL when the
// object goes while it still runs.
class ProgramProcess {
  public:
    ProgramProcess(const std::vector<std::string>& argv, std::filesystem::path log);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    const std::filesystem::path& log() const { return log_; }
    // What the process has printed so far.
    std::string output() const;

    // Sends `signal` and waits for the end; the wait status, or none when
    // it did not end within `limit`.
    std::optional<int> stop(int signal, std::chrono::milliseconds limit);
    // Waits for an end the process comes to by itself.
    std::optional<int> wait(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

}  // namespace e2e
