// The two input checks that callers of the account service run before they
// queue a request: the e-mail address of a code sign-in and the text of a
// problem report. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "native-core/base/result.hpp"

namespace auth {

inline constexpr std::size_t max_email_bytes = 254;
inline constexpr std::size_t max_feedback_units = 2000;

// The address trimmed of Unicode white space and lower-cased with the full
// Unicode mapping, or "Enter a valid email address.".
base::Result<std::string> validate_email(std::string_view text);

// The text trimmed of Unicode white space, at most 2000 UTF-16 code units.
base::Result<std::string> validate_feedback_text(std::string_view text);

}  // namespace auth
