// The heart-rate strap's shared device state: the record, its detail codes
// and the small writes the strap's session and scan make into it. The
// status numbers, found devices, registration and the generation check are
// shared by both devices (ble/devices.hpp).
//
// Created once by the background host and kept for the program's life. The
// strap's session task writes; the host's request functions write from the
// UI thread and host tasks; the host's view reads. Locks: the record's lock,
// then inside it the change watch's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/ble/devices.hpp"
#include "native-core/runtime/channels.hpp"

namespace heart_rate {

// The detail half of the strap's status.
enum class Detail : std::uint8_t {
    Invalid = 0,
    Contact = 1,
    ChooseAvailable = 2,
    Reconnecting = 3,
    NoSensors = 4,
    BluetoothOff = 5,
    PackagedBuild = 6,
    Unavailable = 7,
    NoAdapter = 8,
    ScanFailed = 9,
    ConnectFailed = 10,
    NotStandard = 11,
    SubscribeFailed = 12,
    Disconnected = 13,
    StateUnavailable = 14,
    Unsupported = 15,
    None = 255,
};

// The name the window appends to "desktop.heartRateMessage"; empty for None.
std::string_view detail_name(Detail detail);

struct HeartRateFields {
    std::vector<ble::FoundDevice> devices;
    std::optional<ble::FoundDevice> selected;
    std::optional<std::uint16_t> bpm;
    ble::DeviceState state = ble::DeviceState::Idle;
    Detail detail = Detail::None;
    std::optional<ble::FoundDevice> remembered;
    std::optional<base::MonoTime> reading_at;
    std::uint64_t generation = 0;
    bool shut_down = false;
    bool suspended = false;
};

class HeartRateState {
  public:
    // A record with its creation values; `clock` stamps the readings and
    // must outlive the state.
    static std::shared_ptr<HeartRateState> create(const base::Clock& clock = base::system_clock());

    HeartRateState(const HeartRateState&) = delete;
    HeartRateState& operator=(const HeartRateState&) = delete;

    base::Guarded<HeartRateFields> record;
    const rt::WatchSender<rt::Unit> changes;  // its version is the change counter
    const base::Clock& clock;

    rt::WatchReceiver<rt::Unit> subscribe() const { return changes.subscribe(); }
    std::optional<std::uint64_t> current_generation();

  private:
    HeartRateState(rt::WatchSender<rt::Unit> watch, const base::Clock& c)
        : changes(std::move(watch)), clock(c) {}
};

// Each takes the request generation of the command it serves and passes the
// generation check.
// Writes the status and clears the heart rate and its time.
void set_status(HeartRateState& strap, std::uint64_t generation, ble::DeviceState state,
                Detail detail);

// Registers one advertiser of a heart-rate scan: ids "hr-<scan generation>-<n>".
ble::Registration register_found_device(ble::FoundList& list, std::uint64_t address,
                                        const std::optional<std::string>& advertised);

}  // namespace heart_rate
