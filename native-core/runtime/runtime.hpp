// The asynchronous runtime: where every background task of the program runs.
//
// Owns one Asio io_context run by exactly two worker threads, a separate pool
// of blocking threads, and the timers. Start-up builds one `rt::Runtime` on
// the main thread, hands copies of its `rt::Handle` to the services and the
// host, and stops it last with `shutdown` (waits at most 2 seconds).
//
// Tasks
//   `spawn(task)` starts a coroutine on the workers and returns a
//   `JoinHandle<T>`: `join()` waits for the outcome, `abort()` stops it. An
//   aborted task never resumes from a wait: the wait it is parked in (timer,
//   channel, blocking job, Asio I/O) is cancelled and its coroutine frames
//   are destroyed, which runs destructors but no further task code. A task
//   that is running on a worker when another thread aborts it runs on until
//   its next wait and ends there. Dropping a
//   JoinHandle detaches the task. A `TaskSet` aborts its tasks when it goes.
//   Each task runs on its own strand, so one task never runs on two threads
//   at once; different tasks run in parallel on the two workers.
//
// Blocking work
//   SQLite, files, the credential vault, HTTP and process queries never run
//   on a worker or on the UI thread. `co_await rt::spawn_blocking(job)` runs
//   the job on the pool and gives its outcome as a `base::Result`; a job that
//   throws becomes the error "A background job ended abnormally.", never a
//   crash. A running job cannot be interrupted: when its task is aborted the
//   job runs to its end and its outcome is dropped. The pool runs at most
//   `Options::blocking_threads` jobs at once, the rest wait in order; its
//   threads start as jobs come, and all but one end after a few seconds
//   without work.
//
// Time
//   Every timer (`sleep`, `timeout`, `Interval`) reads the runtime's own
//   monotonic clock (`Handle::now`); `Handle::clock()` is the same time as a
//   `base::Clock` for modules that take an injected clock. A `TestRuntime`
//   runs on virtual time: it runs only while the test drives it (`block_on`,
//   `advance`, `run_until_idle`), and when every task is parked and no
//   blocking job is in flight, `block_on` moves the clock straight to the next
//   timer deadline, so an hour of 2-second ticks takes milliseconds.
//
// Periodic timers (`Interval`) tick on the grid of their creation: the first
// tick is due at once; when the owner looks after one or more grid points
// have passed, it fires once, at once, and the next tick is the next grid
// point after now. Missed ticks are dropped, never delivered as a burst.
//
// Other threads
//   The UI thread posts into the runtime with `Handle::post(fn)` or
//   `Handle::spawn(task)`, and feeds channels with their non-blocking
//   `try_send`/`force_push`; it never waits for a task.
//
// Example
//
//     rt::Runtime runtime;
//     rt::Handle handle = runtime;   // copies are cheap; share them
//     auto worker = handle.spawn(run_worker(std::move(commands)));
//     runtime.block_on(start_services(handle));
//     ...
//     worker.abort();
//     runtime.shutdown();
//
//     rt::Task<> run_tick_loop(rt::WatchReceiver<bool> wanted) {
//         rt::Interval timer(2s);
//         co_await timer.tick();   // the first tick is due at creation
//         for (;;) { ... co_await rt::select(timer.tick(), wanted.changed()) ... }
//     }
//
// Writing tasks
//   - A task's parameters are its state: take values (or shared handles),
//     not references to things that may go before the task does.
//   - A blocking job may outlive its task (abort, shutdown): it must own
//     what it touches unless it only borrows from a task that cannot be
//     aborted meanwhile.
//   - g++ 12 miscompiles some temporaries inside a co_await expression.
//     A prvalue of a class without user-declared constructors (a lambda
//     whose captures own something, an aggregate like `Message{...}`) is
//     copied bit for bit and destroyed twice, and a `?:` choosing a class
//     value evaluates both arms. Build such values in their own statement:
//         auto job = [store] { return store->save(); };
//         auto saved = co_await rt::spawn_blocking(std::move(job));
//         auto pause = armed ? rt::sleep(60s) : rt::never();
//         auto event = co_await rt::select(std::move(pause), signal.changed());
//     Calls with named values, and lambdas capturing only references, are
//     safe. A co_await inside a condition (`if (!co_await x.changed())`)
//     in a loop of a task that another task awaits was seen to crash too:
//     await into a named value first (`const bool changed = co_await ...;`).
//
// Locks: the runtime's own mutexes (task registry, timer queue, blocking
// queue) are leaves; no task code runs under them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/wait.hpp"

namespace rt {

class Handle;
class Runtime;

// How a task ended when it did not return.
struct JoinError {
    enum class Kind : std::uint8_t {
        Aborted,  // aborted, or dropped when the runtime shut down
        Failed,   // an exception left the task (a programming error)
    };
    Kind kind = Kind::Aborted;
    std::string message;  // the exception's text for Failed
};

template <class T>
using JoinResult = tl::expected<T, JoinError>;

// Thrown by `Runtime::block_on` when its task was aborted.
class TaskAborted : public std::runtime_error {
  public:
    TaskAborted() : std::runtime_error("The task was aborted.") {}
};

// The time-out of `timeout`.
struct Elapsed {};

template <class T>
using Timed = tl::expected<T, Elapsed>;

namespace detail {

class Core;
struct ExecState;

// What a task, its handles and the runtime share. Finishing happens exactly
// once: when the task returns or throws, or when its frames are destroyed
// after an abort.
class TaskState : public std::enable_shared_from_this<TaskState> {
  public:
    TaskState();
    virtual ~TaskState();
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    void abort() noexcept;
    bool finished() const noexcept;

    // Join support (under the state's mutex).
    void subscribe(const std::shared_ptr<Waiter>& waiter);
    void unsubscribe(const Waiter& waiter) noexcept;

    enum class Outcome : std::uint8_t { Running, Returned, Failed, Aborted };

    // Called by the task's wrapper coroutine.
    void finish(Outcome outcome, std::exception_ptr failure) noexcept;

  protected:
    // Locked by the caller: the outcome once finished.
    Outcome outcome_locked() const noexcept { return outcome_; }
    std::exception_ptr failure_locked() const noexcept { return failure_; }
    JoinError error_locked() const;
    mutable std::mutex mutex_;

  private:
    friend class Core;
    friend void block_until_finished(Core& core, TaskState& state);

    Outcome outcome_ = Outcome::Running;
    std::exception_ptr failure_;
    WaiterList waiters_;
    std::condition_variable finished_changed_;  // for block_on on real time
    std::shared_ptr<ExecState> exec_;           // set at start, dropped when finished
};

template <class T>
class TaskResult final : public TaskState {
  public:
    // The outcome, taken once (later calls see an aborted task).
    JoinResult<T> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_)
            return tl::unexpected(JoinError{});
        taken_ = true;
        switch (outcome_locked()) {
            case Outcome::Returned:
                if constexpr (std::is_void_v<T>) {
                    return {};
                } else {
                    return std::move(*value_);
                }
            default:
                return tl::unexpected(error_locked());
        }
    }
    std::exception_ptr failure() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_locked();
    }

    // Written by the wrapper on the task's strand before `finish`.
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value_{};

  private:
    bool taken_ = false;
};

// Marks the task finished when the wrapper coroutine's frame goes, however
// it goes: returned, failed, or destroyed after an abort. It is a parameter
// of the wrapper, not a local, so it is also destroyed with a frame that
// never started (a task aborted before it first ran).
class TaskExit {
  public:
    explicit TaskExit(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
    TaskExit(TaskExit&& other) noexcept
        : state_(std::move(other.state_)),
          outcome_(other.outcome_),
          failure_(std::move(other.failure_)) {}
    TaskExit(const TaskExit&) = delete;
    TaskExit& operator=(const TaskExit&) = delete;
    TaskExit& operator=(TaskExit&&) = delete;
    ~TaskExit() {
        if (state_)
            state_->finish(outcome_, failure_);
    }
    void returned() noexcept { outcome_ = TaskState::Outcome::Returned; }
    void failed(std::exception_ptr failure) noexcept {
        outcome_ = TaskState::Outcome::Failed;
        failure_ = std::move(failure);
    }

  private:
    std::shared_ptr<TaskState> state_;
    TaskState::Outcome outcome_ = TaskState::Outcome::Aborted;
    std::exception_ptr failure_;
};

void report_task_failure(const std::exception_ptr& failure) noexcept;

template <class T>
Task<> run_task(TaskExit exit, std::shared_ptr<TaskResult<T>> state, Task<T> body) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            state->value_.emplace(co_await std::move(body));
        }
        exit.returned();
    } catch (...) {
        report_task_failure(std::current_exception());
        exit.failed(std::current_exception());
    }
}

template <class T>
class JoinBranch final : public ClaimBranch<JoinResult<T>> {
  public:
    explicit JoinBranch(std::shared_ptr<TaskResult<T>> state) : state_(std::move(state)) {}
    bool poll() override {
        if (!state_->finished())
            return false;
        this->claimed_.emplace(state_->take());
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override { state_->subscribe(waiter); }
    void unsubscribe(const Waiter& waiter) noexcept override { state_->unsubscribe(waiter); }

  private:
    std::shared_ptr<TaskResult<T>> state_;
};

// The outcome type of `spawn_blocking`: a job that already returns a
// `base::Result` keeps it; any other value R becomes `base::Result<R>`.
template <class R>
struct BlockingOutcome {
    using type = base::Result<R>;
};
template <class V>
struct BlockingOutcome<tl::expected<V, std::string>> {
    using type = tl::expected<V, std::string>;
};

template <class Out>
class BlockingBranch final : public ClaimBranch<Out> {
  public:
    void deliver(Out out) {
        std::vector<std::shared_ptr<Waiter>> woken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_.emplace(std::move(out));
            woken = waiters_.all();
        }
        // Outside the lock, which the woken task's look takes at once.
        for (const auto& waiter : woken) waiter->notify();
    }
    bool poll() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!result_)
            return false;
        this->claimed_.emplace(std::move(*result_));
        result_.reset();
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters_.add(waiter);
    }
    void unsubscribe(const Waiter& waiter) noexcept override {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters_.remove(waiter);
    }

  private:
    std::mutex mutex_;
    std::optional<Out> result_;
    WaiterList waiters_;
};

inline constexpr const char* kJobFailed = "A background job ended abnormally.";
inline constexpr const char* kPoolClosed =
    "Background work is unavailable because the program is shutting down.";

template <class Out, class F>
Out run_job(F& job) noexcept {
    try {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            job();
            return Out{};
        } else {
            return Out(job());
        }
    } catch (...) {
        return base::fail(kJobFailed);
    }
}

// Runs a task's frame on a fresh strand of the runtime.
void start_task(Core& core, const std::shared_ptr<TaskState>& state, Task<> wrapper);
// Queues a job on the blocking pool; false once the pool is shut down.
bool submit_blocking(Core& core, std::function<void()> job);
void block_until_finished(Core& core, TaskState& state);

}  // namespace detail

// The owner's view of a spawned task. Move-only; dropping it detaches the
// task. Thread-safe except that only one party may `join`.
template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskResult<T>> state) : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Stops the task for good; no effect once it has finished.
    void abort() const noexcept {
        if (state_)
            state_->abort();
    }
    bool is_finished() const noexcept { return !state_ || state_->finished(); }
    // Waits for the task's end: its value, or how it ended otherwise.
    Wait<JoinResult<T>> join() {
        return Wait<JoinResult<T>>(std::make_shared<detail::JoinBranch<T>>(state_));
    }

  private:
    friend class Runtime;
    template <class>
    friend class TaskSet;
    template <class U>
    friend Task<Timed<U>> timeout(Duration d, Task<U> task);
    std::shared_ptr<detail::TaskResult<T>> state_;
};

// A cheap, copyable reference to a runtime: what services and the host keep.
// Every member is safe to call from any thread.
class Handle {
  public:
    // The runtime whose worker, blocking-pool or driving thread this is;
    // a programming error (panic) anywhere else.
    static Handle current();
    static bool has_current() noexcept;

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        auto state = std::make_shared<detail::TaskResult<T>>();
        detail::start_task(*core_, state,
                           detail::run_task<T>(detail::TaskExit(state), state, std::move(task)));
        return JoinHandle<T>(std::move(state));
    }

    // Runs `fn` once on a worker thread (not as a task: it cannot wait).
    void post(std::function<void()> fn) const;

    // Starts `job` on the blocking pool now and returns the wait for its
    // outcome. The job is moved to the pool; it must not touch the
    // awaiting task's locals by reference unless the task awaits the result.
    template <class F>
    auto spawn_blocking(F job) const {
        using R = std::invoke_result_t<F&>;
        using Out = typename detail::BlockingOutcome<R>::type;
        auto branch = std::make_shared<detail::BlockingBranch<Out>>();
        auto shared_job = std::make_shared<F>(std::move(job));
        const bool queued = detail::submit_blocking(
            *core_, [branch, shared_job] { branch->deliver(detail::run_job<Out>(*shared_job)); });
        if (!queued)
            branch->deliver(base::fail(detail::kPoolClosed));
        return Wait<Out>(std::move(branch));
    }

    // The runtime's monotonic time; virtual time on a TestRuntime.
    MonoTime now() const;
    // The same time as a base::Clock; wall time moves with virtual time.
    const base::Clock& clock() const;
    // The io_context's executor, for Asio I/O objects (sockets, pipes).
    boost::asio::any_io_executor executor() const;

    detail::Core& core() const noexcept { return *core_; }

  protected:
    explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

// The owner of the runtime: start-up builds one on the main thread.
class Runtime : public Handle {
  public:
    struct Options {
        // At most this many blocking jobs run at once. Threads beyond the
        // first start as jobs need them and end after `blocking_keep_alive`
        // without work.
        int blocking_threads = 6;
        Duration blocking_keep_alive = std::chrono::seconds(5);
    };
    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle() const { return *this; }

    // Runs `task` to its end and returns its value; the calling thread waits
    // (a TestRuntime drives itself on the calling thread meanwhile). Rethrows
    // the task's exception; throws TaskAborted when it was aborted, or when
    // the runtime shut down without the task ending. Never call it from a
    // worker thread.
    template <class T>
    T block_on(Task<T> task) {
        auto handle = spawn(std::move(task));
        detail::block_until_finished(*core_, *handle.state_);
        if (auto failure = handle.state_->failure())
            std::rethrow_exception(failure);
        auto result = handle.state_->take();
        if (!result)
            throw TaskAborted();
        if constexpr (!std::is_void_v<T>)
            return std::move(*result);
    }

    // Aborts every task, then waits at most 2 seconds in all for the workers
    // and the blocking pool. Blocking threads still busy after that are left
    // running, detached (a curl or SQLite call cannot be interrupted); their
    // outcomes are dropped. Idempotent; the destructor calls it.
    void shutdown();

  protected:
    struct Virtual {
        std::uint64_t wall_start_ms;
        int blocking_threads;
    };
    explicit Runtime(Virtual options);
};

// A runtime on virtual time for tests. Nothing runs unless the test drives
// it from one thread: `block_on` (moves the clock to the next deadline
// whenever everything is parked), `advance` and `run_until_idle`. Blocking
// jobs run on real threads; the clock never moves while one is in flight.
// Values sent from other real threads are picked up at the next drive.
class TestRuntime : public Runtime {
  public:
    TestRuntime();
    explicit TestRuntime(std::uint64_t wall_start_ms);

    // Moves the clock forward by `d`, deadline by deadline, running what each
    // deadline wakes before moving on.
    void advance(Duration d);
    // Runs everything that is ready (and waits for blocking jobs in flight)
    // without moving the clock.
    void run_until_idle();
};

// --- free functions for code running on a runtime thread -------------------

template <class T>
JoinHandle<T> spawn(Task<T> task) {
    return Handle::current().spawn(std::move(task));
}

template <class F>
auto spawn_blocking(F job) {
    return Handle::current().spawn_blocking(std::move(job));
}

// The current runtime's monotonic time.
MonoTime now();

// True on the calling thread when it is a worker of some runtime (or drives
// a TestRuntime). Blocking code can check that it was not called there.
bool is_worker_thread() noexcept;

// Completes once `d` has passed on the runtime's clock (deadline fixed now).
Wait<Unit> sleep(Duration d);
Wait<Unit> sleep_until(MonoTime deadline);

// A periodic timer on the grid of its creation; see the top of this file.
// Owned by one task; not thread-safe.
class Interval {
  public:
    explicit Interval(Duration period);  // on the current runtime
    Interval(const Handle& runtime, Duration period);
    ~Interval();
    Interval(Interval&&) noexcept;
    Interval& operator=(Interval&&) noexcept;

    // The next tick; its value is the grid point it was due at.
    Wait<MonoTime> tick();
    Duration period() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Runs `task` for at most `d`: its value, or Elapsed (the task is then
// aborted and never resumes). The task runs as a child task, aborted too
// when the caller is.
template <class T>
Task<Timed<T>> timeout(Duration d, Task<T> task);

// Races a single wait against `d`; a wait that loses takes nothing.
template <class Out>
Task<Timed<Out>> timeout(Duration d, Wait<Out> wait) {
    auto got = co_await select_biased(std::move(wait), sleep(d));
    if (got.index() == 1)
        co_return tl::unexpected(Elapsed{});
    co_return std::move(std::get<0>(got));
}

// A group of tasks with one result type, owned by one task. Destroying the
// set aborts every task still in it. Every finished task's outcome stays in
// the set until `join_next` takes it, however long before the first join it
// finished ("spawn them all, then join them all" loses nothing). A set that
// is never joined keeps its outcomes until it goes.
template <class T = void>
class TaskSet {
  public:
    TaskSet() : runtime_(Handle::current()) {}
    explicit TaskSet(Handle runtime) : runtime_(std::move(runtime)) {}
    ~TaskSet() { abort_all(); }
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&&) = delete;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    void spawn(Task<T> task) {
        auto handle = runtime_.spawn(std::move(task));
        members_->tasks.push_back(std::move(handle.state_));
    }
    std::size_t size() const { return members_ ? members_->tasks.size() : 0; }
    bool empty() const { return size() == 0; }
    void abort_all() noexcept {
        if (!members_)
            return;
        for (auto& task : members_->tasks) task->abort();
    }
    // The outcome of the next task to finish, removed from the set; nothing
    // when the set is empty.
    Wait<std::optional<JoinResult<T>>> join_next() {
        return Wait<std::optional<JoinResult<T>>>(std::make_shared<NextBranch>(members_));
    }

  private:
    struct Members {
        std::vector<std::shared_ptr<detail::TaskResult<T>>> tasks;
    };
    class NextBranch final : public detail::ClaimBranch<std::optional<JoinResult<T>>> {
      public:
        explicit NextBranch(std::shared_ptr<Members> members) : members_(std::move(members)) {}
        bool poll() override {
            auto& tasks = members_->tasks;
            for (auto it = tasks.begin(); it != tasks.end(); ++it) {
                if (!(*it)->finished())
                    continue;
                this->claimed_.emplace((*it)->take());
                tasks.erase(it);
                return true;
            }
            if (!tasks.empty())
                return false;
            this->claimed_.emplace(std::nullopt);
            return true;
        }
        void subscribe(const std::shared_ptr<detail::Waiter>& waiter) override {
            for (auto& task : members_->tasks) task->subscribe(waiter);
        }
        void unsubscribe(const detail::Waiter& waiter) noexcept override {
            for (auto& task : members_->tasks) task->unsubscribe(waiter);
        }

      private:
        std::shared_ptr<Members> members_;
    };

    Handle runtime_;
    std::shared_ptr<Members> members_ = std::make_shared<Members>();
};

template <class T>
Task<Timed<T>> timeout(Duration d, Task<T> task) {
    auto child = Handle::current().spawn(std::move(task));
    // Aborts the child when this frame goes first (the caller was aborted).
    struct AbortOnExit {
        std::shared_ptr<detail::TaskState> state;
        ~AbortOnExit() { state->abort(); }
    } guard{child.state_};
    auto got = co_await select_biased(child.join(), sleep(d));
    if (got.index() == 1)
        co_return tl::unexpected(Elapsed{});
    auto joined = std::get<0>(std::move(got));
    if (!joined) {
        if (auto failure = child.state_->failure())
            std::rethrow_exception(failure);
        throw TaskAborted();
    }
    if constexpr (std::is_void_v<T>) {
        co_return Timed<void>{};
    } else {
        co_return std::move(*joined);
    }
}

}  // namespace rt
