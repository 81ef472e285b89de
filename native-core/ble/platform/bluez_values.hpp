// The GLib side of the BlueZ central: a held GVariant, a call's error, and
// readers for the values BlueZ sends (UUIDs, addresses, GATT flags,
// property dictionaries). Plain functions of their arguments; any thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "native-core/ble/central.hpp"
#include "native-core/platform/gio_calls.hpp"

namespace ble::bluez {

// One strong reference to a GVariant.
class Variant {
  public:
    Variant() = default;
    // Keeps `value`: takes a floating reference, adds one to any other.
    static Variant hold(GVariant* value) {
        Variant owned;
        owned.value_ = value != nullptr ? g_variant_ref_sink(value) : nullptr;
        return owned;
    }
    // Takes over a full reference the caller owns.
    static Variant take(GVariant* value) {
        Variant owned;
        owned.value_ = value;
        return owned;
    }
    Variant(const Variant& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}
    Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Variant& operator=(Variant other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~Variant() {
        if (value_ != nullptr)
            g_variant_unref(value_);
    }
    GVariant* get() const { return value_; }

  private:
    GVariant* value_ = nullptr;
};

// Why a call failed: the D-Bus error's name and message, both empty when
// the call failed before reaching a peer (no bus, cancelled, timed out).
struct CallError {
    std::string name;
    std::string message;
};

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    // The name and message of a remote error; empty for local failures.
    CallError remote() const {
        if (error == nullptr || !platform::gio().g_dbus_error_is_remote_error(error))
            return {};
        gchar* name = platform::gio().g_dbus_error_get_remote_error(error);
        CallError copy{name != nullptr ? name : "", {}};
        g_free(name);
        platform::gio().g_dbus_error_strip_remote_error(error);
        copy.message = error->message != nullptr ? error->message : "";
        return copy;
    }
};

// A call's outcome: the reply or the error.
using Reply = tl::expected<Variant, CallError>;

// The sentence of a call that failed before reaching BlueZ.
inline constexpr const char* kUnreachable = "The Bluetooth service could not be reached.";

// "org.bluez.Error.Failed: le-connection-abort-by-local", for the log.
std::string describe(const CallError& error);

std::optional<Uuid> uuid_of(GVariant* value);

std::vector<Uuid> uuids_of(GVariant* value);

std::optional<bool> bool_of(GVariant* value);

std::optional<std::string> text_of(GVariant* value);

// "AA:BB:CC:DD:EE:FF" as a 48-bit number.
std::optional<std::uint64_t> parse_address(std::string_view text);

// The GATT property bits of a characteristic's Flags.
std::uint8_t property_bits(GVariant* flags);

std::string parent_path(const std::string& path);

// Calls `apply(name, value)` for every entry of an a{sv} dictionary.
template <class Apply>
void for_each_property(GVariant* properties, Apply&& apply) {
    if (properties == nullptr || !g_variant_is_of_type(properties, G_VARIANT_TYPE_VARDICT))
        return;
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        apply(std::string_view(name), value);
        g_variant_unref(value);
    }
}

}  // namespace ble::bluez
