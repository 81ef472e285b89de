// The displays as the window host sees them, the ids and identities that
// remembered placements are keyed by (declared in window.hpp), and the
// host's watch over its own display: a change of it is told once a burst.
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QUuid>

#include "native-ui/kit/window/qt_convert.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/kit/window/window_host.hpp"

namespace ui {

std::uint64_t display_id_for_name(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string display_identity(std::string_view name, std::string_view serial) {
    // The namespace of display identities; fixed forever, since remembered
    // window placements are keyed by the identities derived from it.
    static const QUuid kNamespace(QStringLiteral("5d0b6c1e-8f37-4a59-9c1d-2b7e4f0a6d93"));
    QByteArray data(name.data(), static_cast<qsizetype>(name.size()));
    data.append('\0');  // "ab" + "c" and "a" + "bc" stay apart
    data.append(serial.data(), static_cast<qsizetype>(serial.size()));
    return QUuid::createUuidV5(kNamespace, data).toString(QUuid::WithoutBraces).toStdString();
}

std::vector<DisplayInfo> displays() {
    std::vector<DisplayInfo> out;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* s : QGuiApplication::screens()) {
        DisplayInfo d;
        d.id = display_id_for_name(s->name().toStdString());
        d.identity = display_identity(s->name().toStdString(), s->serialNumber().toStdString());
        d.bounds = qt_convert::from_qrect(s->geometry());
        d.available = qt_convert::from_qrect(s->availableGeometry());
        d.scale_factor = static_cast<float>(s->devicePixelRatio());
        d.primary = s == primary;
        if (d.primary) {
            out.insert(out.begin(), d);
        } else {
            out.push_back(d);
        }
    }
    return out;
}

// The displays as a whole: one added, removed or made the primary one
// matters only when it is the window's own.
void Window::Host::watch_displays() {
    primary_screen = QGuiApplication::primaryScreen();
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    QObject::connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* added) {
        if (added == screen())
            queue_display_notice();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, this, [this](QScreen* removed) {
        if (removed == watched_screen || removed == screen())
            queue_display_notice();
    });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, this, [this](QScreen* primary) {
        const bool concerns = primary == screen() || primary_screen == screen();
        primary_screen = primary;
        if (concerns)
            queue_display_notice();
    });
    follow_screen(screen());
}

// The platform window exists once the widget is shown; from then on its
// moves between displays are followed.
void Window::Host::watch_window_screen() {
    QWindow* handle = windowHandle();
    if (handle == nullptr || handle == watched_window)
        return;
    watched_window = handle;
    QObject::connect(handle, &QWindow::screenChanged, this, [this](QScreen* now) {
        follow_screen(now);
        queue_display_notice();
    });
    follow_screen(handle->screen());
}

// Listens to the bounds and the work area of the window's display only.
void Window::Host::follow_screen(QScreen* now) {
    if (now == watched_screen && !screen_connections.empty())
        return;
    for (const QMetaObject::Connection& c : screen_connections) QObject::disconnect(c);
    screen_connections.clear();
    watched_screen = now;
    if (now == nullptr)
        return;
    screen_connections.push_back(
        QObject::connect(now, &QScreen::geometryChanged, this, [this] { queue_display_notice(); }));
    screen_connections.push_back(QObject::connect(now, &QScreen::availableGeometryChanged, this,
                                                  [this] { queue_display_notice(); }));
}

// Told on the next turn of the event loop, once for a burst: by then the
// framework has moved the window off a display that went away.
void Window::Host::queue_display_notice() {
    if (display_notice_queued)
        return;
    display_notice_queued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            display_notice_queued = false;
            display.notify();
        },
        Qt::QueuedConnection);
}

}  // namespace ui
