// What the BlueZ central remembers of BlueZ's objects (adapters, devices,
// GATT services and characteristics), how a property change updates a
// record, and the cache that keeps the records (`ObjectCache`) with the
// event, notification and watch streams its changes feed.
//
// The bus thread writes the cache from the object listing and the signals;
// the handles read it from the runtime's workers. One mutex guards the
// records, the stream lists and the scan wishes; it is held only to read
// or change them and to hand values to channels (channel locks are
// leaves), never across a wait or a D-Bus call. The `apply_*` functions
// only change the record they are given.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/runtime/channels.hpp"

namespace ble::bluez {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

struct AdapterInfo {
    bool powered = false;
};

struct DeviceInfo {
    std::string adapter;
    std::optional<std::uint64_t> address;
    std::optional<std::string> name;
    std::vector<Uuid> uuids;
    bool connected = false;
    bool services_resolved = false;
};

struct ServiceInfo {
    std::string device;
    std::optional<Uuid> uuid;
};

struct CharacteristicInfo {
    std::string service;
    std::optional<Uuid> uuid;
    std::uint8_t properties = 0;
};

// What one Device1 property change tells the adapter's event streams.
struct DeviceChange {
    bool named = false;  // Name or RSSI: it was heard again
    bool services = false;
    bool manufacturer_data = false;
    bool service_data = false;
    std::optional<bool> connected;
};

DeviceChange apply_device(DeviceInfo& device, GVariant* properties);

std::optional<bool> apply_adapter(AdapterInfo& adapter, GVariant* properties);

void apply_service(ServiceInfo& service, GVariant* properties);

// The new Value, when the change carries one.
std::optional<base::Bytes> apply_characteristic(CharacteristicInfo& characteristic,
                                                GVariant* properties);

// One handle's wish while it scans: the services it listens for (empty:
// every advertiser).
using ScanWish = std::vector<Uuid>;

class ObjectCache final {
  public:
    // --- reads and streams, for the handles (any thread) ---------------------

    // The adapters' object paths, in path order (hci0 before hci1).
    std::vector<std::string> adapter_paths() const;
    std::optional<AdapterInfo> adapter(const std::string& path) const;
    std::optional<DeviceInfo> device(const std::string& path) const;
    bool has_characteristic(const std::string& path) const;
    std::optional<std::string> device_path(const std::string& adapter, std::uint64_t address) const;
    // The characteristics under a device, in object-path order (the order
    // of their handles), with their paths.
    std::vector<std::pair<Characteristic, std::string>> characteristics(
        const std::string& device) const;

    rt::Receiver<CentralEvent> open_events(const std::string& adapter);
    rt::Receiver<Notification> open_notifications(const std::string& device);
    // Wakes whenever anything about the device changes (or it goes).
    rt::Receiver<rt::Unit> watch_device(const std::string& device);

    // --- the scans sharing one adapter's discovery ---------------------------

    // Records `scanner`'s wish.
    void add_scanner(const std::string& adapter, const void* scanner, ScanWish wish);
    // The wishes of every scan of the adapter now, in the same order (none
    // when no scan uses it).
    std::vector<ScanWish> scan_wishes(const std::string& adapter) const;
    // Forgets `scanner`; false when it was the last one (the discovery is
    // to stop).
    bool remove_scanner(const std::string& adapter, const void* scanner);

    // --- updates (bus thread) -------------------------------------------------

    // Replaces everything with a GetManagedObjects reply.
    void replace(GVariant* reply);
    void interfaces_added(const std::string& path, GVariant* interfaces);
    void interfaces_removed(const std::string& path, GVariant* interfaces);
    void properties_changed(const std::string& path, std::string_view interface, GVariant* changed);
    // Bus thread or the bus's drain: nothing BlueZ told is valid any more.
    // Streams end, waits wake and find their object gone.
    void forget_everything();

  private:
    void add_interfaces_locked(const std::string& path, GVariant* interfaces, bool announce);
    std::string device_of_service_locked(const std::string& service) const;
    void emit_locked(const std::string& adapter, CentralEvent::Kind kind, std::uint64_t address);
    void wake_locked(const std::string& device);
    void wake_all_locked();
    std::vector<ScanWish> wishes_locked(const std::string& adapter) const;

    mutable std::mutex mutex_;
    std::map<std::string, AdapterInfo> adapters_;
    std::map<std::string, DeviceInfo> devices_;
    std::map<std::string, ServiceInfo> services_;
    std::map<std::string, CharacteristicInfo> characteristics_;
    std::vector<std::pair<std::string, rt::Sender<CentralEvent>>> event_streams_;
    std::vector<std::pair<std::string, rt::Sender<Notification>>> notification_streams_;
    std::vector<std::pair<std::string, rt::Sender<rt::Unit>>> device_watches_;
    std::map<std::string, std::map<const void*, ScanWish>> scanners_;
};

}  // namespace ble::bluez
