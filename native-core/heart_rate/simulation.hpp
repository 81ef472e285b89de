// The heart-rate strap as the Bluetooth simulation (ble/simulation.hpp)
// shows it: the offline preview's strap, which the host puts in the preview's
// world. Pure values; any thread.
#pragma once

#include "native-core/ble/simulation.hpp"

namespace heart_rate {

// A strap whose name comes with a later advertisement, touching skin, with
// a heart rate that drifts between 96 and 107, notified once a second.
ble::PeripheralSetup preview_strap();

}  // namespace heart_rate
