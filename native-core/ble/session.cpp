#include "native-core/ble/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <variant>

namespace ble {
namespace {

// Why a raced step did not give its value.
enum class Lost : std::uint8_t { Control, Bound };

// Runs `step` as a child task until it ends, the control of `generation`
// moves on (checked first), or `bound` passes. A step that loses is aborted
// and its end awaited.
template <class T>
rt::Task<tl::expected<T, Lost>> race_control(ControlReceiver control, std::uint64_t generation,
                                             std::optional<rt::Duration> bound, rt::Task<T> step) {
    auto child = rt::spawn(std::move(step));
    // Ends the step with this frame when the session itself is aborted.
    struct AbortOnExit {
        rt::JoinHandle<T>& task;
        ~AbortOnExit() { task.abort(); }
    } guard{child};

    std::optional<rt::MonoTime> deadline;
    if (bound)
        deadline = rt::now() + *bound;
    Lost lost = Lost::Control;
    for (;;) {
        if (control_moved_on(control, generation))
            break;
        auto changed = control.changed();
        auto finished = child.join();
        auto expiry = deadline ? rt::sleep_until(*deadline) : rt::never();
        struct Woke {
            std::optional<bool> control_changed;
            std::optional<rt::JoinResult<T>> finished;
            std::optional<rt::Unit> expired;
        };
        auto woke = co_await rt::select_biased<Woke>(std::move(changed), std::move(finished),
                                                     std::move(expiry));
        if (woke.control_changed)
            continue;
        if (woke.expired) {
            lost = Lost::Bound;
            break;
        }
        auto& joined = *woke.finished;
        if (!joined) {
            if (joined.error().kind == rt::JoinError::Kind::Failed)
                throw std::logic_error(joined.error().message);
            throw rt::TaskAborted();
        }
        co_return std::move(*joined);
    }
    child.abort();
    auto ended = child.join();
    co_await std::move(ended);
    co_return tl::unexpected(lost);
}

rt::Task<rt::Unit> pause(rt::Duration period) {
    co_await rt::sleep(period);
    co_return rt::Unit{};
}

template <class T>
bool succeeded(const rt::Timed<base::Result<T>>& outcome) {
    return outcome && *outcome;
}

// The log line of a step that failed: what the library said happened.
void log_failure(std::string_view sentence) {
    fmt::print(stderr, "{}\n", sentence);
    std::fflush(stderr);
}

// Logs why a step failed; whether it did.
template <class T>
bool failed(const rt::Timed<base::Result<T>>& outcome, std::string_view step) {
    if (!outcome) {
        log_failure(fmt::format("The Bluetooth device took too long {}.", step));
        return true;
    }
    if (!*outcome) {
        log_failure(outcome->error());
        return true;
    }
    return false;
}

// What a failed connect tells the user. A device that was not heard, or
// never answered, is out of range or asleep: the user is told to bring it
// close and scan again, not that another app holds it.
Outcome connect_outcome(const rt::Timed<ConnectResult>& connected) {
    if (!connected) {
        log_failure(fmt::format("The Bluetooth device did not connect within {} seconds.",
                                kConnectBound.count()));
        return Outcome::ConnectFailed;
    }
    log_failure(connected->error().sentence);
    switch (connected->error().kind) {
        case ConnectFailure::RadioOff:
            return Outcome::BluetoothOff;
        case ConnectFailure::NotInRange:
            return Outcome::NothingFound;
        case ConnectFailure::Refused:
            break;
    }
    return Outcome::ConnectFailed;
}

// The events that say something about an advertiser; the others (links,
// manufacturer and service data, the adapter's own state) are read and
// dropped.
bool names_an_advertiser(CentralEvent::Kind kind) {
    using Kind = CentralEvent::Kind;
    return kind == Kind::DeviceDiscovered || kind == Kind::DeviceUpdated ||
           kind == Kind::ServicesAdvertised;
}

// Looks one advertiser up and lists it when it matches. An advertiser that
// cannot be looked up or shows nothing readable is skipped: the next event
// may well show it.
rt::Task<> list_advertiser(Adapter& adapter, std::uint64_t address, FoundList& found,
                           PeripheralMap& peripherals, Device& device, std::uint64_t generation) {
    auto looked_up = co_await adapter.peripheral(address);
    if (!looked_up)
        co_return;
    PeripheralHandle peripheral = std::move(*looked_up);
    auto shown = co_await peripheral->advertisement();
    if (!shown || !*shown)
        co_return;
    const Advertisement& advertisement = **shown;
    if (!device.matches(advertisement))
        co_return;
    auto registration =
        device.register_found(found, advertisement.address, advertisement.local_name);
    if (auto* added = std::get_if<RegisteredNew>(&registration)) {
        peripherals.insert_or_assign(added->id, std::move(peripheral));
        device.add_found(generation, FoundDevice{added->id, std::move(added->name)});
    } else if (auto* named = std::get_if<RegisteredName>(&registration)) {
        device.rename_found(generation, named->id, std::move(named->name));
    }
}

// Opens the adapter when none is open, scans, stops the scan and reports.
// Gives the adapter to keep (none after a failed scan).
rt::Task<AdapterHandle> scan_command(std::shared_ptr<Device> device, ControlReceiver control,
                                     std::shared_ptr<Central> central, AdapterHandle adapter,
                                     std::shared_ptr<PeripheralMap> peripherals,
                                     std::uint64_t generation) {
    if (!adapter) {
        auto opening = open_adapter(central);
        auto opened =
            co_await race_control(control, generation, kAdapterOpenBound, std::move(opening));
        if (opened && *opened) {
            adapter = std::move(**opened);
        } else if (opened) {
            device->set_status(generation, DeviceState::Error, opened->error());
        } else if (opened.error() == Lost::Bound) {
            device->set_status(generation, DeviceState::Error, Outcome::Unavailable);
        }
        if (!adapter)
            co_return adapter;
    }

    auto scanning = scan(adapter, peripherals, device, generation);
    auto scanned = co_await race_control(control, generation, kScanBound, std::move(scanning));
    // The library's scan runs until asked to stop, whatever ended ours.
    auto stopping = adapter->stop_scan();
    auto stopped = co_await rt::timeout(kStopScanBound, std::move(stopping));
    static_cast<void>(stopped);

    if (!scanned && scanned.error() == Lost::Control)
        co_return adapter;
    if (scanned && *scanned) {
        const auto outcome = **scanned == 0 ? Outcome::NothingFound : Outcome::None;
        device->set_status(generation, DeviceState::Idle, outcome);
        co_return adapter;
    }
    // A scan that outlives its bound counts as failed.
    const Outcome outcome = scanned ? scanned->error() : Outcome::ScanFailed;
    if (outcome == Outcome::ScanFailed) {
        // A fresh adapter for the next scan; what this one listed cannot be
        // connected.
        peripherals->clear();
        adapter.reset();
    }
    device->set_status(generation, DeviceState::Error, outcome);
    co_return adapter;
}

}  // namespace

rt::Task<> run_session(std::shared_ptr<Device> device, ControlReceiver control,
                       std::shared_ptr<Central> central) {
    AdapterHandle adapter;
    auto peripherals = std::make_shared<PeripheralMap>();
    for (;;) {
        const DeviceControl command = control.read();
        const std::uint64_t generation = command.generation;
        if (std::holds_alternative<ShutdownRequest>(command.request))
            co_return;
        if (std::holds_alternative<StopRequest>(command.request)) {
            peripherals->clear();
        } else if (std::holds_alternative<ScanRequest>(command.request)) {
            adapter =
                co_await scan_command(device, control, central, adapter, peripherals, generation);
        } else if (const auto* connect = std::get_if<ConnectRequest>(&command.request)) {
            // Only what the last scan found can be connected.
            const auto found = peripherals->find(connect->device_id);
            if (found == peripherals->end()) {
                device->set_status(generation, DeviceState::Error, Outcome::ChooseAvailable);
            } else {
                PeripheralHandle peripheral = found->second;
                co_await connect_with_retries(std::move(peripheral), device, generation, control);
            }
        }
        // Suspend keeps the adapter and the peripherals for the Connect that
        // follows the resume.

        co_await wait_for_control_change(control, generation);
        if (control.peek().generation == generation)
            co_return;  // the sender is gone
    }
}

rt::Task<> connect_with_retries(PeripheralHandle peripheral, std::shared_ptr<Device> device,
                                std::uint64_t generation, ControlReceiver control) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (control_moved_on(control, generation))
            co_return;
        if (attempt > 0) {
            device->set_status(generation, DeviceState::Reconnecting, Outcome::Reconnecting);
            auto waiting = pause(kBackOffStep * attempt);
            auto waited =
                co_await race_control(control, generation, std::nullopt, std::move(waiting));
            if (!waited)
                co_return;
        }
        auto streaming = connect_and_stream(peripheral, device, generation);
        auto ended = co_await race_control(control, generation, std::nullopt, std::move(streaming));
        if (ended)
            device->set_status(generation, DeviceState::Reconnecting, Outcome::None);
        // Also after a lost race: the attempt may have left a link behind.
        co_await disconnect(peripheral);
        if (!ended)
            co_return;
        if (attempt == kAttempts - 1)
            device->set_status(generation, DeviceState::Error, *ended);
    }
}

rt::Task<tl::expected<AdapterHandle, Outcome>> open_adapter(std::shared_ptr<Central> central) {
    auto listed = co_await central->adapters();
    if (!listed)
        co_return tl::unexpected(Outcome::Unavailable);
    if (listed->empty())
        co_return tl::unexpected(Outcome::NoAdapter);
    // The others in the list are released with it.
    AdapterHandle first = std::move(listed->front());
    co_return first;
}

rt::Task<tl::expected<std::size_t, Outcome>> scan(AdapterHandle adapter,
                                                  std::shared_ptr<PeripheralMap> peripherals,
                                                  std::shared_ptr<Device> device,
                                                  std::uint64_t generation) {
    // Devices of an earlier scan that this one does not see again cannot be
    // connected any more.
    peripherals->clear();

    // A radio that does not say in time whether it is on is scanned anyway:
    // only a clear "off" is worth telling the user.
    auto query = adapter->state();
    auto power = co_await rt::timeout(kAdapterStateBound, std::move(query));
    if (power && *power && **power == AdapterState::PoweredOff)
        co_return tl::unexpected(Outcome::BluetoothOff);

    auto opened = co_await adapter->events();
    if (!opened)
        co_return tl::unexpected(Outcome::ScanFailed);
    rt::Receiver<CentralEvent> events = std::move(*opened);
    std::vector<Uuid> services = device->scan_services();
    auto started = co_await adapter->start_scan(std::move(services));
    if (!started)
        co_return tl::unexpected(Outcome::ScanFailed);

    FoundList found(generation);
    const rt::MonoTime window_end = rt::now() + kScanWindow;
    for (;;) {
        auto window = rt::sleep_until(window_end);
        auto next = events.recv();
        struct Woke {
            std::optional<rt::Unit> window_over;
            std::optional<std::optional<CentralEvent>> event;
        };
        auto woke = co_await rt::select<Woke>(std::move(window), std::move(next));
        if (woke.window_over)
            break;
        auto& event = *woke.event;
        if (!event)
            break;  // the stream ended before the window did
        if (!names_an_advertiser(event->kind))
            continue;
        co_await list_advertiser(*adapter, event->peripheral, found, *peripherals, *device,
                                 generation);
    }
    co_return peripherals->size();
}

rt::Task<Outcome> connect_and_stream(PeripheralHandle peripheral, std::shared_ptr<Device> device,
                                     std::uint64_t generation) {
    auto connecting = peripheral->connect();
    auto connected = co_await rt::timeout(kConnectBound, std::move(connecting));
    if (!connected || !*connected)
        co_return connect_outcome(connected);
    auto discovering = peripheral->discover_services();
    auto discovered = co_await rt::timeout(kDiscoverBound, std::move(discovering));
    if (failed(discovered, "to list its services"))
        co_return Outcome::Incompatible;
    const std::optional<Reading> reading = device->reading(peripheral->characteristics());
    if (!reading)
        co_return Outcome::Incompatible;

    auto opened = co_await peripheral->notifications();
    if (!opened) {
        log_failure(opened.error());
        co_return Outcome::SubscribeFailed;
    }
    rt::Receiver<Notification> stream = std::move(*opened);
    auto subscribing = peripheral->subscribe(reading->notify);
    auto subscribed = co_await rt::timeout(kSubscribeBound, std::move(subscribing));
    if (failed(subscribed, "to start notifications"))
        co_return Outcome::SubscribeFailed;
    device->set_status(generation, DeviceState::Waiting, Outcome::None);

    // The first tick is due at once: a device that answers only when asked
    // is asked right after subscribing.
    rt::Interval ticker(kTickPeriod);
    for (;;) {
        auto tick = ticker.tick();
        auto next = stream.recv();
        struct Woke {
            std::optional<rt::MonoTime> tick;
            std::optional<std::optional<Notification>> notification;
        };
        auto woke = co_await rt::select<Woke>(std::move(tick), std::move(next));
        if (woke.tick) {
            auto checking = peripheral->is_connected();
            auto link = co_await rt::timeout(kLinkCheckBound, std::move(checking));
            if (!succeeded(link) || !**link)
                co_return Outcome::Disconnected;
            if (reading->request) {
                auto writing = peripheral->write(*reading->request, reading->request_value,
                                                 reading->request_type);
                auto written = co_await rt::timeout(kRequestBound, std::move(writing));
                if (failed(written, "to take the reading request"))
                    co_return Outcome::RequestFailed;
            }
            device->touch(generation);
            continue;
        }
        auto& notification = *woke.notification;
        if (!notification)
            co_return Outcome::Disconnected;
        // Other characteristics of the device may notify too; only the
        // chosen one carries the reading.
        if (notification->characteristic != reading->notify.uuid ||
            notification->service != reading->notify.service)
            continue;
        device->read(generation, *reading, notification->value);
    }
}

rt::Task<> disconnect(PeripheralHandle peripheral) {
    auto disconnecting = peripheral->disconnect();
    auto outcome = co_await rt::timeout(kDisconnectBound, std::move(disconnecting));
    static_cast<void>(outcome);
}

bool advertises(const Advertisement& advertisement, const Uuid& service) {
    return std::find(advertisement.services.begin(), advertisement.services.end(), service) !=
           advertisement.services.end();
}

}  // namespace ble
