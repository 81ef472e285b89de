/*
 * Fetches a registry value's raw bytes and turns them into UTF-8 by way of UTF-16 units and code
 * points, giving nothing as soon as a step fails.
 */
#include "native-core/platform/registry.hpp"

#include <cstdint>
#include <vector>

#include "native-core/base/text.hpp"

namespace platform {

std::optional<std::string> decode_registry_string(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.size() < 2 || bytes.size() > max_bytes || bytes.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint16_t> units(bytes.size() / 2);
    for (std::size_t k = 0; k < units.size(); ++k) {
        // Low byte first, whatever the host's byte order: 41 00 becomes 0x0041. The uint8_t casts
        // keep a byte such as 0xE9 from sign-extending over the other half.
        units[k] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * k]) |
                                              (static_cast<std::uint8_t>(bytes[2 * k + 1]) << 8));
    }
    auto decoded = base::decode_utf16(units);
    if (!decoded)
        return std::nullopt;
    std::u32string& characters = *decoded;
    while (!characters.empty() && characters.back() == 0) characters.pop_back();
    if (characters.find(U'\0') != std::u32string::npos)
        return std::nullopt;
    // A value of terminators alone, such as 00 00, arrives here empty and yields an empty string,
    // not nothing.
    return base::encode_utf8(characters);
}

std::optional<std::string> read_registry_string(Registry& registry, RegistryHive hive,
                                                RegistryView view, std::string_view key,
                                                std::string_view name, std::size_t max_bytes) {
    const auto bytes = registry.query_string_bytes(hive, view, key, name, max_bytes);
    if (!bytes)
        return std::nullopt;
    return decode_registry_string(*bytes, max_bytes);
}

}  // namespace platform
