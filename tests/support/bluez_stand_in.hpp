// A private message bus with a BlueZ stand-in on it, for the tests of the
// BlueZ central: dbus-daemon on a socket in a temporary folder, and
// python-dbusmock serving org.bluez from the template
// tests/data/ble/bluez_stand_in.py (adapters, LE devices that appear while
// an adapter discovers, GATT characteristics that notify recorded frames).
// The test drives the stand-in through its org.bluez.Mock methods with
// blocking calls from the test's own thread, and can freeze it (SIGSTOP):
// a frozen stand-in never answers, as a hung Bluetooth service would not.
//
// Both processes are killed when the fixture goes. Throws when the bus or
// the stand-in does not come up.
#pragma once

#include <chrono>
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
    enum class Service : bool { Absent, Present };
    // A bus with the stand-in on it, or (Absent) a bus where nothing owns
    // org.bluez.
    explicit BluezStandIn(Service service = Service::Present);
    ~BluezStandIn();
    BluezStandIn(const BluezStandIn&) = delete;
    BluezStandIn& operator=(const BluezStandIn&) = delete;

    // The D-Bus address of the private bus.
    const std::string& bus_address() const { return address_; }

    // A powered adapter ("hci0"); gives its object path.
    std::string add_adapter(const std::string& name = "hci0");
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

    // The stand-in's monotonic seconds of each Connect `device` accepted,
    // and of the end of each of its links.
    std::vector<double> connect_times(const std::string& device);
    std::vector<double> drop_times(const std::string& device);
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
