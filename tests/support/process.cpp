/*
 * A program is started with a changed copy of this process's environment, and its standard output
 * and error are collected through one pipe until it closes; then the exit status is taken. A
 * separate lookup tells whether a program can be found at all.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace test_support {

std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& overrides) {
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Overridden names are dropped here and added back below if they have a value, so none
        // appears twice. With A=1 set, an override of 2 leaves just A=2, and an empty optional
        // removes A.
        if (!overrides.contains(text.substr(0, text.find('='))))
            env_texts.push_back(text);
    }
    for (const auto& [name, value] : overrides)
        if (value)
            env_texts.push_back(name + "=" + *value);
    return env_texts;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& environment) {
    const std::vector<std::string> env_texts = environment_with(environment);

    std::vector<char*> args;
    // The arrays borrow their pointers from `argv` and `env_texts`, which must stay unchanged
    // until the spawn.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& text : env_texts) envp.push_back(const_cast<char*>(text.c_str()));
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so the child keeps these two while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    ProcessResult result;
    char buffer[4096];
    // Reading comes before waiting: a child that fills the pipe would otherwise block forever
    // while the parent waits for its exit.
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    // No child exists to wait for, and the exit code keeps its initial value.
    if (spawned != 0)
        return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code, so the initial value stays.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return false;
    std::stringstream folders(path);
    std::string folder;
    // Empty entries are skipped: "/a::/b" looks in /a and /b, not in the current folder.
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() &&
            ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0)
            return true;
    return false;
}

}  // namespace test_support
