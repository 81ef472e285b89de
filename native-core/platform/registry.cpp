#include "platform/registry.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace platform {

std::optional<std::string> decode_registry_string(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.size() < 2 || bytes.size() > max_bytes || bytes.size() % 2 != 0)
        return std::nullopt;
    const auto unit = [&](std::size_t k) {
        return static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * k]) |
                                     (static_cast<std::uint8_t>(bytes[2 * k + 1]) << 8));
    };
    const std::size_t units = bytes.size() / 2;
    std::u32string characters;
    characters.reserve(units);
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t first = unit(k);
        if (first >= 0xDC00 && first <= 0xDFFF)
            return std::nullopt;
        if (first >= 0xD800 && first <= 0xDBFF) {
            if (k + 1 == units)
                return std::nullopt;
            const char16_t second = unit(k + 1);
            if (second < 0xDC00 || second > 0xDFFF)
                return std::nullopt;
            characters.push_back(0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) +
                                 (static_cast<char32_t>(second) - 0xDC00));
            ++k;
            continue;
        }
        characters.push_back(first);
    }
    while (!characters.empty() && characters.back() == 0) characters.pop_back();
    if (characters.find(U'\0') != std::u32string::npos)
        return std::nullopt;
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
