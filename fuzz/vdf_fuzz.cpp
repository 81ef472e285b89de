// Feeds arbitrary bytes to the text VDF reader, as a damaged or hostile
// Steam library file might hold them. Beyond not crashing, whatever it
// accepts must be within the size cap and valid UTF-8, keep every key
// lower-cased and nest no deeper than allowed, and every stored value must
// be found again by its own lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/vdf.hpp"

namespace {

namespace ll = launcher_libraries;

void check(const ll::VdfObject& object, std::size_t depth) {
    if (depth > ll::max_vdf_depth)
        std::abort();
    for (const auto& [key, value] : object) {
        if (base::ascii_lower(key) != key)
            std::abort();
        if (const auto* nested = std::get_if<ll::VdfObject>(&value.value)) {
            if (ll::vdf_object(object, key) != nested || ll::vdf_string(object, key))
                std::abort();
            check(*nested, depth + 1);
        } else if (ll::vdf_string(object, key) != std::get<std::string>(value.value) ||
                   ll::vdf_object(object, key) != nullptr) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto object = ll::tokenize_vdf(text);
    if (!object)
        return 0;
    if (size > ll::max_small_text_file_bytes || !base::is_valid_utf8(text))
        std::abort();
    check(*object, 0);
    return 0;
}
