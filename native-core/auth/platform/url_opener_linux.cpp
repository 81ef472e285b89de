// xdg-open as the default URL handler. The child gets /dev/null as its
// standard input, none of our other descriptors (database files, sockets,
// the instance lock), a clean signal state and a session of its own, so the
// browser outlives neither more nor less than it should. A handler still
// running when we stop waiting is reaped by a small detached thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "native-core/auth/platform/url_opener.hpp"
#include "native-core/base/files/fd.hpp"
#include "native-core/platform/session_bus.hpp"

extern char** environ;

namespace auth::platform {
namespace {

enum class Wait { exited_ok, exited_failed, running };

void reap_later(pid_t pid) {
    std::thread([pid] {
        base::retry_on_interrupt([pid] { return ::waitpid(pid, nullptr, 0); });
    }).detach();
}

Wait judge(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Wait::exited_ok : Wait::exited_failed;
}

// Waits up to `limit` for the child to end, without reaping anyone else's.
Wait wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int polled = 0;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        } while (polled < 0 && errno == EINTR);
        ::close(pidfd);
        if (polled <= 0)
            return Wait::running;
    } else {
        // Kernels without pidfds: look every 50 ms.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return judge(status);
            if (done < 0 && errno != EINTR)
                return Wait::exited_failed;
            if (std::chrono::steady_clock::now() >= deadline)
                return Wait::running;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    int status = 0;
    if (base::retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }) < 0)
        return Wait::exited_failed;
    return judge(status);
}

class XdgOpen final : public UrlOpener {
  public:
    explicit XdgOpen(XdgOpenSettings settings) : settings_(std::move(settings)) {}

    bool open(std::string_view url) override {
        const std::string target(url);
        // Only web addresses: anything else could read as an option of the
        // handler or open a local file.
        if (!target.starts_with("https://"))
            return false;

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        sigaddset(&signals, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

        std::vector<char*> argv{const_cast<char*>(settings_.program.c_str()),
                                const_cast<char*>(target.c_str()), nullptr};
        std::vector<char*> environment = ::platform::child_environment(environ);
        pid_t pid = 0;
        const int spawned = ::posix_spawnp(&pid, settings_.program.c_str(), &actions, &attributes,
                                           argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            return false;

        switch (wait_for(pid, settings_.answer_wait)) {
            case Wait::exited_ok:
                return true;
            case Wait::exited_failed:
                return false;
            case Wait::running:
                reap_later(pid);
                return true;
        }
        return false;
    }

  private:
    XdgOpenSettings settings_;
};

}  // namespace

std::shared_ptr<UrlOpener> xdg_open(XdgOpenSettings settings) {
    return std::make_shared<XdgOpen>(std::move(settings));
}

}  // namespace auth::platform
