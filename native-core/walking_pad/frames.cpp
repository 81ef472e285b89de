/*
 * Decodes the two kinds of notification a pad sends into its running step counter. Both parsers
 * are pure and check the whole value before reading the counter, so a wrong length, flag set or
 * checksum gives none rather than a wrong count.
 */
#include "native-core/walking_pad/frames.hpp"

#include <cstddef>

namespace walking_pad {
namespace {

constexpr std::uint16_t kStepsPresent = 1u << 13;
constexpr std::uint16_t kReservedFlags = (1u << 14) | (1u << 15);

// Bytes each set flag bit (1 to 12) adds before the step field.
constexpr std::array<std::size_t, 13> kFieldBytes = {0, 2, 3, 4, 4, 1, 1, 5, 1, 1, 2, 2, 4};

constexpr std::uint8_t kFrameStart = 0xF8;
constexpr std::uint8_t kFrameKind = 0xA2;
constexpr std::uint8_t kFrameEnd = 0xFD;
constexpr std::size_t kStepsAt = 11;

}  // namespace

std::optional<std::uint16_t> parse_ftms_steps(base::ByteView value) {
    if (value.size() < 2)
        return std::nullopt;
    const auto flags = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
    if ((flags & kStepsPresent) == 0 || (flags & kReservedFlags) != 0)
        return std::nullopt;
    // Bit 0 is inverted: clear means the instantaneous speed is present.
    std::size_t offset = 2 + ((flags & 1u) == 0 ? 2 : 0);
    for (std::size_t bit = 1; bit < kFieldBytes.size(); ++bit) {
        if ((flags >> bit) & 1u)
            offset += kFieldBytes[bit];
    }
    // The length must match exactly. Flags 0x2000 add only the speed: offset 4, so 7 bytes. Flags
    // 0x2004 also add bit 2's three bytes: offset 7, so 10.
    if (value.size() != offset + 3)
        return std::nullopt;
    return static_cast<std::uint16_t>(value[offset] | (value[offset + 1] << 8));
}

std::optional<std::uint32_t> parse_wilink_frame(base::ByteView value) {
    if (value.size() != 19 && value.size() != 20)
        return std::nullopt;
    const std::size_t check_at = value.size() - 2;
    if (value[0] != kFrameStart || value[1] != kFrameKind || value[check_at + 1] != kFrameEnd)
        return std::nullopt;
    std::uint8_t sum = 0;
    // The start byte is left out of the sum, and the cast wraps it at 256.
    for (std::size_t i = 1; i < check_at; ++i) sum = static_cast<std::uint8_t>(sum + value[i]);
    if (sum != value[check_at])
        return std::nullopt;
    // High byte first, unlike the Treadmill Data value: 00 01 2C reads as 300.
    return (std::uint32_t{value[kStepsAt]} << 16) | (std::uint32_t{value[kStepsAt + 1]} << 8) |
           value[kStepsAt + 2];
}

}  // namespace walking_pad
