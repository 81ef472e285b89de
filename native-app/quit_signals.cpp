#include "native-app/quit_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "native-core/base/thread_name.hpp"

namespace quit_signals {
namespace {

constexpr char kSignalled = 'q';
constexpr char kStop = 's';

// The self-pipe stays open for the life of the process: the handler may run
// at any time after installation, and a closed (and reused) descriptor must
// never receive its byte.
std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;
std::once_flag g_pipe_once;
bool g_pipe_ok = false;
std::atomic<bool> g_active{false};

extern "C" void on_signal(int /*signal*/) {
    const int saved = errno;
    const int fd = g_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        // Non-blocking: a full pipe already holds a pending wake-up.
        [[maybe_unused]] const ssize_t n = ::write(fd, &kSignalled, 1);
    }
    errno = saved;
}

void make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_read_fd = fds[0];
    g_write_fd.store(fds[1]);
    g_pipe_ok = true;
}

class ThreadWatch final : public Watch {
  public:
    explicit ThreadWatch(std::function<void()> on_quit)
        : thread_([on_quit = std::move(on_quit)] {
              base::name_current_thread("quit-signals");
              run(on_quit);
          }) {}

    ~ThreadWatch() override {
        const int fd = g_write_fd.load();
        // The pipe is non-blocking and may be full of unread signal bytes;
        // retry until the stop byte is in.
        while (::write(fd, &kStop, 1) < 0 && (errno == EAGAIN || errno == EINTR))
            std::this_thread::yield();
        thread_.join();
        g_active = false;
    }

  private:
    static void run(const std::function<void()>& on_quit) {
        for (;;) {
            pollfd entry{g_read_fd, POLLIN, 0};
            if (::poll(&entry, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            char bytes[64];
            const ssize_t n = ::read(g_read_fd, bytes, sizeof bytes);
            if (n <= 0)
                continue;
            bool signalled = false;
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == kStop)
                    return;
                signalled = signalled || bytes[i] == kSignalled;
            }
            if (signalled)
                on_quit();
        }
    }

    std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Watch>> start(std::function<void()> on_quit) {
    if (g_active.exchange(true))
        return base::fail("Quit signals are already watched.");
    std::call_once(g_pipe_once, make_pipe);
    if (!g_pipe_ok) {
        g_active = false;
        return base::fail("Quit signals could not be watched.");
    }
    // Bytes from signals before this watch (or after the last one) are stale.
    char drain[64];
    while (::read(g_read_fd, drain, sizeof drain) > 0) {
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGHUP: the terminal that started the program was closed.
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0 ||
        ::sigaction(SIGHUP, &action, nullptr) != 0) {
        g_active = false;
        return base::fail("Quit signals could not be watched.");
    }
    try {
        return std::unique_ptr<Watch>(std::make_unique<ThreadWatch>(std::move(on_quit)));
    } catch (const std::system_error&) {
        // No thread: the handlers stay and swallow the signals.
        g_active = false;
        return base::fail("Quit signals could not be watched.");
    }
}

}  // namespace quit_signals
