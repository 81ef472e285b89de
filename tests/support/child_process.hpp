// A child process that runs while a test looks at it: started with an
// argument vector (no shell), killed and reaped when the test lets go, or
// ended and left unreaped while the test looks at the zombie.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
  public:
    // `argv[0]` is the program's path. Throws when it cannot start.
    explicit ChildProcess(const std::vector<std::string>& argv);
    // With this process's environment changed as `run_process` does.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& environment);
    // Runs `program` with a command line and an environment of its own
    // ("NAME=value" each): `argv[0]` need not be the program's path.
    ChildProcess(const std::string& program, const std::vector<std::string>& argv,
                 const std::vector<std::string>& environment);
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Kills the child and waits for its end; later calls do nothing.
    void stop();
    // Kills the child and waits until it has ended, without collecting it:
    // it stays a zombie until stop() or the destructor.
    void end_unreaped();

  private:
    pid_t pid_ = -1;
};

// The state letter /proc shows for a process's first thread: 'Z' once it
// has ended and waits to be reaped; '\0' when there is no such process.
char process_state(pid_t pid);

}  // namespace test_support
