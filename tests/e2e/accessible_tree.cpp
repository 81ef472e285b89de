/*
 * Copies an application's accessibility tree into plain nodes by blocking D-Bus calls. The
 * constructor asks the session bus where the accessibility bus is and keeps a connection to the
 * latter; `read` picks an application among the registry's children and walks it recursively.
 * `find` and `outline` then work on that copy without any bus traffic, while `press` goes back to
 * the bus with the name and path stored in a node. A failed call yields an empty value instead of
 * an error, so a tree can come back partial.
 */
#include "e2e/accessible_tree.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>

namespace e2e {
namespace {

// Bounds one call, not a whole read: a node takes up to four calls, so an application that stops
// answering can hold `read` for many times this.
constexpr int kCallTimeoutMs = 10000;
// Deep enough for the window's nesting; a cycle in a broken tree stops here.
constexpr int kMaxDepth = 40;

GDBusConnection* as_bus(void* bus) {
    return static_cast<GDBusConnection*>(bus);
}

// Gives a reply the caller must unref, or nullptr on any failure, a reply of another type than
// `reply_type` included. Floating `arguments` are consumed by the call.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* arguments,
               const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), path.c_str(), interface, method, arguments, reply_type,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    return reply;
}

// Takes over the reply and accepts nullptr, so a call can stand directly as its argument. A failed
// call and an empty text look the same to the caller.
std::string text_reply(GVariant* reply) {
    if (reply == nullptr)
        return {};
    const gchar* text = nullptr;
    // `&s` borrows the text from the reply, so it is copied before the unref.
    g_variant_get(reply, "(&s)", &text);
    std::string result = text != nullptr ? text : "";
    g_variant_unref(reply);
    return result;
}

// The name is a property, not a method, so the reply wraps it in a variant that carries a
// reference of its own to release. A value that is not a string gives an empty name.
std::string name_of(GDBusConnection* bus, const std::string& name, const std::string& path) {
    GVariant* reply =
        call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr)
        return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string result;
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        result = g_variant_get_string(value, nullptr);
    if (value != nullptr)
        g_variant_unref(value);
    g_variant_unref(reply);
    return result;
}

// Each child is a bus name with an object path, because a child may be served by another
// connection than its parent's.
std::vector<std::pair<std::string, std::string>> children_of(GDBusConnection* bus,
                                                             const std::string& name,
                                                             const std::string& path) {
    std::vector<std::pair<std::string, std::string>> children;
    GVariant* reply = call(bus, name, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr,
                           G_VARIANT_TYPE("(a(so))"));
    if (reply == nullptr)
        return children;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* child_name = nullptr;
    const gchar* child_path = nullptr;
    while (g_variant_iter_loop(iter, "(&s&o)", &child_name, &child_path))
        children.emplace_back(child_name, child_path);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return children;
}

// The AT-SPI state set: two 32-bit words of flags.
constexpr int kStateChecked = 4;
constexpr int kStateEnabled = 8;

// State 8 is bit 8 of word 0; a state 35 would be bit 3 of word 1. A missing word counts as unset,
// so after a failed call a node reads as neither enabled nor checked.
bool has_state(const std::vector<std::uint32_t>& words, int state) {
    const auto word = static_cast<std::size_t>(state / 32);
    return word < words.size() && (words[word] >> (state % 32) & 1u) != 0;
}

std::vector<std::uint32_t> states_of(GDBusConnection* bus, const std::string& name,
                                     const std::string& path) {
    std::vector<std::uint32_t> words;
    GVariant* reply = call(bus, name, path, "org.a11y.atspi.Accessible", "GetState", nullptr,
                           G_VARIANT_TYPE("(au)"));
    if (reply == nullptr)
        return words;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(au)", &iter);
    guint32 word = 0;
    while (g_variant_iter_loop(iter, "u", &word)) words.push_back(word);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return words;
}

// The node's own fields are filled before the depth check, so a node at depth 40 is still recorded
// and only its children are left out. Every value comes from a separate call, so a window that
// changes meanwhile can give a mixed picture.
AccessibleNode read_node(GDBusConnection* bus, const std::string& name, const std::string& path,
                         int depth) {
    AccessibleNode node;
    node.bus = name;
    node.path = path;
    node.name = name_of(bus, name, path);
    node.role = text_reply(call(bus, name, path, "org.a11y.atspi.Accessible", "GetRoleName",
                                nullptr, G_VARIANT_TYPE("(s)")));
    const std::vector<std::uint32_t> states = states_of(bus, name, path);
    node.enabled = has_state(states, kStateEnabled);
    node.checked = has_state(states, kStateChecked);
    if (depth >= kMaxDepth)
        return node;
    for (const auto& [child_name, child_path] : children_of(bus, name, path))
        node.children.push_back(read_node(bus, child_name, child_path, depth + 1));
    return node;
}

}  // namespace

// An empty `wanted_name` is contained in every name, so with both arguments empty this node itself
// matches. The result points into this tree and must not outlive it.
const AccessibleNode* AccessibleNode::find(std::string_view wanted_role,
                                           std::string_view wanted_name) const {
    if ((wanted_role.empty() || role == wanted_role) && name.find(wanted_name) != std::string::npos)
        return this;
    for (const AccessibleNode& child : children)
        if (const AccessibleNode* found = child.find(wanted_role, wanted_name))
            return found;
    return nullptr;
}

// Two spaces a level: at depth 2 a line starts with four spaces, then for example `[push button]
// Save (dimmed)`.
std::string AccessibleNode::outline(int depth) const {
    std::string text(static_cast<std::size_t>(depth) * 2, ' ');
    text += "[" + role + "] " + name;
    if (!enabled)
        text += " (dimmed)";
    if (checked)
        text += " (checked)";
    text += "\n";
    for (const AccessibleNode& child : children) text += child.outline(depth + 1);
    return text;
}

// Any step that fails leaves `bus_` null, which `connected` reports and `read` and `press` check
// first.
AccessibleTree::AccessibleTree() {
    GError* error = nullptr;
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr)
        return;
    // The message bus flag makes the connection register with the bus, without which it could not
    // address others by name. Both connections are private to this object, so closing them
    // disturbs no shared one.
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* session_bus =
        g_dbus_connection_new_for_address_sync(session, flags, nullptr, nullptr, &error);
    g_clear_error(&error);
    if (session_bus == nullptr)
        return;
    const std::string address =
        text_reply(call(session_bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                        nullptr, G_VARIANT_TYPE("(s)")));
    g_dbus_connection_close_sync(session_bus, nullptr, nullptr);
    g_object_unref(session_bus);
    if (address.empty())
        return;
    bus_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    g_clear_error(&error);
}

AccessibleTree::~AccessibleTree() {
    if (bus_ == nullptr)
        return;
    g_dbus_connection_close_sync(as_bus(bus_), nullptr, nullptr);
    g_object_unref(as_bus(bus_));
}

// Names are compared whole here, unlike in `find`; with two applications of one name, the first
// the registry lists is read.
std::optional<AccessibleNode> AccessibleTree::read(std::string_view application) {
    if (bus_ == nullptr)
        return std::nullopt;
    GDBusConnection* bus = as_bus(bus_);
    // The registry's desktop lists every registered application.
    for (const auto& [name, path] :
         children_of(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
        if (name_of(bus, name, path) == application)
            return read_node(bus, name, path, 0);
    }
    return std::nullopt;
}

// Sends action index 0 without looking at `enabled`. The result is false both when the call fails
// and when the application answers that it did nothing.
bool AccessibleTree::press(const AccessibleNode& node) {
    if (bus_ == nullptr)
        return false;
    GVariant* reply = call(as_bus(bus_), node.bus, node.path, "org.a11y.atspi.Action", "DoAction",
                           g_variant_new("(i)", 0), G_VARIANT_TYPE("(b)"));
    if (reply == nullptr)
        return false;
    gboolean done = FALSE;
    g_variant_get(reply, "(b)", &done);
    g_variant_unref(reply);
    return done != FALSE;
}

}  // namespace e2e
