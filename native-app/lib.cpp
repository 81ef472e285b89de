#include "lib.hpp"

#include <algorithm>

#include "base/panic.hpp"
#include "main.hpp"

namespace lib {
namespace {

bool is_token_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '=' || c == '_';
}

}  // namespace

std::string_view SignInCallback::as_text() const {
    const std::string_view text(text_.data(), length_);
    // Only the validation fills the buffer; anything else is a broken record.
    base::check(length_ <= kCallbackCapacity && is_valid_utf8(text),
                "validated callback must remain UTF-8");
    return text;
}

std::string SignInCallback::to_owned_text() const { return std::string(as_text()); }

base::Result<SignInCallback> validate_sign_in_callback(std::string text) {
    const std::string callback = std::move(text);  // released on every path
    // The length check comes first, so an oversized text is refused
    // without looking at its prefix.
    if (callback.size() <= kCallbackPrefix.size() || callback.size() > kCallbackCapacity)
        return base::fail(std::string(kInvalidCallback));
    const std::string_view bytes(callback);
    if (!bytes.starts_with(kCallbackPrefix)) return base::fail(std::string(kInvalidCallback));
    const std::string_view token = bytes.substr(kCallbackPrefix.size());
    if (token.size() > kMaxTokenBytes) return base::fail(std::string(kInvalidCallback));
    if (!std::all_of(token.begin(), token.end(),
                     [](char c) { return is_token_byte(static_cast<unsigned char>(c)); }))
        return base::fail(std::string(kInvalidCallback));

    SignInCallback valid;
    std::copy(bytes.begin(), bytes.end(), valid.text_.begin());
    valid.length_ = static_cast<std::uint16_t>(bytes.size());
    return valid;
}

LaunchRequest take_launch_callback(const main::LaunchOptions& options) {
    if (options.callback) return LaunchRequest::callback(*options.callback);
    if (options.autostart) return LaunchRequest::probe();
    return LaunchRequest::open();
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (bytes.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace lib
