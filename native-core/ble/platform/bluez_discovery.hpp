// The discovery one adapter's scans share: every scan handle of an adapter
// (and a connect's search for a device BlueZ has no object for) joins the
// adapter's one discovery, whose filter is the union of their wishes; the
// last one to leave stops it. Tasks on the runtime's workers; the calls go
// through the bus in order (`Bus::discovery_call`).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "native-core/ble/platform/bluez_bus.hpp"

namespace ble::bluez {

// The SetDiscoveryFilter parameters for the scans' `wishes`: LE, and the
// union of their services unless one of them listens for every advertiser.
Variant discovery_filter(const std::vector<ScanWish>& wishes);

// Joins the adapter's discovery as `scanner` with `wish`: sets the filter
// every scan of the adapter now needs, then starts it (one that runs
// already is as good). The caller leaves on failure too.
rt::Task<Reply> join_discovery(std::shared_ptr<Bus> bus, std::string adapter, const void* scanner,
                               ScanWish wish);

// Leaves the discovery: the others go on with what they still need; the
// last one stops it.
rt::Task<Reply> leave_discovery(std::shared_ptr<Bus> bus, std::string adapter, const void* scanner);

// The same for a scanner that cannot wait (a handle or a frame that goes).
void leave_discovery_detached(Bus& bus, const std::string& adapter, const void* scanner);

}  // namespace ble::bluez
