/*
 * Turns the GVariants of BlueZ into plain C++ values, and formats call errors and object paths.
 * Each GVariant reader checks the type first, because GLib's typed getters require a match; a
 * mismatch gives an empty optional, an empty list or zero bits. The functions keep no state
 * between calls and need no order.
 */
#include "native-core/ble/platform/bluez_values.hpp"

#include <fmt/format.h>

namespace ble::bluez {

std::string describe(const CallError& error) {
    if (error.message.empty() || error.message == error.name)
        return error.name;
    return fmt::format("{}: {}", error.name, error.message);
}

std::optional<Uuid> uuid_of(GVariant* value) {
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return std::nullopt;
    return parse_uuid(g_variant_get_string(value, nullptr));
}

std::vector<Uuid> uuids_of(GVariant* value) {
    std::vector<Uuid> uuids;
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY))
        return uuids;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* text = nullptr;
    // "&s" lends a pointer into `value`, so nothing is freed here.
    while (g_variant_iter_next(&iter, "&s", &text)) {
        // Text that does not parse is skipped, so the result can be shorter than the array.
        if (auto uuid = parse_uuid(text))
            uuids.push_back(*uuid);
    }
    return uuids;
}

std::optional<bool> bool_of(GVariant* value) {
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return std::nullopt;
    return g_variant_get_boolean(value) != FALSE;
}

std::optional<std::string> text_of(GVariant* value) {
    // g_variant_get_string accepts both types, so one getter serves both.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return std::nullopt;
    return std::string(g_variant_get_string(value, nullptr));
}

std::optional<std::uint64_t> parse_address(std::string_view text) {
    if (text.size() != 17)
        return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Indexes 2, 5, 8, 11 and 14 must hold the colons.
        if (i % 3 == 2) {
            if (c != ':')
                return std::nullopt;
            continue;
        }
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // Twelve digits of four bits fill 48 bits, first pair highest: "00:00:00:00:01:2F" gives
        // 0x12F.
        address = (address << 4) | static_cast<std::uint64_t>(digit);
    }
    return address;
}

std::uint8_t property_bits(GVariant* flags) {
    static constexpr std::pair<std::string_view, std::uint8_t> kBits[] = {
        {"broadcast", 0x01}, {"read", 0x02},      {"write-without-response", kWriteWithoutResponse},
        {"write", kWrite},   {"notify", kNotify}, {"indicate", 0x20},
    };
    std::uint8_t bits = 0;
    if (!g_variant_is_of_type(flags, G_VARIANT_TYPE_STRING_ARRAY))
        return bits;
    GVariantIter iter;
    g_variant_iter_init(&iter, flags);
    const gchar* flag = nullptr;
    while (g_variant_iter_next(&iter, "&s", &flag)) {
        for (const auto& [name, bit] : kBits) {
            // Compares contents, not pointers; an unlisted flag adds no bit.
            if (name == flag)
                bits |= bit;
        }
    }
    return bits;
}

std::string parent_path(const std::string& path) {
    const auto slash = path.rfind('/');
    // "/a/b" gives "/a"; "/a", "/" and text without a slash give "/".
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace ble::bluez
