// Inside the runtime: the io_context and its workers, the task registry, the
// timer queue and the blocking pool. Only the runtime's own .cpp files
// include this; everything else goes through runtime.hpp.
//
// Threads: two workers run the io_context (none on a TestRuntime, whose test
// thread drives it); on real time their reactor also keeps the timers. The
// blocking pool has its own threads, started as jobs need them. Each is
// named for what it is ("rt-worker", "rt-blocking"), as a debugger or
// /proc/PID/task/*/comm shows it.
//
// Locks, all leaves (nothing else is locked or called while one is held,
// except that waking a waiter posts to the io_context and that the timer
// queue sets its Asio timer under its lock): `tasks_mutex_`,
// `TimerQueue::mutex_`, `BlockingPool::state->mutex`.
#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/runtime/runtime.hpp"

namespace rt::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The runtime side of one task: its strand and the signal that cancels the
// wait it is parked in. The signal is only touched on the strand.
struct ExecState {
    ExecState(Strand s, std::weak_ptr<Core> c) : strand(std::move(s)), core(std::move(c)) {}
    Strand strand;
    std::weak_ptr<Core> core;
    boost::asio::cancellation_signal cancel;
    std::atomic<bool> aborted{false};
    std::atomic<bool> finished{false};
};

// Timers by deadline. On real time each timer also sets an Asio timer on
// the io_context, so the workers' reactor wakes for it (a timerfd on Linux:
// setting one wakes no thread) and the woken worker wakes its task; one
// timer each, because moving a shared alarm's time cancels its wait, which
// wakes the other worker for nothing. On virtual time the driver calls
// `fire_due` after moving the clock.
class TimerQueue {
  public:
    using Key = std::pair<MonoTime, std::uint64_t>;

    Key add(MonoTime deadline, std::shared_ptr<Waiter> waiter);
    void remove(const Key& key) noexcept;
    std::optional<MonoTime> next_deadline();
    void fire_due(MonoTime now);

    // Real time: timers from now on go off through `io`'s reactor, until
    // `stop`. `io` must outlive the queue.
    void start(boost::asio::io_context& io);
    void stop();

  private:
    struct Entry {
        std::shared_ptr<Waiter> waiter;
        std::unique_ptr<boost::asio::steady_timer> alarm;  // real time only
    };

    void on_alarm(const Key& key);
    // Takes the timers due at `now` out of the queue.
    std::vector<std::shared_ptr<Waiter>> take_due_locked(MonoTime now);

    std::mutex mutex_;
    std::map<Key, Entry> timers_;
    std::uint64_t next_id_ = 0;
    boost::asio::io_context* io_ = nullptr;  // set while real time runs
};

// Threads for blocking jobs, at most `threads` of them. One starts with the
// pool, another when a job is submitted and none is idle; one that has
// waited `keep_alive` for work ends unless it is the last, so a program at
// rest keeps one. A job wakes the thread that went idle last: the threads
// a steady load needs stay busy and the rest end, instead of all taking
// turns and each ending and starting again when its turn comes later than
// its keep-alive. The state
// is shared with the threads, so a thread left running after shutdown never
// touches freed memory.
class BlockingPool {
  public:
    BlockingPool(int threads, Duration keep_alive);
    ~BlockingPool();

    // Starts the first thread; jobs run as `core`'s.
    void start(const std::shared_ptr<Core>& core);
    bool submit(std::function<void()> job);
    std::size_t in_flight() const;
    // Drops queued jobs, lets idle threads end, and waits until `deadline`
    // for busy ones; those still busy are detached.
    void shutdown(MonoTime deadline);

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // A thread's own wake-up, shared with a job that wakes it: the job
    // signals it after letting go of the pool's lock.
    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable exited;
        std::deque<std::function<void()>> jobs;
        std::size_t in_flight = 0;  // queued or running
        std::size_t running_threads = 0;
        std::vector<std::shared_ptr<Idle>> idle;  // waiting for a job, the last to wait last
        std::vector<Worker> threads;              // running or ended but not yet joined
        bool closed = false;
    };

    // Locked by the caller.
    void start_thread_locked();
    // The calling thread, about to end, leaves the pool's list, detached.
    static void retire_locked(State& state);
    static void run_thread(const std::shared_ptr<State>& state, Core* owner,
                           const std::shared_ptr<std::atomic<bool>>& done, Duration keep_alive);

    const std::size_t size_;
    const Duration keep_alive_;
    Core* owner_ = nullptr;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Core : public std::enable_shared_from_this<Core> {
  public:
    Core(bool virtual_time, std::uint64_t wall_start_ms, int blocking_threads,
         Duration blocking_keep_alive);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Starts the workers (two on real time, none on virtual time) and the
    // timers' alarm, and opens the blocking pool. Called once after
    // construction.
    void start();

    MonoTime now() const;
    const base::Clock& clock() const { return clock_; }
    bool virtual_time() const { return virtual_time_; }

    boost::asio::io_context& io() { return io_; }
    TimerQueue& timers() { return timers_; }
    BlockingPool& pool() { return pool_; }

    void start_task(const std::shared_ptr<TaskState>& state, Task<> wrapper);
    void task_finished(TaskState& state) noexcept;
    void block_until_finished(TaskState& state);

    // Virtual time only, from the driving thread.
    void run_until_idle();
    void advance(Duration d);

    void shutdown();

  private:
    class RuntimeClock final : public base::Clock {
      public:
        explicit RuntimeClock(const Core& core) : core_(core) {}
        std::uint64_t wall_ms() const override;
        MonoTime mono() const override { return core_.now(); }

      private:
        const Core& core_;
    };

    // Runs ready handlers until none is left, waiting for blocking jobs in
    // flight, or until `done` holds or `deadline` (real time) passes.
    // Returns true when `done` held.
    bool drive_ready(const std::function<bool()>& done,
                     std::optional<std::chrono::steady_clock::time_point> deadline);
    void set_virtual_now(MonoTime t);
    std::size_t live_tasks();
    void abort_all_tasks();
    // Wakes every caller of block_on on real time to look at shut_down_.
    void wake_blocked_callers();

    const bool virtual_time_;
    const std::uint64_t wall_start_ms_;
    const MonoTime mono_start_;
    std::atomic<std::int64_t> virtual_ns_;
    RuntimeClock clock_{*this};

    // Work a worker makes for itself (a task it wakes, a timer its reactor
    // finds) stays on that worker once its step ends, instead of waking the
    // other one to take it or to take over the reactor: a program that does
    // little most of the time then wakes one thread per event, not two.
    // Work from other threads (the UI, the blocking pool) still goes to
    // whichever worker is free, and both run the io_context.
    boost::asio::io_context io_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    std::shared_ptr<std::atomic<int>> workers_running_ = std::make_shared<std::atomic<int>>(0);
    TimerQueue timers_;
    BlockingPool pool_;

    std::mutex tasks_mutex_;
    std::condition_variable tasks_changed_;
    std::unordered_map<TaskState*, std::weak_ptr<TaskState>> tasks_;
    bool stopping_ = false;  // under tasks_mutex_
    std::atomic<bool> shut_down_{false};
};

// The runtime whose thread this is, and whether it is a worker (or driver).
Core* current_core() noexcept;

// Makes the calling thread belong to `core` for the scope.
class CurrentScope {
  public:
    CurrentScope(Core* core, bool worker) noexcept;
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

  private:
    Core* previous_core_;
    bool previous_worker_;
};

// True while a handler of an aborted task is about to run on this thread.
bool current_task_aborted() noexcept;

}  // namespace rt::detail
