// Feeds arbitrary text to the step bridge's manifest reader. Beyond not
// crashing, whatever it accepts must be JSON that nlohmann accepts too, and
// the values must read back the same from their written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "native-core/step_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = step_bridge::deserialize_manifest(text);
    if (!manifest)
        return 0;
    if (!nlohmann::json::accept(text))
        std::abort();
    const auto again = step_bridge::deserialize_manifest(strict_json::write(*manifest));
    if (!again || *again != *manifest)
        std::abort();
    (void)step_bridge::check_manifest(*manifest);
    return 0;
}
