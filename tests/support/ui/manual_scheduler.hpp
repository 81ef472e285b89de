// The test form of the UI thread's scheduler: tasks run only when the test
// moves time on, at the instants they were due. Give windows and surfaces
// the same FakeClock so that render-time "now" and the timers agree.
#pragma once

#include <chrono>
#include <cstddef>

#include "native-core/base/clock.hpp"
#include "native-ui/kit/window/timer.hpp"

namespace test_support {

class ManualScheduler final : public ui::Scheduler {
  public:
    explicit ManualScheduler(base::FakeClock& clock) : Scheduler(clock), clock_(clock) {}

    // Moves the clock on by `by`, stopping at each deadline on the way to run
    // the tasks due there (tasks they schedule within the span run too);
    // answers how many ran.
    std::size_t advance(std::chrono::nanoseconds by);
    // Runs the tasks due now without moving the clock.
    std::size_t run_due() { return Scheduler::run_due(); }

  private:
    void wake_at(std::optional<base::MonoTime>) override {}

    base::FakeClock& clock_;
};

}  // namespace test_support
