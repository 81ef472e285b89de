#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native-app/platform/desktop_settings.hpp"
#include "native-core/platform/gio_calls.hpp"
#include "native-core/platform/session_bus.hpp"

namespace desktop_settings {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";
constexpr const char* kA11ySchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kHighContrastKey = "high-contrast";

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Settings";
constexpr int kPortalTimeoutMs = 2000;

// The session bus (a new reference), or null without one: never one that
// GLib would start itself.
GDBusConnection* session_bus() {
    if (!platform::session_bus_available() || platform::gio_calls() == nullptr)
        return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = platform::gio().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return bus;
}

// Takes a value out of however many variants wrap it; consumes `value`.
GVariant* unwrap(GVariant* value) {
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    return value;
}

// A boolean setting as the desktop portal answers it; nothing without a
// portal, or when the portal does not know it. The portals of other
// desktops than GNOME answer GNOME's interface keys too.
std::optional<bool> portal_flag(const char* name_space, const char* key) {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr)
        return std::nullopt;
    std::optional<bool> result;
    // ReadOne answers the value in one variant; Read, all that older portals
    // have, in two.
    for (const char* method : {"ReadOne", "Read"}) {
        GError* error = nullptr;
        GVariant* reply = platform::gio().g_dbus_connection_call_sync(
            bus, kPortalService, kPortalPath, kPortalInterface, method,
            g_variant_new("(ss)", name_space, key), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            kPortalTimeoutMs, nullptr, &error);
        if (reply == nullptr) {
            const bool older = g_error_matches(error, platform::gio().g_dbus_error_quark(),
                                               G_DBUS_ERROR_UNKNOWN_METHOD);
            g_clear_error(&error);
            if (older)
                continue;
            break;
        }
        GVariant* value = unwrap(g_variant_get_child_value(reply, 0));
        g_variant_unref(reply);
        if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            result = g_variant_get_boolean(value) != 0;
        if (value != nullptr)
            g_variant_unref(value);
        break;
    }
    platform::gio().g_object_unref(bus);
    return result;
}

// The settings object of a schema that is installed and has `key`; null when
// this desktop has no such setting. Looking a schema up first matters:
// GSettings ends the process when asked for one that does not exist.
GSettings* open_settings(const char* schema_id, const char* key) {
    if (platform::gio_calls() == nullptr)
        return nullptr;
    GSettingsSchemaSource* source = platform::gio().g_settings_schema_source_get_default();
    if (source == nullptr)
        return nullptr;
    GSettingsSchema* schema =
        platform::gio().g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (schema == nullptr)
        return nullptr;
    const bool has_key = platform::gio().g_settings_schema_has_key(schema, key) != 0;
    GSettings* settings =
        has_key ? platform::gio().g_settings_new_full(schema, nullptr, nullptr) : nullptr;
    platform::gio().g_settings_schema_unref(schema);
    return settings;
}

// A boolean setting; `absent` when the desktop lacks it.
bool read_flag(const char* schema_id, const char* key, bool absent) {
    GSettings* settings = open_settings(schema_id, key);
    if (settings == nullptr)
        return absent;
    const bool value = platform::gio().g_settings_get_boolean(settings, key) != 0;
    platform::gio().g_object_unref(settings);
    return value;
}

class GnomeSettings final : public DesktopSettings {
  public:
    GnomeSettings() : context_(g_main_context_new()) {}
    ~GnomeSettings() override {
        close_watch();
        g_main_context_unref(context_);
    }
    GnomeSettings(const GnomeSettings&) = delete;
    GnomeSettings& operator=(const GnomeSettings&) = delete;

    std::optional<bool> client_area_animation() override {
        if (auto from_portal = portal_flag(kInterfaceSchema, kAnimationsKey))
            return from_portal;
        return read_flag(kInterfaceSchema, kAnimationsKey, true);
    }
    std::optional<bool> high_contrast() override {
        return read_flag(kA11ySchema, kHighContrastKey, false);
    }

    base::Status open_watch() override {
        // The settings objects deliver their change signals to the context
        // that is the thread default when they are made.
        g_main_context_push_thread_default(context_);
        interface_ = open_settings(kInterfaceSchema, kAnimationsKey);
        a11y_ = open_settings(kA11ySchema, kHighContrastKey);
        pushed_ = true;
        // A key is followed only once it has been read. Changes arrive over
        // the session bus: without one there are none to follow, and asking
        // would make GLib start a bus.
        if (platform::session_bus_available()) {
            watch(interface_, kAnimationsKey);
            watch(a11y_, kHighContrastKey);
        }
        // The portal's announcements reach this context too.
        bus_ = session_bus();
        if (bus_ != nullptr) {
            portal_subscription_ = platform::gio().g_dbus_connection_signal_subscribe(
                bus_, kPortalService, kPortalInterface, "SettingChanged", kPortalPath,
                kInterfaceSchema, G_DBUS_SIGNAL_FLAGS_NONE, &GnomeSettings::on_portal_changed, this,
                nullptr);
        }
        return base::ok();
    }

    void run_watch(const std::function<void()>& changed) override {
        changed_ = &changed;
        while (!stopped_.load()) g_main_context_iteration(context_, TRUE);
        changed_ = nullptr;
    }

    void close_watch() override {
        if (bus_ != nullptr) {
            if (portal_subscription_ != 0)
                platform::gio().g_dbus_connection_signal_unsubscribe(bus_, portal_subscription_);
            portal_subscription_ = 0;
            platform::gio().g_object_unref(bus_);
            bus_ = nullptr;
        }
        for (GSettings** settings : {&interface_, &a11y_}) {
            if (*settings != nullptr) {
                platform::gio().g_signal_handlers_disconnect_matched(*settings, G_SIGNAL_MATCH_DATA,
                                                                     0, 0, nullptr, nullptr, this);
                platform::gio().g_object_unref(*settings);
                *settings = nullptr;
            }
        }
        if (pushed_) {
            g_main_context_pop_thread_default(context_);
            pushed_ = false;
        }
    }

    void stop() override {
        stopped_.store(true);
        g_main_context_wakeup(context_);
    }

  private:
    void watch(GSettings* settings, const char* key) {
        if (settings == nullptr)
            return;
        (void)platform::gio().g_settings_get_boolean(settings, key);
        const std::string signal = std::string("changed::") + key;
        platform::gio().g_signal_connect_data(settings, signal.c_str(),
                                              G_CALLBACK(&GnomeSettings::on_changed), this, nullptr,
                                              GConnectFlags{});
    }

    static void on_changed(GSettings*, const gchar*, gpointer self) {
        auto* me = static_cast<GnomeSettings*>(self);
        if (me->changed_ != nullptr && *me->changed_)
            (*me->changed_)();
    }

    // SettingChanged (namespace, key, value) of the interface namespace.
    static void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
            return;
        const gchar* key = nullptr;
        g_variant_get_child(parameters, 1, "&s", &key);
        if (key != nullptr && std::string_view(key) == kAnimationsKey)
            on_changed(nullptr, key, self);
    }

    GMainContext* context_;
    GSettings* interface_ = nullptr;
    GSettings* a11y_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint portal_subscription_ = 0;
    bool pushed_ = false;
    std::atomic<bool> stopped_{false};
    const std::function<void()>* changed_ = nullptr;
};

}  // namespace

std::shared_ptr<DesktopSettings> make_desktop_settings() {
    return std::make_shared<GnomeSettings>();
}

}  // namespace desktop_settings
