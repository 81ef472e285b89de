/*
 * Keeps the adapter's one discovery in step with the scan wishes held in the object cache. Joining
 * and leaving change the cache first and only then queue a call, whose filter is built from the
 * cache at the moment it is sent. Joining sets the filter before it starts the discovery; leaving
 * either renews the filter for those that stay or stops the discovery.
 */
#include "native-core/ble/platform/bluez_discovery.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace ble::bluez {

// Wishes {A, B} and {B, C} give UUIDs [A, B, C]; add an empty wish and the UUIDs entry is left out
// altogether, because a list would hide the advertisers that scan wants.
Variant discovery_filter(const std::vector<ScanWish>& wishes) {
    bool every_advertiser = false;
    std::vector<Uuid> wanted;
    for (const ScanWish& wish : wishes) {
        if (wish.empty())
            every_advertiser = true;
        for (const Uuid& uuid : wish) {
            if (std::find(wanted.begin(), wanted.end(), uuid) == wanted.end())
                wanted.push_back(uuid);
        }
    }
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    if (!every_advertiser) {
        GVariantBuilder uuids;
        g_variant_builder_init(&uuids, G_VARIANT_TYPE_STRING_ARRAY);
        for (const Uuid& uuid : wanted) g_variant_builder_add(&uuids, "s", to_string(uuid).c_str());
        g_variant_builder_add(&filter, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
    }
    return Variant::hold(g_variant_new("(@a{sv})", g_variant_builder_end(&filter)));
}

namespace {

// The filter of the scans sharing the adapter's discovery when the call goes.
std::function<Variant()> current_filter(Bus& bus, const std::string& adapter) {
    // `adapter` is captured by copy because this runs later, on the bus thread, when the caller's
    // string may be gone.
    return [&bus, adapter] { return discovery_filter(bus.objects().scan_wishes(adapter)); };
}

}  // namespace

rt::Task<Reply> join_discovery(std::shared_ptr<Bus> bus, std::string adapter, const void* scanner,
                               ScanWish wish) {
    bus->objects().add_scanner(adapter, scanner, std::move(wish));
    auto filtering = bus->discovery_filter_call(adapter, current_filter(*bus, adapter));
    auto filtered = co_await std::move(filtering);
    // The wish stays recorded on this path, so it counts in later filters until the caller leaves.
    if (!filtered)
        co_return filtered;
    auto starting = bus->discovery_call(adapter, "StartDiscovery", nullptr);
    auto started = co_await std::move(starting);
    // InProgress becomes an empty reply, which the caller sees as success; other errors pass
    // through unchanged.
    if (!started && started.error().name == "org.bluez.Error.InProgress")
        started = Variant();
    co_return started;
}

rt::Task<Reply> leave_discovery(std::shared_ptr<Bus> bus, std::string adapter,
                                const void* scanner) {
    // Removing the scanner first keeps its wish out of the filter made below.
    if (bus->objects().remove_scanner(adapter, scanner)) {
        auto narrowing = bus->discovery_filter_call(adapter, current_filter(*bus, adapter));
        co_return co_await std::move(narrowing);
    }
    auto stopping = bus->discovery_call(adapter, "StopDiscovery", nullptr);
    co_return co_await std::move(stopping);
}

void leave_discovery_detached(Bus& bus, const std::string& adapter, const void* scanner) {
    if (bus.objects().remove_scanner(adapter, scanner)) {
        bus.discovery_filter_call_detached(adapter, current_filter(bus, adapter));
    } else {
        bus.discovery_call_detached(adapter, "StopDiscovery", nullptr);
    }
}

}  // namespace ble::bluez
