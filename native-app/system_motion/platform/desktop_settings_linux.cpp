#include <gio/gio.h>

#include <QAbstractEventDispatcher>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native-app/system_motion/platform/desktop_settings.hpp"
#include "native-core/platform/gio_calls.hpp"
#include "native-core/platform/session_bus.hpp"
#include "native-ui/kit/platform/portal_settings.hpp"

namespace desktop_settings {
namespace {

namespace portal = ui::platform::portal_settings;

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";
constexpr const char* kA11ySchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kHighContrastKey = "high-contrast";

constexpr int kPortalTimeoutMs = 2000;

// ---------------------------------------------------------------------------
// The desktop portal, through the toolkit's D-Bus client: no GIO.

// A name of its own for each settings object's connection to the session
// bus, so that closing one never closes another's.
QString next_connection_name() {
    static std::atomic<int> next{0};
    return QStringLiteral("walkora-desktop-settings-%1").arg(next.fetch_add(1));
}

// The portal's Settings on a connection of this object's own, opened by the
// first read to the session's bus as the environment names it then (the
// bus library would keep the first address it read for the whole process),
// and never to one that the bus library would start itself.
class PortalClient {
  public:
    PortalClient() : name_(next_connection_name()) {}
    ~PortalClient() {
        if (opened_)
            QDBusConnection::disconnectFromBus(name_);
    }
    PortalClient(const PortalClient&) = delete;
    PortalClient& operator=(const PortalClient&) = delete;

    // The connection; none without a session bus or when it cannot be
    // reached.
    std::optional<QDBusConnection> connection() {
        std::lock_guard lock(mutex_);
        if (!opened_) {
            const auto address = platform::session_bus_address();
            if (!address)
                return std::nullopt;
            opened_ = true;
            connection_ = QDBusConnection::connectToBus(QString::fromStdString(*address), name_);
        }
        if (!connection_ || !connection_->isConnected())
            return std::nullopt;
        return connection_;
    }

    // A boolean setting as the portal answers it; nothing without a portal,
    // or when the portal does not know it. The portals of other desktops
    // than GNOME answer GNOME's interface keys too.
    std::optional<bool> read(const char* name_space, const char* key) {
        auto bus = connection();
        if (!bus)
            return std::nullopt;
        // ReadOne answers the value in one variant; Read, all that older
        // portals have, in two.
        for (const char* method : {"ReadOne", "Read"}) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                portal::kService, portal::kPath, portal::kInterface, QString::fromLatin1(method));
            call << QString::fromLatin1(name_space) << QString::fromLatin1(key);
            const QDBusMessage reply = bus->call(call, QDBus::Block, kPortalTimeoutMs);
            if (reply.type() == QDBusMessage::ErrorMessage &&
                reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
                continue;
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return std::nullopt;
            const QVariant value = portal::unwrap(reply.arguments().constFirst());
            if (value.metaType().id() != QMetaType::Bool)
                return std::nullopt;
            return value.toBool();
        }
        return std::nullopt;
    }

  private:
    QString name_;
    std::mutex mutex_;
    bool opened_ = false;
    std::optional<QDBusConnection> connection_;
};

// Receives the portal's SettingChanged on the watching thread.
class PortalReceiver final : public QObject {
    Q_OBJECT

  public:
    explicit PortalReceiver(std::function<void()> changed) : changed_(std::move(changed)) {}

  public slots:
    // (namespace, key, value): the animation setting of the interface
    // namespace is the one followed.
    void setting_changed(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 2 || args[0].toString() != QLatin1String(kInterfaceSchema) ||
            args[1].toString() != QLatin1String(kAnimationsKey))
            return;
        changed_();
    }

  private:
    std::function<void()> changed_;
};

// ---------------------------------------------------------------------------
// GNOME's settings through GSettings, GIO opened on first use.

bool has_text(const char* value) {
    return value != nullptr && *value != '\0';
}

// Whether GSettings can answer anything but the defaults of its schemas
// (which are the defaults below): a backend named in the environment, the
// user's dconf database, or a dconf profile that may name system databases.
// Without one, GIO is not opened for the settings at all.
bool settings_store_exists() {
    if (has_text(std::getenv("GSETTINGS_BACKEND")) || has_text(std::getenv("DCONF_PROFILE")))
        return true;
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); has_text(xdg) && *xdg == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"); has_text(home) && *home == '/')
        config = fs::path(home) / ".config";
    if (!config.empty() && fs::exists(config / "dconf" / "user", error))
        return true;
    if (fs::exists("/etc/dconf/profile/user", error))
        return true;
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view dirs = has_text(data_dirs) ? data_dirs : "/usr/local/share:/usr/share";
    while (!dirs.empty()) {
        const std::size_t end = dirs.find(':');
        const std::string_view dir = dirs.substr(0, end);
        if (!dir.empty() && dir.front() == '/' &&
            fs::exists(fs::path(dir) / "dconf" / "profile" / "user", error))
            return true;
        dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
    }
    return false;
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
    if (!settings_store_exists())
        return absent;
    GSettings* settings = open_settings(schema_id, key);
    if (settings == nullptr)
        return absent;
    const bool value = platform::gio().g_settings_get_boolean(settings, key) != 0;
    platform::gio().g_object_unref(settings);
    return value;
}

// ---------------------------------------------------------------------------

class LinuxDesktopSettings final : public DesktopSettings {
  public:
    LinuxDesktopSettings() : context_(g_main_context_new()) {}
    ~LinuxDesktopSettings() override {
        close_watch();
        g_main_context_unref(context_);
    }
    LinuxDesktopSettings(const LinuxDesktopSettings&) = delete;
    LinuxDesktopSettings& operator=(const LinuxDesktopSettings&) = delete;

    std::optional<bool> client_area_animation() override {
        if (auto from_portal = portal_.read(kInterfaceSchema, kAnimationsKey))
            return from_portal;
        return read_flag(kInterfaceSchema, kAnimationsKey, true);
    }
    std::optional<bool> high_contrast() override {
        if (auto from_portal = portal_.read(kA11ySchema, kHighContrastKey))
            return from_portal;
        return read_flag(kA11ySchema, kHighContrastKey, false);
    }

    base::Status open_watch() override {
        // Changes arrive over the session bus: without one there are none
        // to follow, and asking would make GLib start a bus. GSettings is
        // followed only where it answers the readings, that is where there
        // is no portal and a settings store exists; else the portal's
        // announcements are followed, without GIO.
        if (platform::session_bus_available() && settings_store_exists() &&
            !portal_.read(kInterfaceSchema, kAnimationsKey)) {
            open_gsettings_watch();
        } else {
            open_portal_watch();
        }
        return base::ok();
    }

    void run_watch(const std::function<void()>& changed) override {
        changed_ = &changed;
        if (gsettings_watch_) {
            while (!stopped_.load()) g_main_context_iteration(context_, TRUE);
        } else if (dispatcher_ != nullptr) {
            while (!stopped_.load()) loop_->processEvents(QEventLoop::WaitForMoreEvents);
        } else {
            // No event loop for this thread (a program without the
            // toolkit's application): only `stop` is waited for.
            while (!stopped_.load()) g_main_context_iteration(context_, TRUE);
        }
        changed_ = nullptr;
    }

    void close_watch() override {
        close_portal_watch();
        for (GSettings** settings : {&interface_, &a11y_}) {
            if (*settings != nullptr) {
                platform::gio().g_signal_handlers_disconnect_matched(*settings, G_SIGNAL_MATCH_DATA,
                                                                     0, 0, nullptr, nullptr, this);
                platform::gio().g_object_unref(*settings);
                *settings = nullptr;
            }
        }
        if (gsettings_watch_) {
            g_main_context_pop_thread_default(context_);
            gsettings_watch_ = false;
        }
    }

    void stop() override {
        stopped_.store(true);
        g_main_context_wakeup(context_);
        std::lock_guard lock(dispatcher_mutex_);
        if (dispatcher_ != nullptr)
            dispatcher_->wakeUp();
    }

  private:
    void open_gsettings_watch() {
        // The settings objects deliver their change signals to the context
        // that is the thread default when they are made.
        g_main_context_push_thread_default(context_);
        gsettings_watch_ = true;
        interface_ = open_settings(kInterfaceSchema, kAnimationsKey);
        a11y_ = open_settings(kA11ySchema, kHighContrastKey);
        watch(interface_, kAnimationsKey);
        watch(a11y_, kHighContrastKey);
    }

    // The toolkit's event loop of this thread delivers the announcements;
    // without a bus it only waits for `stop`.
    void open_portal_watch() {
        loop_ = std::make_unique<QEventLoop>();
        receiver_ = std::make_unique<PortalReceiver>([this] { notify(); });
        if (auto bus = portal_.connection()) {
            subscribed_ = bus->connect(portal::kService, portal::kPath, portal::kInterface,
                                       portal::kChangedSignal, receiver_.get(),
                                       SLOT(setting_changed(QDBusMessage)));
        }
        std::lock_guard lock(dispatcher_mutex_);
        dispatcher_ = QAbstractEventDispatcher::instance();
    }

    void close_portal_watch() {
        {
            std::lock_guard lock(dispatcher_mutex_);
            dispatcher_ = nullptr;
        }
        if (subscribed_) {
            if (auto bus = portal_.connection())
                bus->disconnect(portal::kService, portal::kPath, portal::kInterface,
                                portal::kChangedSignal, receiver_.get(),
                                SLOT(setting_changed(QDBusMessage)));
            subscribed_ = false;
        }
        receiver_.reset();
        loop_.reset();
    }

    void watch(GSettings* settings, const char* key) {
        if (settings == nullptr)
            return;
        // A key is followed only once it has been read.
        (void)platform::gio().g_settings_get_boolean(settings, key);
        const std::string signal = std::string("changed::") + key;
        platform::gio().g_signal_connect_data(settings, signal.c_str(),
                                              G_CALLBACK(&LinuxDesktopSettings::on_changed), this,
                                              nullptr, GConnectFlags{});
    }

    void notify() {
        if (changed_ != nullptr && *changed_)
            (*changed_)();
    }

    static void on_changed(GSettings*, const gchar*, gpointer self) {
        static_cast<LinuxDesktopSettings*>(self)->notify();
    }

    PortalClient portal_;
    // The GSettings watch.
    GMainContext* context_;
    GSettings* interface_ = nullptr;
    GSettings* a11y_ = nullptr;
    bool gsettings_watch_ = false;
    // The portal watch.
    std::unique_ptr<QEventLoop> loop_;
    std::unique_ptr<PortalReceiver> receiver_;
    bool subscribed_ = false;
    std::mutex dispatcher_mutex_;
    QAbstractEventDispatcher* dispatcher_ = nullptr;

    std::atomic<bool> stopped_{false};
    const std::function<void()>* changed_ = nullptr;
};

}  // namespace

std::shared_ptr<DesktopSettings> make_desktop_settings() {
    return std::make_shared<LinuxDesktopSettings>();
}

}  // namespace desktop_settings

#include "desktop_settings_linux.moc"
