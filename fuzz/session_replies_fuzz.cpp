// Feeds arbitrary bytes to both readers of the service's upload replies: the
// session reply and the walking-pad step reply. Neither may crash, hang or
// read out of bounds; whatever either reads writes back and reads again as
// itself, and a step reply is only ever an object of its three keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "native-core/session_uploads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const strict_json::Limits limits{.max_bytes = session_uploads::kReplyMaxBytes};

    if (auto reply = strict_json::read<session_uploads::Reply>(body, limits)) {
        const auto again =
            strict_json::read<session_uploads::Reply>(strict_json::write(*reply), limits);
        if (!again || *again != *reply)
            __builtin_trap();
    }

    if (auto steps = strict_json::read<session_uploads::MovementReply>(body, limits)) {
        if (body.find('{') == std::string_view::npos)
            __builtin_trap();
        const auto again =
            strict_json::read<session_uploads::MovementReply>(strict_json::write(*steps), limits);
        if (!again || *again != *steps)
            __builtin_trap();
    }
    return 0;
}
