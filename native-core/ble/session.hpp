// The long-lived task of one Bluetooth device and its steps, shared by the
// walking pad and the heart-rate strap: each gives a `Device` (what it scans
// for, how it reads a connected peripheral, where it writes) and shows the
// outcomes with its own detail codes.
//
// The session owns the open adapter, the peripherals of the last scan and
// the connection with its retries. It takes commands only from the control
// watch and answers only through the device, every write carrying the
// generation of the command it serves. Every long step runs as a child
// task raced against the control; when the control wins, the child is
// aborted and its end awaited before the session goes on, so a step never
// touches the peripheral map after the session has moved past it.
//
// States of a session, per command: Stop clears the peripherals; Scan opens
// the first adapter when none is open, lists matching advertisers for the
// scan window and ends Idle (NothingFound when none) or Error; Connect on a
// peripheral of the last scan runs up to four attempts (Reconnecting
// between them, Error with the last attempt's outcome after the fourth);
// Suspend keeps the adapter and the peripherals for the Connect that follows
// the resume; Shutdown, or the control's sender going, ends the session.
//
// Runs on the runtime's workers; every step may be abandoned at any wait
// when the session's control changes, which drops its pending library
// operation. Holds no lock across a wait; the device's writes take its
// state's lock briefly.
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
#include <utility>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/ble/control.hpp"
#include "native-core/ble/devices.hpp"
#include "native-core/runtime/runtime.hpp"

namespace ble {

inline constexpr std::chrono::seconds kAdapterOpenBound{12};
inline constexpr std::chrono::seconds kScanBound{15};
inline constexpr std::chrono::seconds kStopScanBound{3};
inline constexpr std::chrono::seconds kBackOffStep{2};  // before attempt n: n steps
inline constexpr int kAttempts = 4;
// The adapter-state query may take this long before a scan goes on without
// its answer.
inline constexpr std::chrono::seconds kAdapterStateBound{3};
// How long a scan listens to advertisements.
inline constexpr std::chrono::seconds kScanWindow{12};
// A disconnect may take this long; its outcome is not waited for longer.
inline constexpr std::chrono::seconds kDisconnectBound{3};
// Bounds of one connection attempt's steps, and its tick.
inline constexpr std::chrono::seconds kConnectBound{12};
inline constexpr std::chrono::seconds kDiscoverBound{12};
inline constexpr std::chrono::seconds kSubscribeBound{12};
inline constexpr std::chrono::seconds kLinkCheckBound{2};
inline constexpr std::chrono::seconds kRequestBound{2};
inline constexpr std::chrono::seconds kTickPeriod{1};

// How a step of a session ended, in the terms both devices share; each
// device shows them with its own detail codes.
enum class Outcome : std::uint8_t {
    None,
    Unavailable,
    NoAdapter,
    BluetoothOff,
    ScanFailed,
    NothingFound,
    ChooseAvailable,
    Reconnecting,
    ConnectFailed,
    Incompatible,  // the discovery failed or found nothing the device reads
    SubscribeFailed,
    RequestFailed,
    Disconnected,
};

// How one connection reads its device: the characteristic whose
// notifications carry the readings and, for a device that answers only
// when asked, the request written to it every tick.
struct Reading {
    Characteristic notify;
    std::optional<Characteristic> request;
    WriteType request_type = WriteType::WithResponse;
    base::Bytes request_value;
};

// A device's side of its session. Its writes pass the generation check of
// its state: a write for an older command changes nothing.
class Device {
  public:
    virtual ~Device() = default;

    // Handed to the scan start; empty: every advertiser is heard.
    virtual std::vector<Uuid> scan_services() const = 0;
    // Whether an advertiser is one of this device's kind.
    virtual bool matches(const Advertisement& advertisement) const = 0;
    // Registers a matching advertiser with the scan's found list, under the
    // device's own id prefix.
    virtual Registration register_found(FoundList& list, std::uint64_t address,
                                        const std::optional<std::string>& advertised) const = 0;

    // How the discovered characteristics are read; none when the device
    // offers nothing it knows.
    virtual std::optional<Reading> reading(const std::vector<Characteristic>& found) const = 0;
    // One notification of the reading's characteristic.
    virtual void read(std::uint64_t generation, const Reading& reading, base::ByteView value) = 0;

    // Writes the status (and clears the reading).
    virtual void set_status(std::uint64_t generation, DeviceState state, Outcome outcome) = 0;
    virtual void add_found(std::uint64_t generation, FoundDevice device) = 0;
    virtual void rename_found(std::uint64_t generation, std::string_view id, std::string name) = 0;
    // Changes nothing; wakes the watchers so they re-read the reading's age.
    virtual void touch(std::uint64_t generation) = 0;
};

// A device whose state makes the found-list writes the shared way
// (devices.hpp); the device adds what is its own.
template <class State>
class StateDevice : public Device {
  public:
    explicit StateDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void add_found(std::uint64_t generation, FoundDevice device) override {
        add_found_device(*state_, generation, std::move(device));
    }
    void rename_found(std::uint64_t generation, std::string_view id, std::string name) override {
        rename_found_device(*state_, generation, id, std::move(name));
    }
    void touch(std::uint64_t generation) override { touch_state(*state_, generation); }

  protected:
    const std::shared_ptr<State> state_;
};

// The session's main loop; ends on Shutdown or when the control's sender
// is gone.
rt::Task<> run_session(std::shared_ptr<Device> device, ControlReceiver control,
                       std::shared_ptr<Central> central);

// The Connect command's attempts on a peripheral of the last scan: up to
// four, with 2, 4 and 6 seconds of back-off, each ended by a disconnect;
// after the fourth the device shows (Error, the last attempt's outcome).
rt::Task<> connect_with_retries(PeripheralHandle peripheral, std::shared_ptr<Device> device,
                                std::uint64_t generation, ControlReceiver control);

// The first adapter the system lists: Unavailable when the list cannot be
// read, NoAdapter when it is empty.
rt::Task<tl::expected<AdapterHandle, Outcome>> open_adapter(std::shared_ptr<Central> central);

// Clears `peripherals`, then listens for the scan window and puts every
// matching advertiser (at most 32 per scan) into `peripherals` and into the
// device's found list: the number of entries in `peripherals` when the
// window or the event stream ends, or BluetoothOff or ScanFailed. The
// library's scan is left running: the caller bounds the scan and stops it.
rt::Task<tl::expected<std::size_t, Outcome>> scan(AdapterHandle adapter,
                                                  std::shared_ptr<PeripheralMap> peripherals,
                                                  std::shared_ptr<Device> device,
                                                  std::uint64_t generation);

// Connects, subscribes and streams readings into the device until something
// ends the attempt; gives the outcome that ended it, and writes what the
// library said of a failed step to the log (stderr). A connect that fails
// ends with ConnectFailed, but with BluetoothOff where the radio is off and
// with NothingFound where the device was not heard or never answered: out
// of range or asleep, not held by another app. Never disconnects itself.
rt::Task<Outcome> connect_and_stream(PeripheralHandle peripheral, std::shared_ptr<Device> device,
                                     std::uint64_t generation);

// Asks the peripheral to disconnect and waits at most kDisconnectBound;
// the outcome is of no use to anyone and is dropped.
rt::Task<> disconnect(PeripheralHandle peripheral);

// Whether `advertisement` lists `service`.
bool advertises(const Advertisement& advertisement, const Uuid& service);

}  // namespace ble
