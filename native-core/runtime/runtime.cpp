#include "native-core/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>

#include "native-core/base/panic.hpp"
#include "native-core/base/thread_name.hpp"
#include "native-core/runtime/core.hpp"

namespace rt {
namespace detail {
namespace {

using namespace std::chrono_literals;

constexpr int kWorkerThreads = 2;
constexpr auto kShutdownBound = 2s;
// A TestRuntime's clock starts here, like base::FakeClock's.
constexpr MonoTime kVirtualStart{std::chrono::seconds(1000)};
constexpr std::uint64_t kVirtualWallStartMs = 1'700'000'000'000ULL;

thread_local Core* t_core = nullptr;
thread_local bool t_worker = false;
thread_local ExecState* t_exec = nullptr;

// Marks the thread as running a handler of one task for the scope.
class ExecScope {
  public:
    explicit ExecScope(ExecState* exec) noexcept : previous_(std::exchange(t_exec, exec)) {}
    ~ExecScope() { t_exec = previous_; }
    ExecScope(const ExecScope&) = delete;
    ExecScope& operator=(const ExecScope&) = delete;

  private:
    ExecState* previous_;
};

// The executor of one task: its strand, except that nothing of the task runs
// once it has been aborted. Every resumption of the task's coroutine (a timer,
// a channel, a blocking job, an Asio operation completing) passes through
// `execute`; after an abort the function is destroyed instead of run, which
// releases whatever coroutine frames it owned without resuming them.
class TaskExecutor {
  public:
    explicit TaskExecutor(std::shared_ptr<ExecState> exec) noexcept : exec_(std::move(exec)) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(exec_->strand, boost::asio::execution::context);
    }
    static constexpr boost::asio::execution::blocking_t query(
        boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    TaskExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return *this;
    }
    // A continuation (`defer`) queued from a worker runs on that worker once
    // its step ends; a fork (`post`) may wake the other worker for it.
    boost::asio::execution::relationship_t query(
        boost::asio::execution::relationship_t) const noexcept {
        if (continuation_)
            return boost::asio::execution::relationship.continuation;
        return boost::asio::execution::relationship.fork;
    }
    TaskExecutor require(boost::asio::execution::relationship_t::continuation_t) const noexcept {
        return TaskExecutor(exec_, true);
    }
    TaskExecutor require(boost::asio::execution::relationship_t::fork_t) const noexcept {
        return TaskExecutor(exec_, false);
    }

    template <class F>
    void execute(F&& f) const {
        auto step = [exec = exec_, f = std::forward<F>(f)]() mutable {
            if (exec->aborted.load(std::memory_order_acquire))
                return;
            ExecScope scope(exec.get());
            std::move(f)();
        };
        if (continuation_) {
            boost::asio::defer(exec_->strand, std::move(step));
        } else {
            boost::asio::post(exec_->strand, std::move(step));
        }
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.exec_ == b.exec_;
    }

  private:
    TaskExecutor(std::shared_ptr<ExecState> exec, bool continuation) noexcept
        : exec_(std::move(exec)), continuation_(continuation) {}

    std::shared_ptr<ExecState> exec_;
    bool continuation_ = false;
};

// co_spawn's completion. The wrapper coroutine records the outcome itself, so
// this does nothing; it exists to carry the task's cancellation slot. It has
// no associated executor on purpose: co_spawn then forwards a cancellation
// straight to the coroutine instead of posting it through the task's
// executor, which drops everything once the task is aborted.
struct SpawnCompletion {
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
    void operator()(const std::exception_ptr&) const noexcept {}
};

}  // namespace

Core* current_core() noexcept {
    return t_core;
}

CurrentScope::CurrentScope(Core* core, bool worker) noexcept
    : previous_core_(std::exchange(t_core, core)),
      previous_worker_(std::exchange(t_worker, worker)) {}

CurrentScope::~CurrentScope() {
    t_core = previous_core_;
    t_worker = previous_worker_;
}

bool current_task_aborted() noexcept {
    return t_exec != nullptr && t_exec->aborted.load(std::memory_order_acquire);
}

void report_task_failure(const std::exception_ptr& failure) noexcept {
    // A task that throws has a bug; say so on standard error, where developer
    // diagnostics go, and let its JoinHandle report it.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Walkora: a task ended with an exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Walkora: a task ended with an exception.\n");
    }
}

// --- TaskState ---------------------------------------------------------------

TaskState::TaskState() = default;
TaskState::~TaskState() = default;

void TaskState::abort() noexcept {
    std::shared_ptr<ExecState> exec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exec = exec_;  // gone once the task has finished
    }
    if (!exec || exec->aborted.exchange(true))
        return;
    // The signal belongs to the strand; cancelling there also cancels the
    // wait the task is parked in, so its frame goes without waiting for it.
    boost::asio::post(exec->strand, [exec] {
        if (!exec->finished.load())
            exec->cancel.emit(boost::asio::cancellation_type::terminal);
    });
}

bool TaskState::finished() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_ != Outcome::Running;
}

void TaskState::subscribe(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.add(waiter);
}

void TaskState::unsubscribe(const Waiter& waiter) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.remove(waiter);
}

JoinError TaskState::error_locked() const {
    if (outcome_ != Outcome::Failed)
        return JoinError{JoinError::Kind::Aborted, {}};
    std::string message = "The task ended with an exception.";
    try {
        std::rethrow_exception(failure_);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    return JoinError{JoinError::Kind::Failed, std::move(message)};
}

void TaskState::finish(Outcome outcome, std::exception_ptr failure) noexcept {
    std::shared_ptr<ExecState> exec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outcome_ != Outcome::Running)
            return;
        outcome_ = outcome;
        failure_ = std::move(failure);
        waiters_.notify_all();
        // Handles may outlive the runtime; the strand must not (it belongs to
        // the io_context), so a finished task lets go of it.
        exec = std::move(exec_);
    }
    finished_changed_.notify_all();
    if (!exec)
        return;
    exec->finished.store(true);
    if (auto core = exec->core.lock())
        core->task_finished(*this);
}

void start_task(Core& core, const std::shared_ptr<TaskState>& state, Task<> wrapper) {
    core.start_task(state, std::move(wrapper));
}

bool submit_blocking(Core& core, std::function<void()> job) {
    // The job keeps the runtime's core alive: its result is posted into the
    // io_context, even when the job ends after the runtime was shut down.
    struct KeepAlive {
        std::shared_ptr<Core> core;  // destroyed last
        std::function<void()> job;   // may own a parked wait of a task
        void operator()() {
            job();
            job = nullptr;
        }
    };
    return core.pool().submit(KeepAlive{core.shared_from_this(), std::move(job)});
}

void block_until_finished(Core& core, TaskState& state) {
    core.block_until_finished(state);
}

// --- Core ----------------------------------------------------------------------

Core::Core(bool virtual_time, std::uint64_t wall_start_ms, int blocking_threads,
           Duration blocking_keep_alive)
    : virtual_time_(virtual_time),
      wall_start_ms_(wall_start_ms),
      mono_start_(virtual_time ? kVirtualStart : std::chrono::steady_clock::now()),
      virtual_ns_(kVirtualStart.time_since_epoch().count()),
      pool_(blocking_threads, blocking_keep_alive) {}

Core::~Core() {
    // Normally `shutdown` has joined or detached every thread already.
    timers_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable())
            worker.detach();
    }
}

void Core::start() {
    work_.emplace(io_.get_executor());
    pool_.start(shared_from_this());
    if (virtual_time_)
        return;
    timers_.start(io_);
    for (int i = 0; i < kWorkerThreads; ++i) {
        ++*workers_running_;
        workers_.emplace_back([self = shared_from_this(), running = workers_running_] {
            base::name_current_thread("rt-worker");
            CurrentScope scope(self.get(), true);
            for (;;) {
                try {
                    self->io_.run();
                    break;
                } catch (...) {
                    report_task_failure(std::current_exception());
                }
            }
            --*running;
        });
    }
}

MonoTime Core::now() const {
    if (!virtual_time_)
        return std::chrono::steady_clock::now();
    return MonoTime(std::chrono::nanoseconds(virtual_ns_.load()));
}

std::uint64_t Core::RuntimeClock::wall_ms() const {
    if (!core_.virtual_time_)
        return base::system_clock().wall_ms();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(core_.now() - core_.mono_start_);
    return core_.wall_start_ms_ + static_cast<std::uint64_t>(elapsed.count());
}

void Core::start_task(const std::shared_ptr<TaskState>& state, Task<> wrapper) {
    auto exec = std::make_shared<ExecState>(boost::asio::make_strand(io_), weak_from_this());
    {
        std::lock_guard<std::mutex> lock(state->mutex_);
        state->exec_ = exec;
    }
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        tasks_.emplace(state.get(), state);
        // A task started while the runtime stops never runs.
        if (stopping_)
            exec->aborted.store(true);
    }
    boost::asio::co_spawn(TaskExecutor(exec), std::move(wrapper),
                          SpawnCompletion{exec->cancel.slot()});
}

void Core::task_finished(TaskState& state) noexcept {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_.erase(&state);
    tasks_changed_.notify_all();
}

std::size_t Core::live_tasks() {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    return tasks_.size();
}

void Core::abort_all_tasks() {
    std::vector<std::shared_ptr<TaskState>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        stopping_ = true;
        for (auto& [key, weak] : tasks_) {
            if (auto task = weak.lock())
                tasks.push_back(std::move(task));
        }
    }
    for (auto& task : tasks) task->abort();
}

void Core::wake_blocked_callers() {
    std::vector<std::shared_ptr<TaskState>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        for (auto& [key, weak] : tasks_) {
            if (auto task = weak.lock())
                tasks.push_back(std::move(task));
        }
    }
    for (auto& task : tasks) {
        // Taking the task's mutex orders the wake-up after a caller's check
        // of shut_down_, so it cannot slip in between and be lost.
        { std::lock_guard<std::mutex> lock(task->mutex_); }
        task->finished_changed_.notify_all();
    }
}

void Core::block_until_finished(TaskState& state) {
    base::check(!t_worker, "block_on was called on a runtime thread.");
    if (!virtual_time_) {
        std::unique_lock<std::mutex> lock(state.mutex_);
        state.finished_changed_.wait(lock, [&] {
            return state.outcome_ != TaskState::Outcome::Running || shut_down_.load();
        });
        return;
    }
    CurrentScope scope(this, true);
    const auto done = [&] { return state.finished(); };
    for (;;) {
        if (drive_ready(done, std::nullopt))
            return;
        if (const auto next = timers_.next_deadline()) {
            // Everything is parked: jump to the next deadline.
            set_virtual_now(*next);
            timers_.fire_due(now());
            continue;
        }
        if (shut_down_.load())
            return;
        // Nothing waits on a timer: only another thread can still wake a task.
        io_.run_one_for(std::chrono::milliseconds(20));
    }
}

bool Core::drive_ready(const std::function<bool()>& done,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        if (done && done())
            return true;
        if (io_.poll_one() > 0)
            continue;
        if (done && done())
            return true;
        if (pool_.in_flight() == 0) {
            // A job posts its result before it stops counting as in flight,
            // so both may have happened since the poll above: look once more,
            // or the clock could move past a result that is already queued.
            if (io_.poll_one() > 0)
                continue;
            return false;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return false;
        // A blocking job is still running; its result arrives as a handler.
        io_.run_one_for(std::chrono::milliseconds(5));
    }
}

void Core::set_virtual_now(MonoTime t) {
    const std::int64_t ns = t.time_since_epoch().count();
    std::int64_t current = virtual_ns_.load();
    while (current < ns && !virtual_ns_.compare_exchange_weak(current, ns)) {
    }
}

void Core::run_until_idle() {
    base::check(virtual_time_, "run_until_idle needs a TestRuntime.");
    CurrentScope scope(this, true);
    drive_ready(nullptr, std::nullopt);
}

void Core::advance(Duration d) {
    base::check(virtual_time_, "advance needs a TestRuntime.");
    CurrentScope scope(this, true);
    const MonoTime target = now() + d;
    for (;;) {
        drive_ready(nullptr, std::nullopt);
        const auto next = timers_.next_deadline();
        if (!next || *next > target)
            break;
        set_virtual_now(*next);
        timers_.fire_due(now());
    }
    set_virtual_now(target);
    drive_ready(nullptr, std::nullopt);
}

void Core::shutdown() {
    if (shut_down_.exchange(true))
        return;
    base::check(!(t_worker && t_core == this), "The runtime was shut down from its own thread.");
    const auto deadline = std::chrono::steady_clock::now() + kShutdownBound;

    // Wake anyone in block_on: its task is about to be aborted.
    abort_all_tasks();
    if (virtual_time_) {
        CurrentScope scope(this, true);
        drive_ready([&] { return live_tasks() == 0; }, deadline);
    } else {
        {
            std::unique_lock<std::mutex> lock(tasks_mutex_);
            tasks_changed_.wait_until(lock, deadline, [&] { return tasks_.empty(); });
        }
        // A task that did not end in time (its worker is stuck, or its wait
        // cannot be cancelled) still has a caller in block_on: wake it, it
        // sees the runtime shut down and gives up.
        wake_blocked_callers();
    }

    work_.reset();
    io_.stop();
    // Workers only run short handlers, so they end at once; one that does not
    // (a task that blocks, which is a bug) is left behind rather than waited
    // for beyond the bound.
    while (workers_running_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool workers_done = workers_running_->load() == 0;
    for (auto& worker : workers_) {
        if (workers_done) {
            worker.join();
        } else {
            worker.detach();
        }
    }
    timers_.stop();
    pool_.shutdown(deadline);
}

}  // namespace detail

// --- Handle, Runtime, TestRuntime ----------------------------------------------

Handle Handle::current() {
    detail::Core* core = detail::current_core();
    base::check(core != nullptr, "No runtime runs on this thread.");
    return Handle(core->shared_from_this());
}

bool Handle::has_current() noexcept {
    return detail::current_core() != nullptr;
}

void Handle::post(std::function<void()> fn) const {
    boost::asio::post(core_->io(), [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            detail::report_task_failure(std::current_exception());
        }
    });
}

MonoTime Handle::now() const {
    return core_->now();
}

const base::Clock& Handle::clock() const {
    return core_->clock();
}

boost::asio::any_io_executor Handle::executor() const {
    return core_->io().get_executor();
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : Handle(std::make_shared<detail::Core>(false, 0, options.blocking_threads,
                                            options.blocking_keep_alive)) {
    core_->start();
}

Runtime::Runtime(Virtual options)
    : Handle(std::make_shared<detail::Core>(true, options.wall_start_ms, options.blocking_threads,
                                            Options{}.blocking_keep_alive)) {
    core_->start();
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    core_->shutdown();
}

TestRuntime::TestRuntime() : TestRuntime(detail::kVirtualWallStartMs) {}

TestRuntime::TestRuntime(std::uint64_t wall_start_ms) : Runtime(Virtual{wall_start_ms, 4}) {}

void TestRuntime::advance(Duration d) {
    core_->advance(d);
}

void TestRuntime::run_until_idle() {
    core_->run_until_idle();
}

MonoTime now() {
    return Handle::current().now();
}

bool is_worker_thread() noexcept {
    return detail::t_worker;
}

}  // namespace rt
