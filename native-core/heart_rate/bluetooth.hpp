// The heart-rate strap's side of its Bluetooth session (ble/session.hpp):
// straps that advertise the Heart Rate service, read through their Heart
// Rate Measurement, and the strap's detail code for each outcome of a
// step. The shared session calls it inside the strap's session task; its
// writes take the strap state's lock briefly (heart_rate/state.hpp).
#pragma once

#include <memory>

#include "native-core/ble/central.hpp"
#include "native-core/ble/session.hpp"
#include "native-core/heart_rate/state.hpp"

namespace heart_rate {

inline constexpr ble::Uuid kHeartRateService = ble::Uuid::from_short(0x180D);
inline constexpr ble::Uuid kHeartRateMeasurement = ble::Uuid::from_short(0x2A37);

// The strap's code for the outcome of a session step.
Detail detail_of(ble::Outcome outcome);

// The strap as its session sees it.
std::shared_ptr<ble::Device> strap_device(std::shared_ptr<HeartRateState> strap);

}  // namespace heart_rate
