/*
 * Converts text between UTF-8, UTF-16 and code points, and answers questions about case, white
 * space, character class and grapheme boundaries. The UTF-8 walks here share one strict decoder,
 * which takes a byte index and moves it forward. Callers differ in how they treat malformed bytes:
 * validation stops at the first, trimming keeps them, and the conversions put U+FFFD in their
 * place. Case mapping of text that is not ASCII, character properties and break rules come from
 * ICU. No function keeps state between calls.
 */
#include "native-core/base/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace base {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the character that starts at `text[i]` and advances `i` past it.
// Returns kInvalid (advancing one byte) for a malformed sequence.
char32_t decode_forward(std::string_view text, std::size_t& i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // the ASCII test. The caller must ensure i < text.size().
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    char32_t c;
    // Smallest value that needs this length. E0 80 80 has the right shape but decodes to 0, below
    // 0x800, so it is refused as overlong.
    char32_t minimum;
    // C0 and C1 could begin only overlong forms, 80 to BF are continuation bytes, and F5 and up
    // would pass U+10FFFF; all of these fall to the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return kInvalid;
    }
    if (text.size() - i < length) {
        ++i;
        return kInvalid;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            // Skipping just the lead byte lets the next one be read afresh: E2 41 gives one
            // invalid result and then 'A'.
            ++i;
            return kInvalid;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not text.
    if (c < minimum || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        ++i;
        return kInvalid;
    }
    i += length;
    return c;
}

// ASCII text is cased and classed here: the same answers as the Unicode
// tables give, without reaching into them (their pages stay unread in a
// program whose text is all ASCII, as most of what it reads is).
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (decode_forward(text, i) == kInvalid)
            return false;
    }
    return true;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = decode_forward(text, i);
        // kInvalid is itself above 0x10000, so it needs its own test. A malformed byte counts as
        // one unit, matching the single U+FFFD that encode_utf16 writes for it.
        units += (c != kInvalid && c >= 0x10000) ? 2 : 1;
    }
    return units;
}

// A U+FFFD result does not tell a malformed byte from a real U+FFFD in the text; is_valid_utf8
// does.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
    const char32_t c = decode_forward(text, i);
    return c == kInvalid ? U'\uFFFD' : c;
}

// Does not check its input: a surrogate would be written as three bytes that the decoder above
// refuses. encode_utf8 replaces such values before calling.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    // The range test comes first because UChar32 is signed, and a large value such as kInvalid
    // would become negative.
    return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space(std::string_view text) {
    // Walk forward once, remembering where the first and the last
    // non-white-space characters lie; decoding backwards is not needed.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = decode_forward(text, i);
        if (c == kInvalid || !is_white_space(c)) {
            if (begin == text.size())
                begin = start;
            // Moves past every kept character, so inner spaces survive: " a b " ends with begin 1
            // and end 4, giving "a b".
            end = i;
        }
    }
    if (begin == text.size())
        return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view text) {
    if (is_ascii(text))
        return ascii_lower(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language settings. The mapping
    // may change the text's length.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string to_upper_full(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) c = ascii_upper(c);
        return out;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
    // Lowering works byte for byte and never changes the length, so texts of different sizes
    // cannot match.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// ---- Unicode characters ----

bool is_alphabetic(char32_t c) {
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_lowercase(char32_t c) {
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_uppercase(char32_t c) {
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_numeric(char32_t c) {
    if (c > 0x10FFFF)
        return false;
    const auto category = u_charType(static_cast<UChar32>(c));
    // Wider than decimal digits: Roman numeral characters and fractions such as U+00BD count too.
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

// Returns byte offsets in rising order, starting with 0 and, for text that is not empty, ending
// with text.size(). Empty text gives just {0}.
std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
    std::vector<std::size_t> out{0};
    if (text.empty())
        return out;
    // The break iterator walks UTF-16; map each unit back to the byte where
    // its character starts. Malformed bytes become one U+FFFD unit each.
    std::u16string units;
    std::vector<std::size_t> unit_byte;
    units.reserve(text.size());
    unit_byte.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = decode_utf8(text, i);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            unit_byte.push_back(at);
            unit_byte.push_back(at);
        } else {
            units.push_back(static_cast<char16_t>(c));
            unit_byte.push_back(at);
        }
    }
    // The iterator's last boundary equals units.size(), one past the last unit, so the map needs
    // this extra entry.
    unit_byte.push_back(text.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without the break rules every character stands alone.
        for (std::size_t u = 1; u < units.size(); ++u) {
            // Both halves of a surrogate pair map to the same byte; the test keeps that offset
            // from being listed twice.
            if (unit_byte[u] != unit_byte[u - 1])
                out.push_back(unit_byte[u]);
        }
        out.push_back(text.size());
        return out;
    }
    // This constructor aliases the buffer instead of copying it, so `units` must stay alive and
    // unchanged while the iterator is in use. The false says that the text need not end in NUL.
    const icu::UnicodeString unicode(false, reinterpret_cast<const UChar*>(units.data()),
                                     static_cast<int32_t>(units.size()));
    it->setText(unicode);
    // Iteration begins at boundary 0, which `out` already holds, so the first next() gives the end
    // of the first grapheme.
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
        out.push_back(unit_byte[static_cast<std::size_t>(b)]);
    return out;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(decode_utf8(text, i));
    return out;
}

std::string encode_utf8(std::u32string_view characters) {
    std::string out;
    out.reserve(characters.size());
    for (const char32_t c : characters) {
        const bool valid = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        append_utf8(out, valid ? c : U'\uFFFD');
    }
    return out;
}

// Strict, unlike the UTF-8 decoding: one unpaired surrogate refuses the whole input.
std::optional<std::u32string> decode_utf16(std::span<const std::uint16_t> units) {
    std::u32string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t c = units[i];
        // The low half of a valid pair is consumed with its high half below, so one met here
        // stands alone.
        if (c >= 0xDC00 && c <= 0xDFFF)
            return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            out.push_back(0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::u16string encode_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no character takes more UTF-16 units than UTF-8 bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = decode_utf8(text, i);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
            continue;
        }
        const char32_t offset = c - 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    }
    return out;
}

}  // namespace base
