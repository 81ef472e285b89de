#include "native-core/base/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace base {

void name_current_thread(std::string_view name) noexcept {
    // Longer names are refused, not cut, by the system.
    std::array<char, 16> kept{};
    const std::size_t length = std::min(name.size(), kept.size() - 1);
    std::copy_n(name.begin(), length, kept.begin());
    ::pthread_setname_np(::pthread_self(), kept.data());
}

}  // namespace base
