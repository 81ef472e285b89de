/*
 * Starts a program from an open descriptor and tells the caller whether it really began to run.
 * The parent prepares all memory, forks, and then blocks on a pipe until the child has either
 * replaced itself or sent its errno. Only after that does it open a pidfd, so a returned
 * StartedInstaller stands for an exec that succeeded.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "native-app/platform/installer_launcher.hpp"
#include "native-core/base/files/fd.hpp"
#include "native-core/platform/session_bus.hpp"

extern char** environ;

namespace platform {
namespace {

class LinuxInstallerLauncher final : public InstallerLauncher {
  public:
    base::Result<StartedInstaller> start(int program, std::span<const std::string> argv) override {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        // The pointers borrow the strings of `argv`, which must stay unchanged until the fork; the
        // const_cast only fits exec's signature.
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);

        // The child reports a failed exec through this pipe; a clean exec
        // closes it unwritten.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return base::fail(std::string(kInstallerNotStarted));
        base::UniqueFd read_end(report[0]);
        base::UniqueFd write_end(report[1]);

        // Built before the fork because allocating memory in the child is not async-signal-safe.
        std::vector<char*> environment = platform::child_environment(environ);
        const pid_t pid = ::fork();
        if (pid < 0)
            return base::fail(std::string(kInstallerNotStarted));
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            ::fexecve(program, args.data(), environment.data());
            // Saved first, since write may overwrite errno.
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        // While the parent holds its own write end, the read below would never see end of file
        // after a successful exec.
        write_end.reset();

        int error = 0;
        const ssize_t got =
            base::retry_on_interrupt([&] { return ::read(read_end.get(), &error, sizeof error); });
        // Zero bytes is end of file, so the exec worked; a failed one, say with ENOENT, delivers
        // sizeof(int) bytes. The child is then exiting with 127 and is reaped here, leaving no
        // zombie.
        if (got != 0) {
            ::waitpid(pid, nullptr, 0);
            return base::fail(std::string(kInstallerNotStarted));
        }

        base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!process.valid()) {
            // Without a handle on it the installer cannot be waited for:
            // it must not run unobserved.
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return base::fail(std::string(kNoInstallerProcess));
        }
        // The child has not been waited for on this path, so reaping it falls to the caller.
        return StartedInstaller{pid, std::move(process)};
    }
};

}  // namespace

InstallerLauncher& system_installer_launcher() {
    static LinuxInstallerLauncher launcher;
    return launcher;
}

}  // namespace platform
