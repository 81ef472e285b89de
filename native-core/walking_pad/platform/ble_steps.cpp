#include "native-core/walking_pad/platform/ble_steps.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "native-core/runtime/runtime.hpp"

namespace walking_pad::platform {
namespace {

// The events that say something about an advertiser; the others (links,
// manufacturer and service data, the adapter's own state) are read and
// dropped.
bool names_an_advertiser(ble::CentralEvent::Kind kind) {
    using Kind = ble::CentralEvent::Kind;
    return kind == Kind::DeviceDiscovered || kind == Kind::DeviceUpdated ||
           kind == Kind::ServicesAdvertised;
}

// Looks one advertiser up and lists it when it matches. An advertiser that
// cannot be looked up or shows nothing readable is skipped: the next event
// may well show it.
rt::Task<> register_advertiser(ble::Adapter& adapter, std::uint64_t address, FoundList& found,
                               ble::PeripheralMap& peripherals, const ScanRules& rules) {
    auto looked_up = co_await adapter.peripheral(address);
    if (!looked_up)
        co_return;
    ble::PeripheralHandle peripheral = std::move(*looked_up);
    auto shown = co_await peripheral->advertisement();
    if (!shown || !*shown)
        co_return;
    const ble::Advertisement& advertisement = **shown;
    if (!rules.matches(advertisement))
        co_return;
    auto registration =
        rules.register_found(found, advertisement.address, advertisement.local_name);
    if (auto* added = std::get_if<RegisteredNew>(&registration)) {
        peripherals.insert_or_assign(added->id, std::move(peripheral));
        rules.add_found(FoundDevice{added->id, std::move(added->name)});
    } else if (auto* named = std::get_if<RegisteredName>(&registration)) {
        rules.rename_found(named->id, std::move(named->name));
    }
}

}  // namespace

rt::Task<tl::expected<ble::AdapterHandle, AdapterFailure>> open_first_adapter(
    std::shared_ptr<ble::Central> central) {
    auto listed = co_await central->adapters();
    if (!listed)
        co_return tl::unexpected(AdapterFailure::Unavailable);
    if (listed->empty())
        co_return tl::unexpected(AdapterFailure::NoAdapter);
    // The others in the list are released with it.
    ble::AdapterHandle first = std::move(listed->front());
    co_return first;
}

rt::Task<tl::expected<std::size_t, ScanFailure>> scan_advertisers(
    ble::AdapterHandle adapter, std::shared_ptr<ble::PeripheralMap> peripherals,
    std::uint64_t generation, ScanRules rules) {
    // Devices of an earlier scan that this one does not see again cannot be
    // connected any more.
    peripherals->clear();

    // A radio that does not say in time whether it is on is scanned anyway:
    // only a clear "off" is worth telling the user.
    auto query = adapter->state();
    auto power = co_await rt::timeout(kAdapterStateBound, std::move(query));
    if (power && *power && **power == ble::AdapterState::PoweredOff)
        co_return tl::unexpected(ScanFailure::BluetoothOff);

    auto opened = co_await adapter->events();
    if (!opened)
        co_return tl::unexpected(ScanFailure::ScanFailed);
    rt::Receiver<ble::CentralEvent> events = std::move(*opened);
    auto started = co_await adapter->start_scan(rules.services);
    if (!started)
        co_return tl::unexpected(ScanFailure::ScanFailed);

    FoundList found(generation);
    const rt::MonoTime window_end = rt::now() + kScanWindow;
    for (;;) {
        auto window = rt::sleep_until(window_end);
        auto next = events.recv();
        auto got = co_await rt::select(std::move(window), std::move(next));
        if (got.index() == 0)
            break;
        auto event = std::get<1>(std::move(got));
        if (!event)
            break;  // the stream ended before the window did
        if (!names_an_advertiser(event->kind))
            continue;
        co_await register_advertiser(*adapter, event->peripheral, found, *peripherals, rules);
    }
    co_return peripherals->size();
}

rt::Task<> disconnect_within_bound(ble::PeripheralHandle peripheral) {
    auto disconnecting = peripheral->disconnect();
    auto outcome = co_await rt::timeout(kDisconnectBound, std::move(disconnecting));
    static_cast<void>(outcome);
}

bool advertises(const ble::Advertisement& advertisement, const ble::Uuid& service) {
    return std::find(advertisement.services.begin(), advertisement.services.end(), service) !=
           advertisement.services.end();
}

}  // namespace walking_pad::platform
