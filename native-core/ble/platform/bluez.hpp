// The `ble::Central` of the installed and local builds: BlueZ, the Linux
// Bluetooth service, over its D-Bus interface (org.bluez on the system bus).
//
//   adapters       the org.bluez.Adapter1 objects, in object-path order
//                  (hci0 before hci1); none when nothing owns org.bluez or
//                  the bus cannot be reached
//   state          the adapter's Powered property (off: PoweredOff)
//   start_scan     SetDiscoveryFilter (LE, the service UUIDs) and
//                  StartDiscovery; the scans of every handle of one adapter
//                  share one discovery whose filter is the union of theirs
//   events         Device1 objects appearing (DeviceDiscovered), their
//                  Name/RSSI changes (DeviceUpdated), UUIDs (ServicesAdvertised),
//                  Connected, and the adapter's Powered (StateChanged)
//   peripherals    a device's 48-bit address on the adapter: BlueZ removes
//                  the object of an unpaired device 30 s after it last heard
//                  it, so every operation looks the object up by address
//   connect        Device1.Connect; when BlueZ has no object for the
//                  address, a discovery for that device alone (LE, the
//                  services it advertised) runs until it is heard, at most
//                  9 s, and stops. BlueZ's error decides the failure's kind:
//                  NotReady is a radio that is off, Failed
//                  "le-connection-abort-by-local" (and a device not heard)
//                  a device out of range; the sentence carries BlueZ's error
//   disconnect     StopNotify on what this handle subscribed, then
//                  Device1.Disconnect
//   discover_services waits for ServicesResolved and lists the
//                  GattCharacteristic1 objects under the device in
//                  object-path (handle) order, their Flags as property bits
//   subscribe      GattCharacteristic1.StartNotify; the notification stream
//                  carries the Value changes and ends when Connected turns
//                  false or the device goes
//   write          WriteValue with type "request" (with response) or
//                  "command" (without)
//   is_connected   the Connected property as BlueZ last reported it
//
// No call starts BlueZ (NO_AUTO_START): where it is not running there is
// no adapter, at once. The calls that change an adapter's discovery
// (SetDiscoveryFilter, StartDiscovery, StopDiscovery) go one after another,
// each once the one before is answered, even when the task that made one
// is gone: BlueZ refuses to stop a discovery whose start it has not yet
// answered, and would leave it on.
//
// Threads: one thread of its own runs a GLib main context that owns the
// D-Bus connection: it makes every call and receives every signal, keeps
// the object cache, and forwards into the runtime through channels (event
// and notification streams, a oneshot per call). Tasks never block on it:
// each call posts its request to the thread and awaits its oneshot; a task
// aborted while it waits (a lost race, a time-out) cancels the call, a
// discovery call excepted.
// Nothing waits longer than its caller's bound, and every call carries a
// D-Bus time-out of its own as a backstop. The thread ends when the last
// handle (central, adapter or peripheral) goes; calls still in flight are
// cancelled first.
//
// Locks: one mutex guards the object cache and the stream lists; it is
// held only to read or change them and to hand values to channels
// (channel locks are leaves), never across a wait or a D-Bus call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "native-core/ble/central.hpp"

namespace ble {

// The central over BlueZ on the bus at `bus_address` (a D-Bus address such
// as "unix:path=/run/dbus/system_bus_socket"); the system bus when none.
// Nothing is connected, and GIO is not even loaded, before the first
// `adapters` call.
std::shared_ptr<Central> bluez_central(std::optional<std::string> bus_address = std::nullopt);

}  // namespace ble
