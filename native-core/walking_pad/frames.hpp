// The walking pad's frame formats: the standard Fitness Machine Treadmill
// Data value with its step field, and the vendor protocol's request and
// reading frames. Pure functions without state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "native-core/base/bytes.hpp"

namespace walking_pad {

// Written to the vendor write characteristic once a second to ask for the
// current reading: start F7, request A2 00 00, their sum, end FD.
inline constexpr std::array<std::uint8_t, 6> kWilinkRequest = {0xF7, 0xA2, 0x00, 0x00, 0xA2, 0xFD};

// The running step counter of a Treadmill Data value, or none when the
// flags do not announce the step field or the length does not match them.
std::optional<std::uint16_t> parse_ftms_steps(base::ByteView value);

// The running step counter (24-bit) of a vendor reading frame, or none.
// Pads answer with 20 bytes (check at 18, end at 19); the 19-byte form
// (check at 17, end at 18) is read too. The check is the sum of the bytes
// from 1 up to the check byte, modulo 256.
std::optional<std::uint32_t> parse_wilink_frame(base::ByteView value);

}  // namespace walking_pad
