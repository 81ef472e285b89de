#include "native-core/walking_pad/readings.hpp"

#include <limits>
#include <utility>

namespace walking_pad {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

// The sample for `delta` steps between the baseline and now, when the
// stretch is plausible: both ends on a known wall clock after 1970, forward
// in time, at most a minute long, and no faster than the step rate bound.
std::optional<StepSample> sample_for(const WalkingPadFields& fields, std::uint64_t generation,
                                     std::uint64_t now_wall_ms, std::uint64_t delta) {
    if (!fields.reading_wall_ms || !fields.owner)
        return std::nullopt;
    const std::uint64_t started = *fields.reading_wall_ms;
    // A wall clock before 1970 reads as 0 and gives no time to store.
    if (started == 0 || now_wall_ms == 0 || now_wall_ms <= started)
        return std::nullopt;
    const std::uint64_t gap = now_wall_ms - started;
    if (gap > kLongestSampleMs)
        return std::nullopt;
    const std::uint64_t bound = (gap + kMsPerStep - 1) / kMsPerStep + kStepSlack;
    if (delta > bound)
        return std::nullopt;
    return StepSample{fields.owner, generation, started, now_wall_ms, delta};
}

}  // namespace

void apply_step_reading(WalkingPadState& pad, std::uint64_t generation,
                        std::optional<std::uint32_t> counter) {
    const base::MonoTime now_mono = pad.clock.mono();
    const std::uint64_t now_wall_ms = pad.clock.wall_ms();

    std::optional<StepSample> sample;
    ble::write_checked(pad.record, pad.changes, generation, [&](WalkingPadFields& fields) {
        if (!counter) {
            // An unusable frame breaks the chain: the next reading starts a
            // new baseline instead of counting across the gap.
            fields.last_count.reset();
            fields.reading_at.reset();
            fields.reading_wall_ms.reset();
            fields.steps.reset();
            fields.state = DeviceState::Waiting;
            fields.detail = Detail::Invalid;
            return;
        }

        // A clock that jumped (wall clock set back, or a long silence on
        // either clock) drops the baseline rather than produce a large delta.
        if (fields.reading_at) {
            const auto mono_gap = now_mono > *fields.reading_at
                                      ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                            now_mono - *fields.reading_at)
                                      : std::chrono::milliseconds(0);
            if (!fields.reading_wall_ms || now_wall_ms < *fields.reading_wall_ms) {
                fields.last_count.reset();
            } else {
                const std::chrono::milliseconds wall_gap(now_wall_ms - *fields.reading_wall_ms);
                if (std::max(mono_gap, wall_gap) >= kBaselineLifetime)
                    fields.last_count.reset();
            }
        }

        // A counter below the baseline means the pad restarted its count:
        // that reading only sets the new baseline.
        if (fields.last_count && *counter >= *fields.last_count) {
            const std::uint64_t delta = *counter - *fields.last_count;
            fields.session_steps = saturating_add(fields.session_steps, delta);
            sample = sample_for(fields, generation, now_wall_ms, delta);
        }

        fields.last_count = *counter;
        fields.reading_at = now_mono;
        fields.reading_wall_ms = now_wall_ms;
        fields.steps = fields.session_steps;
        fields.state = DeviceState::Live;
        fields.detail = Detail::None;
    });
    if (sample)
        pad.samples.send(std::move(*sample));
}

}  // namespace walking_pad
