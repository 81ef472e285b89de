/*
 * Mirrors BlueZ's objects as records keyed by object path and turns each change into events,
 * notifications and wakes. The listing and the added signals create records; property changes only
 * update those that exist, through the `apply_*` functions, and what these return decides what is
 * emitted. Records refer to each other by path alone, characteristic to service to device, so they
 * may arrive in any order and a link is looked up when it is needed. The `_locked` functions
 * expect the caller to hold the mutex, which is not recursive, so they must not take it
 * themselves.
 */
#include "native-core/ble/platform/bluez_objects.hpp"

#include <cstddef>

#include "native-core/ble/platform/bluez_values.hpp"

namespace ble::bluez {
namespace {

constexpr std::size_t kStreamCapacity = 256;

// Erasing an entry destroys its sender, which is what ends the stream for the receiver. Several
// streams may be open for one path; all of them go.
template <class T>
void end_streams_locked(std::vector<std::pair<std::string, rt::Sender<T>>>& streams,
                        const std::string& path) {
    std::erase_if(streams, [&](const auto& stream) { return stream.first == path; });
}

}  // namespace

// Touches only the fields whose properties are present, so it serves a full property set as well
// as a partial change. RSSI, ManufacturerData and ServiceData set flags without their values being
// stored.
DeviceChange apply_device(DeviceInfo& device, GVariant* properties) {
    DeviceChange change;
    for_each_property(properties, [&](std::string_view name, GVariant* value) {
        if (name == "Address") {
            if (auto text = text_of(value))
                device.address = parse_address(*text);
        } else if (name == "Adapter") {
            if (auto path = text_of(value))
                device.adapter = *path;
        } else if (name == "Name") {
            device.name = text_of(value);
            change.named = true;
        } else if (name == "RSSI") {
            change.named = true;
        } else if (name == "UUIDs") {
            device.uuids = uuids_of(value);
            change.services = true;
        } else if (name == "Connected") {
            if (auto connected = bool_of(value)) {
                device.connected = *connected;
                change.connected = *connected;
                // A lost link also clears the resolved state at once, so a reader does not find a
                // disconnected device with resolved services.
                if (!*connected)
                    device.services_resolved = false;
            }
        } else if (name == "ServicesResolved") {
            if (auto resolved = bool_of(value))
                device.services_resolved = *resolved;
        } else if (name == "ManufacturerData") {
            change.manufacturer_data = true;
        } else if (name == "ServiceData") {
            change.service_data = true;
        }
    });
    return change;
}

// Returns the new power state, or nothing when the change does not carry a readable Powered.
std::optional<bool> apply_adapter(AdapterInfo& adapter, GVariant* properties) {
    std::optional<bool> powered;
    for_each_property(properties, [&](std::string_view name, GVariant* value) {
        if (name != "Powered")
            return;
        if (auto on = bool_of(value)) {
            adapter.powered = *on;
            powered = *on;
        }
    });
    return powered;
}

void apply_service(ServiceInfo& service, GVariant* properties) {
    for_each_property(properties, [&](std::string_view name, GVariant* value) {
        if (name == "UUID") {
            service.uuid = uuid_of(value);
        } else if (name == "Device") {
            if (auto path = text_of(value))
                service.device = *path;
        }
    });
}

// The value is handed back and not stored in the record; UUID, Service and Flags are stored.
std::optional<base::Bytes> apply_characteristic(CharacteristicInfo& characteristic,
                                                GVariant* properties) {
    std::optional<base::Bytes> received;
    for_each_property(properties, [&](std::string_view name, GVariant* value) {
        if (name == "UUID") {
            characteristic.uuid = uuid_of(value);
        } else if (name == "Service") {
            if (auto path = text_of(value))
                characteristic.service = *path;
        } else if (name == "Flags") {
            characteristic.properties = property_bits(value);
        } else if (name == "Value" && g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
            gsize length = 0;
            const auto* bytes =
                static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &length, 1));
            // Copies the bytes, which belong to the variant. An empty array gives length 0, and
            // `received` then holds an empty value, so a zero-length notification still differs
            // from a change without Value.
            received.emplace(bytes, bytes + length);
        }
    });
    return received;
}

// --- the cache -------------------------------------------------------------------------

std::vector<std::string> ObjectCache::adapter_paths() const {
    std::vector<std::string> paths;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, adapter] : adapters_) paths.push_back(path);
    return paths;  // std::map: in path order
}

std::optional<AdapterInfo> ObjectCache::adapter(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = adapters_.find(path);
    if (found == adapters_.end())
        return std::nullopt;
    // A copy, here and in `device`: a reference into the map could be changed or erased by the bus
    // thread once the lock is released.
    return found->second;
}

std::optional<DeviceInfo> ObjectCache::device(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = devices_.find(path);
    if (found == devices_.end())
        return std::nullopt;
    return found->second;
}

bool ObjectCache::has_characteristic(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return characteristics_.contains(path);
}

std::optional<std::string> ObjectCache::device_path(const std::string& adapter,
                                                    std::uint64_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, device] : devices_) {
        // The same address can be known to two adapters under two paths, so both must match. A
        // device whose address is not known yet matches no address.
        if (device.adapter == adapter && device.address == address)
            return path;
    }
    return std::nullopt;
}

std::vector<std::pair<Characteristic, std::string>> ObjectCache::characteristics(
    const std::string& device) const {
    std::vector<std::pair<Characteristic, std::string>> found;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, characteristic] : characteristics_) {
        // Goes from characteristic to service to device. An entry is skipped while its service is
        // not known or either UUID is missing, so a listing read too early is shorter, not wrong.
        const auto service = services_.find(characteristic.service);
        if (service == services_.end() || service->second.device != device ||
            !service->second.uuid || !characteristic.uuid)
            continue;
        found.emplace_back(
            Characteristic{*characteristic.uuid, *service->second.uuid, characteristic.properties},
            path);
    }
    return found;
}

// The cache keeps the sender and the caller gets the receiver. Nothing is replayed: the stream
// carries only what happens after it is opened. Its entry goes when a push finds the receiver
// closed, or when the adapter is removed.
rt::Receiver<CentralEvent> ObjectCache::open_events(const std::string& adapter) {
    auto [sender, receiver] = rt::channel<CentralEvent>(kStreamCapacity);
    std::lock_guard<std::mutex> lock(mutex_);
    event_streams_.emplace_back(adapter, std::move(sender));
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(receiver);
}

rt::Receiver<Notification> ObjectCache::open_notifications(const std::string& device) {
    auto [sender, receiver] = rt::channel<Notification>(kStreamCapacity);
    std::lock_guard<std::mutex> lock(mutex_);
    notification_streams_.emplace_back(device, std::move(sender));
    return std::move(receiver);
}

// Open the watch before reading the device's state; a change that falls between a read and a later
// watch would wake nobody. The path need not be known yet, so a wait for a device to appear works
// too.
rt::Receiver<rt::Unit> ObjectCache::watch_device(const std::string& device) {
    auto [sender, receiver] = rt::wake_channel();
    std::lock_guard<std::mutex> lock(mutex_);
    device_watches_.emplace_back(device, std::move(sender));
    return std::move(receiver);
}

// `scanner` serves only as a key and is never dereferenced. Adding the same one again replaces its
// wish.
void ObjectCache::add_scanner(const std::string& adapter, const void* scanner, ScanWish wish) {
    std::lock_guard<std::mutex> lock(mutex_);
    scanners_[adapter][scanner] = std::move(wish);
}

std::vector<ScanWish> ObjectCache::scan_wishes(const std::string& adapter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wishes_locked(adapter);
}

// With scanners a and b, removing a gives true and then removing b gives false. An adapter without
// scanners also gives false. The adapter's entry is erased with its last scanner.
bool ObjectCache::remove_scanner(const std::string& adapter, const void* scanner) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = scanners_.find(adapter);
    if (found == scanners_.end())
        return false;
    found->second.erase(scanner);
    if (found->second.empty()) {
        scanners_.erase(found);
        return false;
    }
    return true;
}

// Clears and refills under one lock, so readers see the old records or the new ones, never a
// half-filled cache. Open streams and scan wishes are kept.
void ObjectCache::replace(GVariant* reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    adapters_.clear();
    devices_.clear();
    services_.clear();
    characteristics_.clear();
    GVariant* objects = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, objects);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    // `&o` borrows the path from the listing, while `@` gives a new reference to the interfaces
    // that each round must release.
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        // Not announced: objects found in the listing emit no DeviceDiscovered.
        add_interfaces_locked(path, interfaces, false);
        g_variant_unref(interfaces);
    }
    g_variant_unref(objects);
    // Wakes inside the loop reach only devices that are listed. This one also reaches waits on a
    // device the new listing no longer has, so they can find it gone.
    wake_all_locked();
}

void ObjectCache::interfaces_added(const std::string& path, GVariant* interfaces) {
    std::lock_guard<std::mutex> lock(mutex_);
    add_interfaces_locked(path, interfaces, true);
}

// Creates or updates one record for each known interface of the object and skips other interfaces.
// With `announce`, a device whose address is known is also reported as discovered.
void ObjectCache::add_interfaces_locked(const std::string& path, GVariant* interfaces,
                                        bool announce) {
    GVariantIter iter;
    g_variant_iter_init(&iter, interfaces);
    const gchar* interface = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "{&s@a{sv}}", &interface, &properties)) {
        const std::string_view name(interface);
        if (name == kAdapterInterface) {
            apply_adapter(adapters_[path], properties);
        } else if (name == kDeviceInterface) {
            DeviceInfo& device = devices_[path];
            // Set from the path first, so the device has an adapter even when its properties name
            // none; an Adapter property then overrides it.
            device.adapter = parent_path(path);
            apply_device(device, properties);
            if (announce && device.address)
                emit_locked(device.adapter, CentralEvent::Kind::DeviceDiscovered, *device.address);
            wake_locked(path);
        } else if (name == kServiceInterface) {
            apply_service(services_[path], properties);
            wake_locked(services_[path].device);
        } else if (name == kCharacteristicInterface) {
            CharacteristicInfo& characteristic = characteristics_[path];
            apply_characteristic(characteristic, properties);
            // When the service is not known yet this gives an empty path, which is no device's,
            // and no device's watch wakes.
            wake_locked(device_of_service_locked(characteristic.service));
        }
        g_variant_unref(properties);
    }
}

// Works by interface, not by whole object: only the records of the interfaces named in the signal
// go.
void ObjectCache::interfaces_removed(const std::string& path, GVariant* interfaces) {
    std::lock_guard<std::mutex> lock(mutex_);
    GVariantIter iter;
    g_variant_iter_init(&iter, interfaces);
    const gchar* interface = nullptr;
    while (g_variant_iter_next(&iter, "&s", &interface)) {
        const std::string_view name(interface);
        if (name == kAdapterInterface) {
            adapters_.erase(path);
            // Must come before the streams end, or their receivers would miss this last
            // StateChanged. The address is 0 because the event concerns no device.
            emit_locked(path, CentralEvent::Kind::StateChanged, 0);
            end_streams_locked(event_streams_, path);
        } else if (name == kDeviceInterface) {
            devices_.erase(path);
            end_streams_locked(notification_streams_, path);
            wake_locked(path);
        } else if (name == kServiceInterface) {
            // Its characteristics stay until their own removal arrives; meanwhile
            // `characteristics` skips them, as their service is no longer found.
            services_.erase(path);
        } else if (name == kCharacteristicInterface) {
            characteristics_.erase(path);
        }
    }
}

// A change for a path without a record is dropped: it carries only some properties and could not
// fill a new record.
void ObjectCache::properties_changed(const std::string& path, std::string_view interface,
                                     GVariant* changed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interface == kAdapterInterface) {
        const auto found = adapters_.find(path);
        if (found == adapters_.end())
            return;
        // Tests whether Powered was carried, not its value: switching off returns an optional
        // holding false, which still counts and emits StateChanged.
        if (apply_adapter(found->second, changed))
            emit_locked(path, CentralEvent::Kind::StateChanged, 0);
    } else if (interface == kDeviceInterface) {
        const auto found = devices_.find(path);
        if (found == devices_.end())
            return;
        DeviceInfo& device = found->second;
        const DeviceChange change = apply_device(device, changed);
        // One change can emit several events, in this fixed order: Name, UUIDs and Connected=true
        // together give DeviceUpdated, ServicesAdvertised, DeviceConnected. Without an address
        // nothing is emitted, but the steps after this block still run.
        if (device.address) {
            using Kind = CentralEvent::Kind;
            if (change.named)
                emit_locked(device.adapter, Kind::DeviceUpdated, *device.address);
            if (change.services)
                emit_locked(device.adapter, Kind::ServicesAdvertised, *device.address);
            if (change.manufacturer_data)
                emit_locked(device.adapter, Kind::ManufacturerData, *device.address);
            if (change.service_data)
                emit_locked(device.adapter, Kind::ServiceData, *device.address);
            // Presence decides whether to emit and the value decides which event. The comparison
            // with false further down likewise matches only a carried disconnect, not a change
            // without Connected.
            if (change.connected)
                emit_locked(device.adapter,
                            *change.connected ? Kind::DeviceConnected : Kind::DeviceDisconnected,
                            *device.address);
        }
        // The link went: every notification stream of the device ends.
        if (change.connected == false)
            end_streams_locked(notification_streams_, path);
        wake_locked(path);
    } else if (interface == kCharacteristicInterface) {
        const auto found = characteristics_.find(path);
        if (found == characteristics_.end())
            return;
        CharacteristicInfo& characteristic = found->second;
        auto value = apply_characteristic(characteristic, changed);
        const auto service = services_.find(characteristic.service);
        // A change of Flags alone ends here, as does a value whose service or UUIDs are not known,
        // since a notification must name both.
        if (!value || service == services_.end() || !service->second.uuid || !characteristic.uuid)
            return;
        const Notification notification{*characteristic.uuid, *service->second.uuid,
                                        std::move(*value)};
        const std::string& device = service->second.device;
        // The predicate does the sending: `force_push` runs only for this device's streams, and
        // those whose receiver is closed are erased in the same pass.
        std::erase_if(notification_streams_, [&](const auto& stream) {
            return stream.first == device &&
                   stream.second.force_push(notification) == rt::SendStatus::Closed;
        });
    } else if (interface == kServiceInterface) {
        const auto found = services_.find(path);
        if (found != services_.end())
            apply_service(found->second, changed);
    }
}

// Scan wishes stay, as they belong to the handles and not to BlueZ; each goes when its scanner
// leaves. Watches stay too, so that they can be woken after the records are gone.
void ObjectCache::forget_everything() {
    std::lock_guard<std::mutex> lock(mutex_);
    adapters_.clear();
    devices_.clear();
    services_.clear();
    characteristics_.clear();
    event_streams_.clear();
    notification_streams_.clear();
    wake_all_locked();
}

std::string ObjectCache::device_of_service_locked(const std::string& service) const {
    const auto found = services_.find(service);
    return found == services_.end() ? std::string() : found->second.device;
}

void ObjectCache::emit_locked(const std::string& adapter, CentralEvent::Kind kind,
                              std::uint64_t address) {
    const CentralEvent event{kind, address};
    // `erase_if` applies the predicate once to each entry, so each of the adapter's streams gets
    // the event once. The path test must come first, or the event would reach other adapters'
    // streams.
    std::erase_if(event_streams_, [&](const auto& stream) {
        return stream.first == adapter && stream.second.force_push(event) == rt::SendStatus::Closed;
    });
}

void ObjectCache::wake_locked(const std::string& device) {
    // Only Closed drops a watch; any other outcome of `try_send` keeps it for later changes.
    std::erase_if(device_watches_, [&](const auto& watch) {
        return watch.first == device && watch.second.try_send(rt::Unit{}) == rt::SendStatus::Closed;
    });
}

void ObjectCache::wake_all_locked() {
    std::erase_if(device_watches_, [](const auto& watch) {
        return watch.second.try_send(rt::Unit{}) == rt::SendStatus::Closed;
    });
}

std::vector<ScanWish> ObjectCache::wishes_locked(const std::string& adapter) const {
    std::vector<ScanWish> wishes;
    // None once every scan of the adapter has left (a filter made for a call
    // sent after the last one went).
    const auto found = scanners_.find(adapter);
    if (found == scanners_.end())
        return wishes;
    // Empty wishes are copied too: they are what makes `discovery_filter` leave out the UUIDs. The
    // order follows the scanner keys, not the order of joining.
    for (const auto& [scanner, wish] : found->second) wishes.push_back(wish);
    return wishes;
}

}  // namespace ble::bluez
