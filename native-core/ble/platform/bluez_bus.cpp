/*
 * Runs D-Bus calls to BlueZ on one dedicated GLib thread and keeps the object cache current from
 * its signals. A task fills a PendingCall and posts it; on the thread, start_call either queues it
 * behind its adapter's other discovery calls or hands it to send, which connects if needed.
 * call_done then passes the answer back through a oneshot and lets the next queued call go. The
 * connection, the in-flight set, the discovery queues and the stopping flag are touched only on
 * that thread, so they need no lock; tasks read the atomic reachable flag and the cache. The
 * connection opens with the first call sent and is replaced when found closed.
 */
#include "native-core/ble/platform/bluez_bus.hpp"

#include <string_view>
#include <utility>

#include "native-core/base/panic.hpp"
#include "native-core/platform/gio_calls.hpp"

namespace ble::bluez {
namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Every caller bounds its call far below this; it only keeps a call whose
// caller is gone from lingering when the cancellation was lost.
constexpr int kCallBackstopMs = 30'000;

// Errors of the message bus that mean there is no Bluetooth service to ask:
// nothing owns org.bluez and nothing can be started for it.
bool means_no_service(std::string_view error_name) {
    // The trailing dot makes the last test match a whole family of names, such as
    // org.freedesktop.DBus.Error.Spawn.ServiceNotFound.
    return error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error_name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           error_name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

}  // namespace

// Releases only this object's reference. The guard in call_as holds one of its own, so a task can
// still cancel after the call has been dropped.
PendingCall::~PendingCall() {
    if (cancellable != nullptr)
        platform::gio().g_object_unref(cancellable);
}

Bus::Bus(std::optional<std::string> address) : address_(std::move(address)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    connect_cancel_ = platform::gio().g_cancellable_new();
    thread_ = std::thread([this] { run(); });
}

Bus::~Bus() {
    // A connect in progress gives up; the loop ends after what was
    // posted before; calls in flight are cancelled and drained there.
    platform::gio().g_cancellable_cancel(connect_cancel_);
    // Quitting goes through the queue rather than being called from here: a quit issued before the
    // thread has entered g_main_loop_run would be lost, and the join would then wait forever.
    post([this] { g_main_loop_quit(loop_); });
    base::check(thread_.get_id() != std::this_thread::get_id(),
                "The Bluetooth thread released its own bus.");
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);  // destroys what was posted too late
    platform::gio().g_object_unref(connect_cancel_);
}

// The interface, method and reply type are kept as plain pointers until the call is sent, so they
// must outlive it; string literals and constants do. on_reply runs on the bus thread, before the
// waiting task receives the reply.
rt::Task<Reply> Bus::call(std::string path, const char* interface, const char* method,
                          GVariant* parameters, const GVariantType* reply_type,
                          std::function<void(GVariant*)> on_reply) {
    return call_as(false, std::move(path), interface, method, parameters, reply_type,
                   std::move(on_reply));
}

// The adapter's object path is also the key of its queue, so calls for one adapter wait for each
// other while those for another adapter go ahead.
rt::Task<Reply> Bus::discovery_call(std::string adapter, const char* method, GVariant* parameters) {
    return call_as(true, std::move(adapter), kAdapterInterface, method, parameters, nullptr, {});
}

// For callers that cannot wait, such as destructors. With no oneshot and no guard, nothing cancels
// the call when the caller goes; the posted job, the queue and the completion keep the PendingCall
// alive in turn.
void Bus::discovery_call_detached(std::string adapter, const char* method, GVariant* parameters) {
    auto pending = std::make_shared<PendingCall>();
    pending->path = std::move(adapter);
    pending->interface = kAdapterInterface;
    pending->method = method;
    pending->parameters = Variant::hold(parameters);
    pending->cancellable = platform::gio().g_cancellable_new();
    pending->in_order = true;
    post([this, pending] { start_call(pending); });
}

// Takes a function instead of a value because the call may wait in the queue. The filter is
// computed when its turn comes, so it reflects the scans wanted then and not those at the time of
// asking. The function runs on the bus thread.
rt::Task<Reply> Bus::discovery_filter_call(std::string adapter, std::function<Variant()> filter) {
    return call_as(true, std::move(adapter), kAdapterInterface, "SetDiscoveryFilter", nullptr,
                   nullptr, {}, std::move(filter));
}

void Bus::discovery_filter_call_detached(std::string adapter, std::function<Variant()> filter) {
    auto pending = std::make_shared<PendingCall>();
    pending->path = std::move(adapter);
    pending->interface = kAdapterInterface;
    pending->method = "SetDiscoveryFilter";
    pending->parameters_when_sent = std::move(filter);
    pending->cancellable = platform::gio().g_cancellable_new();
    pending->in_order = true;
    post([this, pending] { start_call(pending); });
}

// Shared path of the awaited calls: it packs the request, posts it, and suspends on the oneshot
// until the bus thread answers or drops the sender.
rt::Task<Reply> Bus::call_as(bool in_order, std::string path, const char* interface,
                             const char* method, GVariant* parameters,
                             const GVariantType* reply_type,
                             std::function<void(GVariant*)> on_reply,
                             std::function<Variant()> parameters_when_sent) {
    auto pending = std::make_shared<PendingCall>();
    pending->path = std::move(path);
    pending->interface = interface;
    pending->method = method;
    pending->parameters = Variant::hold(parameters);
    pending->parameters_when_sent = std::move(parameters_when_sent);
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
        // Also runs after a normal answer, when cancelling has no effect because the call is
        // already finished. The separate reference keeps the pointer valid even if the PendingCall
        // is gone by then.
        ~CancelOnExit() {
            if (cancellable == nullptr)
                return;
            platform::gio().g_cancellable_cancel(cancellable);
            platform::gio().g_object_unref(cancellable);
        }
    } guard{in_order
                ? nullptr
                : static_cast<GCancellable*>((platform::gio().g_object_ref)(pending->cancellable))};

    post([this, pending] { start_call(pending); });
    auto answered = co_await receiver.recv();
    // The sender went away unused, for instance because the job was posted too late to run. The
    // empty error name marks a failure that did not come from a D-Bus error reply.
    if (!answered)
        co_return tl::unexpected(CallError{});
    co_return std::move(*answered);
}

// The reply is written to the cache by on_reply on the bus thread before this task resumes, so the
// paths read at the end include that listing. The bus must stay alive until the task finishes,
// since members are used after the wait.
rt::Task<base::Result<std::vector<std::string>>> Bus::list_adapters() {
    auto listing =
        call("/", kObjectManager, "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
             [this](GVariant* reply) { objects_.replace(reply); });
    auto reply = co_await std::move(listing);
    if (!reply) {
        // An unreachable bus counts as having no adapters, not as an error. An empty name while
        // the bus is reachable, such as a dropped call, falls through to the failure below.
        if (reply.error().name.empty() && !reachable_.load())
            co_return std::vector<std::string>{};
        if (means_no_service(reply.error().name))
            co_return std::vector<std::string>{};
        co_return base::fail(kUnreachable);
    }
    co_return objects_.adapter_paths();
}

// --- thread and calls ----------------------------------------------------------------

void Bus::post(std::function<void()> job) {
    // GLib's callback carries a single pointer, so the job moves to the heap. The destroy
    // notification frees it whether it ran or was discarded with the context.
    auto* owned = new std::function<void()>(std::move(job));
    // On the bus thread itself the job runs at once, inside this call; from other threads it is
    // queued for the loop.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Bus::run() {
    // GDBus delivers replies and signals to the context that is the thread's default when the call
    // or subscription is made, so this must come before either.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // Jobs still queued can run during the draining below. With this set, send fails them at once
    // instead of adding to the set being emptied.
    stopping_ = true;
    // Cancelling only schedules each call_done on this context, so the set does not change during
    // this loop. The iterations that follow run them; each completion holds a plain pointer to
    // this bus, so none may be left when the thread ends.
    for (GCancellable* cancellable : in_flight_) platform::gio().g_cancellable_cancel(cancellable);
    while (!in_flight_.empty()) g_main_context_iteration(context_, TRUE);
    drop_connection();
    g_main_context_pop_thread_default(context_);
}

void Bus::start_call(const std::shared_ptr<PendingCall>& pending) {
    if (pending->in_order) {
        auto& queue = discovery_calls_[pending->path];
        // The front of the queue is the call awaiting its answer. With three calls for one
        // adapter, the first makes the size 1 and is sent; the second and third make it 2 and 3
        // and wait until answered reaches them.
        queue.push_back(pending);
        if (queue.size() == 1)
            send(pending);
        return;
    }
    if (platform::gio().g_cancellable_is_cancelled(pending->cancellable))
        return;  // its task is gone
    send(pending);
}

void Bus::send(const std::shared_ptr<PendingCall>& pending) {
    // Connecting happens here, on the bus thread, and blocks it: other jobs wait until it
    // succeeds, fails or is cancelled by the destructor.
    if (stopping_ || !ensure_connection()) {
        if (pending->reply)
            pending->reply.send(tl::unexpected(CallError{}));
        // A failed in-order call must leave its queue too, or the adapter's later calls would
        // never go. This can recurse: without a connection, each waiting call fails in turn until
        // the queue is empty.
        answered(*pending);
        return;
    }
    if (pending->parameters_when_sent)
        pending->parameters = pending->parameters_when_sent();
    // The set holds plain pointers; the completion's share of the PendingCall keeps each one valid
    // until call_done erases it.
    in_flight_.insert(pending->cancellable);
    // A call never starts BlueZ: where it is not running there is no
    // adapter, and asking the bus to start it would only wait for a
    // start that fails.
    platform::gio().g_dbus_connection_call(
        connection_, kBluez, pending->path.c_str(), pending->interface, pending->method,
        pending->parameters.get(), pending->reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallBackstopMs, pending->cancellable, &Bus::call_done, new Completion{this, pending});
}

// Must run exactly once for each in-order call, whether it was answered or could not be sent,
// because it removes the front entry without checking which call that is.
void Bus::answered(const PendingCall& pending) {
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
    // A copy, not a reference: if send fails, it comes back into this method and pops the entry
    // while still using the call.
    auto next = found->second.front();
    send(next);
}

// Called once for each call handed to GIO, whether it succeeded, failed, timed out or was
// cancelled. The unique_ptr takes back the completion allocated in send, which keeps the
// PendingCall alive to the end of this function.
void Bus::call_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
    PendingCall& pending = *completion->pending;
    completion->bus->in_flight_.erase(pending.cancellable);
    ErrorSlot slot;
    GVariant* value = platform::gio().g_dbus_connection_call_finish(
        reinterpret_cast<GDBusConnection*>(source), result, &slot.error);
    Reply reply =
        value != nullptr ? Reply(Variant::take(value)) : Reply(tl::unexpected(slot.remote()));
    // Runs before the reply is sent, so a task that wakes finds the effects already in place;
    // afterwards the reply has been moved away.
    if (reply && pending.on_reply)
        pending.on_reply(reply->get());
    if (pending.reply)
        pending.reply.send(std::move(reply));
    completion->bus->answered(pending);
}

// --- the connection and its signals -----------------------------------------------------

bool Bus::ensure_connection() {
    // A connection closed by the other side stays in connection_ until this check, which clears
    // its subscriptions and the cache before a new one is made.
    if (connection_ != nullptr && platform::gio().g_dbus_connection_is_closed(connection_) != FALSE)
        drop_connection();
    if (connection_ != nullptr)
        return true;
    ErrorSlot slot;
    gchar* address = nullptr;
    if (address_) {
        // Copied so that both branches yield a string that g_free can release.
        address = g_strdup(address_->c_str());
    } else {
        address = platform::gio().g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM,
                                                                  connect_cancel_, &slot.error);
    }
    if (address == nullptr) {
        reachable_.store(false);
        return false;
    }
    // This connection is private to the bus, unlike the shared one from g_bus_get, so
    // drop_connection can close it without affecting other users in the process.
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
    // The last string filters on the signal's first argument, so only ownership changes of the
    // BlueZ name arrive.
    subscriptions_.push_back(platform::gio().g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kBluez, G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_owner_changed, this,
        nullptr));
    closed_handler_ = platform::gio().g_signal_connect_data(
        connection_, "closed", G_CALLBACK(&Bus::on_closed), this, nullptr, GConnectFlags{});
    return true;
}

void Bus::drop_connection() {
    if (connection_ == nullptr)
        return;
    for (guint id : subscriptions_)
        platform::gio().g_dbus_connection_signal_unsubscribe(connection_, id);
    subscriptions_.clear();
    // Disconnected before closing so that this deliberate close does not call on_closed; the cache
    // is cleared explicitly below.
    platform::gio().g_signal_handler_disconnect(connection_, closed_handler_);
    platform::gio().g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    platform::gio().g_object_unref(connection_);
    connection_ = nullptr;
    objects_.forget_everything();
}

// Leaves connection_ in place; ensure_connection finds it closed and tears it down before the next
// call is sent.
void Bus::on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    // The next call connects again; what was known is stale now.
    static_cast<Bus*>(self)->objects_.forget_everything();
}

void Bus::on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    // The & formats borrow strings from the parameters, so nothing is freed here. When the service
    // first appears, its old owner is empty and the cache is kept; when it stops or is replaced,
    // the old owner is set.
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // The Bluetooth service ended or restarted: its objects are gone.
    if (old_owner[0] != '\0')
        static_cast<Bus*>(self)->objects_.forget_everything();
}

// Passes each signal to the cache by member name. The type checks come first because g_variant_get
// requires a matching format; a signal of another shape is ignored.
void Bus::on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                    const gchar* member, GVariant* parameters, gpointer self) {
    ObjectCache& objects = static_cast<Bus*>(self)->objects_;
    const std::string_view name(member);
    if (std::string_view(interface) == kObjectManager && name == "InterfacesAdded" &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
        const gchar* object = nullptr;
        GVariant* interfaces = nullptr;
        // The object path is borrowed from the parameters, while the @ format returns a new
        // reference, hence the unref after the cache has used it.
        g_variant_get(parameters, "(&o@a{sa{sv}})", &object, &interfaces);
        objects.interfaces_added(object, interfaces);
        g_variant_unref(interfaces);
    } else if (std::string_view(interface) == kObjectManager && name == "InterfacesRemoved" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
        const gchar* object = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_get(parameters, "(&o@as)", &object, &interfaces);
        objects.interfaces_removed(object, interfaces);
        g_variant_unref(interfaces);
    } else if (name == "PropertiesChanged" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        const gchar* changed_interface = nullptr;
        GVariant* changed = nullptr;
        // The interface that changed is the first argument; the signal's own interface is the
        // generic Properties one. The null skips the list of invalidated names, so only properties
        // sent with a value reach the cache.
        g_variant_get(parameters, "(&s@a{sv}@as)", &changed_interface, &changed, nullptr);
        objects.properties_changed(path, changed_interface, changed);
        g_variant_unref(changed);
    }
}

}  // namespace ble::bluez
