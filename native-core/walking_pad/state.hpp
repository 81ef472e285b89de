// The walking pad's shared device state: the record, its status codes, the
// step samples it sends, and the small writes the pad's session and scan
// make into it.
//
// The background host creates one state at start-up and keeps it for the
// program's life. The pad's session task (runtime workers) writes through
// the functions below; the host's request functions write from the UI
// thread and host tasks; the host's view and the step-bridge task read.
// Every write passes the generation check (ble/devices.hpp): a write for an
// older request, into a shut-down record or behind a poisoned lock changes
// nothing and wakes nobody. Locks: the record's lock, then inside it the
// change watch's own; step samples are sent after the record's lock is
// released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/ble/control.hpp"
#include "native-core/ble/devices.hpp"
#include "native-core/runtime/channels.hpp"

namespace walking_pad {

using ble::DeviceState;
using ble::FoundDevice;
using ble::FoundList;
using ble::Registration;

// The detail half of the pad's status.
enum class Detail : std::uint8_t {
    Invalid = 0,
    ChooseAvailable = 1,
    Reconnecting = 2,
    NoDevices = 3,
    BluetoothOff = 4,
    PackagedBuild = 5,
    Unavailable = 6,
    NoAdapter = 7,
    ScanFailed = 8,
    ConnectFailed = 9,
    Incompatible = 10,
    SubscribeFailed = 11,
    RequestFailed = 12,
    Disconnected = 13,
    StateUnavailable = 14,
    Unsupported = 15,
    None = 255,
};

// The names the window appends to its locale keys ("desktop.walkingPad" +
// state name, "desktop.walkingPadMessage" + detail name); empty for None.
std::string_view state_name(DeviceState state);
std::string_view detail_name(Detail detail);

// One stretch of walking between two usable readings, for the host's
// walking-pad watcher to store.
struct StepSample {
    std::shared_ptr<const ble::DeviceOwner> owner;  // the state's owner, shared
    std::uint64_t generation = 0;
    std::uint64_t started_at_ms = 0;  // Unix milliseconds of the previous reading
    std::uint64_t ended_at_ms = 0;    // Unix milliseconds of this reading
    std::uint64_t steps = 0;
};

// The fields behind the state's lock.
struct WalkingPadFields {
    std::optional<std::uint64_t> steps;  // shown total: session_steps at the latest usable reading
    std::vector<FoundDevice> devices;
    std::optional<FoundDevice> selected;
    DeviceState state = DeviceState::Idle;
    Detail detail = Detail::None;
    std::optional<FoundDevice> remembered;
    std::optional<std::uint32_t> last_count;  // the pad's counter: baseline of the next delta
    std::optional<base::MonoTime> reading_at;
    std::uint64_t generation = 0;
    std::uint64_t session_steps = 0;  // saturating
    // Null while the pad belongs to nobody signed in; otherwise it has an id.
    std::shared_ptr<const ble::DeviceOwner> owner;
    // Unix milliseconds of the latest usable reading; 0 stands for a wall
    // clock before 1970.
    std::optional<std::uint64_t> reading_wall_ms;
    bool shut_down = false;
    bool suspended = false;
};

class WalkingPadState {
  public:
    // Samples a slow receiver may fall behind before it loses the oldest.
    static constexpr std::size_t kSampleCapacity = 1024;

    // A record with its creation values. `clock` stamps the readings and
    // must outlive the state.
    static std::shared_ptr<WalkingPadState> create(const base::Clock& clock = base::system_clock());

    WalkingPadState(const WalkingPadState&) = delete;
    WalkingPadState& operator=(const WalkingPadState&) = delete;

    base::Guarded<WalkingPadFields> record;
    // Its version is the change counter.
    const rt::WatchSender<rt::Unit> changes;
    const rt::BroadcastSender<StepSample> samples;
    const base::Clock& clock;

    // A receiver that wakes only on changes after this call.
    rt::WatchReceiver<rt::Unit> subscribe() const { return changes.subscribe(); }
    // Samples sent after this call.
    rt::BroadcastReceiver<StepSample> subscribe_samples() const { return samples.subscribe(); }
    // The request generation; none when the lock is poisoned.
    std::optional<std::uint64_t> current_generation();

  private:
    WalkingPadState(rt::WatchSender<rt::Unit> watch, rt::BroadcastSender<StepSample> sender,
                    const base::Clock& c)
        : changes(std::move(watch)), samples(std::move(sender)), clock(c) {}
};

// Each takes the request generation of the command it serves and passes the
// generation check.

// Writes the status and clears the reading (the shown steps, the baseline
// and its times); the session total and the owner stay.
void set_status(WalkingPadState& pad, std::uint64_t generation, DeviceState state, Detail detail);
// (Waiting, None) with the reading cleared: a pad that was just subscribed.
void reset_reading(WalkingPadState& pad, std::uint64_t generation);

// Registers one advertiser of a walking-pad scan: ids "walking-pad-<scan
// generation>-<n>".
Registration register_found_device(FoundList& list, std::uint64_t address,
                                   const std::optional<std::string>& advertised);

}  // namespace walking_pad
