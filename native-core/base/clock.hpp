// Injectable clocks. Wall-clock times are Unix milliseconds (0 before 1970,
// never negative); durations inside the program use the monotonic clock.
// The runtime's timers use the monotonic clock of the runtime they belong to
// (see runtime/runtime.hpp), so a virtual-time test runtime moves both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

using MonoTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    // Unix time in milliseconds; 0 when the system clock is before 1970.
    virtual std::uint64_t wall_ms() const = 0;
    virtual MonoTime mono() const = 0;
};

// The system's clocks.
class SystemClock final : public Clock {
  public:
    std::uint64_t wall_ms() const override;
    MonoTime mono() const override;
};

// A clock that only moves when a test moves it.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(std::uint64_t wall_ms = 1'700'000'000'000ULL) : wall_(wall_ms) {}
    std::uint64_t wall_ms() const override { return wall_.load(); }
    MonoTime mono() const override { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }
    void advance(std::chrono::nanoseconds d) {
        mono_ns_ += d.count();
        const auto ms = std::chrono::duration_cast<Millis>(d).count();
        wall_ += static_cast<std::uint64_t>(ms > 0 ? ms : 0);
    }
    void set_wall_ms(std::uint64_t ms) { wall_ = ms; }

  private:
    std::atomic<std::uint64_t> wall_;
    std::atomic<std::int64_t> mono_ns_{1'000'000'000'000LL};
};

// The process-wide system clock.
const Clock& system_clock();

}  // namespace base
