#include "support/ui/manual_scheduler.hpp"

namespace test_support {

std::size_t ManualScheduler::advance(std::chrono::nanoseconds by) {
    const base::MonoTime target = clock_.mono() + by;
    std::size_t ran = run_due();
    for (auto next = next_due(); next && *next <= target; next = next_due()) {
        if (*next > clock_.mono())
            clock_.advance(*next - clock_.mono());
        ran += run_due();
    }
    if (target > clock_.mono())
        clock_.advance(target - clock_.mono());
    return ran;
}

}  // namespace test_support
