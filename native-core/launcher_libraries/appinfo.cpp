/*
 * Turns the bytes of an appinfo file into launch rows. Control runs from the magic number, through
 * the string table that version 29 keeps at the end, to a walk over entries in which the size of
 * one gives the start of the next. A wanted entry is parsed into a tree of maps by
 * `parse_binary_key_values`, and `collect_launches` copies its rows out of that tree. The string
 * table holds views into the file's bytes, so those bytes must outlive the walk, while the rows
 * own their text.
 */
#include "native-core/launcher_libraries/appinfo.hpp"

#include <algorithm>
#include <utility>

#include "native-core/base/files/small_file.hpp"
#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/paths.hpp"
#include "native-core/launcher_libraries/vdf.hpp"

namespace launcher_libraries {
namespace {

// Node types of binary KeyValues.
enum : std::uint8_t {
    // These are the type bytes as they stand in the file, so they cannot be renumbered. A byte
    // without a name here, such as 5 or 9, makes the parser refuse the object.
    node_object = 0,
    node_string = 1,
    node_int32 = 2,
    node_float32 = 3,
    node_pointer = 4,
    node_color = 6,
    node_uint64 = 7,
    node_end = 8,
    node_int64 = 10,
};

// Little-endian: the bytes 27 44 56 07 give 0x07564427. There is no bounds check, so the caller
// must know that `at + 4` lies within `bytes`. The step through `unsigned char` keeps bytes from
// 0x80 up from being sign-extended.
std::uint32_t load_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    return value;
}

// The low half comes first. The high half is widened before the shift, since shifting a 32-bit
// value by 32 is undefined. Needs eight readable bytes at `at`.
std::uint64_t load_u64(std::string_view bytes, std::size_t at) {
    return load_u32(bytes, at) | (std::uint64_t{load_u32(bytes, at + 4)} << 32);
}

// On failure the cursor stays where it was.
std::optional<std::uint32_t> read_u32(ByteCursor& cursor) {
    if (cursor.remaining() < 4)
        return std::nullopt;
    const std::uint32_t value = load_u32(cursor.data, cursor.position);
    cursor.position += 4;
    return value;
}

// The result points into the cursor's data and copies nothing, so it is valid only while those
// bytes are. A text of exactly 65536 bytes passes. The cursor moves only once the text is
// accepted.
std::optional<std::string_view> read_nul_view(ByteCursor& cursor) {
    const std::size_t nul = cursor.data.find('\0', cursor.position);
    if (nul == std::string_view::npos)
        return std::nullopt;
    const std::string_view text = cursor.data.substr(cursor.position, nul - cursor.position);
    if (text.size() > max_key_values_string_bytes || !base::is_valid_utf8(text))
        return std::nullopt;
    cursor.position = nul + 1;
    return text;
}

// Null covers both a missing key and a value of another kind. Pass `key` in lower case, because
// the parser stores keys that way and the lookup is exact.
const KeyValues* kv_object(const KeyValues& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : std::get_if<KeyValues>(&found->second.value);
}

// The view points into the map's own string, so the map must outlive it. A value that is not a
// string counts as absent.
std::optional<std::string_view> kv_string(const KeyValues& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&found->second.value))
        return std::string_view(*text);
    return std::nullopt;
}

// Exactly `expected` (lower case) ignoring ASCII case, byte length included.
bool is_word(std::optional<std::string_view> text, std::string_view expected) {
    return text && base::ascii_equal_ignore_case(*text, expected);
}

// The launch rows of one parsed entry; none unless Steam marks it a game.
void collect_launches(std::uint32_t appid, const KeyValues& entry,
                      std::vector<SteamAppLaunch>& rows) {
    const KeyValues* appinfo = kv_object(entry, "appinfo");
    if (appinfo == nullptr)
        return;
    const KeyValues* common = kv_object(*appinfo, "common");
    if (common == nullptr || !is_word(kv_string(*common, "type"), "game"))
        return;
    const KeyValues* config = kv_object(*appinfo, "config");
    const KeyValues* launch = config == nullptr ? nullptr : kv_object(*config, "launch");
    if (launch == nullptr)
        return;
    // The name does not decide whether there are rows: when `accept_title` gives nothing, they are
    // still added, with no name.
    const std::optional<std::string> name = accept_title(kv_string(*common, "name"));

    // Key order of the map: texts, so "10" comes before "2".
    for (const auto& [key, child_value] : *launch) {
        const auto* child = std::get_if<KeyValues>(&child_value.value);
        if (child == nullptr)
            continue;
        // A row without a `type` string passes; one with a type other than "default" is skipped.
        if (const auto type = kv_string(*child, "type"); type && !is_word(type, "default"))
            continue;
        const KeyValues* child_config = kv_object(*child, "config");
        // Windows must be named outright: a row with no `oslist` is skipped, not taken as fit for
        // all systems.
        const auto oslist =
            child_config == nullptr ? std::nullopt : kv_string(*child_config, "oslist");
        if (!oslist || !oslist_has_windows(*oslist))
            continue;
        const auto executable = kv_string(*child, "executable");
        if (!executable || executable->empty() ||
            executable->size() > max_launch_executable_bytes || has_control_character(*executable))
            continue;
        rows.push_back({.appid = appid, .executable = std::string(*executable), .name = name});
    }
}

// The strings of a version 29 table that spans `table` to the end of the
// file; nothing unless the table is exactly its count of strings.
std::optional<std::vector<std::string_view>> read_string_table(std::string_view table) {
    if (table.size() > max_appinfo_string_table_bytes || table.size() < 4)
        return std::nullopt;
    ByteCursor cursor{table, 0};
    // The dereference relies on the size test above, which guarantees the four bytes of the count.
    const std::uint32_t count = *read_u32(cursor);
    if (count > max_appinfo_strings)
        return std::nullopt;
    std::vector<std::string_view> strings;
    // Every string takes at least its NUL: a count beyond the bytes cannot be met.
    strings.reserve(std::min<std::size_t>(count, cursor.remaining()));
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto text = read_nul_view(cursor);
        if (!text)
            return std::nullopt;
        strings.push_back(*text);
    }
    // Bytes left after the last string mean that the count and the table disagree, so the whole
    // table is refused.
    if (cursor.remaining() != 0)
        return std::nullopt;
    return strings;
}

}  // namespace

// Copies the text, so the result does not depend on the cursor's data.
std::optional<std::string> read_nul_string(ByteCursor& cursor) {
    const auto text = read_nul_view(cursor);
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

// Works on bytes without decoding. In UTF-8 the bytes of a multi-byte character are all 0x80 or
// above, so the first test cannot hit the middle of one. C2 85 is reported; C2 A0, the no-break
// space, is not.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

bool oslist_has_windows(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        // With no comma left, `find` gives `npos` and `min` turns it into the end of the text,
        // which marks the last piece. For "macos, windows" the pieces are "macos" and " windows",
        // and the second matches once trimmed.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (base::trim_white_space(text.substr(start, comma - start)) == "windows")
            return true;
        if (comma == text.size())
            return false;
        // After a trailing comma `start` equals the text's size, which `substr` accepts as an
        // empty piece.
        start = comma + 1;
    }
}

// Recursive: a nested object is read by a call one level deeper on the same cursor, and its end
// byte returns control to the parent. The outermost call passes depth 0, so depth 16 is still read
// and 17 is refused.
std::optional<KeyValues> parse_binary_key_values(ByteCursor& cursor,
                                                 const std::vector<std::string_view>* string_table,
                                                 std::size_t depth, std::size_t& nodes) {
    if (depth > max_key_values_depth)
        return std::nullopt;
    KeyValues object;
    for (;;) {
        if (cursor.remaining() == 0)
            return std::nullopt;  // an object must be closed
        const auto type = static_cast<std::uint8_t>(cursor.data[cursor.position++]);
        // Tested before the key is read, because an end byte has no key; it does not count as a
        // node either.
        if (type == node_end)
            return object;
        if (++nodes > max_key_values_nodes)
            return std::nullopt;

        std::string key;
        if (string_table != nullptr) {
            const auto index = read_u32(cursor);
            if (!index || *index >= string_table->size())
                return std::nullopt;
            key = (*string_table)[*index];
        } else {
            auto text = read_nul_view(cursor);
            if (!text)
                return std::nullopt;
            key = *text;
        }
        // Table strings may be up to 65536 bytes long, so the shorter key limit has to be tested
        // here for both key forms.
        if (key.empty() || key.size() > max_key_values_key_bytes || has_control_character(key))
            return std::nullopt;
        key = base::ascii_lower(key);

        KeyValue value;
        // Only keys go through the string table; string values are read in place in all three
        // versions.
        switch (type) {
            case node_object: {
                auto nested = parse_binary_key_values(cursor, string_table, depth + 1, nodes);
                if (!nested)
                    return std::nullopt;
                value.value = std::move(*nested);
                break;
            }
            case node_string: {
                auto text = read_nul_string(cursor);
                if (!text)
                    return std::nullopt;
                value.value = std::move(*text);
                break;
            }
            // The payload is skipped, but the key is still stored, so it takes part in the
            // duplicate test below.
            case node_int32:
            case node_float32:
            case node_pointer:
            case node_color:
                if (cursor.remaining() < 4)
                    return std::nullopt;
                cursor.position += 4;
                value.value = OtherValue{};
                break;
            case node_uint64:
            case node_int64:
                if (cursor.remaining() < 8)
                    return std::nullopt;
                cursor.position += 8;
                value.value = OtherValue{};
                break;
            // The length of an unknown type's payload is unknown, so nothing after it could be
            // located.
            default:
                return std::nullopt;
        }
        // A repeated key refuses the object. As keys are already lower-cased, "Type" and "type"
        // collide.
        if (!object.emplace(std::move(key), std::move(value)).second)
            return std::nullopt;
    }
}

std::vector<SteamAppLaunch> parse_appinfo_launches(std::string_view file,
                                                   const std::set<std::uint32_t>& wanted) {
    if (file.size() < 8 || file.size() > max_appinfo_file_bytes)
        return {};
    const std::uint32_t magic = load_u32(file, 0);
    if (magic != appinfo_magic_27 && magic != appinfo_magic_28 && magic != appinfo_magic_29)
        return {};
    const std::uint64_t length = file.size();
    // Bytes of an entry that come before its KeyValues. The entry's size field counts them, and
    // they are passed over unread.
    const std::uint64_t header_bytes = magic == appinfo_magic_27 ? 40 : 60;

    std::uint64_t region_start = 8;
    std::uint64_t region_end = length;
    std::optional<std::vector<std::string_view>> table;
    if (magic == appinfo_magic_29) {
        if (length < 16)
            return {};
        const std::uint64_t table_offset = load_u64(file, 8);
        // The table may not overlap the first 16 bytes and must start inside the file.
        if (table_offset < 16 || table_offset >= length)
            return {};
        table = read_string_table(file.substr(static_cast<std::size_t>(table_offset)));
        if (!table)
            return {};
        region_start = 16;
        // Entries have to end where the table begins.
        region_end = table_offset;
    }

    // Offsets stay below 2^26 and sizes below 2^32, so 64-bit sums cannot
    // wrap; every bound is still checked before a byte is touched.
    std::vector<SteamAppLaunch> rows;
    std::uint64_t at = region_start;
    for (;;) {
        if (at + 4 > region_end)
            return {};  // the list must end with app id 0
        const std::uint32_t appid = load_u32(file, static_cast<std::size_t>(at));
        if (appid == 0)
            return rows;
        // This only makes the size field readable. An entry that would run into the string table
        // is caught by the `region_end` test below.
        if (at + 8 > length)
            return {};
        const std::uint64_t size = load_u32(file, static_cast<std::size_t>(at + 4));
        const std::uint64_t entry_end = at + 8 + size;
        // Returning here also discards rows already gathered from earlier entries.
        if (entry_end > region_end || size < header_bytes)
            return {};

        if (wanted.contains(appid) && size <= max_appinfo_entry_bytes) {
            // In version 28, an entry at 8 with size 100 has its data at 8 + 8 + 60 = 76 and ends
            // at 116, leaving 40 bytes to parse.
            const std::uint64_t data_start = at + 8 + header_bytes;
            ByteCursor cursor{file.substr(static_cast<std::size_t>(data_start),
                                          static_cast<std::size_t>(entry_end - data_start)),
                              0};
            // Starts afresh for each entry, so the node limit applies per app and not to the file.
            std::size_t nodes = 0;
            const auto entry = parse_binary_key_values(cursor, table ? &*table : nullptr, 0, nodes);
            // The closing end byte must be the entry's last byte. Otherwise this app gives no
            // rows, and the walk goes on, since the next entry is found from the size alone.
            if (entry && cursor.remaining() == 0)
                collect_launches(appid, *entry, rows);
        }
        at = entry_end;
    }
}

std::vector<SteamAppLaunch> read_appinfo_launches(const std::filesystem::path& path,
                                                  const std::set<std::uint32_t>& wanted) {
    const auto file = base::read_small_file(path, max_appinfo_file_bytes);
    if (!file)
        return {};
    // The file's bytes may go away on return, because the rows hold copies.
    return parse_appinfo_launches(*file, wanted);
}

}  // namespace launcher_libraries
