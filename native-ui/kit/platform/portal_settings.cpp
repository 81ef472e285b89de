/*
 * Peels up to four nested variants off a D-Bus value, then opens one still in marshalled form; a
 * plain number comes back unchanged.
 */
#include "native-ui/kit/platform/portal_settings.hpp"

#include <QDBusArgument>
#include <QDBusVariant>

namespace ui::platform::portal_settings {

QVariant unwrap(QVariant value) {
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        QDBusVariant inner;
        value.value<QDBusArgument>() >> inner;
        value = inner.variant();
    }
    return value;
}

}  // namespace ui::platform::portal_settings
