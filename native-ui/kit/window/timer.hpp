// Timers of the UI thread: run a task once, after a delay, on the UI thread
// (the session clock's tick, a delayed hint). Scheduling answers a handle;
// dropping the handle cancels the task, so a view that holds the handle of
// its pending task ends that task when it goes.
//
// Deadlines are instants of a scheduler's monotonic clock. The UI thread's
// scheduler wakes through a Qt timer on the system clock; its clock is the
// one windows render with unless they are given another. Tests install a
// manual scheduler that runs tasks as they move a base::FakeClock
// (tests/support/ui/manual_scheduler.hpp), and give surfaces that same clock.
//
// A task never runs inside the call that schedules it; due tasks run in
// deadline order, tasks due at the same instant in the order they were
// scheduled. A task may schedule and cancel tasks, but must not destroy the
// scheduler that runs it. UI thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "native-core/base/clock.hpp"

namespace ui {

class Scheduler;

// The handle of one scheduled task. Dropping it (or cancel()) cancels the
// task if it has not run; after it ran, or once its scheduler is gone, the
// handle does nothing.
class TaskHandle {
  public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&& other) noexcept;
    TaskHandle& operator=(TaskHandle&& other) noexcept;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle();

    void cancel();
    // The task is scheduled and has neither run nor been cancelled.
    bool pending() const;

  private:
    friend class Scheduler;
    struct Queue;
    TaskHandle(std::weak_ptr<Queue> queue, base::MonoTime at, std::uint64_t id);
    std::weak_ptr<Queue> queue_;
    base::MonoTime at_{};
    std::uint64_t id_ = 0;
};

class Scheduler {
  public:
    explicit Scheduler(const base::Clock& clock);
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    const base::Clock& clock() const { return clock_; }
    [[nodiscard]] TaskHandle schedule_at(base::MonoTime at, std::function<void()> task);
    // A negative delay counts as none.
    [[nodiscard]] TaskHandle schedule_after(std::chrono::nanoseconds delay,
                                            std::function<void()> task);

    // The earliest deadline of the scheduled tasks.
    std::optional<base::MonoTime> next_due() const;
    std::size_t pending() const;

  protected:
    // Runs every task due at the clock's current instant, tasks scheduled
    // meanwhile included when they are due too; answers how many ran.
    std::size_t run_due();
    // The earliest deadline is now `at` (nothing: no task is left); the form
    // arranges to call run_due() then.
    virtual void wake_at(std::optional<base::MonoTime> at) = 0;

  private:
    friend class TaskHandle;
    void rewake();

    const base::Clock& clock_;
    std::shared_ptr<TaskHandle::Queue> queue_;
};

// The program's form: a Qt timer of the calling thread's event loop.
std::shared_ptr<Scheduler> make_qt_scheduler(const base::Clock& clock = base::system_clock());

// The scheduler of the UI thread: the Qt form on the system clock, made on
// first use, unless another was installed.
Scheduler& ui_scheduler();
// Installs `scheduler` for the UI thread (nothing: back to the Qt form).
// Tasks of the scheduler it replaces stay with it.
void set_ui_scheduler(std::shared_ptr<Scheduler> scheduler);

// The UI scheduler's clock: "now" for views outside a render.
const base::Clock& ui_clock();

// Runs `task` on the UI thread after `delay` on the UI scheduler's clock.
[[nodiscard]] TaskHandle schedule_after(std::chrono::nanoseconds delay, std::function<void()> task);

}  // namespace ui
