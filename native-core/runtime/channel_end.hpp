// What every channel end shares: the check that an end is still live and
// the outcomes of the non-waiting calls.
//
// The contract every channel kind shares (closing, spent ends, threads and
// locks) is at the top of channels.hpp, which includes them all.
#pragma once

#include <cstdint>
#include <memory>

#include "native-core/base/panic.hpp"

namespace rt {

namespace detail {

// A channel end that was moved from, or a oneshot sender that already sent,
// has no channel any more: using it is a programming error, caught here
// rather than as a null dereference.
template <class Core>
void check_live(const std::shared_ptr<Core>& core) noexcept {
    base::check(core != nullptr, "A spent or moved-from channel end was used.");
}

}  // namespace detail

enum class SendStatus : std::uint8_t {
    Sent,
    Full,    // no room; the value was dropped
    Closed,  // the receiver is gone or closed; the value was dropped
};

enum class TryRecvError : std::uint8_t {
    Empty,   // nothing queued, senders remain
    Closed,  // nothing queued and nothing will come
};

}  // namespace rt
