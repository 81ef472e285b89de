// The Bluetooth LE GATT central that the heart-rate strap's and the walking
// pad's sessions talk to: adapters, their power state and event stream,
// scans, peripherals with their advertisements, connections, services,
// characteristics, subscriptions, notifications and writes.
//
// Forms:
//   `bluez_central()` (ble/platform/bluez.hpp): BlueZ over D-Bus, the central of the
//   installed and local builds. While nothing on the system bus owns
//   org.bluez it lists no adapter, as the no-adapter central does.
//   `no_adapter_central()` (central.cpp): lists no adapter, so a scan
//   ends with NoAdapter and no reading can ever come from anything but a
//   real device.
//   `ble::Simulation` (ble/simulation.hpp): scripted adapters and
//   peripherals, used by the offline preview and by the tests.
//   `central_for_build` picks the form of a build.
//
// Every operation is a coroutine on the runtime and can be cancelled: when
// the task awaiting it is aborted (a lost race against the device's control
// watch, a time-out), the pending operation is dropped with its frame. The
// streams are channel receivers (runtime/channels.hpp), so a task can race
// them against timers with `rt::select`; a stream whose receiver returns
// nothing has ended.
//
// Threads: objects are shared handles used from the sessions' tasks on the
// runtime workers; every member is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/wait.hpp"

namespace ble {

struct PeripheralSetup;  // simulation.hpp

// A 128-bit UUID; the 16-bit assigned numbers sit in the Bluetooth base
// UUID xxxxxxxx-0000-1000-8000-00805f9b34fb.
struct Uuid {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    static constexpr std::uint64_t kBaseHigh = 0x0000'0000'0000'1000ULL;
    static constexpr std::uint64_t kBaseLow = 0x8000'0080'5f9b'34fbULL;

    static constexpr Uuid from_short(std::uint16_t assigned) {
        return Uuid{(std::uint64_t{assigned} << 32) | kBaseHigh, kBaseLow};
    }
    bool operator==(const Uuid&) const = default;
};

// "0000180d-0000-1000-8000-00805f9b34fb"
std::string to_string(const Uuid& uuid);
// The inverse of `to_string`, in either case; none for any other text.
std::optional<Uuid> parse_uuid(std::string_view text);

// GATT characteristic property bits.
inline constexpr std::uint8_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kWrite = 0x08;
inline constexpr std::uint8_t kNotify = 0x10;

struct Characteristic {
    Uuid uuid;
    Uuid service;
    std::uint8_t properties = 0;

    bool operator==(const Characteristic&) const = default;
};

// One value notification of a peripheral.
struct Notification {
    Uuid characteristic;
    Uuid service;
    base::Bytes value;
};

// What a peripheral advertises.
struct Advertisement {
    std::uint64_t address = 0;  // 48-bit Bluetooth address
    std::optional<std::string> local_name;
    std::vector<Uuid> services;
};

enum class AdapterState : std::uint8_t { PoweredOn, PoweredOff, Unknown };

// An event of an adapter's event stream; `peripheral` is the address of
// the peripheral it is about (0 for adapter-wide events).
struct CentralEvent {
    enum class Kind : std::uint8_t {
        DeviceDiscovered,
        DeviceUpdated,
        ServicesAdvertised,
        DeviceConnected,
        DeviceDisconnected,
        ManufacturerData,
        ServiceData,
        StateChanged,
    };
    Kind kind = Kind::DeviceDiscovered;
    std::uint64_t peripheral = 0;
};

enum class WriteType : std::uint8_t { WithResponse, WithoutResponse };

// Why a connect failed, as far as the library can tell.
enum class ConnectFailure : std::uint8_t {
    Refused,     // the system or the device refused, or gave up
    RadioOff,    // the adapter is switched off
    NotInRange,  // the device was not heard, or never answered
};

struct ConnectError {
    ConnectFailure kind = ConnectFailure::Refused;
    // What happened, for the log: with the system's own name of the error
    // where it gave one.
    std::string sentence;

    bool operator==(const ConnectError&) const = default;
};

using ConnectResult = tl::expected<void, ConnectError>;

class Peripheral {
  public:
    virtual ~Peripheral() = default;

    // The latest advertisement; none when the peripheral has advertised
    // nothing readable.
    virtual rt::Task<base::Result<std::optional<Advertisement>>> advertisement() = 0;
    virtual rt::Task<ConnectResult> connect() = 0;
    virtual rt::Task<base::Status> disconnect() = 0;
    virtual rt::Task<base::Status> discover_services() = 0;
    // The characteristics found by the last discovery, in a fixed order.
    virtual std::vector<Characteristic> characteristics() = 0;
    // A stream of the peripheral's notifications; it ends when the link
    // goes.
    virtual rt::Task<base::Result<rt::Receiver<Notification>>> notifications() = 0;
    virtual rt::Task<base::Status> subscribe(Characteristic characteristic) = 0;
    virtual rt::Task<base::Result<bool>> is_connected() = 0;
    virtual rt::Task<base::Status> write(Characteristic characteristic, base::Bytes value,
                                         WriteType type) = 0;
};

class Adapter {
  public:
    virtual ~Adapter() = default;

    virtual rt::Task<base::Result<AdapterState>> state() = 0;
    virtual rt::Task<base::Result<rt::Receiver<CentralEvent>>> events() = 0;
    // Starts listening to advertisers of any of `services`; all of them
    // when the list is empty. The scan runs until `stop_scan`.
    virtual rt::Task<base::Status> start_scan(std::vector<Uuid> services) = 0;
    virtual rt::Task<base::Status> stop_scan() = 0;
    // The shared handle of the peripheral with this address.
    virtual rt::Task<base::Result<std::shared_ptr<Peripheral>>> peripheral(
        std::uint64_t address) = 0;
};

// The central manager.
class Central {
  public:
    virtual ~Central() = default;

    // The system's adapters in the system's order.
    virtual rt::Task<base::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

using PeripheralHandle = std::shared_ptr<Peripheral>;
using AdapterHandle = std::shared_ptr<Adapter>;

// Device id (as listed in a device state) to the peripheral a scan found.
using PeripheralMap = std::unordered_map<std::string, PeripheralHandle>;

// A central without an adapter, ever.
std::shared_ptr<Central> no_adapter_central();

// The central a build reads its devices through: a simulated world with
// `preview_peripherals` (the offline preview, and the stand-in client of
// test and development builds), or for the installed and local builds BlueZ
// on the system bus (no adapter while BlueZ is not running).
std::shared_ptr<Central> central_for_build(bool simulated,
                                           std::vector<PeripheralSetup> preview_peripherals);

}  // namespace ble
