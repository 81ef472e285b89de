// The walking pad's side of Bluetooth LE: its adapter, its scan, and one
// connection attempt that streams step readings into the pad's state.
// Called by the pad's session (walking_pad/session.hpp), inside its task;
// each routine may be abandoned at any wait when the session's control
// changes, which drops its pending library operation. State writes take
// the state's lock briefly (walking_pad/state.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "native-core/platform/ble_central.hpp"
#include "native-core/walking_pad/state.hpp"

namespace walking_pad::platform {

inline constexpr ble::Uuid kFitnessMachineService = ble::Uuid::from_short(0x1826);
inline constexpr ble::Uuid kTreadmillData = ble::Uuid::from_short(0x2ACD);
inline constexpr ble::Uuid kVendorService = ble::Uuid::from_short(0xFE00);
inline constexpr ble::Uuid kVendorNotify = ble::Uuid::from_short(0xFE01);
inline constexpr ble::Uuid kVendorWrite = ble::Uuid::from_short(0xFE02);

// Bounds of one connection attempt's steps, and its tick.
inline constexpr std::chrono::seconds kConnectBound{12};
inline constexpr std::chrono::seconds kDiscoverBound{12};
inline constexpr std::chrono::seconds kSubscribeBound{12};
inline constexpr std::chrono::seconds kLinkCheckBound{2};
inline constexpr std::chrono::seconds kRequestBound{2};
inline constexpr std::chrono::seconds kTickPeriod{1};

// How a pad is read during one attempt: the fitness-machine protocol (the
// standard Treadmill Data characteristic, no writes), or the vendor
// protocol (a notify characteristic and a write characteristic that is
// asked for a reading every tick).
struct PadProtocol {
    ble::Characteristic notify;
    std::optional<ble::Characteristic> request;  // vendor protocol only
    ble::WriteType request_type = ble::WriteType::WithResponse;
};

// The protocol the discovered characteristics allow, the standard one
// first; none when the pad offers neither.
std::optional<PadProtocol> choose_protocol(const std::vector<ble::Characteristic>& found);

// The system's first adapter, or Unavailable or NoAdapter.
rt::Task<tl::expected<ble::AdapterHandle, Detail>> open_adapter(
    std::shared_ptr<ble::Central> central);

// Lists walking pads (by name, or by the vendor service) for 12 seconds:
// the number of entries in `peripherals` at the end, or BluetoothOff or
// ScanFailed. The caller bounds it and stops the library's scan after.
rt::Task<tl::expected<std::size_t, Detail>> scan(ble::AdapterHandle adapter,
                                                 std::shared_ptr<ble::PeripheralMap> peripherals,
                                                 std::shared_ptr<WalkingPadState> pad,
                                                 std::uint64_t generation);

// Connects, subscribes and streams readings until something ends the
// attempt; gives the detail code of why. Never disconnects itself.
rt::Task<Detail> connect_and_stream(ble::PeripheralHandle peripheral,
                                    std::shared_ptr<WalkingPadState> pad, std::uint64_t generation);

// Disconnects, waiting at most 3 seconds; the outcome is ignored.
rt::Task<> disconnect(ble::PeripheralHandle peripheral);

}  // namespace walking_pad::platform
