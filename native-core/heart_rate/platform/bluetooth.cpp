/*
 * Runs the strap's Bluetooth steps: opening an adapter, scanning, streaming from one peripheral
 * and disconnecting. Adapter, scan and disconnect steps delegate to shared walking-pad routines
 * and translate their failures into the strap's details. `connect_and_stream` does its own work in
 * a fixed order, then loops over ticks and notifications until the link ends. State writes carry
 * the caller's generation.
 */
#include "native-core/heart_rate/platform/bluetooth.hpp"

#include <utility>

#include "native-core/heart_rate/measurement.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/walking_pad/platform/ble_steps.hpp"

namespace heart_rate::platform {
namespace {

using walking_pad::platform::AdapterFailure;
using walking_pad::platform::ScanFailure;

// Two layers can fail: the outer one is empty when the time ran out, the inner one when the
// operation itself reported an error.
template <class T>
bool succeeded(const rt::Timed<base::Result<T>>& outcome) {
    return outcome && *outcome;
}

}  // namespace

rt::Task<tl::expected<ble::AdapterHandle, Detail>> open_adapter(
    std::shared_ptr<ble::Central> central) {
    auto opened = co_await walking_pad::platform::open_first_adapter(std::move(central));
    if (opened)
        co_return std::move(*opened);
    co_return tl::unexpected(opened.error() == AdapterFailure::NoAdapter ? Detail::NoAdapter
                                                                         : Detail::Unavailable);
}

rt::Task<tl::expected<std::size_t, Detail>> scan(ble::AdapterHandle adapter,
                                                 std::shared_ptr<ble::PeripheralMap> peripherals,
                                                 std::shared_ptr<HeartRateState> strap,
                                                 std::uint64_t generation) {
    // These rules are all that makes the shared scan specific to straps: the service to look for,
    // and how finds are registered, listed and renamed.
    walking_pad::platform::ScanRules rules;
    rules.services = {kHeartRateService};
    rules.matches = [](const ble::Advertisement& advertisement) {
        return walking_pad::platform::advertises(advertisement, kHeartRateService);
    };
    rules.register_found = &register_found_device;
    // Captures the shared pointer and generation by value, so the callbacks keep the state alive
    // for as long as the rules exist.
    rules.add_found = [strap, generation](FoundDevice device) {
        add_found_device(*strap, generation, std::move(device));
    };
    rules.rename_found = [strap, generation](std::string_view id, std::string name) {
        rename_found_device(*strap, generation, id, std::move(name));
    };
    auto scanned = co_await walking_pad::platform::scan_advertisers(
        std::move(adapter), std::move(peripherals), generation, std::move(rules));
    if (scanned)
        co_return *scanned;
    co_return tl::unexpected(scanned.error() == ScanFailure::BluetoothOff ? Detail::BluetoothOff
                                                                          : Detail::ScanFailed);
}

// Each setup step has its own time bound, and a timeout gives the same detail as a failure of that
// step. The function returns only a reason for ending; disconnecting is left to the caller.
rt::Task<Detail> connect_and_stream(ble::PeripheralHandle peripheral,
                                    std::shared_ptr<HeartRateState> strap,
                                    std::uint64_t generation) {
    auto connecting = peripheral->connect();
    auto connected = co_await rt::timeout(kConnectBound, std::move(connecting));
    if (!succeeded(connected))
        co_return Detail::ConnectFailed;
    auto discovering = peripheral->discover_services();
    auto discovered = co_await rt::timeout(kDiscoverBound, std::move(discovering));
    if (!succeeded(discovered))
        co_return Detail::NotStandard;

    std::optional<ble::Characteristic> measurement;
    // Runs after discovery, which is what fills the characteristic list. The first match in the
    // strap's service that can notify is used.
    for (const auto& characteristic : peripheral->characteristics()) {
        if (characteristic.service == kHeartRateService &&
            characteristic.uuid == kHeartRateMeasurement &&
            (characteristic.properties & ble::kNotify) != 0) {
            measurement = characteristic;
            break;
        }
    }
    if (!measurement)
        co_return Detail::NotStandard;

    // The stream is opened before subscribing, so a notification sent right after the subscription
    // already has a receiver.
    auto opened = co_await peripheral->notifications();
    if (!opened)
        co_return Detail::SubscribeFailed;
    rt::Receiver<ble::Notification> stream = std::move(*opened);
    auto subscribing = peripheral->subscribe(*measurement);
    auto subscribed = co_await rt::timeout(kSubscribeBound, std::move(subscribing));
    if (!succeeded(subscribed))
        co_return Detail::SubscribeFailed;
    // Waiting, not Live: only a valid measurement makes the strap live.
    set_status(*strap, generation, DeviceState::Waiting, Detail::None);

    rt::Interval ticker(kTickPeriod);
    for (;;) {
        auto tick = ticker.tick();
        auto next = stream.recv();
        // Index 0 is the tick and index 1 a notification. Both waits are created afresh on every
        // pass.
        auto got = co_await rt::select(std::move(tick), std::move(next));
        if (got.index() == 0) {
            auto checking = peripheral->is_connected();
            auto link = co_await rt::timeout(kLinkCheckBound, std::move(checking));
            // The first `*` unwraps the timeout and the second the result, leaving the connected
            // flag. A check that times out or fails counts as disconnected, just like a false
            // answer.
            if (!succeeded(link) || !**link)
                co_return Detail::Disconnected;
            touch_state(*strap, generation);
            continue;
        }
        auto notification = std::get<1>(std::move(got));
        // The stream has ended, so no further heart rate can arrive through it.
        if (!notification)
            co_return Detail::Disconnected;
        // The stream belongs to the whole peripheral, so values from other characteristics are
        // skipped without ending the attempt.
        if (notification->characteristic != measurement->uuid ||
            notification->service != measurement->service)
            continue;
        apply_measurement(*strap, generation, notification->value);
    }
}

rt::Task<> disconnect(ble::PeripheralHandle peripheral) {
    co_await walking_pad::platform::disconnect_within_bound(std::move(peripheral));
}

}  // namespace heart_rate::platform
