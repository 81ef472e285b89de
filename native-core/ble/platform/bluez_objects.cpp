#include "native-core/ble/platform/bluez_objects.hpp"

#include "native-core/ble/platform/bluez_values.hpp"

namespace ble::bluez {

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
            received.emplace(bytes, bytes + length);
        }
    });
    return received;
}

}  // namespace ble::bluez
