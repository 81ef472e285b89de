// What the BlueZ central remembers of BlueZ's objects (adapters, devices,
// GATT services and characteristics), and how a property change updates a
// record. The records are kept by the bus thread under its cache mutex;
// these functions only change the record they are given.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/ble/central.hpp"

namespace ble::bluez {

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

}  // namespace ble::bluez
