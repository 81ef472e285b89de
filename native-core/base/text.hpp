// Text helpers shared by every subsystem: UTF-8 validity, the UTF-16 length
// of UTF-8 text, Unicode White_Space trimming, full Unicode lower- and
// upper-casing (the platform's ICU tables, root locale) and the ASCII rules that several
// readers state byte for byte.
//
// Pure functions; any thread. Texts are UTF-8 in std::string_view; callers
// check outside input with is_valid_utf8 first. Should an invalid byte slip
// through, it counts as one character that is not white space, and
// to_lower_full turns it into U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogate
// code points, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The length in UTF-16 code units: a character outside the Basic Multilingual
// Plane (four bytes in UTF-8) counts 2, every other character 1.
std::size_t utf16_length(std::string_view text);

// The character that starts at `text[i]`, advancing `i` past it; a
// malformed sequence gives U+FFFD and advances one byte. `i` must be below
// `text.size()`.
char32_t decode_utf8(std::string_view text, std::size_t& i);

// Appends `c` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping of the whole text: a character may
// become several, and a capital sigma at the end of a word becomes the final
// small sigma.
std::string to_lower_full(std::string_view text);
// The full Unicode upper-case mapping of the whole text: "ß" becomes "SS",
// "ŉ" becomes "ʼN".
std::string to_upper_full(std::string_view text);

// ---- ASCII ----

constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || is_ascii_alpha(c);
}
constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Lower-cases A..Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// Equal after lower-casing A..Z only.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);

// ---- Unicode characters ----
// Character properties from the platform's ICU tables. A value past
// U+10FFFF has none of them.

// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// The Unicode Lowercase property.
bool is_lowercase(char32_t c);
// The Unicode Uppercase property.
bool is_uppercase(char32_t c);
// A number by its general category: Nd, Nl or No.
bool is_numeric(char32_t c);

// The byte offsets at which the extended grapheme clusters of `text` start
// (Unicode Standard Annex #29), ascending, followed by `text.size()`; just
// {0} for the empty text. Malformed bytes form clusters of their own.
std::vector<std::size_t> grapheme_boundaries(std::string_view text);

// The characters of `text`; each malformed byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

// The UTF-8 form of `characters`; a surrogate or a value past U+10FFFF
// becomes U+FFFD.
std::string encode_utf8(std::u32string_view characters);

// The characters of UTF-16 `units`, strictly: an unpaired surrogate refuses
// the whole text.
std::optional<std::u32string> decode_utf16(std::span<const std::uint16_t> units);

// The UTF-16 code units of UTF-8 `text`: a character outside the Basic
// Multilingual Plane becomes a surrogate pair, a malformed byte U+FFFD.
std::u16string encode_utf16(std::string_view text);

}  // namespace base
