// Processes that exit while they are read: short-lived children started and
// reaped in a loop while the system's process source and the tracker's tick
// read them. A read that meets a vanished process finds no process; it never
// throws, so the tracker's lock is never poisoned.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/services/session_tracker.hpp"
#include "support/temp_dir.hpp"

// Races a reader against processes that come and go. One thread spawns children and reaps them,
// publishing each pid through an atomic, while the test thread keeps reading that pid, first
// straight from the system's process source and then through a tracker tick under its lock. The
// done flag ends the reading, and the closing checks look at the lock's state. POSIX leaves it to
// the program to declare `environ` itself.
extern char** environ;

namespace {
namespace reaped_processes_test {

constexpr int kChildren = 200;

// Starts `/bin/true` children one after the other and reaps each at once,
// publishing the pid of the one alive.
class Reaper {
  public:
    Reaper()
        : thread_([this] {
              for (int i = 0; i < kChildren; ++i) {
                  char program[] = "/bin/true";
                  char* argv[] = {program, nullptr};
                  pid_t pid = 0;
                  // posix_spawn returns its error instead of setting errno. A failed start uses up
                  // one of the 200 turns and leaves the previous pid published.
                  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0)
                      continue;
                  // Published before the wait, so the reader can meet the child running, exited
                  // but not reaped, or gone: the pid stays published until the next successful
                  // start.
                  current_.store(static_cast<std::uint32_t>(pid));
                  int status = 0;
                  // A signal can interrupt the wait; without the retry the child would stay a
                  // zombie instead of vanishing.
                  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                  }
              }
              done_.store(true);
          }) {}
    // Destroying a thread that is still joinable would terminate the program.
    ~Reaper() { thread_.join(); }

    bool done() const { return done_.load(); }
    std::uint32_t current() const { return current_.load(); }

  private:
    std::atomic<std::uint32_t> current_{0};
    std::atomic<bool> done_{false};
    // Declared last, because the thread starts during construction and uses both atomics at once.
    std::thread thread_;
};

TEST(ReapedProcesses, AreGoneForTheSourceAndTheTickWithoutPoisoningTheLock) {
    test_support::TempDir dir;
    base::FakeClock clock;
    auto store = local_store::open_local_store(dir.path(), clock.wall_ms());
    ASSERT_TRUE(store->connection()) << store->open_error();
    auto [sync_tx, sync_rx] = rt::watch(rt::Unit{});
    auto [changed_tx, changed_rx] = rt::watch(rt::Unit{});
    auto [tick_tx, tick_rx] = rt::watch(false);
    platform::ProcessSource& source = platform::system_process_source();
    services::TrackerDependencies dependencies{
        .store = store,
        .processes = &source,
        .foreground = [] { return 0u; },
        .present = [](std::uint32_t, std::string_view, std::uint64_t)
            -> std::optional<services::SessionTitle> { return std::nullopt; },
        .clock = &clock,
        .channels = {std::move(sync_tx), std::move(changed_tx), std::move(tick_tx)},
    };
    base::Guarded<std::unique_ptr<services::SessionTracker>> tracker(
        std::make_unique<services::SessionTracker>(std::move(dependencies),
                                                   services::TrackerStart{}));

    int reads = 0;
    {
        Reaper reaper;
        while (!reaper.done()) {
            // Zero until the first child has started, so those rounds are not counted as reads.
            const std::uint32_t pid = reaper.current();
            if (pid == 0)
                continue;
            ++reads;
            const auto read = [&] {
                const std::uint32_t pids[] = {pid};
                (void)source.status(pid);
                (void)source.executable(pid);
                platform::ProcessList list(source);
                list.refresh(pids);
            };
            const auto tick = [&] {
                auto cell = tracker.lock();
                if (cell.poisoned())
                    return;
                (*cell)->candidates = {{"true", 0, pid}};
                (*cell)->tick();
            };
            EXPECT_NO_THROW(read());
            EXPECT_NO_THROW(tick());
        }
    }
    // Without one read the no-throw checks would have passed without testing anything.
    EXPECT_GT(reads, 0);
    EXPECT_FALSE(tracker.lock().poisoned());
}

}  // namespace reaped_processes_test
}  // namespace
