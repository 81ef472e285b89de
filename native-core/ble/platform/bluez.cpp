// The BlueZ central's handles (central, adapter, peripheral) over the bus
// thread (bluez_bus.hpp), its object cache (bluez_objects.hpp) and the
// discovery an adapter's scans share (bluez_discovery.hpp).
#include "native-core/ble/platform/bluez.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-core/ble/platform/bluez_bus.hpp"
#include "native-core/ble/platform/bluez_discovery.hpp"
#include "native-core/ble/platform/bluez_values.hpp"
#include "native-core/ble/session.hpp"
#include "native-core/platform/gio_calls.hpp"
#include "native-core/runtime/runtime.hpp"

namespace ble {
namespace bluez {
namespace {

base::Status refused(const Reply& reply, std::string_view what) {
    if (reply)
        return base::ok();
    if (reply.error().name.empty())
        return base::fail(kUnreachable);
    return base::fail(fmt::format("Bluetooth refused to {} ({}).", what, describe(reply.error())));
}

// What a refused connect (or the search before it) means for the user.
ConnectError connect_error(const CallError& error, std::string_view what) {
    if (error.name.empty())
        return ConnectError{ConnectFailure::Refused, kUnreachable};
    ConnectFailure kind = ConnectFailure::Refused;
    if (error.name == "org.bluez.Error.NotReady") {
        kind = ConnectFailure::RadioOff;
    } else if (error.name == "org.bluez.Error.Failed" &&
               error.message == "le-connection-abort-by-local") {
        // BlueZ gave up on a device that never answered its connection
        // request.
        kind = ConnectFailure::NotInRange;
    }
    return ConnectError{kind, fmt::format("Bluetooth refused to {} ({}).", what, describe(error))};
}

// --- the handles ---------------------------------------------------------------------

// A peripheral is its 48-bit address on one adapter, not a BlueZ object:
// BlueZ removes the object of a device nobody is connected to about 30
// seconds after it last heard it, and makes a new one when it hears it
// again. Each operation looks the object up; connect listens for the
// device first when BlueZ has none for it.
class BluezPeripheral final : public Peripheral {
  public:
    BluezPeripheral(std::shared_ptr<Bus> bus, std::string adapter, std::uint64_t address,
                    std::vector<Uuid> services)
        : bus_(std::move(bus)),
          adapter_(std::move(adapter)),
          address_(address),
          services_(std::move(services)) {}

    rt::Task<base::Result<std::optional<Advertisement>>> advertisement() override {
        const auto path = bus_->objects().device_path(adapter_, address_);
        const auto device = path ? bus_->objects().device(*path) : std::nullopt;
        if (!device || !device->address)
            co_return std::optional<Advertisement>{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            services_ = device->uuids;
        }
        co_return std::optional<Advertisement>(
            Advertisement{*device->address, device->name, device->uuids});
    }

    rt::Task<ConnectResult> connect() override {
        auto bus = bus_;
        auto path = bus->objects().device_path(adapter_, address_);
        if (!path) {
            auto searching = search();
            auto found = co_await rt::timeout(kSearchBound, std::move(searching));
            if (!found)
                co_return tl::unexpected(ConnectError{
                    ConnectFailure::NotInRange,
                    fmt::format("The Bluetooth device was not heard within {} seconds.",
                                kSearchBound.count())});
            if (!*found)
                co_return tl::unexpected(std::move(found->error()));
            path = std::move(**found);
        }
        auto calling = bus->call(*path, kDeviceInterface, "Connect", nullptr, nullptr);
        auto reply = co_await std::move(calling);
        if (reply || reply.error().name == "org.bluez.Error.AlreadyConnected")
            co_return ConnectResult{};
        co_return tl::unexpected(connect_error(reply.error(), "connect"));
    }

    rt::Task<base::Status> disconnect() override {
        auto bus = bus_;
        // The notifications this handle started end before the link, so
        // that BlueZ keeps no session of them whatever the link does.
        std::vector<std::string> subscribed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            subscribed.swap(subscribed_);
        }
        for (const std::string& characteristic : subscribed) {
            if (!bus->objects().has_characteristic(characteristic))
                continue;  // the link went, and its objects with it
            auto stopping =
                bus->call(characteristic, kCharacteristicInterface, "StopNotify", nullptr, nullptr);
            auto stopped = co_await std::move(stopping);
            static_cast<void>(stopped);
        }
        const auto path = bus->objects().device_path(adapter_, address_);
        if (!path)
            co_return base::ok();  // BlueZ forgot it: there is no link
        auto calling = bus->call(*path, kDeviceInterface, "Disconnect", nullptr, nullptr);
        auto reply = co_await std::move(calling);
        if (!reply && reply.error().name == "org.bluez.Error.NotConnected")
            co_return base::ok();
        co_return refused(reply, "disconnect");
    }

    // BlueZ discovers the services itself once connected and shows their
    // objects only then; this waits until it says it is done, then takes
    // the characteristics it found.
    rt::Task<base::Status> discover_services() override {
        auto bus = bus_;
        for (;;) {
            const auto path = bus->objects().device_path(adapter_, address_);
            if (!path)
                co_return base::fail("The Bluetooth device is gone.");
            // Watching before looking: a change in between still wakes.
            rt::Receiver<rt::Unit> changed = bus->objects().watch_device(*path);
            const auto device = bus->objects().device(*path);
            if (!device)
                co_return base::fail("The Bluetooth device is gone.");
            if (device->connected && device->services_resolved) {
                auto found = bus->objects().characteristics(*path);
                std::lock_guard<std::mutex> lock(mutex_);
                found_ = std::move(found);
                co_return base::ok();
            }
            auto woke = co_await changed.recv();
            static_cast<void>(woke);
        }
    }

    std::vector<Characteristic> characteristics() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Characteristic> listed;
        listed.reserve(found_.size());
        for (const auto& [characteristic, path] : found_) listed.push_back(characteristic);
        return listed;
    }

    rt::Task<base::Result<rt::Receiver<Notification>>> notifications() override {
        const auto path = bus_->objects().device_path(adapter_, address_);
        if (!path)
            co_return base::fail("The Bluetooth device is gone.");
        co_return bus_->objects().open_notifications(*path);
    }

    rt::Task<base::Status> subscribe(Characteristic characteristic) override {
        auto bus = bus_;
        auto path = path_of(characteristic);
        if (!path)
            co_return base::fail("The characteristic was not discovered.");
        auto starting = bus->call(*path, kCharacteristicInterface, "StartNotify", nullptr, nullptr);
        auto reply = co_await std::move(starting);
        if (reply) {
            std::lock_guard<std::mutex> lock(mutex_);
            subscribed_.push_back(*path);
        }
        co_return refused(reply, "start notifications");
    }

    rt::Task<base::Result<bool>> is_connected() override {
        const auto path = bus_->objects().device_path(adapter_, address_);
        const auto device = path ? bus_->objects().device(*path) : std::nullopt;
        co_return device.has_value() && device->connected;
    }

    rt::Task<base::Status> write(Characteristic characteristic, base::Bytes value,
                                 WriteType type) override {
        auto bus = bus_;
        auto path = path_of(characteristic);
        if (!path)
            co_return base::fail("The characteristic was not discovered.");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(
            &options, "{sv}", "type",
            g_variant_new_string(type == WriteType::WithResponse ? "request" : "command"));
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
        GVariant* parameters = g_variant_new("(@ay@a{sv})", bytes, g_variant_builder_end(&options));
        auto writing =
            bus->call(*path, kCharacteristicInterface, "WriteValue", parameters, nullptr);
        auto reply = co_await std::move(writing);
        co_return refused(reply, "write");
    }

  private:
    // A device is heard within a second or two when it is in range and
    // awake; the search ends early enough to leave its Connect the rest of
    // a session's connect bound.
    static constexpr std::chrono::seconds kSearchBound = kConnectBound - std::chrono::seconds(3);

    // Runs a discovery for this device alone (as far as BlueZ can filter:
    // LE, the services it advertised) until BlueZ has its object; gives
    // the object's path. The discovery ends with the search, however it
    // ends.
    rt::Task<tl::expected<std::string, ConnectError>> search() {
        auto bus = bus_;
        rt::Receiver<CentralEvent> events = bus->objects().open_events(adapter_);
        struct LeaveOnExit {
            std::shared_ptr<Bus> bus;
            std::string adapter;
            ~LeaveOnExit() { leave_discovery_detached(*bus, adapter, this); }
        } leave{bus, adapter_};
        ScanWish wish;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wish = services_;
        }
        auto joining = join_discovery(bus, adapter_, &leave, std::move(wish));
        auto joined = co_await std::move(joining);
        if (!joined)
            co_return tl::unexpected(connect_error(joined.error(), "look for the device"));
        for (;;) {
            if (auto path = bus->objects().device_path(adapter_, address_))
                co_return std::move(*path);
            auto event = co_await events.recv();
            if (!event)
                co_return tl::unexpected(
                    ConnectError{ConnectFailure::Refused, "The Bluetooth adapter is gone."});
        }
    }

    std::optional<std::string> path_of(const Characteristic& characteristic) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [found, path] : found_) {
            if (found == characteristic)
                return path;
        }
        return std::nullopt;
    }

    const std::shared_ptr<Bus> bus_;
    const std::string adapter_;
    const std::uint64_t address_;
    mutable std::mutex mutex_;
    std::vector<Uuid> services_;  // as last advertised
    std::vector<std::pair<Characteristic, std::string>> found_;
    std::vector<std::string> subscribed_;  // characteristic paths
};

class BluezAdapter final : public Adapter {
  public:
    BluezAdapter(std::shared_ptr<Bus> bus, std::string path)
        : bus_(std::move(bus)), path_(std::move(path)) {}

    ~BluezAdapter() override {
        // A handle dropped while it scans leaves nothing running behind it.
        if (scanning_.load())
            leave_discovery_detached(*bus_, path_, this);
    }

    rt::Task<base::Result<AdapterState>> state() override {
        const auto adapter = bus_->objects().adapter(path_);
        if (!adapter)
            co_return AdapterState::Unknown;
        co_return adapter->powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
    }

    rt::Task<base::Result<rt::Receiver<CentralEvent>>> events() override {
        co_return bus_->objects().open_events(path_);
    }

    rt::Task<base::Status> start_scan(std::vector<Uuid> services) override {
        auto bus = bus_;
        scanning_.store(true);
        auto joining = join_discovery(bus, path_, this, std::move(services));
        auto joined = co_await std::move(joining);
        base::Status started = refused(joined, "scan");
        if (!started) {
            scanning_.store(false);
            auto rest = bus->objects().remove_scanner(path_, this);
            static_cast<void>(rest);
        }
        co_return started;
    }

    rt::Task<base::Status> stop_scan() override {
        if (!scanning_.exchange(false))
            co_return base::ok();
        auto leaving = leave_discovery(bus_, path_, this);
        auto left = co_await std::move(leaving);
        co_return refused(left, "stop scanning");
    }

    rt::Task<base::Result<std::shared_ptr<Peripheral>>> peripheral(std::uint64_t address) override {
        const auto path = bus_->objects().device_path(path_, address);
        const auto device = path ? bus_->objects().device(*path) : std::nullopt;
        if (!device)
            co_return base::fail("No peripheral with this address is in range.");
        co_return std::shared_ptr<Peripheral>(
            std::make_shared<BluezPeripheral>(bus_, path_, address, device->uuids));
    }

  private:
    const std::shared_ptr<Bus> bus_;
    const std::string path_;
    std::atomic<bool> scanning_{false};
};

class BluezCentral final : public Central {
  public:
    explicit BluezCentral(std::optional<std::string> address) : address_(std::move(address)) {}

    rt::Task<base::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        std::vector<std::shared_ptr<Adapter>> adapters;
        auto bus = co_await opened_bus();
        if (!bus)
            co_return adapters;  // without GIO there is no way to BlueZ: no adapter
        auto listing = bus->list_adapters();
        auto paths = co_await std::move(listing);
        if (!paths)
            co_return base::fail(paths.error());
        for (auto& path : *paths) adapters.push_back(std::make_shared<BluezAdapter>(bus, path));
        co_return adapters;
    }

  private:
    // The bus and its thread, made by the first use: GIO is opened then, on
    // the blocking pool, so that a program that never scans never loads it.
    rt::Task<std::shared_ptr<Bus>> opened_bus() {
        {
            std::lock_guard lock(mutex_);
            if (bus_)
                co_return bus_;
        }
        auto open = [] { return platform::gio_calls() != nullptr; };
        auto opened = co_await rt::spawn_blocking(std::move(open));
        if (!opened || !*opened)
            co_return nullptr;
        std::lock_guard lock(mutex_);
        if (!bus_)
            bus_ = std::make_shared<Bus>(address_);
        co_return bus_;
    }

    const std::optional<std::string> address_;
    std::mutex mutex_;
    std::shared_ptr<Bus> bus_;
};

}  // namespace
}  // namespace bluez

std::shared_ptr<Central> bluez_central(std::optional<std::string> bus_address) {
    return std::make_shared<bluez::BluezCentral>(std::move(bus_address));
}

}  // namespace ble
