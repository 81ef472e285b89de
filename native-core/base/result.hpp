// Results of operations a user can cause. The error of a failed result is
// the complete English sentence that the user or the log will see, ending
// with a full stop. Exceptions stay for programming errors.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace base {

template <class T>
using Result = tl::expected<T, std::string>;

// An outcome without a value.
using Status = Result<void>;

// The failed form of any Result: `return base::fail("Local data could not be saved.");`
inline tl::unexpected<std::string> fail(std::string sentence) {
    return tl::unexpected<std::string>(std::move(sentence));
}

// The success of a Status.
inline Status ok() {
    return {};
}

}  // namespace base
