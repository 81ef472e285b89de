// GIO and GObject, opened on first use (see shared_library.hpp): the BlueZ
// central when a device is first used and the desktop's settings watch on
// its own thread call them through this table. GLib itself is not in it:
// the toolkit maps it at start anyway.
#pragma once

#include <gio/gio.h>

#include "native-core/platform/shared_library.hpp"

namespace platform {

#define WALKORA_GIO_CALLS(X)                  \
    X(g_object_ref)                           \
    X(g_object_unref)                         \
    X(g_signal_connect_data)                  \
    X(g_signal_handler_disconnect)            \
    X(g_signal_handlers_disconnect_matched)   \
    X(g_cancellable_new)                      \
    X(g_cancellable_cancel)                   \
    X(g_cancellable_is_cancelled)             \
    X(g_bus_get_sync)                         \
    X(g_dbus_address_get_for_bus_sync)        \
    X(g_dbus_connection_new_for_address_sync) \
    X(g_dbus_connection_is_closed)            \
    X(g_dbus_connection_close_sync)           \
    X(g_dbus_connection_call)                 \
    X(g_dbus_connection_call_finish)          \
    X(g_dbus_connection_call_sync)            \
    X(g_dbus_connection_signal_subscribe)     \
    X(g_dbus_connection_signal_unsubscribe)   \
    X(g_dbus_error_is_remote_error)           \
    X(g_dbus_error_get_remote_error)          \
    X(g_dbus_error_strip_remote_error)        \
    X(g_dbus_error_quark)                     \
    X(g_settings_schema_source_get_default)   \
    X(g_settings_schema_source_lookup)        \
    X(g_settings_schema_has_key)              \
    X(g_settings_schema_unref)                \
    X(g_settings_new_full)                    \
    X(g_settings_get_boolean)

struct GioCalls {
    WALKORA_GIO_CALLS(WALKORA_TABLE_MEMBER)
};

// The table, opening GIO the first time; null when it cannot be opened.
const GioCalls* gio_calls();

// The table where a GIO object already exists, which proves it is there.
const GioCalls& gio();

}  // namespace platform
