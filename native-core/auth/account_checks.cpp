#include "auth/account_checks.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace auth {
namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The text with invalid UTF-8 sequences replaced by U+FFFD, so that every
// later step sees whole characters.
std::string well_formed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(static_cast<std::size_t>(start),
                                   static_cast<std::size_t>(at - start)));
    }
    return out;
}

// Trims the characters with the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Full Unicode lower-casing in the root locale (one character may become
// several, a final sigma takes its final form).
std::optional<std::string> to_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(text.size() * 3 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const std::int32_t length = ucasemap_utf8ToLower(
            map.get(), out.data(), static_cast<std::int32_t>(out.size()), text.data(),
            static_cast<std::int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

std::size_t utf16_units(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t units = 0;
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        units += c > 0xFFFF ? 2 : 1;
    }
    return units;
}

}  // namespace

base::Result<std::string> validate_email(std::string_view text) {
    const std::string whole = well_formed(text);
    const auto lowered = to_lower(trim_white_space(whole));
    // No other rule: the position and number of at signs are the service's
    // business, and non-ASCII addresses are allowed.
    bool valid = lowered && !lowered->empty() && lowered->size() <= max_email_bytes &&
                 lowered->find('@') != std::string::npos;
    if (valid)
        for (const char c : *lowered) {
            const auto byte = static_cast<unsigned char>(c);
            valid = valid && byte > 0x20 && byte != 0x7F;
        }
    if (!valid) return base::fail("Enter a valid email address.");
    return *lowered;
}

base::Result<std::string> validate_feedback_text(std::string_view text) {
    const std::string whole = well_formed(text);
    const std::string_view trimmed = trim_white_space(whole);
    if (trimmed.empty()) return base::fail("Write a message before sending feedback.");
    if (utf16_units(trimmed) > max_feedback_units)
        return base::fail("Feedback must be 2,000 characters or fewer.");
    return std::string(trimmed);
}

}  // namespace auth
