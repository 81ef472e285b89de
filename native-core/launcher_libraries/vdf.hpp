// Reading the small text files of other programs' launchers, and Steam's
// text KeyValues format (VDF) in which Steam keeps its library list
// ("steamapps/libraryfolders.vdf") and its app manifests
// ("appmanifest_<id>.acf").
//
// Launcher files are read strictly and silently: sizes are capped before
// anything is parsed, only the subset of VDF that Steam writes for these
// files is accepted, and a file that strays from it in any way gives
// nothing at all (no partial object, no message), so that a damaged or
// unexpected file contributes nothing to the launcher scan.
//
// The file readers do blocking I/O: call them from the blocking pool, never
// from a runtime worker or the UI thread. The parsers are pure functions;
// any thread. No locks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace launcher_libraries {

// The largest launcher text file read, in bytes.
inline constexpr std::size_t max_small_text_file_bytes = 262144;
// Nested objects allowed below the top object of a VDF file.
inline constexpr std::size_t max_vdf_depth = 12;

struct VdfValue;

// Keys are stored with ASCII A..Z lower-cased; every other byte is kept.
using VdfObject = std::map<std::string, VdfValue, std::less<>>;

// A string (case kept) or a nested object.
struct VdfValue {
    std::variant<std::string, VdfObject> value;
};

// One token of a VDF file: a quoted string is held as "s" followed by its
// content, a brace as the brace itself, so the two kinds never collide.
using VdfToken = std::string;

// A launcher text file: at most 262144 bytes of valid UTF-8.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path);

// Tokenizes and parses a whole VDF file. Leading byte order marks are
// skipped; white space and "//" comments separate tokens. Gives nothing for
// a text over 262144 bytes, invalid UTF-8, an unquoted word, an unknown
// escape, an unterminated string, a repeated key, nesting deeper than 12
// levels below the top, or an unbalanced brace.
std::optional<VdfObject> tokenize_vdf(std::string_view text);

// Parses the members of one object from `tokens[position]` on, at `depth`
// (the top object is depth 0). Stops at the end of the tokens or before a
// "}", leaving `position` on it. Gives nothing on any fault.
std::optional<VdfObject> parse_vdf_object(std::span<const VdfToken> tokens, std::size_t& position,
                                          std::size_t depth);

// The string stored under `key` (ASCII case ignored); nothing when the key
// is absent or holds an object. The view borrows from `object`.
std::optional<std::string_view> vdf_string(const VdfObject& object, std::string_view key);

// The object stored under `key` (ASCII case ignored); null when the key is
// absent or holds a string. The pointer borrows from `object`.
const VdfObject* vdf_object(const VdfObject& object, std::string_view key);

}  // namespace launcher_libraries
