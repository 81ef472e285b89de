/*
 * Prints how far a launch has come, using a clock that setting the system time does not move.
 */
#include "native-app/main/launch_trace.hpp"

#if WALKORA_LAUNCH_TRACE
#include <time.h>

#include <cstdio>

namespace launch_trace {

void mark(const char* step) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 500000 ns give 2000.5, printed as 2000.500.
    const double ms =
        static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    std::fprintf(stderr, "launch-trace %s %.3f\n", step, ms);
}

}  // namespace launch_trace
#endif
