/*
 * Runs a private message bus for a test and, if the test asks for it, a mocked org.bluez on that
 * bus. The constructor starts the processes in order and returns only once the bus, and the mock
 * if there is one, can be reached. Tests then steer the mock and ask it what happened through
 * blocking calls on one control connection; a call that fails throws. Each reply is a GVariant
 * that the receiving function owns and must release. The mock can also be halted and resumed by
 * signals.
 */
#include "support/bluez_stand_in.hpp"

#include <gio/gio.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"

namespace test_support {
namespace {

using namespace std::chrono_literals;

// Bounds of the bus's and the stand-in's start and of each call the test
// makes to the stand-in. Each wait ends with its event; a loaded machine
// can take tens of seconds to start python, so only a failure waits this
// long.
constexpr auto kStartBound = 60s;
constexpr int kControlTimeoutMs = 60'000;

// The Debian interpreter, where python3-dbusmock is installed, whatever
// other python3 comes first on the PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Gives a connection the caller owns, or null when nothing answers, which is expected while the
// daemon starts; that is why the error is discarded. One flag makes this end the authenticating
// client, the other sends the bus daemon its opening Hello.
GDBusConnection* connect_to(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return connection;
}

// Asks the bus itself who owns the name, so the question never activates org.bluez. A failed call
// counts as not owned, and the constructor's loop simply asks again.
bool bluez_owned(GDBusConnection* connection) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kControlTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr)
        return false;
    // g_variant_get writes a gboolean, which is as wide as an int; a C++ bool would be too small
    // to take it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Takes over the reply and releases it. "&o" lends a pointer into the reply, so the text must be
// copied before the unref.
std::string object_path_of(GVariant* reply) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string copy = path;
    g_variant_unref(reply);
    return copy;
}

// The result is floating: the g_variant_new it is passed to takes it over, so nobody unrefs it.
// The builder is given its type up front, so an empty list still makes a valid array of strings.
GVariant* string_array(const std::vector<std::string>& texts) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& text : texts) g_variant_builder_add(&builder, "s", text.c_str());
    return g_variant_builder_end(&builder);
}

GVariant* byte_array(const base::Bytes& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// A session bus whose only activatable service is org.bluez, started by a
// program that leaves the mark `activated` and ends without taking the name.
std::string activating_bus_config(const TempDir& folder, const std::string& address) {
    const std::string services = (folder / "services").string();
    std::filesystem::create_directories(services);
    std::ofstream(services + "/org.bluez.service")
        << "[D-BUS Service]\nName=org.bluez\nExec=/usr/bin/touch "
        << (folder / "activated").string() << "\n";
    const std::string config = (folder / "bus.conf").string();
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address << "</listen><servicedir>" << services
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    return config;
}

}  // namespace

BluezStandIn::BluezStandIn(Service service) {
    address_ = "unix:path=" + (folder_ / "bus").string();
    const std::string config = service == Service::Activatable
                                   ? "--config-file=" + activating_bus_config(folder_, address_)
                                   : std::string("--session");
    bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", config, "--nofork", "--nopidfile",
                                          "--address=" + address_});
    // One deadline covers both waits: if the bus takes 10 s to come up, the mock has 50 s left.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    // The socket appears some time after the start, so failed tries are repeated every 20 ms. The
    // deadline is looked at only after a failed try: a connection made late still counts.
    while (control_ == nullptr) {
        control_ = connect_to(address_);
        if (control_ == nullptr && std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the private bus did not come up");
        if (control_ == nullptr)
            std::this_thread::sleep_for(20ms);
    }
    if (service != Service::Present)
        return;
    // The mock is told to use the system bus, and DBUS_SYSTEM_BUS_ADDRESS makes that the private
    // bus, so the machine's own BlueZ is not touched.
    bluez_.emplace(
        std::vector<std::string>{kPython, "-m", "dbusmock", "--system", "-t",
                                 test_data_dir() + "/ble/bluez_stand_in.py", "-l",
                                 (folder_ / "bluez.log").string()},
        std::map<std::string, std::optional<std::string>>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    while (!bluez_owned(control_)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the BlueZ stand-in did not come up");
        std::this_thread::sleep_for(20ms);
    }
}

// A stopped process acts on a request to terminate only once it is continued, so the mock is
// thawed first. It then ends before the bus it is connected to.
BluezStandIn::~BluezStandIn() {
    if (frozen_)
        thaw();
    if (control_ != nullptr) {
        g_dbus_connection_close_sync(control_, nullptr, nullptr);
        g_object_unref(control_);
    }
    bluez_.reset();
    bus_.reset();
}

namespace {

// A blocking call to the stand-in; throws when it fails.
GVariant* call(GDBusConnection* control, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
    // Floating parameters are taken over by the call; the caller must unref the reply. No reply
    // type is given to GDBus, so a mismatch with the mock's signature would first show where the
    // reply is unpacked.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        control, "org.bluez", path.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kControlTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        std::string message = std::string(method) + " failed on the BlueZ stand-in: " +
                              (error != nullptr ? error->message : "");
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    return reply;
}

}  // namespace

std::string BluezStandIn::add_adapter(const std::string& name) {
    return object_path_of(
        call(control_, "/", "org.bluez.Mock", "AddLeAdapter", g_variant_new("(s)", name.c_str())));
}

// The mark comes from the program in the Activatable bus's service file. Control calls do not
// suppress activation, so on that bus one would leave the mark itself.
bool BluezStandIn::activated() const {
    return std::filesystem::exists(folder_ / "activated");
}

void BluezStandIn::configure(const std::string& setting, double value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", setting.c_str(), g_variant_new_double(value));
    g_variant_unref(call(control_, "/", "org.bluez.Mock", "Configure",
                         g_variant_new("(@a{sv})", g_variant_builder_end(&changed))));
}

// The bool widens to int in the variadic call, which is the gboolean that "b" expects.
void BluezStandIn::set_powered(const std::string& adapter, bool powered) {
    g_variant_unref(call(control_, "/", "org.bluez.Mock", "SetPowered",
                         g_variant_new("(ob)", adapter.c_str(), powered)));
}

std::string BluezStandIn::add_device(const std::string& adapter, const std::string& address,
                                     const std::string& name, const std::vector<std::string>& uuids,
                                     bool name_later) {
    return object_path_of(call(control_, "/", "org.bluez.Mock", "AddLeDevice",
                               g_variant_new("(sss@asb)", adapter.c_str(), address.c_str(),
                                             name.c_str(), string_array(uuids), name_later)));
}

std::string BluezStandIn::add_characteristic(const std::string& device,
                                             const std::string& service_uuid,
                                             const std::string& uuid,
                                             const std::vector<std::string>& flags,
                                             const std::vector<base::Bytes>& frames,
                                             const std::string& mode) {
    // An array of byte arrays, so each frame keeps its own bounds: frames of 2 and 3 bytes arrive
    // as two values, not as five bytes. No frames at all gives an empty array of the same type.
    GVariantBuilder listed;
    g_variant_builder_init(&listed, G_VARIANT_TYPE("aay"));
    for (const auto& frame : frames) g_variant_builder_add_value(&listed, byte_array(frame));
    return object_path_of(
        call(control_, "/", "org.bluez.Mock", "AddCharacteristic",
             g_variant_new("(oss@as@aays)", device.c_str(), service_uuid.c_str(), uuid.c_str(),
                           string_array(flags), g_variant_builder_end(&listed), mode.c_str())));
}

void BluezStandIn::set_link_lifetime(const std::string& device,
                                     std::chrono::milliseconds lifetime) {
    // The count is wider than the 32 bits "u" reads from the variadic arguments, hence the cast.
    // Lifetimes must lie between 0 and 4,294,967,295 ms, about 49.7 days.
    g_variant_unref(
        call(control_, "/", "org.bluez.Mock", "SetLinkLifetime",
             g_variant_new("(ou)", device.c_str(), static_cast<guint32>(lifetime.count()))));
}

void BluezStandIn::set_in_range(const std::string& device, bool in_range) {
    g_variant_unref(call(control_, "/", "org.bluez.Mock", "SetInRange",
                         g_variant_new("(ob)", device.c_str(), in_range)));
}

void BluezStandIn::hold_link(const std::string& device) {
    g_variant_unref(
        call(control_, "/", "org.bluez.Mock", "HoldLink", g_variant_new("(o)", device.c_str())));
}

void BluezStandIn::refuse_connect(const std::string& device, const std::string& error_name,
                                  const std::string& message) {
    g_variant_unref(
        call(control_, "/", "org.bluez.Mock", "RefuseConnect",
             g_variant_new("(oss)", device.c_str(), error_name.c_str(), message.c_str())));
}

namespace {

// The seconds a Mock method gives for `device`.
std::vector<double> times_of(GDBusConnection* control, const char* method,
                             const std::string& device) {
    // Adapters fit as well as devices, since both are object paths; stop_discovery_times relies on
    // that.
    GVariant* reply =
        call(control, "/", "org.bluez.Mock", method, g_variant_new("(o)", device.c_str()));
    std::vector<double> times;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(ad)", &iter);
    double at = 0;
    while (g_variant_iter_next(iter, "d", &at)) times.push_back(at);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return times;
}

}  // namespace

std::vector<double> BluezStandIn::connect_times(const std::string& device) {
    return times_of(control_, "ConnectTimes", device);
}

std::vector<double> BluezStandIn::drop_times(const std::string& device) {
    return times_of(control_, "DropTimes", device);
}

std::vector<double> BluezStandIn::removal_times(const std::string& device) {
    return times_of(control_, "RemovalTimes", device);
}

std::vector<double> BluezStandIn::stop_discovery_times(const std::string& adapter) {
    return times_of(control_, "StopDiscoveryTimes", adapter);
}

bool BluezStandIn::discovering(const std::string& adapter) {
    GVariant* reply =
        call(control_, "/", "org.bluez.Mock", "Discovering", g_variant_new("(o)", adapter.c_str()));
    gboolean on = FALSE;
    g_variant_get(reply, "(b)", &on);
    g_variant_unref(reply);
    return on != FALSE;
}

unsigned BluezStandIn::stop_notify_calls(const std::string& characteristic) {
    GVariant* reply = call(control_, "/", "org.bluez.Mock", "StopNotifyCalls",
                           g_variant_new("(o)", characteristic.c_str()));
    guint32 count = 0;
    g_variant_get(reply, "(u)", &count);
    g_variant_unref(reply);
    return count;
}

std::vector<BluezStandIn::Write> BluezStandIn::writes(const std::string& characteristic) {
    GVariant* reply = call(control_, "/", "org.bluez.Mock", "Writes",
                           g_variant_new("(o)", characteristic.c_str()));
    std::vector<Write> writes;
    // Each entry of the list holds the bytes first and the write's type second. Every
    // g_variant_get_child_value gives a new reference, so each has its own unref.
    GVariant* list = g_variant_get_child_value(reply, 0);
    const gsize count = g_variant_n_children(list);
    for (gsize i = 0; i < count; ++i) {
        GVariant* entry = g_variant_get_child_value(list, i);
        GVariant* value = g_variant_get_child_value(entry, 0);
        GVariant* type = g_variant_get_child_value(entry, 1);
        gsize length = 0;
        const auto* bytes =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &length, 1));
        writes.push_back(
            Write{base::Bytes(bytes, bytes + length), g_variant_get_string(type, nullptr)});
        g_variant_unref(type);
        g_variant_unref(value);
        g_variant_unref(entry);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return writes;
}

std::vector<BluezStandIn::Filter> BluezStandIn::discovery_filters(const std::string& adapter) {
    GVariant* reply = call(control_, "/", "org.bluez.Mock", "DiscoveryFilters",
                           g_variant_new("(o)", adapter.c_str()));
    std::vector<Filter> filters;
    GVariant* list = g_variant_get_child_value(reply, 0);
    const gsize count = g_variant_n_children(list);
    for (gsize i = 0; i < count; ++i) {
        GVariant* entry = g_variant_get_child_value(list, i);
        Filter filter;
        const gchar* transport = nullptr;
        // A filter need not carry both keys. A lookup that finds no key of the right type returns
        // false and leaves the field of Filter at its default.
        if (g_variant_lookup(entry, "Transport", "&s", &transport))
            filter.transport = transport;
        GVariantIter* uuids = nullptr;
        // The iterator is made only when the lookup succeeds, so it is freed inside the branch.
        if (g_variant_lookup(entry, "UUIDs", "as", &uuids)) {
            const gchar* uuid = nullptr;
            while (g_variant_iter_next(uuids, "&s", &uuid)) filter.uuids.emplace_back(uuid);
            g_variant_iter_free(uuids);
        }
        filters.push_back(std::move(filter));
        g_variant_unref(entry);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return filters;
}

// Needs Service::Present. Stops the mock without ending it: it keeps its connection and the
// org.bluez name but answers nothing, so a client sees BlueZ hang rather than vanish. Control
// calls made before thaw wait out their 60 s and throw.
void BluezStandIn::freeze() {
    ::kill(bluez_->pid(), SIGSTOP);
    frozen_ = true;
}

void BluezStandIn::thaw() {
    ::kill(bluez_->pid(), SIGCONT);
    frozen_ = false;
}

// Reads a test data file with one frame per line, as hexadecimal bytes parted by spaces: "01 0a
// ff" becomes {1, 10, 255}. Throws if the file cannot be opened.
std::vector<base::Bytes> read_frames(std::string_view file) {
    std::ifstream in(test_data_dir() + "/ble/" + std::string(file));
    if (!in)
        throw std::runtime_error("cannot read " + std::string(file));
    std::vector<base::Bytes> frames;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream bytes(line);
        base::Bytes frame;
        // An unsigned is read because extraction into a std::uint8_t would take a single
        // character, not a number. Reading stops at the first text that is not hexadecimal, so "01
        // 0a # note" gives two bytes; a line holding only spaces gives an empty frame.
        unsigned value = 0;
        while (bytes >> std::hex >> value) frame.push_back(static_cast<std::uint8_t>(value));
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace test_support
