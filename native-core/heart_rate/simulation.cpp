/*
 * Builds the preview strap as plain data: two timed sightings, one service with one notifying
 * characteristic, and a function that computes each reading from its count alone.
 */
#include "native-core/heart_rate/simulation.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "native-core/heart_rate/bluetooth.hpp"

namespace heart_rate {

ble::PeripheralSetup preview_strap() {
    using namespace std::chrono_literals;
    ble::PeripheralSetup strap;
    strap.address = 0x0000'C0DE'5000'0002ULL;
    strap.name = "Heart Rate Preview";
    strap.services = {kHeartRateService};
    strap.characteristics = {{kHeartRateMeasurement, kHeartRateService, ble::kNotify}};
    ble::Sighting unnamed;
    unnamed.at = 1s;
    ble::Sighting named;
    named.at = 3s;
    named.kind = ble::CentralEvent::Kind::DeviceUpdated;
    named.name = strap.name;
    strap.sightings = {unnamed, named};
    // Integer division holds each rate for five counts and the remainder wraps after twelve steps:
    // counts 0 to 4 give 96, 55 to 59 give 107, and 60 starts again at 96.
    strap.feed = [](std::uint64_t count) {
        // Flags: contact supported and detected, an 8-bit heart rate.
        const auto bpm = static_cast<std::uint8_t>(96 + (count / 5) % 12);
        return std::optional<ble::Notification>(
            ble::Notification{kHeartRateMeasurement, kHeartRateService, base::Bytes{0x06, bpm}});
    };
    return strap;
}

}  // namespace heart_rate
