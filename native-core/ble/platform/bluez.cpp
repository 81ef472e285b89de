#include "native-core/ble/platform/bluez.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "native-core/base/panic.hpp"
#include "native-core/ble/platform/bluez_objects.hpp"
#include "native-core/ble/platform/bluez_values.hpp"
#include "native-core/ble/session.hpp"
#include "native-core/platform/gio_calls.hpp"
#include "native-core/runtime/runtime.hpp"

namespace ble {
namespace bluez {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kServiceInterface = "org.bluez.GattService1";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Every caller bounds its call far below this; it only keeps a call whose
// caller is gone from lingering when the cancellation was lost.
constexpr int kCallBackstopMs = 30'000;
constexpr std::size_t kStreamCapacity = 256;

const char* const kUnreachable = "The Bluetooth service could not be reached.";

// Errors of the message bus that mean there is no Bluetooth service to ask:
// nothing owns org.bluez and nothing can be started for it.
bool means_no_service(std::string_view error_name) {
    return error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error_name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           error_name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

// --- the bus thread ------------------------------------------------------------------

// A D-Bus call on its way: made on the bus thread, answered into `reply`.
struct PendingCall {
    std::string path;
    const char* interface = nullptr;
    const char* method = nullptr;
    Variant parameters;
    const GVariantType* reply_type = nullptr;
    GCancellable* cancellable = nullptr;  // a reference of its own
    rt::OneshotSender<Reply> reply;       // empty for a call nobody waits for
    // A call that changes an adapter's discovery: sent after the adapter's
    // earlier ones are answered, and sent and awaited even when its task
    // is gone. BlueZ refuses a StopDiscovery while a StartDiscovery is
    // pending (and the discovery then stays on), so their order must hold
    // also when the scan that started one was abandoned.
    bool in_order = false;
    // Runs on the bus thread with the reply before it is handed on.
    std::function<void(GVariant*)> on_reply;

    PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() {
        if (cancellable != nullptr)
            platform::gio().g_object_unref(cancellable);
    }
};

class Bus final {
  public:
    explicit Bus(std::optional<std::string> address) : address_(std::move(address)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        connect_cancel_ = platform::gio().g_cancellable_new();
        thread_ = std::thread([this] { run(); });
    }

    ~Bus() {
        // A connect in progress gives up; the loop ends after what was
        // posted before; calls in flight are cancelled and drained there.
        platform::gio().g_cancellable_cancel(connect_cancel_);
        post([this] { g_main_loop_quit(loop_); });
        base::check(thread_.get_id() != std::this_thread::get_id(),
                    "The Bluetooth thread released its own bus.");
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);  // destroys what was posted too late
        platform::gio().g_object_unref(connect_cancel_);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // A call to org.bluez. A task aborted while it waits cancels the call.
    rt::Task<Reply> call(std::string path, const char* interface, const char* method,
                         GVariant* parameters, const GVariantType* reply_type,
                         std::function<void(GVariant*)> on_reply = {}) {
        return call_as(false, std::move(path), interface, method, parameters, reply_type,
                       std::move(on_reply));
    }

    // A call that changes the discovery of the adapter at `adapter`
    // (`PendingCall::in_order`).
    rt::Task<Reply> discovery_call(std::string adapter, const char* method, GVariant* parameters) {
        return call_as(true, std::move(adapter), kAdapterInterface, method, parameters, nullptr,
                       {});
    }

    // A discovery call nobody waits for (a scan handle that goes while it
    // scans, a search abandoned by its connect).
    void discovery_call_detached(std::string adapter, const char* method, GVariant* parameters) {
        auto pending = std::make_shared<PendingCall>();
        pending->path = std::move(adapter);
        pending->interface = kAdapterInterface;
        pending->method = method;
        pending->parameters = Variant::hold(parameters);
        pending->cancellable = platform::gio().g_cancellable_new();
        pending->in_order = true;
        post([this, pending] { start_call(pending); });
    }

  private:
    rt::Task<Reply> call_as(bool in_order, std::string path, const char* interface,
                            const char* method, GVariant* parameters,
                            const GVariantType* reply_type,
                            std::function<void(GVariant*)> on_reply) {
        auto pending = std::make_shared<PendingCall>();
        pending->path = std::move(path);
        pending->interface = interface;
        pending->method = method;
        pending->parameters = Variant::hold(parameters);
        pending->reply_type = reply_type;
        pending->cancellable = platform::gio().g_cancellable_new();
        pending->on_reply = std::move(on_reply);
        pending->in_order = in_order;
        auto [sender, receiver] = rt::oneshot<Reply>();
        pending->reply = std::move(sender);

        // An in-order call is not cancelled with its task: its answer is
        // what lets the adapter's next discovery call go.
        struct CancelOnExit {
            GCancellable* cancellable;
            ~CancelOnExit() {
                if (cancellable == nullptr)
                    return;
                platform::gio().g_cancellable_cancel(cancellable);
                platform::gio().g_object_unref(cancellable);
            }
        } guard{in_order ? nullptr
                         : static_cast<GCancellable*>(
                               (platform::gio().g_object_ref)(pending->cancellable))};

        post([this, pending] { start_call(pending); });
        auto answered = co_await receiver.recv();
        if (!answered)
            co_return tl::unexpected(CallError{});
        co_return std::move(*answered);
    }

  public:
    // Lists the adapters: connects when needed, reads every object BlueZ
    // has into the cache. Empty when there is no Bluetooth service.
    rt::Task<base::Result<std::vector<std::string>>> list_adapters() {
        auto listing = call("/", kObjectManager, "GetManagedObjects", nullptr,
                            G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                            [this](GVariant* reply) { replace_cache(reply); });
        auto reply = co_await std::move(listing);
        if (!reply) {
            if (reply.error().name.empty() && !reachable_.load())
                co_return std::vector<std::string>{};
            if (means_no_service(reply.error().name))
                co_return std::vector<std::string>{};
            co_return base::fail(kUnreachable);
        }
        std::vector<std::string> paths;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [path, adapter] : adapters_) paths.push_back(path);
        co_return paths;  // std::map: in path order
    }

    // --- the cache, for the handles --------------------------------------------

    std::optional<AdapterInfo> adapter(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = adapters_.find(path);
        if (found == adapters_.end())
            return std::nullopt;
        return found->second;
    }

    std::optional<DeviceInfo> device(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = devices_.find(path);
        if (found == devices_.end())
            return std::nullopt;
        return found->second;
    }

    bool has_characteristic(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return characteristics_.contains(path);
    }

    std::optional<std::string> device_path(const std::string& adapter,
                                           std::uint64_t address) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [path, device] : devices_) {
            if (device.adapter == adapter && device.address == address)
                return path;
        }
        return std::nullopt;
    }

    // The characteristics under a device, in object-path order (the order
    // of their handles), with their paths.
    std::vector<std::pair<Characteristic, std::string>> characteristics(
        const std::string& device) const {
        std::vector<std::pair<Characteristic, std::string>> found;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [path, characteristic] : characteristics_) {
            const auto service = services_.find(characteristic.service);
            if (service == services_.end() || service->second.device != device ||
                !service->second.uuid || !characteristic.uuid)
                continue;
            found.emplace_back(Characteristic{*characteristic.uuid, *service->second.uuid,
                                              characteristic.properties},
                               path);
        }
        return found;
    }

    rt::Receiver<CentralEvent> open_events(const std::string& adapter) {
        auto [sender, receiver] = rt::channel<CentralEvent>(kStreamCapacity);
        std::lock_guard<std::mutex> lock(mutex_);
        event_streams_.emplace_back(adapter, std::move(sender));
        return std::move(receiver);
    }

    rt::Receiver<Notification> open_notifications(const std::string& device) {
        auto [sender, receiver] = rt::channel<Notification>(kStreamCapacity);
        std::lock_guard<std::mutex> lock(mutex_);
        notification_streams_.emplace_back(device, std::move(sender));
        return std::move(receiver);
    }

    // Wakes whenever anything about the device changes (or it goes).
    rt::Receiver<rt::Unit> watch_device(const std::string& device) {
        auto [sender, receiver] = rt::wake_channel();
        std::lock_guard<std::mutex> lock(mutex_);
        device_watches_.emplace_back(device, std::move(sender));
        return std::move(receiver);
    }

    // --- the shared discovery of one adapter -------------------------------

    // Records `scanner`'s wish and gives the filter every scan of the
    // adapter now needs.
    Variant add_scanner(const std::string& adapter, const void* scanner, ScanWish wish) {
        std::lock_guard<std::mutex> lock(mutex_);
        scanners_[adapter][scanner] = std::move(wish);
        return filter_locked(adapter);
    }

    // Forgets `scanner`: the filter the others still need, or none when it
    // was the last one (the discovery is to stop).
    std::optional<Variant> remove_scanner(const std::string& adapter, const void* scanner) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = scanners_.find(adapter);
        if (found == scanners_.end())
            return std::nullopt;
        found->second.erase(scanner);
        if (found->second.empty()) {
            scanners_.erase(found);
            return std::nullopt;
        }
        return filter_locked(adapter);
    }

  private:
    // --- thread and calls (bus thread unless said otherwise) -----------------

    // Any thread: runs `job` on the bus thread.
    void post(std::function<void()> job) {
        auto* owned = new std::function<void()>(std::move(job));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void run() {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        stopping_ = true;
        for (GCancellable* cancellable : in_flight_)
            platform::gio().g_cancellable_cancel(cancellable);
        while (!in_flight_.empty()) g_main_context_iteration(context_, TRUE);
        drop_connection();
        g_main_context_pop_thread_default(context_);
    }

    void start_call(const std::shared_ptr<PendingCall>& pending) {
        if (pending->in_order) {
            auto& queue = discovery_calls_[pending->path];
            queue.push_back(pending);
            if (queue.size() == 1)
                send(pending);
            return;
        }
        if (platform::gio().g_cancellable_is_cancelled(pending->cancellable))
            return;  // its task is gone
        send(pending);
    }

    void send(const std::shared_ptr<PendingCall>& pending) {
        if (stopping_ || !ensure_connection()) {
            if (pending->reply)
                pending->reply.send(tl::unexpected(CallError{}));
            answered(*pending);
            return;
        }
        in_flight_.insert(pending->cancellable);
        // A call never starts BlueZ: where it is not running there is no
        // adapter, and asking the bus to start it would only wait for a
        // start that fails.
        platform::gio().g_dbus_connection_call(
            connection_, kBluez, pending->path.c_str(), pending->interface, pending->method,
            pending->parameters.get(), pending->reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kCallBackstopMs, pending->cancellable, &Bus::call_done, new Completion{this, pending});
    }

    // An in-order call is answered: the adapter's next one goes.
    void answered(const PendingCall& pending) {
        if (!pending.in_order)
            return;
        const auto found = discovery_calls_.find(pending.path);
        if (found == discovery_calls_.end())
            return;
        found->second.pop_front();
        if (found->second.empty()) {
            discovery_calls_.erase(found);
            return;
        }
        auto next = found->second.front();
        send(next);
    }

    struct Completion {
        Bus* bus;
        std::shared_ptr<PendingCall> pending;
    };

    static void call_done(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        PendingCall& pending = *completion->pending;
        completion->bus->in_flight_.erase(pending.cancellable);
        ErrorSlot slot;
        GVariant* value = platform::gio().g_dbus_connection_call_finish(
            reinterpret_cast<GDBusConnection*>(source), result, &slot.error);
        Reply reply =
            value != nullptr ? Reply(Variant::take(value)) : Reply(tl::unexpected(slot.remote()));
        if (reply && pending.on_reply)
            pending.on_reply(reply->get());
        if (pending.reply)
            pending.reply.send(std::move(reply));
        completion->bus->answered(pending);
    }

    bool ensure_connection() {
        if (connection_ != nullptr &&
            platform::gio().g_dbus_connection_is_closed(connection_) != FALSE)
            drop_connection();
        if (connection_ != nullptr)
            return true;
        ErrorSlot slot;
        gchar* address = nullptr;
        if (address_) {
            address = g_strdup(address_->c_str());
        } else {
            address = platform::gio().g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM,
                                                                      connect_cancel_, &slot.error);
        }
        if (address == nullptr) {
            reachable_.store(false);
            return false;
        }
        connection_ = platform::gio().g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, connect_cancel_, &slot.error);
        g_free(address);
        reachable_.store(connection_ != nullptr);
        if (connection_ == nullptr)
            return false;
        // Signals are dispatched in this thread's context, where they were
        // subscribed. Subscribing before the first listing keeps every
        // change after it.
        subscriptions_.push_back(platform::gio().g_dbus_connection_signal_subscribe(
            connection_, kBluez, kObjectManager, "InterfacesAdded", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_signal, this, nullptr));
        subscriptions_.push_back(platform::gio().g_dbus_connection_signal_subscribe(
            connection_, kBluez, kObjectManager, "InterfacesRemoved", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_signal, this, nullptr));
        subscriptions_.push_back(platform::gio().g_dbus_connection_signal_subscribe(
            connection_, kBluez, kPropertiesInterface, "PropertiesChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_signal, this, nullptr));
        subscriptions_.push_back(platform::gio().g_dbus_connection_signal_subscribe(
            connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kBluez, G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_owner_changed, this,
            nullptr));
        closed_handler_ = platform::gio().g_signal_connect_data(
            connection_, "closed", G_CALLBACK(&Bus::on_closed), this, nullptr, GConnectFlags{});
        return true;
    }

    void drop_connection() {
        if (connection_ == nullptr)
            return;
        for (guint id : subscriptions_)
            platform::gio().g_dbus_connection_signal_unsubscribe(connection_, id);
        subscriptions_.clear();
        platform::gio().g_signal_handler_disconnect(connection_, closed_handler_);
        platform::gio().g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        platform::gio().g_object_unref(connection_);
        connection_ = nullptr;
        forget_everything();
    }

    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
        // The next call connects again; what was known is stale now.
        static_cast<Bus*>(self)->forget_everything();
    }

    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer self) {
        const gchar* name = nullptr;
        const gchar* old_owner = nullptr;
        const gchar* new_owner = nullptr;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
            return;
        g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
        // The Bluetooth service ended or restarted: its objects are gone.
        if (old_owner[0] != '\0')
            static_cast<Bus*>(self)->forget_everything();
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                          const gchar* member, GVariant* parameters, gpointer self) {
        auto* bus = static_cast<Bus*>(self);
        const std::string_view name(member);
        if (std::string_view(interface) == kObjectManager && name == "InterfacesAdded" &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
            const gchar* object = nullptr;
            GVariant* interfaces = nullptr;
            g_variant_get(parameters, "(&o@a{sa{sv}})", &object, &interfaces);
            bus->interfaces_added(object, interfaces);
            g_variant_unref(interfaces);
        } else if (std::string_view(interface) == kObjectManager && name == "InterfacesRemoved" &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
            const gchar* object = nullptr;
            GVariant* interfaces = nullptr;
            g_variant_get(parameters, "(&o@as)", &object, &interfaces);
            bus->interfaces_removed(object, interfaces);
            g_variant_unref(interfaces);
        } else if (name == "PropertiesChanged" &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
            const gchar* changed_interface = nullptr;
            GVariant* changed = nullptr;
            g_variant_get(parameters, "(&s@a{sv}@as)", &changed_interface, &changed, nullptr);
            bus->properties_changed(path, changed_interface, changed);
            g_variant_unref(changed);
        }
    }

    // --- cache updates (bus thread, under the mutex) --------------------------------

    void replace_cache(GVariant* reply) {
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
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            add_interfaces_locked(path, interfaces, false);
            g_variant_unref(interfaces);
        }
        g_variant_unref(objects);
        wake_all_locked();
    }

    void interfaces_added(const std::string& path, GVariant* interfaces) {
        std::lock_guard<std::mutex> lock(mutex_);
        add_interfaces_locked(path, interfaces, true);
    }

    void add_interfaces_locked(const std::string& path, GVariant* interfaces, bool announce) {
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
                device.adapter = parent_path(path);
                apply_device(device, properties);
                if (announce && device.address)
                    emit_locked(device.adapter, CentralEvent::Kind::DeviceDiscovered,
                                *device.address);
                wake_locked(path);
            } else if (name == kServiceInterface) {
                apply_service(services_[path], properties);
                wake_locked(services_[path].device);
            } else if (name == kCharacteristicInterface) {
                CharacteristicInfo& characteristic = characteristics_[path];
                apply_characteristic(characteristic, properties);
                wake_locked(device_of_service_locked(characteristic.service));
            }
            g_variant_unref(properties);
        }
    }

    void interfaces_removed(const std::string& path, GVariant* interfaces) {
        std::lock_guard<std::mutex> lock(mutex_);
        GVariantIter iter;
        g_variant_iter_init(&iter, interfaces);
        const gchar* interface = nullptr;
        while (g_variant_iter_next(&iter, "&s", &interface)) {
            const std::string_view name(interface);
            if (name == kAdapterInterface) {
                adapters_.erase(path);
                emit_locked(path, CentralEvent::Kind::StateChanged, 0);
                end_streams_locked(event_streams_, path);
            } else if (name == kDeviceInterface) {
                devices_.erase(path);
                end_streams_locked(notification_streams_, path);
                wake_locked(path);
            } else if (name == kServiceInterface) {
                services_.erase(path);
            } else if (name == kCharacteristicInterface) {
                characteristics_.erase(path);
            }
        }
    }

    void properties_changed(const std::string& path, std::string_view interface,
                            GVariant* changed) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (interface == kAdapterInterface) {
            const auto found = adapters_.find(path);
            if (found == adapters_.end())
                return;
            if (apply_adapter(found->second, changed))
                emit_locked(path, CentralEvent::Kind::StateChanged, 0);
        } else if (interface == kDeviceInterface) {
            const auto found = devices_.find(path);
            if (found == devices_.end())
                return;
            DeviceInfo& device = found->second;
            const DeviceChange change = apply_device(device, changed);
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
                if (change.connected)
                    emit_locked(
                        device.adapter,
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
            if (!value || service == services_.end() || !service->second.uuid ||
                !characteristic.uuid)
                return;
            const Notification notification{*characteristic.uuid, *service->second.uuid,
                                            std::move(*value)};
            const std::string& device = service->second.device;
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

    // Bus thread or the destructor's drain: nothing BlueZ told is valid
    // any more. Streams end, waits wake and find their object gone.
    void forget_everything() {
        std::lock_guard<std::mutex> lock(mutex_);
        adapters_.clear();
        devices_.clear();
        services_.clear();
        characteristics_.clear();
        event_streams_.clear();
        notification_streams_.clear();
        wake_all_locked();
    }

    std::string device_of_service_locked(const std::string& service) const {
        const auto found = services_.find(service);
        return found == services_.end() ? std::string() : found->second.device;
    }

    void emit_locked(const std::string& adapter, CentralEvent::Kind kind, std::uint64_t address) {
        const CentralEvent event{kind, address};
        std::erase_if(event_streams_, [&](const auto& stream) {
            return stream.first == adapter &&
                   stream.second.force_push(event) == rt::SendStatus::Closed;
        });
    }

    template <class T>
    static void end_streams_locked(std::vector<std::pair<std::string, rt::Sender<T>>>& streams,
                                   const std::string& path) {
        std::erase_if(streams, [&](const auto& stream) { return stream.first == path; });
    }

    void wake_locked(const std::string& device) {
        std::erase_if(device_watches_, [&](const auto& watch) {
            return watch.first == device &&
                   watch.second.try_send(rt::Unit{}) == rt::SendStatus::Closed;
        });
    }

    void wake_all_locked() {
        std::erase_if(device_watches_, [](const auto& watch) {
            return watch.second.try_send(rt::Unit{}) == rt::SendStatus::Closed;
        });
    }

    Variant filter_locked(const std::string& adapter) const {
        bool every_advertiser = false;
        std::vector<Uuid> wanted;
        for (const auto& [scanner, wish] : scanners_.at(adapter)) {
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
            for (const Uuid& uuid : wanted)
                g_variant_builder_add(&uuids, "s", to_string(uuid).c_str());
            g_variant_builder_add(&filter, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
        }
        return Variant::hold(g_variant_new("(@a{sv})", g_variant_builder_end(&filter)));
    }

    const std::optional<std::string> address_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GCancellable* connect_cancel_ = nullptr;
    std::thread thread_;
    std::atomic<bool> reachable_{true};

    // Bus thread only.
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> subscriptions_;
    gulong closed_handler_ = 0;
    std::set<GCancellable*> in_flight_;
    std::map<std::string, std::deque<std::shared_ptr<PendingCall>>> discovery_calls_;
    bool stopping_ = false;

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

base::Status refused(const Reply& reply, std::string_view what) {
    if (reply)
        return base::ok();
    if (reply.error().name.empty())
        return base::fail(kUnreachable);
    return base::fail(fmt::format("Bluetooth refused to {} ({}).", what, describe(reply.error())));
}

// What a refused connect (or the search before it) means for the user.
ConnectError connect_error(const CallError& error, std::string_view what) {
    if (error.name.empty())
        return ConnectError{ConnectFailure::Refused, kUnreachable};
    ConnectFailure kind = ConnectFailure::Refused;
    if (error.name == "org.bluez.Error.NotReady") {
        kind = ConnectFailure::RadioOff;
    } else if (error.name == "org.bluez.Error.Failed" &&
               error.message == "le-connection-abort-by-local") {
        // BlueZ gave up on a device that never answered its connection
        // request.
        kind = ConnectFailure::NotInRange;
    }
    return ConnectError{kind, fmt::format("Bluetooth refused to {} ({}).", what, describe(error))};
}

// --- the shared discovery ----------------------------------------------------------

// Joins the adapter's discovery as `scanner` with `wish`: sets the filter
// every scan of the adapter now needs, then starts it (one that runs
// already is as good). The caller leaves on failure too.
rt::Task<Reply> join_discovery(std::shared_ptr<Bus> bus, std::string adapter, const void* scanner,
                               ScanWish wish) {
    Variant filter = bus->add_scanner(adapter, scanner, std::move(wish));
    auto filtering = bus->discovery_call(adapter, "SetDiscoveryFilter", filter.get());
    auto filtered = co_await std::move(filtering);
    if (!filtered)
        co_return filtered;
    auto starting = bus->discovery_call(adapter, "StartDiscovery", nullptr);
    auto started = co_await std::move(starting);
    if (!started && started.error().name == "org.bluez.Error.InProgress")
        started = Variant();
    co_return started;
}

// Leaves the discovery: the others go on with what they still need; the
// last one stops it.
rt::Task<Reply> leave_discovery(std::shared_ptr<Bus> bus, std::string adapter,
                                const void* scanner) {
    auto rest = bus->remove_scanner(adapter, scanner);
    if (rest) {
        auto narrowing = bus->discovery_call(adapter, "SetDiscoveryFilter", rest->get());
        co_return co_await std::move(narrowing);
    }
    auto stopping = bus->discovery_call(adapter, "StopDiscovery", nullptr);
    co_return co_await std::move(stopping);
}

// The same for a scanner that cannot wait (a handle or a frame that goes).
void leave_discovery_detached(Bus& bus, const std::string& adapter, const void* scanner) {
    if (auto rest = bus.remove_scanner(adapter, scanner)) {
        bus.discovery_call_detached(adapter, "SetDiscoveryFilter", rest->get());
    } else {
        bus.discovery_call_detached(adapter, "StopDiscovery", nullptr);
    }
}

// --- the handles ---------------------------------------------------------------------

// A peripheral is its 48-bit address on one adapter, not a BlueZ object:
// BlueZ removes the object of a device nobody is connected to about 30
// seconds after it last heard it, and makes a new one when it hears it
// again. Each operation looks the object up; connect listens for the
// device first when BlueZ has none for it.
class BluezPeripheral final : public Peripheral {
  public:
    BluezPeripheral(std::shared_ptr<Bus> bus, std::string adapter, std::uint64_t address,
                    std::vector<Uuid> services)
        : bus_(std::move(bus)),
          adapter_(std::move(adapter)),
          address_(address),
          services_(std::move(services)) {}

    rt::Task<base::Result<std::optional<Advertisement>>> advertisement() override {
        const auto path = bus_->device_path(adapter_, address_);
        const auto device = path ? bus_->device(*path) : std::nullopt;
        if (!device || !device->address)
            co_return std::optional<Advertisement>{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            services_ = device->uuids;
        }
        co_return std::optional<Advertisement>(
            Advertisement{*device->address, device->name, device->uuids});
    }

    rt::Task<ConnectResult> connect() override {
        auto bus = bus_;
        auto path = bus->device_path(adapter_, address_);
        if (!path) {
            auto searching = search();
            auto found = co_await rt::timeout(kSearchBound, std::move(searching));
            if (!found)
                co_return tl::unexpected(ConnectError{
                    ConnectFailure::NotInRange,
                    fmt::format("The Bluetooth device was not heard within {} seconds.",
                                kSearchBound.count())});
            if (!*found)
                co_return tl::unexpected(std::move(found->error()));
            path = std::move(**found);
        }
        auto calling = bus->call(*path, kDeviceInterface, "Connect", nullptr, nullptr);
        auto reply = co_await std::move(calling);
        if (reply || reply.error().name == "org.bluez.Error.AlreadyConnected")
            co_return ConnectResult{};
        co_return tl::unexpected(connect_error(reply.error(), "connect"));
    }

    rt::Task<base::Status> disconnect() override {
        auto bus = bus_;
        // The notifications this handle started end before the link, so
        // that BlueZ keeps no session of them whatever the link does.
        std::vector<std::string> subscribed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            subscribed.swap(subscribed_);
        }
        for (const std::string& characteristic : subscribed) {
            if (!bus->has_characteristic(characteristic))
                continue;  // the link went, and its objects with it
            auto stopping =
                bus->call(characteristic, kCharacteristicInterface, "StopNotify", nullptr, nullptr);
            auto stopped = co_await std::move(stopping);
            static_cast<void>(stopped);
        }
        const auto path = bus->device_path(adapter_, address_);
        if (!path)
            co_return base::ok();  // BlueZ forgot it: there is no link
        auto calling = bus->call(*path, kDeviceInterface, "Disconnect", nullptr, nullptr);
        auto reply = co_await std::move(calling);
        if (!reply && reply.error().name == "org.bluez.Error.NotConnected")
            co_return base::ok();
        co_return refused(reply, "disconnect");
    }

    // BlueZ discovers the services itself once connected and shows their
    // objects only then; this waits until it says it is done, then takes
    // the characteristics it found.
    rt::Task<base::Status> discover_services() override {
        auto bus = bus_;
        for (;;) {
            const auto path = bus->device_path(adapter_, address_);
            if (!path)
                co_return base::fail("The Bluetooth device is gone.");
            // Watching before looking: a change in between still wakes.
            rt::Receiver<rt::Unit> changed = bus->watch_device(*path);
            const auto device = bus->device(*path);
            if (!device)
                co_return base::fail("The Bluetooth device is gone.");
            if (device->connected && device->services_resolved) {
                auto found = bus->characteristics(*path);
                std::lock_guard<std::mutex> lock(mutex_);
                found_ = std::move(found);
                co_return base::ok();
            }
            auto woke = co_await changed.recv();
            static_cast<void>(woke);
        }
    }

    std::vector<Characteristic> characteristics() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Characteristic> listed;
        listed.reserve(found_.size());
        for (const auto& [characteristic, path] : found_) listed.push_back(characteristic);
        return listed;
    }

    rt::Task<base::Result<rt::Receiver<Notification>>> notifications() override {
        const auto path = bus_->device_path(adapter_, address_);
        if (!path)
            co_return base::fail("The Bluetooth device is gone.");
        co_return bus_->open_notifications(*path);
    }

    rt::Task<base::Status> subscribe(Characteristic characteristic) override {
        auto bus = bus_;
        auto path = path_of(characteristic);
        if (!path)
            co_return base::fail("The characteristic was not discovered.");
        auto starting = bus->call(*path, kCharacteristicInterface, "StartNotify", nullptr, nullptr);
        auto reply = co_await std::move(starting);
        if (reply) {
            std::lock_guard<std::mutex> lock(mutex_);
            subscribed_.push_back(*path);
        }
        co_return refused(reply, "start notifications");
    }

    rt::Task<base::Result<bool>> is_connected() override {
        const auto path = bus_->device_path(adapter_, address_);
        const auto device = path ? bus_->device(*path) : std::nullopt;
        co_return device.has_value() && device->connected;
    }

    rt::Task<base::Status> write(Characteristic characteristic, base::Bytes value,
                                 WriteType type) override {
        auto bus = bus_;
        auto path = path_of(characteristic);
        if (!path)
            co_return base::fail("The characteristic was not discovered.");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(
            &options, "{sv}", "type",
            g_variant_new_string(type == WriteType::WithResponse ? "request" : "command"));
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
        GVariant* parameters = g_variant_new("(@ay@a{sv})", bytes, g_variant_builder_end(&options));
        auto writing =
            bus->call(*path, kCharacteristicInterface, "WriteValue", parameters, nullptr);
        auto reply = co_await std::move(writing);
        co_return refused(reply, "write");
    }

  private:
    // A device is heard within a second or two when it is in range and
    // awake; the search ends early enough to leave its Connect the rest of
    // a session's connect bound.
    static constexpr std::chrono::seconds kSearchBound = kConnectBound - std::chrono::seconds(3);

    // Runs a discovery for this device alone (as far as BlueZ can filter:
    // LE, the services it advertised) until BlueZ has its object; gives
    // the object's path. The discovery ends with the search, however it
    // ends.
    rt::Task<tl::expected<std::string, ConnectError>> search() {
        auto bus = bus_;
        rt::Receiver<CentralEvent> events = bus->open_events(adapter_);
        struct LeaveOnExit {
            std::shared_ptr<Bus> bus;
            std::string adapter;
            ~LeaveOnExit() { leave_discovery_detached(*bus, adapter, this); }
        } leave{bus, adapter_};
        ScanWish wish;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wish = services_;
        }
        auto joining = join_discovery(bus, adapter_, &leave, std::move(wish));
        auto joined = co_await std::move(joining);
        if (!joined)
            co_return tl::unexpected(connect_error(joined.error(), "look for the device"));
        for (;;) {
            if (auto path = bus->device_path(adapter_, address_))
                co_return std::move(*path);
            auto event = co_await events.recv();
            if (!event)
                co_return tl::unexpected(
                    ConnectError{ConnectFailure::Refused, "The Bluetooth adapter is gone."});
        }
    }

    std::optional<std::string> path_of(const Characteristic& characteristic) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [found, path] : found_) {
            if (found == characteristic)
                return path;
        }
        return std::nullopt;
    }

    const std::shared_ptr<Bus> bus_;
    const std::string adapter_;
    const std::uint64_t address_;
    mutable std::mutex mutex_;
    std::vector<Uuid> services_;  // as last advertised
    std::vector<std::pair<Characteristic, std::string>> found_;
    std::vector<std::string> subscribed_;  // characteristic paths
};

class BluezAdapter final : public Adapter {
  public:
    BluezAdapter(std::shared_ptr<Bus> bus, std::string path)
        : bus_(std::move(bus)), path_(std::move(path)) {}

    ~BluezAdapter() override {
        // A handle dropped while it scans leaves nothing running behind it.
        if (scanning_.load())
            leave_discovery_detached(*bus_, path_, this);
    }

    rt::Task<base::Result<AdapterState>> state() override {
        const auto adapter = bus_->adapter(path_);
        if (!adapter)
            co_return AdapterState::Unknown;
        co_return adapter->powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
    }

    rt::Task<base::Result<rt::Receiver<CentralEvent>>> events() override {
        co_return bus_->open_events(path_);
    }

    rt::Task<base::Status> start_scan(std::vector<Uuid> services) override {
        auto bus = bus_;
        scanning_.store(true);
        auto joining = join_discovery(bus, path_, this, std::move(services));
        auto joined = co_await std::move(joining);
        base::Status started = refused(joined, "scan");
        if (!started) {
            scanning_.store(false);
            auto rest = bus->remove_scanner(path_, this);
            static_cast<void>(rest);
        }
        co_return started;
    }

    rt::Task<base::Status> stop_scan() override {
        if (!scanning_.exchange(false))
            co_return base::ok();
        auto leaving = leave_discovery(bus_, path_, this);
        auto left = co_await std::move(leaving);
        co_return refused(left, "stop scanning");
    }

    rt::Task<base::Result<std::shared_ptr<Peripheral>>> peripheral(std::uint64_t address) override {
        const auto path = bus_->device_path(path_, address);
        const auto device = path ? bus_->device(*path) : std::nullopt;
        if (!device)
            co_return base::fail("No peripheral with this address is in range.");
        co_return std::shared_ptr<Peripheral>(
            std::make_shared<BluezPeripheral>(bus_, path_, address, device->uuids));
    }

  private:
    const std::shared_ptr<Bus> bus_;
    const std::string path_;
    std::atomic<bool> scanning_{false};
};

class BluezCentral final : public Central {
  public:
    explicit BluezCentral(std::optional<std::string> address) : address_(std::move(address)) {}

    rt::Task<base::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        std::vector<std::shared_ptr<Adapter>> adapters;
        auto bus = co_await opened_bus();
        if (!bus)
            co_return adapters;  // without GIO there is no way to BlueZ: no adapter
        auto listing = bus->list_adapters();
        auto paths = co_await std::move(listing);
        if (!paths)
            co_return base::fail(paths.error());
        for (auto& path : *paths) adapters.push_back(std::make_shared<BluezAdapter>(bus, path));
        co_return adapters;
    }

  private:
    // The bus and its thread, made by the first use: GIO is opened then, on
    // the blocking pool, so that a program that never scans never loads it.
    rt::Task<std::shared_ptr<Bus>> opened_bus() {
        {
            std::lock_guard lock(mutex_);
            if (bus_)
                co_return bus_;
        }
        auto open = [] { return platform::gio_calls() != nullptr; };
        auto opened = co_await rt::spawn_blocking(std::move(open));
        if (!opened || !*opened)
            co_return nullptr;
        std::lock_guard lock(mutex_);
        if (!bus_)
            bus_ = std::make_shared<Bus>(address_);
        co_return bus_;
    }

    const std::optional<std::string> address_;
    std::mutex mutex_;
    std::shared_ptr<Bus> bus_;
};

}  // namespace
}  // namespace bluez

std::shared_ptr<Central> bluez_central(std::optional<std::string> bus_address) {
    return std::make_shared<bluez::BluezCentral>(std::move(bus_address));
}

}  // namespace ble
