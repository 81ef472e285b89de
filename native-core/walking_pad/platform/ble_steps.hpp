// The Bluetooth steps the walking pad and the heart-rate strap share:
// opening the first adapter, the scan skeleton that lists matching
// advertisers, and the bounded disconnect. Each device's platform module
// (walking_pad/platform/bluetooth.hpp, heart_rate/platform/bluetooth.hpp)
// adds its service list, match rule, found-device writers and detail codes.
//
// Runs inside a device session's task; every step may be abandoned at any
// wait when the session's control changes. Takes no lock of its own; the
// found-device writers take the device state's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "native-core/platform/ble_central.hpp"
#include "native-core/walking_pad/devices.hpp"

namespace walking_pad::platform {

// The adapter-state query may take this long before a scan goes on without
// its answer.
inline constexpr std::chrono::seconds kAdapterStateBound{3};
// How long a scan listens to advertisements.
inline constexpr std::chrono::seconds kScanWindow{12};
// A disconnect may take this long; its outcome is not waited for longer.
inline constexpr std::chrono::seconds kDisconnectBound{3};

enum class AdapterFailure : std::uint8_t { Unavailable, NoAdapter };

// The first adapter the system lists: Unavailable when the list cannot be
// read, NoAdapter when it is empty.
rt::Task<tl::expected<ble::AdapterHandle, AdapterFailure>> open_first_adapter(
    std::shared_ptr<ble::Central> central);

enum class ScanFailure : std::uint8_t { BluetoothOff, ScanFailed };

// What one device's scan looks for and where it writes what it finds.
struct ScanRules {
    std::vector<ble::Uuid> services;  // handed to the scan start; empty: every advertiser
    std::function<bool(const ble::Advertisement&)> matches;
    std::function<Registration(FoundList&, std::uint64_t, const std::optional<std::string>&)>
        register_found;
    std::function<void(FoundDevice)> add_found;
    std::function<void(std::string_view, std::string)> rename_found;
};

// Clears `peripherals`, then listens for the scan window and puts every
// matching advertiser (at most 32 per scan) into `peripherals` and, through
// the rules' writers, into the device state. Gives the number of entries in
// `peripherals` when the window or the event stream ends. The library's
// scan is left running: the caller stops it.
rt::Task<tl::expected<std::size_t, ScanFailure>> scan_advertisers(
    ble::AdapterHandle adapter, std::shared_ptr<ble::PeripheralMap> peripherals,
    std::uint64_t generation, ScanRules rules);

// Asks the peripheral to disconnect and waits at most kDisconnectBound;
// the outcome is of no use to anyone and is dropped.
rt::Task<> disconnect_within_bound(ble::PeripheralHandle peripheral);

// Whether `advertisement` lists `service`.
bool advertises(const ble::Advertisement& advertisement, const ble::Uuid& service);

}  // namespace walking_pad::platform
