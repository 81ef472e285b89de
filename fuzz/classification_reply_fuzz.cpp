// Feeds arbitrary bytes to the reader of the classifier's replies, as the
// answer about one fixed identity at one fixed time. Beyond not crashing:
// an accepted reply must be JSON that nlohmann accepts too, its decision
// must be usable for that identity at that time, a retry must lie within
// its window, and writing the reply back in either form must read again as
// the same reply.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "native-core/base/strict_json.hpp"
#include "native-core/classification/records.hpp"

namespace {

// Kept in step with the seed corpus.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kIdentity(64, 'a');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto reply = classification::parse_reply(body, kIdentity, kNow);
    if (!reply) {
        if (reply.error() != classification::kReplyInvalid)
            __builtin_trap();
        return 0;
    }
    if (!nlohmann::json::accept(body))
        __builtin_trap();
    const classification::Decision& decision = reply->decision;
    if (decision.version != 1 || !decision.is_usable(kIdentity, kNow))
        __builtin_trap();
    if (reply->retry && (reply->retry->retry_at <= kNow ||
                         reply->retry->retry_at > kNow + classification::kMaxAheadSecs)) {
        __builtin_trap();
    }

    // The same reply as a plain decision, and as the second form.
    if (!reply->retry) {
        const auto again =
            classification::parse_reply(strict_json::write(decision), kIdentity, kNow);
        if (!again || *again != *reply)
            __builtin_trap();
    }
    const classification::ReplyV2 second{.version = 2,
                                         .identity = decision.identity,
                                         .category = decision.category,
                                         .confidence = decision.confidence,
                                         .expires_at = decision.expires_at,
                                         .source = decision.source,
                                         .input_tokens = decision.input_tokens,
                                         .retry = reply->retry};
    const auto again = classification::parse_reply(strict_json::write(second), kIdentity, kNow);
    if (!again || *again != *reply)
        __builtin_trap();
    return 0;
}
