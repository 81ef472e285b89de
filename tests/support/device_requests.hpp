// What the background host does to a device (walking pad or heart-rate
// strap) when it accepts a request, reduced to what a device session sees:
// a new generation in the device state, the first status of the request,
// a cleared found-device list for Scan and Stop, then the control value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "native-core/ble/control.hpp"
#include "native-core/ble/devices.hpp"

namespace test_support {

template <class State>
std::uint64_t post_request(State& device, const ble::ControlSender& control,
                           ble::DeviceRequest request) {
    using ble::DeviceState;
    std::uint64_t generation = 0;
    {
        auto fields = device.record.lock();
        generation = ++fields->generation;
        fields->detail = decltype(fields->detail)::None;
        if (std::holds_alternative<ble::ScanRequest>(request)) {
            fields->devices.clear();
            fields->state = DeviceState::Scanning;
        } else if (std::holds_alternative<ble::ConnectRequest>(request)) {
            fields->state = DeviceState::Connecting;
        } else {
            if (!std::holds_alternative<ble::SuspendRequest>(request))
                fields->devices.clear();
            fields->state = DeviceState::Disconnected;
        }
    }
    control.send(ble::DeviceControl{std::move(request), generation});
    return generation;
}

// The owner of a selection made under account generation `generation`
// (nobody for none), and the generation an owner holds.
inline std::optional<ble::DeviceOwner> owner_at(std::optional<std::uint64_t> generation) {
    if (!generation)
        return std::nullopt;
    return ble::DeviceOwner{*generation, std::nullopt};
}
inline std::optional<std::uint64_t> owner_generation(const std::optional<ble::DeviceOwner>& owner) {
    if (!owner)
        return std::nullopt;
    return owner->generation;
}

// A walking pad's owner as its state keeps it: signed in as `account_id`.
inline std::shared_ptr<const ble::DeviceOwner> pad_owner(std::string account_id) {
    return std::make_shared<const ble::DeviceOwner>(ble::DeviceOwner{0, std::move(account_id)});
}

template <class State>
auto device_status(State& device) {
    auto fields = device.record.lock();
    return std::make_pair(fields->state, fields->detail);
}

}  // namespace test_support
