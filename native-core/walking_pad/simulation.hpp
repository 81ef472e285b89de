// The walking pad as the Bluetooth simulation (ble/simulation.hpp) shows
// it: the reading frame a pad of the vendor protocol sends, and the offline
// preview's pad, which the host puts in the preview's world.
// Pure values; any thread.
#pragma once

#include <cstdint>

#include "native-core/base/bytes.hpp"
#include "native-core/ble/simulation.hpp"

namespace walking_pad {

// The 20-byte reading frame a walking pad of the vendor protocol sends:
// start F8, kind A2, the 24-bit step counter at bytes 11 to 13, the sum of
// bytes 1 to 17 at 18, end FD.
base::Bytes vendor_reading_frame(std::uint32_t steps);

// A pad of the vendor protocol walking at two steps a second: every request
// is answered with the next reading.
ble::PeripheralSetup preview_pad();

}  // namespace walking_pad
