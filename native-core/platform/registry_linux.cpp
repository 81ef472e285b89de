// The registry stand-in of this system: the string values that Windows
// programs would find in the registry, written by hand (or by a setup
// script) in the file "registry.json" of the companion's configuration
// folder (`$XDG_CONFIG_HOME/walkora/`, else `~/.config/walkora/`):
//
//     {"values": [{"hive": "current_user", "key": "Software\\Valve\\Steam",
//                  "name": "SteamPath", "value": "/home/me/.steam/steam"}]}
//
// Without the file the registry is empty. Keys and value names match with
// ASCII case ignored, as on Windows; this system has one view, so every view
// answers alike. The file is read on every query (the callers ask a handful
// of times every few minutes), at most 1 MiB of strict JSON; a file that
// fails to read answers nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "platform/registry.hpp"

namespace platform {
namespace {

constexpr std::size_t max_file_bytes = 1048576;

struct StoredValue {
    RegistryHive hive = RegistryHive::current_user;
    std::string key;
    std::string name;
    std::string value;
};

struct StoredRegistry {
    std::vector<StoredValue> values;
};

}  // namespace

strict_json::Enum<RegistryHive> json_enum(strict_json::Tag<RegistryHive>) {
    return strict_json::Enum<RegistryHive>{{RegistryHive::current_user, "current_user"},
                                           {RegistryHive::local_machine, "local_machine"}};
}

namespace {

strict_json::Record<StoredValue> json_record(strict_json::Tag<StoredValue>) {
    return strict_json::Record<StoredValue>("StoredValue",
                                            {.unknown_keys = strict_json::UnknownKeys::refuse,
                                             .array_form = strict_json::ArrayForm::refused})
        .field("hive", &StoredValue::hive)
        .field("key", &StoredValue::key)
        .field("name", &StoredValue::name)
        .field("value", &StoredValue::value);
}

strict_json::Record<StoredRegistry> json_record(strict_json::Tag<StoredRegistry>) {
    return strict_json::Record<StoredRegistry>("StoredRegistry",
                                               {.unknown_keys = strict_json::UnknownKeys::refuse,
                                                .array_form = strict_json::ArrayForm::refused})
        .field("values", &StoredRegistry::values);
}

std::optional<std::filesystem::path> configuration_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && std::filesystem::path(config).is_absolute())
        return std::filesystem::path(config) / "walkora" / "registry.json";
    const char* home = std::getenv("HOME");
    if (home && std::filesystem::path(home).is_absolute())
        return std::filesystem::path(home) / ".config" / "walkora" / "registry.json";
    return std::nullopt;
}

std::optional<std::string> read_capped(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    text.resize(max_file_bytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > max_file_bytes)
        return std::nullopt;
    text.resize(got);
    return text;
}

std::string utf16le_with_terminator(std::string_view text) {
    std::string out;
    for (const char32_t c : base::decode_utf8(text)) {
        const auto put = [&](char32_t u) {
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>((u >> 8) & 0xFF));
        };
        if (c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    out.append(2, '\0');
    return out;
}

class FileRegistry final : public Registry {
  public:
    std::optional<std::string> query_string_bytes(RegistryHive hive, RegistryView,
                                                  std::string_view key, std::string_view name,
                                                  std::size_t max_bytes) override {
        const auto path = configuration_file();
        if (!path)
            return std::nullopt;
        const auto text = read_capped(*path);
        if (!text)
            return std::nullopt;
        const auto stored = strict_json::read<StoredRegistry>(*text, {.max_bytes = max_file_bytes});
        if (!stored)
            return std::nullopt;
        for (const StoredValue& value : stored->values) {
            if (value.hive != hive || !base::ascii_equal_ignore_case(value.key, key) ||
                !base::ascii_equal_ignore_case(value.name, name))
                continue;
            std::string bytes = utf16le_with_terminator(value.value);
            if (bytes.size() > max_bytes)
                return std::nullopt;
            return bytes;
        }
        return std::nullopt;
    }
};

}  // namespace

Registry& system_registry() {
    static FileRegistry registry;
    return registry;
}

}  // namespace platform
