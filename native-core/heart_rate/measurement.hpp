// The standard Heart Rate Measurement value and the strap's reading update.
// `parse_measurement` is pure; `apply_measurement` is called from the
// strap's connection routine for every notification and takes the state's
// lock briefly (generation check, ble/devices.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "native-core/base/bytes.hpp"
#include "native-core/heart_rate/state.hpp"

namespace heart_rate {

// The range of heart rates shown as live.
inline constexpr std::uint16_t kMaxLiveBpm = 300;

struct Measurement {
    std::uint16_t bpm = 0;
    // Whether the strap touches skin; none when it does not report it.
    std::optional<bool> contact;

    bool operator==(const Measurement&) const = default;
};

// The heart rate and contact of a Heart Rate Measurement value, or none when
// the value's length does not match its flags.
std::optional<Measurement> parse_measurement(base::ByteView value);

// Parses `value` and writes the outcome: a live heart rate, or Waiting with
// Invalid, Contact or no detail and no heart rate.
void apply_measurement(HeartRateState& strap, std::uint64_t generation, base::ByteView value);

}  // namespace heart_rate
