// The walking pad's side of its Bluetooth session (ble/session.hpp): which
// advertisers are pads, how a connected pad is read, and the pad's detail
// code for each outcome of a step. The shared session calls it inside the
// pad's session task; its writes take the pad state's lock briefly
// (walking_pad/state.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/ble/central.hpp"
#include "native-core/ble/session.hpp"
#include "native-core/walking_pad/state.hpp"

namespace walking_pad {

inline constexpr ble::Uuid kFitnessMachineService = ble::Uuid::from_short(0x1826);
inline constexpr ble::Uuid kTreadmillData = ble::Uuid::from_short(0x2ACD);
inline constexpr ble::Uuid kVendorService = ble::Uuid::from_short(0xFE00);
inline constexpr ble::Uuid kVendorNotify = ble::Uuid::from_short(0xFE01);
inline constexpr ble::Uuid kVendorWrite = ble::Uuid::from_short(0xFE02);

// How a pad is read during one attempt: the fitness-machine protocol (the
// standard Treadmill Data characteristic, no writes), or the vendor
// protocol (a notify characteristic and a write characteristic that is
// asked for a reading every tick). The standard one is chosen first; none
// when the pad offers neither.
std::optional<ble::Reading> choose_protocol(const std::vector<ble::Characteristic>& found);

// True for a device that advertises the vendor walking-pad service, or whose
// name starts with "ks-" or contains "walkingpad" or "kingsmith" (ASCII
// letters in any case).
bool is_walking_pad_name(const std::optional<std::string>& advertised, bool has_vendor_service);

// The pad's code for the outcome of a session step.
Detail detail_of(ble::Outcome outcome);

// The pad as its session sees it. Pads rarely advertise a service: its
// scan hears every advertiser and judges them by name.
std::shared_ptr<ble::Device> pad_device(std::shared_ptr<WalkingPadState> pad);

}  // namespace walking_pad
