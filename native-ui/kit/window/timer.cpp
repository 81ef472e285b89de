/*
 * Keeps one-shot tasks in an ordered queue that a scheduler holds by shared pointer and its
 * handles watch by weak pointer. Scheduling inserts a task and answers a handle carrying the
 * task's key, deadline and id; cancelling erases that key. When the earliest deadline changes,
 * rewake() hands it to wake_at(), where the Qt form restarts a single-shot timer whose timeout
 * calls run_due().
 */
#include "native-ui/kit/window/timer.hpp"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <map>
#include <utility>

namespace ui {

// Tasks by deadline, then by the order they were scheduled (ids grow).
struct TaskHandle::Queue {
    // Null once the scheduler's destructor has begun. A running run_due() can keep the queue alive
    // past that point, so code reaching the scheduler through the queue tests this first.
    Scheduler* owner = nullptr;
    std::map<std::pair<base::MonoTime, std::uint64_t>, std::function<void()>> tasks;
    // Starts at 1 because id 0 marks a handle that holds no task.
    std::uint64_t next_id = 1;
    // Set while run_due() is on the stack; rewake() then stays quiet and the outermost run sets
    // the wake-up once at its end.
    bool running = false;
};

// ----- handles -----

TaskHandle::TaskHandle(std::weak_ptr<Queue> queue, base::MonoTime at, std::uint64_t id)
    : queue_(std::move(queue)), at_(at), id_(id) {}

TaskHandle::TaskHandle(TaskHandle&& other) noexcept
    : queue_(std::move(other.queue_)), at_(other.at_), id_(std::exchange(other.id_, 0)) {}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
        // The old task is cancelled while its key is still here. Without the self-assignment test,
        // this would cancel the very task being kept.
        cancel();
        queue_ = std::move(other.queue_);
        at_ = other.at_;
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

TaskHandle::~TaskHandle() {
    cancel();
}

void TaskHandle::cancel() {
    const std::shared_ptr<Queue> queue = queue_.lock();
    queue_.reset();
    const std::uint64_t id = std::exchange(id_, 0);
    if (!queue || id == 0)
        return;
    const auto it = queue->tasks.find({at_, id});
    if (it == queue->tasks.end())
        return;
    // Only removing the front task changes the wake-up: with deadlines 10 and 20, cancelling 20
    // leaves it at 10. Read before erase() invalidates the iterator.
    const bool first = it == queue->tasks.begin();
    // Destroyed after it left the queue: what it holds may cancel others.
    const std::function<void()> task = std::move(it->second);
    queue->tasks.erase(it);
    if (first && queue->owner != nullptr)
        queue->owner->rewake();
}

bool TaskHandle::pending() const {
    const std::shared_ptr<Queue> queue = queue_.lock();
    return queue && id_ != 0 && queue->tasks.contains({at_, id_});
}

// ----- schedulers -----

Scheduler::Scheduler(const base::Clock& clock)
    : clock_(clock), queue_(std::make_shared<TaskHandle::Queue>()) {
    queue_->owner = this;
}

Scheduler::~Scheduler() {
    queue_->owner = nullptr;
    // Handles outliving the scheduler find no queue; tasks are dropped
    // without running.
    auto tasks = std::move(queue_->tasks);
    queue_.reset();
}

TaskHandle Scheduler::schedule_at(base::MonoTime at, std::function<void()> task) {
    const std::uint64_t id = queue_->next_id++;
    // Strictly earlier: a task with an equal deadline sorts behind the one already waiting, whose
    // wake-up serves both. Must be worked out before the insertion.
    const bool earliest = queue_->tasks.empty() || at < queue_->tasks.begin()->first.first;
    queue_->tasks.emplace(std::pair{at, id}, std::move(task));
    if (earliest)
        rewake();
    return TaskHandle(queue_, at, id);
}

TaskHandle Scheduler::schedule_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    return schedule_at(clock_.mono() + std::max(delay, std::chrono::nanoseconds(0)),
                       std::move(task));
}

std::optional<base::MonoTime> Scheduler::next_due() const {
    if (queue_->tasks.empty())
        return std::nullopt;
    return queue_->tasks.begin()->first.first;
}

std::size_t Scheduler::pending() const {
    return queue_->tasks.size();
}

std::size_t Scheduler::run_due() {
    // Held across the tasks: one of them may drop the last reference to
    // this scheduler's owner.
    const std::shared_ptr<TaskHandle::Queue> queue = queue_;
    // A task that spins the event loop can re-enter here; only the outermost call clears the flag
    // and sets the next wake-up.
    const bool outer = !std::exchange(queue->running, true);
    std::size_t ran = 0;
    while (!queue->tasks.empty() && queue->owner != nullptr) {
        auto first = queue->tasks.begin();
        if (first->first.first > clock_.mono())
            break;
        std::function<void()> task = std::move(first->second);
        // Taken out before it runs, so inside the task its own handle is no longer pending and
        // cancelling it does nothing.
        queue->tasks.erase(first);
        ++ran;
        task();
    }
    if (outer) {
        queue->running = false;
        if (queue->owner != nullptr)
            rewake();
    }
    return ran;
}

void Scheduler::rewake() {
    if (!queue_->running)
        wake_at(next_due());
}

// ----- the Qt form -----

namespace {

class QtScheduler final : public Scheduler {
  public:
    explicit QtScheduler(const base::Clock& clock) : Scheduler(clock) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { run_due(); });
    }

  private:
    void wake_at(std::optional<base::MonoTime> at) override {
        if (!at) {
            timer_.stop();
            return;
        }
        // Rounded up: a timer that fires early finds nothing due and waits
        // again for the rest.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - clock().mono());
        // An overdue deadline gives a negative wait and becomes 0. The upper bound, about 11.6
        // days, fits an int; a longer wait times out early and run_due() starts the timer again
        // for the rest.
        timer_.start(static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1'000'000'000)));
    }

    QTimer timer_;
};

std::shared_ptr<Scheduler>& installed() {
    // Never destroyed: the Qt timer must not outlive the application's
    // teardown in a static destructor.
    static auto& scheduler = *new std::shared_ptr<Scheduler>;
    return scheduler;
}

}  // namespace

std::shared_ptr<Scheduler> make_qt_scheduler(const base::Clock& clock) {
    return std::make_shared<QtScheduler>(clock);
}

// The reference holds while this scheduler stays installed; set_ui_scheduler() may release its
// last owner.
Scheduler& ui_scheduler() {
    std::shared_ptr<Scheduler>& s = installed();
    if (!s)
        s = make_qt_scheduler();
    return *s;
}

void set_ui_scheduler(std::shared_ptr<Scheduler> scheduler) {
    installed() = std::move(scheduler);
}

const base::Clock& ui_clock() {
    return ui_scheduler().clock();
}

TaskHandle schedule_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    return ui_scheduler().schedule_after(delay, std::move(task));
}

}  // namespace ui
