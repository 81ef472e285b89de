/*
 * Finds a pad over Bluetooth and feeds its step counter into the shared pad state. Opening the
 * adapter and scanning wrap the shared steps, translating their failures into the pad's detail
 * codes; the scan adds the pad's match rule and state writers. A connection attempt then connects,
 * discovers, picks a protocol and subscribes, in that order, before one loop serves both the ticks
 * and the notifications. The generation passed in goes along with the state writes.
 */
#include "native-core/walking_pad/platform/bluetooth.hpp"

// g++ 12 inlines the start of one coroutine into another and then reports
// the frame's release as a mismatched delete, though Asio allocates and
// frees every frame through the same pair of functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <utility>

#include "native-core/runtime/runtime.hpp"
#include "native-core/walking_pad/frames.hpp"
#include "native-core/walking_pad/platform/ble_steps.hpp"
#include "native-core/walking_pad/readings.hpp"

namespace walking_pad::platform {
namespace {

// Gives a copy, so the result does not depend on the list staying alive. When several entries
// match, the earliest in the list wins.
template <class Predicate>
std::optional<ble::Characteristic> first_of(const std::vector<ble::Characteristic>& found,
                                            Predicate&& wanted) {
    for (const auto& characteristic : found) {
        if (wanted(characteristic))
            return characteristic;
    }
    return std::nullopt;
}

// One shared bit is enough, so a mask of two properties asks for either of them, not both.
bool offers(const ble::Characteristic& characteristic, std::uint8_t property) {
    return (characteristic.properties & property) != 0;
}

// Folds two failures into one: the outer value is empty when the time bound passed, the inner one
// holds the operation's own error. It does not look at the result itself, so a link check that
// succeeds with "not connected" still counts as succeeded here.
template <class T>
bool succeeded(const rt::Timed<base::Result<T>>& outcome) {
    return outcome && *outcome;
}

}  // namespace

std::optional<PadProtocol> choose_protocol(const std::vector<ble::Characteristic>& found) {
    if (auto treadmill = first_of(found, [](const ble::Characteristic& c) {
            return c.service == kFitnessMachineService && c.uuid == kTreadmillData &&
                   offers(c, ble::kNotify);
        }))
        return PadProtocol{*treadmill, std::nullopt, ble::WriteType::WithResponse};

    // The vendor pair is looked for in any service: pads put it in more than
    // one place.
    auto notify = first_of(found, [](const ble::Characteristic& c) {
        return c.uuid == kVendorNotify && offers(c, ble::kNotify);
    });
    if (!notify)
        return std::nullopt;
    auto request = first_of(found, [](const ble::Characteristic& c) {
        return c.uuid == kVendorWrite && offers(c, ble::kWrite | ble::kWriteWithoutResponse);
    });
    // A vendor notify characteristic alone is not enough: without the write one the pad could not
    // be asked for readings.
    if (!request)
        return std::nullopt;
    // A characteristic that offers both kinds of write is written without response.
    const auto type = offers(*request, ble::kWriteWithoutResponse) ? ble::WriteType::WithoutResponse
                                                                   : ble::WriteType::WithResponse;
    return PadProtocol{*notify, request, type};
}

rt::Task<tl::expected<ble::AdapterHandle, Detail>> open_adapter(
    std::shared_ptr<ble::Central> central) {
    auto opened = co_await open_first_adapter(std::move(central));
    if (opened)
        co_return std::move(*opened);
    co_return tl::unexpected(opened.error() == AdapterFailure::NoAdapter ? Detail::NoAdapter
                                                                         : Detail::Unavailable);
}

rt::Task<tl::expected<std::size_t, Detail>> scan(ble::AdapterHandle adapter,
                                                 std::shared_ptr<ble::PeripheralMap> peripherals,
                                                 std::shared_ptr<WalkingPadState> pad,
                                                 std::uint64_t generation) {
    ScanRules rules;
    // Pads rarely advertise a service: every advertiser is heard and judged
    // by its name.
    rules.matches = [](const ble::Advertisement& advertisement) {
        return is_walking_pad_name(advertisement.local_name,
                                   advertises(advertisement, kVendorService));
    };
    rules.register_found = &register_found_device;
    // The writers hold their own reference to the pad state, so it outlives the scan that calls
    // them.
    rules.add_found = [pad, generation](FoundDevice device) {
        add_found_device(*pad, generation, std::move(device));
    };
    rules.rename_found = [pad, generation](std::string_view id, std::string name) {
        rename_found_device(*pad, generation, id, std::move(name));
    };
    auto scanned = co_await scan_advertisers(std::move(adapter), std::move(peripherals), generation,
                                             std::move(rules));
    if (scanned)
        co_return *scanned;
    co_return tl::unexpected(scanned.error() == ScanFailure::BluetoothOff ? Detail::BluetoothOff
                                                                          : Detail::ScanFailed);
}

// A step that runs out of time ends the attempt with the same code as one that fails. The loop has
// no normal end: the attempt finishes by returning a detail code, or by being abandoned at a wait.
rt::Task<Detail> connect_and_stream(ble::PeripheralHandle peripheral,
                                    std::shared_ptr<WalkingPadState> pad,
                                    std::uint64_t generation) {
    auto connecting = peripheral->connect();
    auto connected = co_await rt::timeout(kConnectBound, std::move(connecting));
    if (!succeeded(connected))
        co_return Detail::ConnectFailed;
    auto discovering = peripheral->discover_services();
    auto discovered = co_await rt::timeout(kDiscoverBound, std::move(discovering));
    if (!succeeded(discovered))
        co_return Detail::Incompatible;
    // Needs the discovery above to have succeeded, since the choice is made from the
    // characteristics it found. A pad with neither protocol gets the same code as a failed
    // discovery.
    const std::optional<PadProtocol> protocol = choose_protocol(peripheral->characteristics());
    if (!protocol)
        co_return Detail::Incompatible;

    // The stream is opened before subscribing, so a notification that arrives right after the
    // subscription already has a receiver.
    auto opened = co_await peripheral->notifications();
    if (!opened)
        co_return Detail::SubscribeFailed;
    rt::Receiver<ble::Notification> stream = std::move(*opened);
    auto subscribing = peripheral->subscribe(protocol->notify);
    auto subscribed = co_await rt::timeout(kSubscribeBound, std::move(subscribing));
    if (!succeeded(subscribed))
        co_return Detail::SubscribeFailed;
    // Reached only once the subscription stands: an attempt that fails earlier leaves the last
    // reading as it was.
    reset_reading(*pad, generation);

    // The first tick is due at once: a vendor pad is asked for its reading
    // right after subscribing.
    rt::Interval ticker(kTickPeriod);
    for (;;) {
        auto tick = ticker.tick();
        auto next = stream.recv();
        // Index 0 is the tick and index 1 a notification; both waits are made anew for each round.
        auto got = co_await rt::select(std::move(tick), std::move(next));
        if (got.index() == 0) {
            auto checking = peripheral->is_connected();
            auto link = co_await rt::timeout(kLinkCheckBound, std::move(checking));
            // Three cases end the attempt here: no answer within the bound, an error, and a clear
            // "not connected".
            if (!succeeded(link) || !**link)
                co_return Detail::Disconnected;
            // Only the vendor protocol sets a request; a pad read by the standard one just has its
            // link checked on a tick.
            if (protocol->request) {
                base::Bytes request(kWilinkRequest.begin(), kWilinkRequest.end());
                auto writing = peripheral->write(*protocol->request, std::move(request),
                                                 protocol->request_type);
                auto written = co_await rt::timeout(kRequestBound, std::move(writing));
                if (!written || !*written)
                    co_return Detail::RequestFailed;
            }
            // Reached only when the link check, and the request if there is one, went through on
            // this tick.
            touch_state(*pad, generation);
            continue;
        }
        auto notification = std::get<1>(std::move(got));
        // An empty value means the notification stream has ended, which is treated as a lost link.
        if (!notification)
            co_return Detail::Disconnected;
        // Other characteristics of the pad may notify too; only the chosen
        // one carries the reading.
        if (notification->characteristic != protocol->notify.uuid ||
            notification->service != protocol->notify.service)
            continue;
        // Stays empty when the value does not parse, and is still passed on: that drops the
        // baseline and shows the reading as invalid. With counters 1000, unreadable, 1010, the
        // last one only sets a new baseline and adds no steps.
        std::optional<std::uint32_t> counter;
        if (protocol->request) {
            counter = parse_wilink_frame(notification->value);
        } else if (auto steps = parse_ftms_steps(notification->value)) {
            counter = *steps;
        }
        apply_step_reading(*pad, generation, counter);
    }
}

rt::Task<> disconnect(ble::PeripheralHandle peripheral) {
    co_await disconnect_within_bound(std::move(peripheral));
}

}  // namespace walking_pad::platform
