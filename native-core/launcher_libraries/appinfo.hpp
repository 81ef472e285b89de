// Steam's binary app cache ("appcache/appinfo.vdf" under a Steam root):
// for the installed apps the launcher scan asks about, which executables
// Steam starts on Windows and the app's name.
//
// The reader trusts nothing in the file: every offset and length is checked
// in 64-bit arithmetic against the bytes actually read, sizes are capped
// (the file at 64 MiB, its string table at 32 MiB and 500000 strings, one
// entry at 2 MiB, 50000 nodes and 16 levels of nesting), and only wanted
// entries are parsed. A file that strays from the layout gives no rows at
// all; an entry that strays gives no rows for its app. Nothing is reported.
//
// `read_appinfo_launches` does blocking file I/O: call it from the blocking
// pool. Everything else is pure. Any thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace launcher_libraries {

inline constexpr std::uint32_t appinfo_magic_27 = 0x07564427;
inline constexpr std::uint32_t appinfo_magic_28 = 0x07564428;
inline constexpr std::uint32_t appinfo_magic_29 = 0x07564429;

inline constexpr std::size_t max_appinfo_file_bytes = 67108864;
inline constexpr std::size_t max_appinfo_string_table_bytes = 33554432;
inline constexpr std::uint32_t max_appinfo_strings = 500000;
inline constexpr std::uint32_t max_appinfo_entry_bytes = 2097152;
inline constexpr std::size_t max_key_values_depth = 16;
inline constexpr std::size_t max_key_values_nodes = 50000;
inline constexpr std::size_t max_key_values_string_bytes = 65536;
inline constexpr std::size_t max_key_values_key_bytes = 256;
inline constexpr std::size_t max_launch_executable_bytes = 1024;

// One Windows launch entry of a game.
struct SteamAppLaunch {
    std::uint32_t appid = 0;
    std::string executable;           // relative to the install directory, as Steam writes it
    std::optional<std::string> name;  // the app's name, when it passes the title rule

    bool operator==(const SteamAppLaunch&) const = default;
};

struct KeyValue;

// Keys are stored with ASCII A..Z lower-cased.
using KeyValues = std::map<std::string, KeyValue, std::less<>>;

// A value the reader steps over: an integer, a float, a pointer or a colour.
struct OtherValue {};

struct KeyValue {
    std::variant<std::string, KeyValues, OtherValue> value;
};

// A read position inside one bounded stretch of the file.
struct ByteCursor {
    std::string_view data;
    std::size_t position = 0;

    std::size_t remaining() const { return data.size() - position; }
};

// The launch rows of the wanted apps that Steam marks as games, in file
// order; within an app, in launch-key order ("10" before "2"). Empty when
// the file is missing, not a regular file, over 64 MiB or malformed.
std::vector<SteamAppLaunch> read_appinfo_launches(const std::filesystem::path& path,
                                                  const std::set<std::uint32_t>& wanted);

// The same over the bytes of a whole appinfo file.
std::vector<SteamAppLaunch> parse_appinfo_launches(std::string_view file,
                                                   const std::set<std::uint32_t>& wanted);

// One binary KeyValues object from the cursor up to and including its end
// byte. Keys are read as indexes into `string_table` when there is one
// (version 29), else as NUL-terminated strings. `nodes` counts the nodes of
// the whole entry across calls. Gives nothing on any fault; the cursor is
// then left anywhere.
std::optional<KeyValues> parse_binary_key_values(ByteCursor& cursor,
                                                 const std::vector<std::string_view>* string_table,
                                                 std::size_t depth, std::size_t& nodes);

// The NUL-terminated UTF-8 string at the cursor (at most 65536 bytes before
// the NUL); the cursor moves past the NUL. A missing NUL gives nothing.
std::optional<std::string> read_nul_string(ByteCursor& cursor);

// True when a comma-separated OS list names "windows" (blanks around a
// piece ignored; the name itself is case-sensitive).
bool oslist_has_windows(std::string_view text);

// True when the text holds a character below U+0020 or in U+007F..U+009F.
bool has_control_character(std::string_view text);

}  // namespace launcher_libraries
