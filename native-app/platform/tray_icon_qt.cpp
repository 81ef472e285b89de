/*
 * Shows a tray icon with its context menu through Qt, and reports when a desktop able to show one
 * may have turned up. A caller asks host_available first; while that answers false, watch_host
 * hands out an object that calls back on D-Bus or X11 announcements, and each callback is the
 * moment to ask again. create then builds menu and icon as one object, whose clicks leave through
 * the two handlers and whose entries are changed later by id. create puts the availability
 * question to Qt directly, so it belongs after a true answer from host_available.
 */
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <map>

#include "native-app/platform/tray_icon.hpp"
#include "native-app/platform/x_tray_selection.hpp"

namespace tray_icon {
namespace {

const char* const kWatcherService = "org.kde.StatusNotifierWatcher";
const char* const kWatcherPath = "/StatusNotifierWatcher";
const char* const kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr int kWatcherCallTimeoutMs = 1000;

bool on_x11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Whether a StatusNotifierWatcher runs on the session bus with a host
// registered to it. The bus is asked first, so a watcher that is only
// activatable is not started by the question.
bool status_notifier_host_registered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QDBusConnectionInterface* names = bus.interface();
    // A failed query counts as not registered, because the reply's value is then a default false.
    if (names == nullptr || !names->isServiceRegistered(QString(kWatcherService)).value())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString(kWatcherInterface) << QString("IsStatusNotifierHostRegistered");
    // Blocks the calling thread, for at most one second if the watcher does not answer.
    const QDBusMessage reply = bus.call(get, QDBus::Block, kWatcherCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Properties.Get wraps the property in a variant, so it is unwrapped once before the
    // conversion; a value that is no boolean at all reads as false.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

// Calls back when a watcher appears or a host registers on the session bus,
// and when a tray host announces that it took the X tray selection.
class QtHostWatch final : public QObject, public HostWatch, public QAbstractNativeEventFilter {
    Q_OBJECT

  public:
    explicit QtHostWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

    ~QtHostWatch() override {
        // The flags record which hooks start() really set, so a watch that found nothing to follow
        // undoes nothing. The QDBusServiceWatcher needs no step here: it is a child of this object
        // and is deleted with it.
        if (filtering_)
            QCoreApplication::instance()->removeNativeEventFilter(this);
        if (listening_)
            QDBusConnection::sessionBus().disconnect(
                kWatcherService, kWatcherPath, kWatcherInterface, "StatusNotifierHostRegistered",
                this, SLOT(host_registered()));
    }

    // Whether anything could be followed.
    bool start() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            auto* watcher = new QDBusServiceWatcher(
                QString(kWatcherService), bus, QDBusServiceWatcher::WatchForRegistration, this);
            QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, this,
                             [this] { on_change_(); });
            // The slot is named by a string, so a renamed host_registered would still compile and
            // fail only at run time. The destructor must pass the same arguments to take the
            // subscription back.
            listening_ = bus.connect(kWatcherService, kWatcherPath, kWatcherInterface,
                                     "StatusNotifierHostRegistered", this, SLOT(host_registered()));
            // Set even if the signal subscription failed, since the service watcher alone still
            // reports a new StatusNotifierWatcher.
            watching_bus_ = true;
        }
        if (on_x11()) {
            if (auto atoms = platform::x_tray_selection_atoms()) {
                // Stored before the filter goes in, so that no event is compared with unset atoms.
                atoms_ = *atoms;
                QCoreApplication::instance()->installNativeEventFilter(this);
                filtering_ = true;
            }
        }
        return watching_bus_ || filtering_;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client with SendEvent, as tray announcements
        // are; without the mask they would not match.
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        // In a MANAGER message, data32[0] is a timestamp and data32[1] the selection taken.
        // Managers of other selections send the same message type, so both atoms are compared.
        if (client->format == 32 && client->type == atoms_.manager &&
            client->data.data32[1] == atoms_.selection) {
            // Once Qt has seen the announcement too.
            QTimer::singleShot(0, this, [this] { on_change_(); });
        }
        // False leaves the event to Qt, which needs the announcement for its own tray icon.
        return false;
    }

  public slots:
    void host_registered() { on_change_(); }

  private:
    std::function<void()> on_change_;
    platform::TraySelectionAtoms atoms_;
    bool watching_bus_ = false;
    bool listening_ = false;
    bool filtering_ = false;
};

class QtTrayIcon final : public TrayIcon {
  public:
    QtTrayIcon(const IconSpec& spec, MenuHandler on_menu, IconHandler on_icon)
        : on_menu_(std::move(on_menu)), on_icon_(std::move(on_icon)) {
        add_entries(menu_, spec.menu);
        // This QImage only borrows the bytes of spec, row stride width * 4 (128 for a width of
        // 32). create has checked the buffer's size, and copy() below gives the pixmap pixels that
        // do not depend on spec.
        const QImage image(spec.image.rgba.data(), static_cast<int>(spec.image.width),
                           static_cast<int>(spec.image.height),
                           static_cast<qsizetype>(spec.image.width) * 4, QImage::Format_RGBA8888);
        icon_.setIcon(QIcon(QPixmap::fromImage(image.copy())));
        icon_.setToolTip(QString::fromStdString(spec.tooltip));
        icon_.setContextMenu(&menu_);
        // The menu's owner id, where the tray host shows one.
        menu_.setObjectName(QString::fromStdString(spec.identifier));
        QObject::connect(&icon_, &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             switch (reason) {
                                 case QSystemTrayIcon::Trigger:
                                     on_icon_(IconClick::LeftRelease);
                                     break;
                                 case QSystemTrayIcon::DoubleClick:
                                     on_icon_(IconClick::DoubleClick);
                                     break;
                                 case QSystemTrayIcon::Context:
                                     on_icon_(IconClick::RightRelease);
                                     break;
                                 case QSystemTrayIcon::MiddleClick:
                                     on_icon_(IconClick::Middle);
                                     break;
                                 default:
                                     on_icon_(IconClick::Other);
                                     break;
                             }
                         });
        // Shown last, so the icon appears with its image, menu and click handler in place.
        icon_.show();
    }

    void set_label(std::string_view item_id, const std::string& label) override {
        if (QAction* action = find(item_id))
            action->setText(QString::fromStdString(label));
    }
    void set_enabled(std::string_view item_id, bool enabled) override {
        if (QAction* action = find(item_id))
            action->setEnabled(enabled);
    }
    void set_checked(std::string_view item_id, bool checked) override {
        if (QAction* action = find(item_id))
            action->setChecked(checked);
    }

  private:
    void add_entries(QMenu& menu, const std::vector<MenuEntry>& entries) {
        for (const MenuEntry& entry : entries) {
            // Labels are plain text: no '&' becomes an accelerator.
            QString label = QString::fromStdString(entry.label).replace('&', "&&");
            if (entry.kind == MenuEntry::Kind::Submenu) {
                QMenu* submenu = menu.addMenu(label);
                submenu->setEnabled(entry.enabled);
                add_entries(*submenu, entry.children);
                continue;
            }
            QAction* action = menu.addAction(label);
            action->setEnabled(entry.enabled);
            if (entry.kind == MenuEntry::Kind::Check) {
                action->setCheckable(true);
                action->setChecked(entry.checked);
            }
            // Copied into the lambda, because the entries of spec are gone by the time an item is
            // clicked.
            const std::string id = entry.id;
            // triggered fires on the user's choice but not on setChecked, so set_checked never
            // comes back as a menu click.
            QObject::connect(action, &QAction::triggered, [this, id] { on_menu_(id); });
            // emplace keeps the first action of a repeated id: both items report that id, but the
            // setters reach the first alone. Submenus are not entered, so they cannot be changed
            // by id.
            actions_.emplace(id, action);
        }
    }

    QAction* find(std::string_view id) {
        auto it = actions_.find(std::string(id));
        return it == actions_.end() ? nullptr : it->second;
    }

    MenuHandler on_menu_;
    IconHandler on_icon_;
    // Declared before icon_ so that it is destroyed after it: setContextMenu takes no ownership,
    // and the icon must not outlive its menu. The handlers above outlive both.
    QMenu menu_;
    QSystemTrayIcon icon_;
    std::map<std::string, QAction*> actions_;  // owned by the menus
};

class QtTrayLibrary final : public TrayLibrary {
  public:
    bool host_available() override {
        // Qt settles at its first question whether the session bus has a
        // tray, for the rest of the process: asked before a host is there,
        // it would never use one that comes later. So it is asked once a
        // host is seen, or at once where nothing can be seen.
        static bool asked = false;
        // With neither a session bus nor X11 there is nothing to probe, and Qt is asked at once.
        // Otherwise a false here leaves asked unset, so the next call probes again; after the
        // first true probe, Qt alone answers for the whole process.
        if (!asked && (QDBusConnection::sessionBus().isConnected() || on_x11()) &&
            !status_notifier_host_registered() && !platform::x_tray_selection_owned())
            return false;
        asked = true;
        return QSystemTrayIcon::isSystemTrayAvailable();
    }

    std::unique_ptr<HostWatch> watch_host(std::function<void()> on_change) override {
        auto watch = std::make_unique<QtHostWatch>(std::move(on_change));
        if (!watch->start())
            return nullptr;
        return watch;
    }

    base::Result<std::unique_ptr<TrayIcon>> create(IconSpec spec, MenuHandler on_menu,
                                                   IconHandler on_icon) override {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return base::fail(std::string("No notification area is available on this desktop."));
        // A 32 by 32 image must carry exactly 4096 bytes. The cast comes before the multiplication
        // so that large sizes do not wrap in 32 bits.
        if (spec.image.rgba.size() !=
            static_cast<std::size_t>(spec.image.width) * spec.image.height * 4)
            return base::fail(std::string("The tray icon image is malformed."));
        return std::unique_ptr<TrayIcon>(
            std::make_unique<QtTrayIcon>(spec, std::move(on_menu), std::move(on_icon)));
    }
};

}  // namespace

std::shared_ptr<TrayLibrary> make_tray_library() {
    return std::make_shared<QtTrayLibrary>();
}

}  // namespace tray_icon

#include "tray_icon_qt.moc"
