// The displays as the window host sees them, and the ids and identities
// that remembered placements are keyed by (declared in window.hpp).
#include <QByteArray>
#include <QGuiApplication>
#include <QScreen>
#include <QUuid>

#include "native-ui/kit/window/qt_convert.hpp"
#include "native-ui/kit/window/window.hpp"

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

}  // namespace ui
