// The heart-rate strap's side of Bluetooth LE: its adapter, its scan, and
// one connection attempt that streams heart rates into the strap's state.
// Called by the strap's session (heart_rate/session.hpp), inside its task;
// each routine may be abandoned at any wait when the session's control
// changes, which drops its pending library operation. State writes take
// the state's lock briefly (heart_rate/state.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tl/expected.hpp>

#include "native-core/heart_rate/state.hpp"
#include "native-core/platform/ble_central.hpp"

namespace heart_rate::platform {

inline constexpr ble::Uuid kHeartRateService = ble::Uuid::from_short(0x180D);
inline constexpr ble::Uuid kHeartRateMeasurement = ble::Uuid::from_short(0x2A37);

// Bounds of one connection attempt's steps, and its tick.
inline constexpr std::chrono::seconds kConnectBound{12};
inline constexpr std::chrono::seconds kDiscoverBound{12};
inline constexpr std::chrono::seconds kSubscribeBound{12};
inline constexpr std::chrono::seconds kLinkCheckBound{2};
inline constexpr std::chrono::seconds kTickPeriod{1};

// The system's first adapter, or Unavailable or NoAdapter.
rt::Task<tl::expected<ble::AdapterHandle, Detail>> open_adapter(
    std::shared_ptr<ble::Central> central);

// Lists straps that advertise the Heart Rate service for 12 seconds: the
// number of entries in `peripherals` at the end, or BluetoothOff or
// ScanFailed. The caller bounds it and stops the library's scan after.
rt::Task<tl::expected<std::size_t, Detail>> scan(ble::AdapterHandle adapter,
                                                 std::shared_ptr<ble::PeripheralMap> peripherals,
                                                 std::shared_ptr<HeartRateState> strap,
                                                 std::uint64_t generation);

// Connects, subscribes to the Heart Rate Measurement and streams heart
// rates until something ends the attempt; gives the detail code of why.
// Never disconnects itself.
rt::Task<Detail> connect_and_stream(ble::PeripheralHandle peripheral,
                                    std::shared_ptr<HeartRateState> strap,
                                    std::uint64_t generation);

// Disconnects, waiting at most 3 seconds; the outcome is ignored.
rt::Task<> disconnect(ble::PeripheralHandle peripheral);

}  // namespace heart_rate::platform
