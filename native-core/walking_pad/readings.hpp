// Turns the walking pad's running step counter into the shown session total
// and into step samples for the local store.
//
// Called from the pad's connection routine inside its session task, once per
// notification. Takes the state's lock briefly (generation check,
// ble/devices.hpp); the sample, if any, is sent after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "native-core/walking_pad/state.hpp"

namespace walking_pad {

// A baseline this old (on either clock) is not used for a delta.
inline constexpr std::chrono::seconds kBaselineLifetime{5};
// The longest stretch one sample may cover.
inline constexpr std::uint64_t kLongestSampleMs = 60'000;
// A sample may hold at most one step per this many milliseconds, plus kStepSlack.
inline constexpr std::uint64_t kMsPerStep = 200;
inline constexpr std::uint64_t kStepSlack = 5;

// Writes one pad reading: `counter` is the parser's result, none for a frame
// that did not parse. Reads the state's clocks before taking the lock.
void apply_step_reading(WalkingPadState& pad, std::uint64_t generation,
                        std::optional<std::uint32_t> counter);

}  // namespace walking_pad
