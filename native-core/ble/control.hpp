// The command watch of a device session, shared by the walking pad and the
// heart-rate strap: the host holds the sender and replaces its value with
// every request it accepts; the device's session holds the receiver, reads
// the newest value and answers only through the device state.
//
// `wait_for_control_change` runs inside a session task; it takes no lock
// but the watch's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "native-core/runtime/channels.hpp"

namespace ble {

struct StopRequest {
    bool operator==(const StopRequest&) const = default;
};
struct ScanRequest {
    bool operator==(const ScanRequest&) const = default;
};
struct ConnectRequest {
    std::string device_id;  // as listed in the device state's found devices
    bool operator==(const ConnectRequest&) const = default;
};
struct SuspendRequest {
    bool operator==(const SuspendRequest&) const = default;
};
struct ShutdownRequest {
    bool operator==(const ShutdownRequest&) const = default;
};

// What the session is to do; the variant's index is the request's tag.
using DeviceRequest =
    std::variant<StopRequest, ScanRequest, ConnectRequest, SuspendRequest, ShutdownRequest>;

// The value of a device's control watch: the newest request and the device
// state's generation the host gave it. A new watch holds (Stop, 0).
struct DeviceControl {
    DeviceRequest request = StopRequest{};
    std::uint64_t generation = 0;
    bool operator==(const DeviceControl&) const = default;
};

// Whom a device's selection belongs to: the account service generation of
// the command that made it and, for the walking pad, the id of the account
// signed in then. The host keeps one per device and forgets it when the
// account moves on; the pad's state keeps the one its applied request came
// with (only when it has an id), and its steps are stored for that account
// only.
struct DeviceOwner {
    std::uint64_t generation = 0;
    std::optional<std::string> account_id;
    bool operator==(const DeviceOwner&) const = default;
};

using ControlReceiver = rt::WatchReceiver<DeviceControl>;
using ControlSender = rt::WatchSender<DeviceControl>;

// True once the control holds another generation than `generation` or its
// sender is gone: the command of `generation` is over. Marks nothing seen.
bool control_moved_on(const ControlReceiver& control, std::uint64_t generation);

// Completes as soon as the control holds another generation than
// `generation`, or its sender is gone. Never fails.
rt::Task<> wait_for_control_change(ControlReceiver& control, std::uint64_t generation);

}  // namespace ble
