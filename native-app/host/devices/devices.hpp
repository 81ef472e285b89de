// The host's side of the two Bluetooth devices: the requests that drive the
// heart-rate strap's and the walking pad's sessions, and the small views the
// window's snapshot and the step-bridge writer read.
//
// A device handle is the shared device state (heart_rate/state.hpp,
// walking_pad/state.hpp) and the sending end of its session's control watch.
// The host never talks to the radio: every operation here changes the state
// under its lock, posts the newest request on the control watch (the session
// only ever sees the latest one) and bumps the state's change watch.
//
// States and transitions of one device (status: state and detail):
//
//   running ──suspend──▶ suspended ──resume──▶ running
//      │                     │
//      └──── Shutdown ───────┴──▶ shut down (final: everything is ignored)
//
//   running:  Scan    → Scanning, list emptied   (ignored while engaged)
//             Connect → Connecting to a listed device; an unlisted id
//                       leaves the generation alone and shows Error with the
//                       "choose an available device" detail (only the detail
//                       while engaged)
//             Stop    → Disconnected, list emptied
//   suspend:  remembers the selected device when engaged; Disconnected
//   suspended: any request resets the device to Disconnected and posts Stop
//             (Shutdown for Shutdown); the remembered device is forgotten
//   resume:   reconnects the remembered device when it is still listed with
//             the same name; otherwise the device stays Disconnected
//
// "Engaged" is a selected device in Connecting, Waiting, Live, Stale or
// Reconnecting. Every applied request, suspend and successful resume raises
// the generation by one; the session's reports carry the generation they
// answer, so a late report of an older request changes nothing. On the
// walking pad the session token is that generation: the window and the step
// bridge tell the pad's sessions apart by it.
//
// Threads: requests come from the UI thread, host tasks and the system
// suspend and resume observers; views run on the UI thread and the
// step-bridge writer. Each operation holds the device state's lock from its
// first check to its last write; under it, it takes the control watch's lock
// and then the change watch's (both leaves).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-app/host/view_state.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/ble/control.hpp"
#include "native-core/heart_rate/state.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/walking_pad/state.hpp"

// Declared only: the step bridge's header names a member "slots", which Qt
// code (that includes this header through the host's) cannot compile.
namespace step_bridge {
struct Values;
}

namespace host {

using ble::DeviceControl;
using ble::DeviceRequest;

// The reading age at which a live card turns stale.
inline constexpr std::uint64_t kHeartRateStaleSecs = 10;
inline constexpr std::uint64_t kWalkingPadStaleSecs = 5;

// A device's status: its state and the detail that goes with it (None for
// a state without one).
template <class Detail>
struct DeviceStatusOf {
    walking_pad::DeviceState state = walking_pad::DeviceState::Idle;
    Detail detail = Detail::None;

    friend bool operator==(const DeviceStatusOf&, const DeviceStatusOf&) = default;
};
DeviceStatusOf<heart_rate::Detail> status_of(const heart_rate::HeartRateFields& fields);
DeviceStatusOf<walking_pad::Detail> status_of(const walking_pad::WalkingPadFields& fields);

// What the window's heart-rate card shows.
struct HeartRateView {
    std::optional<std::uint64_t> reading_age_secs;  // monotonic, whole seconds
    std::vector<DeviceRow> devices;                 // in the state's order
    std::optional<DeviceRow> selected;
    std::optional<std::uint16_t> bpm;
    DeviceStatus status = DeviceStatus::Idle;
    heart_rate::Detail message = heart_rate::Detail::None;

    friend bool operator==(const HeartRateView&, const HeartRateView&) = default;
};

// What the window's walking-pad card and the step bridge show.
struct WalkingPadView {
    std::optional<std::uint64_t> steps;
    std::optional<std::uint64_t> reading_age_secs;
    std::optional<std::uint64_t> observed_at_secs;  // Unix seconds of the latest reading
    std::vector<DeviceRow> devices;
    std::optional<DeviceRow> selected;
    std::uint64_t session_token = 0;
    DeviceStatus status = DeviceStatus::Idle;
    walking_pad::Detail message = walking_pad::Detail::None;

    friend bool operator==(const WalkingPadView&, const WalkingPadView&) = default;
};

// The strap's state copied under its lock, a live card older than 10 seconds
// shown stale without its heart rate. A poisoned lock gives (Error, state
// unavailable) and nothing else.
HeartRateView view(heart_rate::HeartRateState& strap);

// The pad's state copied under its lock. The reading's age is the larger of
// its monotonic and wall-clock ages, unknown without a wall time or when the
// wall clock went back; a live card whose age is unknown or 5 seconds or more
// shows stale without steps. A poisoned lock gives (Error, state
// unavailable) and nothing else.
WalkingPadView view(walking_pad::WalkingPadState& pad);

// The locale key of a message ("desktop.heartRateMessage…",
// "desktop.walkingPadMessage…"); none for None and any unnamed detail.
std::optional<std::string> heart_rate_message_key(heart_rate::Detail message);
std::optional<std::string> walking_pad_message_key(walking_pad::Detail message);

// The values one step-bridge publication takes, from the pad's view.
step_bridge::Values step_values(const WalkingPadView& pad);

// The heart-rate strap's device handle. Copies share the state and the
// control watch.
class HeartRateDevice {
  public:
    // Builds the strap's state (Idle, no detail) and its control watch (Stop at
    // generation 0), spawns the strap's session on `runtime` with `central`
    // (the session is not joined; it ends on Shutdown or when every copy of
    // the handle is gone) and returns the handle. `clock` stamps the
    // readings and ages them; it must outlive the state.
    static HeartRateDevice start(const rt::Handle& runtime, std::shared_ptr<ble::Central> central,
                                 const base::Clock& clock = base::system_clock());

    HeartRateDevice(std::shared_ptr<heart_rate::HeartRateState> state, ble::ControlSender control)
        : state_(std::move(state)), control_(std::move(control)) {}

    void request_stop() const;
    void request_scan() const;
    void request_connect(std::string device_id) const;
    void request_shutdown() const;
    // A Suspend request is handed to `suspend`.
    void apply_request(DeviceRequest request) const;
    void suspend() const;
    void resume() const;

    HeartRateView view() const { return host::view(*state_); }
    const std::shared_ptr<heart_rate::HeartRateState>& state() const { return state_; }
    const ble::ControlSender& control() const { return control_; }

  private:
    std::shared_ptr<heart_rate::HeartRateState> state_;
    ble::ControlSender control_;
};

// The walking pad's device handle. Copies share the state and the control
// watch.
class WalkingPadDevice {
  public:
    // As for the strap, spawning the pad's session; the state keeps the
    // sender of its step samples.
    static WalkingPadDevice start(const rt::Handle& runtime, std::shared_ptr<ble::Central> central,
                                  const base::Clock& clock = base::system_clock());

    WalkingPadDevice(std::shared_ptr<walking_pad::WalkingPadState> state,
                     ble::ControlSender control)
        : state_(std::move(state)), control_(std::move(control)) {}

    void request_stop() const;
    void request_scan() const;
    // The owner's account, when it has an id, is the one the pad's steps
    // are stored for: the state keeps the owner then (none otherwise).
    void request_connect(std::string device_id, ble::DeviceOwner owner) const;
    void request_shutdown() const;
    // Every applied request replaces the owner with `owner` (null: none).
    void apply_request(DeviceRequest request, std::shared_ptr<const ble::DeviceOwner> owner) const;
    void suspend() const;
    void resume() const;
    // The current generation; none when the state's lock is poisoned.
    std::optional<std::uint64_t> request_generation() const;

    WalkingPadView view() const { return host::view(*state_); }
    const std::shared_ptr<walking_pad::WalkingPadState>& state() const { return state_; }
    const ble::ControlSender& control() const { return control_; }

  private:
    std::shared_ptr<walking_pad::WalkingPadState> state_;
    ble::ControlSender control_;
};

}  // namespace host
