/*
 * Decodes a heart-rate notification and records it in the strap's state. `parse_measurement` reads
 * the flags byte, which fixes the layout of the rest, and rejects a value whose length disagrees;
 * `apply_measurement` then turns the result into a state and detail in one checked write.
 */
#include "native-core/heart_rate/measurement.hpp"

#include <cstddef>

namespace heart_rate {
namespace {

constexpr std::uint8_t kWideValue = 1u << 0;
constexpr std::uint8_t kContactDetected = 1u << 1;
constexpr std::uint8_t kContactSupported = 1u << 2;
constexpr std::uint8_t kEnergyPresent = 1u << 3;
constexpr std::uint8_t kIntervalsPresent = 1u << 4;

}  // namespace

std::optional<Measurement> parse_measurement(base::ByteView value) {
    if (value.empty())
        return std::nullopt;
    // `end` below marks where the fields read so far stop.
    const std::uint8_t flags = value[0];
    Measurement out;
    std::size_t end = 0;
    if (flags & kWideValue) {
        if (value.size() < 3)
            return std::nullopt;
        // The low byte comes first: 0x2C, 0x01 gives 0x2C | 0x0100 = 300.
        out.bpm = static_cast<std::uint16_t>(value[1] | (value[2] << 8));
        end = 3;
    } else {
        if (value.size() < 2)
            return std::nullopt;
        out.bpm = value[1];
        end = 2;
    }
    // The two energy bytes are skipped, not kept. With the wide and energy flags set, `end` goes
    // from 3 to 5.
    if (flags & kEnergyPresent) {
        end += 2;
        if (value.size() < end)
            return std::nullopt;
    }
    const std::size_t rest = value.size() - end;
    if (flags & kIntervalsPresent) {
        // At least one interval, and only whole ones.
        if (rest < 2 || rest % 2 != 0)
            return std::nullopt;
    } else if (rest != 0) {
        return std::nullopt;
    }
    // The detected bit means something only when contact is supported; otherwise `contact` stays
    // empty.
    if (flags & kContactSupported)
        out.contact = (flags & kContactDetected) != 0;
    return out;
}

void apply_measurement(HeartRateState& strap, std::uint64_t generation, base::ByteView value) {
    const auto measurement = parse_measurement(value);
    const base::MonoTime now = strap.clock.mono();
    ble::write_checked(strap.record, strap.changes, generation, [&](HeartRateFields& f) {
        // Cleared first, so every branch except the live one leaves no old heart rate behind.
        f.bpm.reset();
        f.reading_at.reset();
        f.state = ble::DeviceState::Waiting;
        if (!measurement) {
            f.detail = Detail::Invalid;
        } else if (measurement->contact.has_value() && !*measurement->contact) {
            f.detail = Detail::Contact;
        } else if (measurement->bpm == 0) {
            // Zero is waited out without an error, while exactly 300 still counts as live.
            f.detail = Detail::None;
        } else if (measurement->bpm > kMaxLiveBpm) {
            f.detail = Detail::Invalid;
        } else {
            f.bpm = measurement->bpm;
            f.reading_at = now;
            f.state = ble::DeviceState::Live;
            f.detail = Detail::None;
        }
    });
}

}  // namespace heart_rate
