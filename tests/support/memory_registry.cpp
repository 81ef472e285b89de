/*
 * Answers registry queries from a map of byte strings addressed by hive, view, key and value name
 * together. Text is encoded first and then stored through the same path as raw bytes, so a query
 * cannot tell the two apart.
 */
#include "support/memory_registry.hpp"

namespace test_support {

std::string utf16le(std::u16string_view text) {
    std::string out;
    for (const char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        // Low byte first: U+20AC becomes AC 20.
        out.push_back(static_cast<char>(unit >> 8));
    }
    out.append(2, '\0');
    return out;
}

void MemoryRegistry::set_string(platform::RegistryHive hive, platform::RegistryView view,
                                std::string_view key, std::string_view name,
                                std::u16string_view text) {
    set_bytes(hive, view, key, name, utf16le(text));
}

void MemoryRegistry::set_bytes(platform::RegistryHive hive, platform::RegistryView view,
                               std::string_view key, std::string_view name, std::string bytes) {
    values_[Address(hive, view, std::string(key), std::string(name))] = std::move(bytes);
}

std::optional<std::string> MemoryRegistry::query_string_bytes(platform::RegistryHive hive,
                                                              platform::RegistryView view,
                                                              std::string_view key,
                                                              std::string_view name,
                                                              std::size_t max_bytes) {
    // Logged before the lookup, so misses count too.
    queries_.push_back(std::string(key) + "|" + std::string(name));
    const auto found = values_.find(Address(hive, view, std::string(key), std::string(name)));
    // An oversized value looks the same as an absent one and is not cut short: "A" from set_string
    // takes 4 bytes, so a limit of 4 returns it and 3 does not.
    if (found == values_.end() || found->second.size() > max_bytes)
        return std::nullopt;
    return found->second;
}

}  // namespace test_support
