// A private message bus with a BlueZ stand-in on it, for the tests of the
// BlueZ central: dbus-daemon on a socket in a temporary folder, and
// python-dbusmock serving org.bluez from the template
// tests/data/ble/bluez_stand_in.py (adapters, LE devices that appear while
// an adapter discovers, GATT characteristics that notify recorded frames).
// The stand-in shows the objects and answers as BlueZ 5.66 does (see the
// template's own description). The test drives it through its
// org.bluez.Mock methods with blocking calls from the test's own thread,
// and can freeze it (SIGSTOP): a frozen stand-in never answers, as a hung
// Bluetooth service would not.
//
// Both processes are killed when the fixture goes. Throws when the bus or
// the stand-in does not come up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

struct _GDBusConnection;

namespace test_support {

class BluezStandIn {
  public:
    enum class Service : std::uint8_t { Absent, Present, Activatable };
    // A bus with the stand-in on it, or (Absent) a bus where nothing owns
    // org.bluez, or (Activatable) one where nothing owns it but the bus
    // would start a program for it: that program only leaves a mark
    // (`activated`) and never takes the name.
    explicit BluezStandIn(Service service = Service::Present);
    ~BluezStandIn();
    BluezStandIn(const BluezStandIn&) = delete;
    BluezStandIn& operator=(const BluezStandIn&) = delete;

    // The D-Bus address of the private bus.
    const std::string& bus_address() const { return address_; }

    // Whether the bus started the program of an Activatable service.
    bool activated() const;

    // Changes a setting of the stand-in ("TemporaryTimeout" in seconds,
    // "DiscoveryStartMs", "LinkUpMs", "ResolveMs", "AbortMs").
    void configure(const std::string& setting, double value);

    // A powered adapter ("hci0"); gives its object path.
    std::string add_adapter(const std::string& name = "hci0");
    // Off ends the adapter's discovery and links; calls are then refused
    // with NotReady.
    void set_powered(const std::string& adapter, bool powered);
    // An advertiser in range of `adapter` ("AA:BB:CC:DD:EE:FF"); gives the
    // object path it has once a discovery hears it. With `name_later` its
    // first advertisements carry no name.
    std::string add_device(const std::string& adapter, const std::string& address,
                           const std::string& name, const std::vector<std::string>& uuids,
                           bool name_later = false);
    // A characteristic of `device` with its GATT flags ("notify", "write",
    // ...). `mode` "stream" notifies `frames` one by one once notifications
    // start; "answer" notifies the next frame after each write to the
    // device; "" notifies nothing.
    std::string add_characteristic(const std::string& device, const std::string& service_uuid,
                                   const std::string& uuid, const std::vector<std::string>& flags,
                                   const std::vector<base::Bytes>& frames = {},
                                   const std::string& mode = "");
    // Every later connection of `device` drops `lifetime` after the central
    // subscribed to its notifications.
    void set_link_lifetime(const std::string& device, std::chrono::milliseconds lifetime);
    // Out of range, `device` is not heard and its Connect is given up with
    // Failed "le-connection-abort-by-local" after "AbortMs".
    void set_in_range(const std::string& device, bool in_range);
    // Brings up a link to `device` (heard, so on the bus) that this central
    // did not make, as an earlier run that never disconnected leaves one:
    // its services resolve as after a Connect, a Connect is answered with
    // AlreadyConnected, and the link ends as any other does.
    void hold_link(const std::string& device);
    // Every later Connect of `device` fails with this D-Bus error; an empty
    // name accepts them again.
    void refuse_connect(const std::string& device, const std::string& error_name,
                        const std::string& message);

    // The stand-in's monotonic seconds of each Connect `device` accepted,
    // and of the end of each of its links.
    std::vector<double> connect_times(const std::string& device);
    std::vector<double> drop_times(const std::string& device);
    // ... at which the stand-in forgot `device` (removed its object).
    std::vector<double> removal_times(const std::string& device);
    // ... of each StopDiscovery `adapter` was sent.
    std::vector<double> stop_discovery_times(const std::string& adapter);
    // Whether `adapter` discovers, or is starting to.
    bool discovering(const std::string& adapter);
    // How often StopNotify was called on `characteristic`.
    unsigned stop_notify_calls(const std::string& characteristic);
    struct Write {
        base::Bytes value;
        std::string type;  // "request" or "command"
    };
    std::vector<Write> writes(const std::string& characteristic);
    // The UUID lists of the discovery filters `adapter` was given, in order
    // (empty: no UUIDs, every advertiser), each with its transport.
    struct Filter {
        std::string transport;
        std::vector<std::string> uuids;
        bool operator==(const Filter&) const = default;
    };
    std::vector<Filter> discovery_filters(const std::string& adapter);

    // Stops the stand-in's process (every call to it waits) and lets it go on.
    void freeze();
    void thaw();

  private:
    TempDir folder_;
    std::string address_;
    std::optional<ChildProcess> bus_;
    std::optional<ChildProcess> bluez_;
    _GDBusConnection* control_ = nullptr;
    bool frozen_ = false;
};

// The frames of a file in tests/data/ble: hexadecimal bytes, one frame a
// line, "#" starting a comment line.
std::vector<base::Bytes> read_frames(std::string_view file);

}  // namespace test_support
