#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/desktop_settings.hpp"

namespace desktop_settings {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";
constexpr const char* kA11ySchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kHighContrastKey = "high-contrast";

// The settings object of a schema that is installed and has `key`; null when
// this desktop has no such setting. Looking a schema up first matters:
// GSettings ends the process when asked for one that does not exist.
GSettings* open_settings(const char* schema_id, const char* key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr)
        return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (schema == nullptr)
        return nullptr;
    const bool has_key = g_settings_schema_has_key(schema, key) != 0;
    GSettings* settings = has_key ? g_settings_new_full(schema, nullptr, nullptr) : nullptr;
    g_settings_schema_unref(schema);
    return settings;
}

// A boolean setting; `absent` when the desktop lacks it.
bool read_flag(const char* schema_id, const char* key, bool absent) {
    GSettings* settings = open_settings(schema_id, key);
    if (settings == nullptr)
        return absent;
    const bool value = g_settings_get_boolean(settings, key) != 0;
    g_object_unref(settings);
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
        // A key is followed only once it has been read.
        watch(interface_, kAnimationsKey);
        watch(a11y_, kHighContrastKey);
        return base::ok();
    }

    void run_watch(const std::function<void()>& changed) override {
        changed_ = &changed;
        while (!stopped_.load()) g_main_context_iteration(context_, TRUE);
        changed_ = nullptr;
    }

    void close_watch() override {
        for (GSettings** settings : {&interface_, &a11y_}) {
            if (*settings != nullptr) {
                g_signal_handlers_disconnect_by_data(*settings, this);
                g_object_unref(*settings);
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
        (void)g_settings_get_boolean(settings, key);
        const std::string signal = std::string("changed::") + key;
        g_signal_connect(settings, signal.c_str(), G_CALLBACK(&GnomeSettings::on_changed), this);
    }

    static void on_changed(GSettings*, const gchar*, gpointer self) {
        auto* me = static_cast<GnomeSettings*>(self);
        if (me->changed_ != nullptr && *me->changed_)
            (*me->changed_)();
    }

    GMainContext* context_;
    GSettings* interface_ = nullptr;
    GSettings* a11y_ = nullptr;
    bool pushed_ = false;
    std::atomic<bool> stopped_{false};
    const std::function<void()>* changed_ = nullptr;
};

}  // namespace

std::shared_ptr<DesktopSettings> make_desktop_settings() {
    return std::make_shared<GnomeSettings>();
}

}  // namespace desktop_settings
