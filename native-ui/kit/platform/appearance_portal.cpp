/*
 * Asks the desktop portal for the colour scheme once and then follows its change signal, keeping
 * the answer as one bool that starts out light. The reply and the signal take the same path:
 * unwrap digs out the number, and apply stores it and tells the listener if the appearance
 * changed. Without a session bus neither is set up, so the appearance stays light.
 */
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>
#include <utility>

#include "native-ui/kit/platform/appearance.hpp"

namespace ui::platform {
namespace {

const char* const kService = "org.freedesktop.portal.Desktop";
const char* const kPath = "/org/freedesktop/portal/desktop";
const char* const kInterface = "org.freedesktop.portal.Settings";
const char* const kNamespace = "org.freedesktop.appearance";
const char* const kKey = "color-scheme";
constexpr int kReadTimeoutMs = 2000;

// Read answers the value wrapped in one variant more than ReadOne and the
// signal do; unwrap however many there are.
std::optional<std::uint32_t> unwrap(QVariant value) {
    // Two wrappers around 1 take two passes and leave the plain 1; the bound of four stops the
    // peeling on deeper nesting.
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        QDBusVariant inner;
        value.value<QDBusArgument>() >> inner;
        value = inner.variant();
    }
    bool ok = false;
    const uint v = value.toUInt(&ok);
    // A value that is no number gives nothing, so the caller keeps the current appearance instead
    // of taking a 0 for light.
    if (!ok)
        return std::nullopt;
    return v;
}

class PortalAppearance final : public QObject, public AppearanceSource {
    Q_OBJECT

  public:
    PortalAppearance() {
        if (!QDBusConnection::sessionBus().isConnected())
            return;
        // Subscribing before reading leaves no gap in which a change could go unnoticed.
        listen();
        read();
    }

    bool dark() const override { return dark_; }
    // The listener is not called with the current state here, so a caller that needs it must also
    // ask dark().
    void set_listener(std::function<void(bool)> listener) override {
        listener_ = std::move(listener);
    }

  private slots:
    // Takes the whole message: a slot with a QDBusVariant parameter is
    // refused by the bus connection until QtDBus has registered its types.
    void setting_changed(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        // The signal also reports other settings, so both namespace and key must match before the
        // value is used.
        if (args.size() < 3 || args[0].toString() != QLatin1String(kNamespace) ||
            args[1].toString() != QLatin1String(kKey)) {
            return;
        }
        if (auto v = unwrap(args[2]))
            apply(*v);
    }

  private:
    void listen() {
        QDBusConnection::sessionBus().connect(kService, kPath, kInterface, "SettingChanged", this,
                                              SLOT(setting_changed(QDBusMessage)));
    }

    void read() {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
        message << QString(kNamespace) << QString(kKey);
        auto* watcher = new QDBusPendingCallWatcher(
            QDBusConnection::sessionBus().asyncCall(message, kReadTimeoutMs), this);
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
                // Deferred, because the watcher is still emitting finished when this runs.
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                // An error or a timeout leaves the appearance as it was.
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                    return;
                if (auto v = unwrap(reply.arguments().constFirst()))
                    apply(*v);
            });
    }

    void apply(std::uint32_t value) {
        const bool dark = color_scheme_is_dark(value);
        if (dark == dark_)
            return;
        // Stored before the call, so a listener that asks dark() sees the new value.
        dark_ = dark;
        if (listener_)
            listener_(dark_);
    }

    bool dark_ = false;
    std::function<void(bool)> listener_;
};

}  // namespace

bool color_scheme_is_dark(std::uint32_t value) {
    return value == 1;
}

std::shared_ptr<AppearanceSource> make_portal_appearance_source() {
    return std::make_shared<PortalAppearance>();
}

}  // namespace ui::platform

#include "appearance_portal.moc"
