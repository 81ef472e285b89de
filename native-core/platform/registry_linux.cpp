// The registry of this system: the string values that the launcher scan
// reads where Windows programs keep them in the registry.
//
// Steam's values (key "Software\Valve\Steam": "SteamPath", "SteamExe",
// "InstallPath") come from the Steam client's own folders: the first of
// "~/.steam/steam" and "~/.steam/root" (links resolved),
// "$XDG_DATA_HOME/Steam" (else "~/.local/share/Steam"), the Flatpak
// client's "~/.var/app/com.valvesoftware.Steam/.local/share/Steam" and the
// Snap client's "~/snap/steam/common/.local/share/Steam" that holds
// "steamapps/libraryfolders.vdf" or "config/libraryfolders.vdf". Its
// canonical path answers "SteamPath" (current user) and "InstallPath"
// (local machine); its "steam.sh", when there, answers "SteamExe" (current
// user).
//
// The file "registry.json" in the companion's configuration folder
// (`$XDG_CONFIG_HOME/walkora/`, else `~/.config/walkora/`) overrides that,
// written by hand (or by a setup script):
//
//     {"values": [{"hive": "current_user", "key": "Software\\Valve\\Steam",
//                  "name": "SteamPath", "value": "/home/me/.steam/steam"}]}
//
// A key that the file names at all is answered by the file alone; other
// keys as above, and nothing else has a value. Keys and value names match
// with ASCII case ignored, as on Windows; this system has one view, so
// every view answers alike. The file is read on every query (the callers
// ask a handful of times every few minutes): at most 1 MiB of strict JSON,
// a regular file only (a FIFO or a device in its place is refused without
// blocking); a file that fails to read names nothing.
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "native-core/base/files/small_file.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/base/text.hpp"
#include "native-core/platform/registry.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_file_bytes = 1048576;
constexpr std::string_view steam_key = "Software\\Valve\\Steam";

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

std::optional<fs::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): only read
    if (value == nullptr || !fs::path(value).is_absolute())
        return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> configuration_file() {
    if (const auto config = absolute_variable("XDG_CONFIG_HOME"))
        return *config / "walkora" / "registry.json";
    if (const auto home = absolute_variable("HOME"))
        return *home / ".config" / "walkora" / "registry.json";
    return std::nullopt;
}

std::optional<StoredRegistry> read_stored() {
    const auto path = configuration_file();
    if (!path)
        return std::nullopt;
    const auto text = base::read_small_file(*path, max_file_bytes);
    if (!text)
        return std::nullopt;
    auto stored = strict_json::read<StoredRegistry>(*text, {.max_bytes = max_file_bytes});
    if (!stored)
        return std::nullopt;
    return std::move(*stored);
}

bool is_existing_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The folder of this user's Steam client, canonical.
std::optional<fs::path> steam_client_root() {
    const auto home = absolute_variable("HOME");
    if (!home)
        return std::nullopt;
    const fs::path data_home =
        absolute_variable("XDG_DATA_HOME").value_or(*home / ".local" / "share");
    const fs::path candidates[] = {
        *home / ".steam" / "steam",
        *home / ".steam" / "root",
        data_home / "Steam",
        *home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam",
        *home / "snap" / "steam" / "common" / ".local" / "share" / "Steam",
    };
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        fs::path root = fs::canonical(candidate, error);
        if (error)
            continue;
        if (is_existing_file(root / "steamapps" / "libraryfolders.vdf") ||
            is_existing_file(root / "config" / "libraryfolders.vdf"))
            return root;
    }
    return std::nullopt;
}

// A value of Steam's key as the client's folder gives it.
std::optional<std::string> steam_client_value(RegistryHive hive, std::string_view name) {
    const bool folder_value =
        (hive == RegistryHive::current_user && base::ascii_equal_ignore_case(name, "SteamPath")) ||
        (hive == RegistryHive::local_machine && base::ascii_equal_ignore_case(name, "InstallPath"));
    const bool program_value =
        hive == RegistryHive::current_user && base::ascii_equal_ignore_case(name, "SteamExe");
    if (!folder_value && !program_value)
        return std::nullopt;
    const auto root = steam_client_root();
    if (!root)
        return std::nullopt;
    if (folder_value)
        return root->native();
    const fs::path program = *root / "steam.sh";
    if (!is_existing_file(program))
        return std::nullopt;
    return program.native();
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

std::optional<std::string> bytes_within(std::string_view text, std::size_t max_bytes) {
    std::string bytes = utf16le_with_terminator(text);
    if (bytes.size() > max_bytes)
        return std::nullopt;
    return bytes;
}

class SystemRegistry final : public Registry {
  public:
    std::optional<std::string> query_string_bytes(RegistryHive hive, RegistryView,
                                                  std::string_view key, std::string_view name,
                                                  std::size_t max_bytes) override {
        bool key_named = false;
        if (const auto stored = read_stored()) {
            for (const StoredValue& value : stored->values) {
                if (!base::ascii_equal_ignore_case(value.key, key))
                    continue;
                key_named = true;
                if (value.hive == hive && base::ascii_equal_ignore_case(value.name, name))
                    return bytes_within(value.value, max_bytes);
            }
        }
        if (key_named || !base::ascii_equal_ignore_case(key, steam_key))
            return std::nullopt;
        // A folder name that is not UTF-8 cannot be a registry string.
        const auto value = steam_client_value(hive, name);
        if (!value || !base::is_valid_utf8(*value))
            return std::nullopt;
        return bytes_within(*value, max_bytes);
    }
};

}  // namespace

Registry& system_registry() {
    static SystemRegistry registry;
    return registry;
}

}  // namespace platform
