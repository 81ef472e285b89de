#include "native-core/auth/account_checks.hpp"

#include "native-core/base/text.hpp"

namespace auth {

base::Result<std::string> validate_email(std::string_view text) {
    // Broken UTF-8 cannot be an address the service would deliver to.
    if (!base::is_valid_utf8(text))
        return base::fail("Enter a valid email address.");
    const std::string lowered = base::to_lower_full(base::trim_white_space(text));
    // No other rule: the position and number of at signs are the service's
    // business, and non-ASCII addresses are allowed.
    bool valid = !lowered.empty() && lowered.size() <= max_email_bytes &&
                 lowered.find('@') != std::string::npos;
    for (const char c : lowered) {
        const auto byte = static_cast<unsigned char>(c);
        valid = valid && byte > 0x20 && byte != 0x7F;
    }
    if (!valid)
        return base::fail("Enter a valid email address.");
    return lowered;
}

base::Result<std::string> validate_feedback_text(std::string_view text) {
    const std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.empty())
        return base::fail("Write a message before sending feedback.");
    if (base::utf16_length(trimmed) > max_feedback_units)
        return base::fail("Feedback must be 2,000 characters or fewer.");
    return std::string(trimmed);
}

}  // namespace auth
