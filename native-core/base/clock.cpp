/*
 * Answers wall time from system_clock, cut to whole milliseconds and clamped at zero, and
 * monotonic time from steady_clock, through one stateless object built on first use.
 */
#include "native-core/base/clock.hpp"

namespace base {

std::uint64_t SystemClock::wall_ms() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<Millis>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

MonoTime SystemClock::mono() const {
    return std::chrono::steady_clock::now();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace base
