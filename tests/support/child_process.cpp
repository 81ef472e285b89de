/*
 * Starts a program directly with posix_spawn and ends it with SIGKILL. The shorter constructors
 * delegate to the last, the one that spawns and sets the pid; end_unreaped leaves a zombie that
 * process_state can show, and stop reaps it.
 */
#include "support/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/process.hpp"

namespace test_support {

namespace {

// The pointers borrow the strings' buffers, so `strings` must outlive the array; the closing null
// marks its end for posix_spawn.
std::vector<char*> spawn_strings(const std::vector<std::string>& strings) {
    std::vector<char*> array;
    array.reserve(strings.size() + 1);
    for (const std::string& text : strings) array.push_back(const_cast<char*>(text.c_str()));
    array.push_back(nullptr);
    return array;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, {}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& environment)
    : ChildProcess(argv.at(0), argv, environment_with(environment)) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
    std::vector<char*> args = spawn_strings(argv);
    std::vector<char*> variables = spawn_strings(environment);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args.data(), variables.data()) != 0)
        throw std::runtime_error("cannot start " + program);
}

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The program name in parentheses may itself contain ')', so the last one counts: "7 (a) b) Z
    // 1" gives 'Z'.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

void ChildProcess::end_unreaped() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    // WNOWAIT leaves the zombie for stop() to reap; a wait interrupted by a signal starts again.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes later calls return early, as the reaped pid may be reused.
    pid_ = -1;
}

}  // namespace test_support
