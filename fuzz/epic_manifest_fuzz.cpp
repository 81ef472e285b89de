// Feeds arbitrary bytes to the Epic Games launcher manifest reader. Beyond
// not crashing, whatever it accepts must be JSON that nlohmann accepts too,
// within the size cap, and must write out and read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "native-core/launcher_libraries/epic_manifest.hpp"
#include "native-core/launcher_libraries/vdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ll = launcher_libraries;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = ll::deserialize_epic_manifest(text);
    if (!manifest)
        return 0;
    if (size > ll::max_small_text_file_bytes || !nlohmann::json::accept(text))
        std::abort();
    const std::string written = strict_json::write(*manifest);
    const auto again = strict_json::read<ll::Epic>(written, {.max_bytes = written.size()});
    if (!again || !(*again == *manifest))
        std::abort();
    return 0;
}
