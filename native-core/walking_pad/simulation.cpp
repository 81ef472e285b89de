/*
 * Builds the simulated pad as plain data plus one callback: an advertised identity, two
 * characteristics, a timed list of sightings and an answer function. A write that matches the
 * known request goes through that function, which advances a step counter and wraps it in a
 * checksummed reading frame.
 */
#include "native-core/walking_pad/simulation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "native-core/walking_pad/bluetooth.hpp"
#include "native-core/walking_pad/frames.hpp"

namespace walking_pad {

base::Bytes vendor_reading_frame(std::uint32_t steps) {
    base::Bytes frame(20, 0);
    frame[0] = 0xF8;
    frame[1] = 0xA2;
    // Big-endian, low 24 bits; higher bits are dropped. For 1202 (0x0004B2) the bytes are 00 04 B2
    // and the sum is A2 + 04 + B2 = 0x158, stored as 0x58.
    frame[11] = static_cast<std::uint8_t>(steps >> 16);
    frame[12] = static_cast<std::uint8_t>(steps >> 8);
    frame[13] = static_cast<std::uint8_t>(steps);
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i < 18; ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
    frame[18] = sum;
    frame[19] = 0xFD;
    return frame;
}

ble::PeripheralSetup preview_pad() {
    ble::PeripheralSetup pad;
    pad.address = 0x0000'C0DE'5000'0001ULL;
    pad.name = "WalkingPad Preview";
    pad.services = {kVendorService};
    pad.characteristics = {
        {kVendorNotify, kVendorService, ble::kNotify},
        {kVendorWrite, kVendorService, ble::kWrite | ble::kWriteWithoutResponse}};
    // Sightings fall at 0, 2, 4, 6, 8 and 10 seconds; the first is the discovery, the rest are
    // updates.
    for (int i = 0; i < 6; ++i) {
        ble::Sighting seen;
        seen.at = std::chrono::seconds(2 * i);
        seen.kind = i == 0 ? ble::CentralEvent::Kind::DeviceDiscovered
                           : ble::CentralEvent::Kind::DeviceUpdated;
        seen.name = pad.name;
        pad.sightings.push_back(std::move(seen));
    }
    // Shared ownership keeps the count alive after this function returns and common to every copy
    // of the callback.
    auto counter = std::make_shared<std::atomic<std::uint32_t>>(1200);
    pad.answer = [counter](const ble::Characteristic& written, base::ByteView value) {
        std::vector<ble::Notification> answers;
        const base::ByteView request(kWilinkRequest);
        // The four-iterator comparison also checks length, so a longer or shorter write gets an
        // empty answer. The first match reports 1202.
        if (written.uuid == kVendorWrite &&
            std::equal(value.begin(), value.end(), request.begin(), request.end())) {
            const std::uint32_t steps = counter->fetch_add(2) + 2;
            answers.push_back(
                ble::Notification{kVendorNotify, kVendorService, vendor_reading_frame(steps)});
        }
        return answers;
    };
    return pad;
}

}  // namespace walking_pad
