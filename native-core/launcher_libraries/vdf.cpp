/*
 * Turns launcher text into checked UTF-8 strings and VDF text into nested maps of lower-cased
 * keys. Tokenizing and parsing are separate passes: the first flattens the text into tokens, the
 * second walks them recursively through one shared `position`, so each level resumes where the
 * level below stopped. The lookups at the end lower-case their key just as the parser does, which
 * is what makes them match. A failure at any level passes up as an empty result.
 */
#include "native-core/launcher_libraries/vdf.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "native-core/base/files/small_file.hpp"
#include "native-core/base/text.hpp"

namespace launcher_libraries {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The character starting at `i` of valid UTF-8 text; moves `i` past it.
char32_t next_character(std::string_view text, std::size_t& i) {
    // Reads without bounds checks, so the text must already be valid UTF-8 and `i` must stand on
    // the first byte of a character.
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80)
        return lead;
    const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    // The mask keeps the payload bits of the lead byte. For C3 A9, `extra` is 1 and the mask 0x1F,
    // leaving 3; the loop then gives (3 << 6) | 0x29 = 0xE9.
    char32_t c = lead & (0x3F >> extra);
    for (std::size_t k = 0; k < extra; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    return c;
}

// An empty quoted string is the token "s", so it still counts as a string, and a quoted "}" is
// held as "s}", not as a brace.
bool is_string_token(const VdfToken& token) {
    return !token.empty() && token.front() == 's';
}

}  // namespace

std::optional<std::string> read_small_text_file(const std::filesystem::path& path) {
    auto text = base::read_small_file(path, max_small_text_file_bytes);
    if (!text || !base::is_valid_utf8(*text))
        return std::nullopt;
    return text;
}

std::optional<VdfObject> tokenize_vdf(std::string_view text) {
    // This check must come before the scan, because next_character relies on valid UTF-8.
    if (text.size() > max_small_text_file_bytes || !base::is_valid_utf8(text))
        return std::nullopt;
    while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());

    std::vector<VdfToken> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = next_character(text, i);
        if (base::is_white_space(c))
            continue;
        if (c == '{' || c == '}') {
            tokens.emplace_back(1, static_cast<char>(c));
        } else if (c == '/') {
            if (i >= text.size() || text[i] != '/')
                return std::nullopt;
            // A comment on the last line may lack a line break; it then runs to the end of the
            // text.
            const std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (c == '"') {
            VdfToken token = "s";
            for (;;) {
                if (i >= text.size())
                    return std::nullopt;
                // Going byte by byte is enough here: in UTF-8 the bytes of a multi-byte character
                // are all 0x80 or above, so none can be mistaken for a quote or backslash.
                const char b = text[i++];
                if (b == '"')
                    break;
                if (b != '\\') {
                    token += b;  // a byte of the UTF-8 text, raw line breaks included
                    continue;
                }
                if (i >= text.size())
                    return std::nullopt;
                switch (text[i++]) {
                    case 'n':
                        token += '\n';
                        break;
                    case 't':
                        token += '\t';
                        break;
                    case '"':
                        token += '"';
                        break;
                    case '\\':
                        token += '\\';
                        break;
                    default:
                        return std::nullopt;
                }
            }
            tokens.push_back(std::move(token));
        } else {
            // Unquoted words, "[$WIN32]" conditions and "#include" lines
            // are not part of what Steam writes for these files.
            return std::nullopt;
        }
    }

    std::size_t position = 0;
    auto object = parse_vdf_object(tokens, position, 0);
    // A stray "}" at the top ends the parse early with an object in hand; only the leftover tokens
    // reveal it. Text without tokens gives an empty object, not a failure.
    if (!object || position != tokens.size())
        return std::nullopt;
    return object;
}

std::optional<VdfObject> parse_vdf_object(std::span<const VdfToken> tokens, std::size_t& position,
                                          std::size_t depth) {
    // Also bounds the recursion: depth 12 is parsed, depth 13 refused.
    if (depth > max_vdf_depth)
        return std::nullopt;
    VdfObject object;
    while (position < tokens.size()) {
        const VdfToken& key_token = tokens[position];
        // The brace is left unread so that the caller can tell a closed object from one cut off by
        // the end of the tokens.
        if (key_token == "}")
            return object;
        if (!is_string_token(key_token))
            return std::nullopt;
        std::string key = base::ascii_lower(std::string_view(key_token).substr(1));
        ++position;
        if (position >= tokens.size())
            return std::nullopt;
        const VdfToken& value_token = tokens[position++];
        VdfValue value;
        if (value_token == "{") {
            auto nested = parse_vdf_object(tokens, position, depth + 1);
            if (!nested || position >= tokens.size() || tokens[position] != "}")
                return std::nullopt;
            ++position;
            value.value = std::move(*nested);
        } else if (is_string_token(value_token)) {
            value.value = value_token.substr(1);
        } else {
            return std::nullopt;
        }
        // emplace keeps the first value and reports false for a key already present. Keys are
        // compared after lower-casing, so "AppID" and "appid" in one object count as a repeat.
        if (!object.emplace(std::move(key), std::move(value)).second)
            return std::nullopt;
    }
    return object;
}

std::optional<std::string_view> vdf_string(const VdfObject& object, std::string_view key) {
    const auto found = object.find(base::ascii_lower(key));
    if (found == object.end())
        return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&found->second.value))
        return std::string_view(*text);
    return std::nullopt;
}

const VdfObject* vdf_object(const VdfObject& object, std::string_view key) {
    const auto found = object.find(base::ascii_lower(key));
    if (found == object.end())
        return nullptr;
    return std::get_if<VdfObject>(&found->second.value);
}

}  // namespace launcher_libraries
