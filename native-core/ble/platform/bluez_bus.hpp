// The BlueZ central's connection to the message bus: one thread of its own
// runs a GLib main context that owns the D-Bus connection, makes every call
// to org.bluez and receives every signal, and writes what the signals tell
// into the object cache (bluez_objects.hpp) that the handles read.
//
// Tasks never block on the thread: `call` posts its request there and
// awaits a oneshot; a task aborted while it waits cancels the call. The
// calls that change an adapter's discovery go one after another, each once
// the one before is answered, even when the task that made one is gone.
// The thread ends with the Bus (the last handle going); calls still in
// flight are cancelled and drained first. The Bus takes no lock of its own
// across a call; the cache's mutex is taken by the cache alone.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native-core/base/result.hpp"
#include "native-core/ble/platform/bluez_objects.hpp"
#include "native-core/ble/platform/bluez_values.hpp"
#include "native-core/runtime/runtime.hpp"

namespace ble::bluez {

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
    // Makes the parameters on the bus thread when the call is sent, in
    // place of `parameters`.
    std::function<Variant()> parameters_when_sent;

    PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall();
};

class Bus final {
  public:
    // Starts the thread; connects to the bus at `address` (the system bus
    // when none) on the first call.
    explicit Bus(std::optional<std::string> address);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // A call to org.bluez. A task aborted while it waits cancels the call.
    rt::Task<Reply> call(std::string path, const char* interface, const char* method,
                         GVariant* parameters, const GVariantType* reply_type,
                         std::function<void(GVariant*)> on_reply = {});

    // A call that changes the discovery of the adapter at `adapter`
    // (`PendingCall::in_order`).
    rt::Task<Reply> discovery_call(std::string adapter, const char* method, GVariant* parameters);

    // A discovery call nobody waits for (a scan handle that goes while it
    // scans, a search abandoned by its connect).
    void discovery_call_detached(std::string adapter, const char* method, GVariant* parameters);

    // A SetDiscoveryFilter whose filter `filter` makes when the call is sent,
    // in the adapter's order: the scans that share a discovery join and leave
    // from several threads, and a filter made when a scan joined could reach
    // BlueZ after a later, wider one and narrow the discovery to one scan's
    // wish. Made when sent, the last filter sent is always the wishes of all.
    rt::Task<Reply> discovery_filter_call(std::string adapter, std::function<Variant()> filter);
    void discovery_filter_call_detached(std::string adapter, std::function<Variant()> filter);

    // Lists the adapters: connects when needed, reads every object BlueZ
    // has into the cache. Empty when there is no Bluetooth service.
    rt::Task<base::Result<std::vector<std::string>>> list_adapters();

    // What BlueZ last told of its objects; any thread.
    ObjectCache& objects() { return objects_; }

  private:
    rt::Task<Reply> call_as(bool in_order, std::string path, const char* interface,
                            const char* method, GVariant* parameters,
                            const GVariantType* reply_type, std::function<void(GVariant*)> on_reply,
                            std::function<Variant()> parameters_when_sent = {});

    // --- thread and calls (bus thread unless said otherwise) -----------------

    // Any thread: runs `job` on the bus thread.
    void post(std::function<void()> job);
    void run();
    void start_call(const std::shared_ptr<PendingCall>& pending);
    void send(const std::shared_ptr<PendingCall>& pending);
    // An in-order call is answered: the adapter's next one goes.
    void answered(const PendingCall& pending);

    struct Completion {
        Bus* bus;
        std::shared_ptr<PendingCall> pending;
    };
    static void call_done(GObject* source, GAsyncResult* result, gpointer data);

    // --- the connection and its signals --------------------------------------

    bool ensure_connection();
    void drop_connection();
    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self);
    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer self);
    static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                          const gchar* member, GVariant* parameters, gpointer self);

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

    ObjectCache objects_;
};

}  // namespace ble::bluez
