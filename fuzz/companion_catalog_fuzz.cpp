// Feeds arbitrary bytes to the companion catalog reader. Beyond not
// crashing: every companion it keeps must have a well-formed content id, a
// key made from it, and a picture address inside the game-data tree that
// the address rule accepts once it lies under the companions folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "native-core/artwork.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto catalog = artwork::parse_companion_catalog(text);
    if (!catalog)
        return 0;
    if (catalog->empty())
        std::abort();
    const std::string root = std::string(artwork::kCdnOrigin) + std::string(artwork::kGameDataRoot);
    const std::string companions =
        std::string(artwork::kCdnOrigin) + std::string(artwork::kAllowedPrefixCompanions);
    for (const auto& [id, reference] : *catalog) {
        if (id.empty() || id.size() > 128 || reference.cache_key != "companion:content:" + id ||
            reference.url.compare(0, root.size(), root) != 0)
            std::abort();
        if (reference.url.compare(0, companions.size(), companions) == 0 &&
            !artwork::is_allowed_artwork_url(reference.url))
            std::abort();
        // The references of a catalog entry come back first.
        const auto references = artwork::companion_artwork_reference(&*catalog, id, std::nullopt);
        if (references.size() != 1 || !(references[0] == reference))
            std::abort();
    }
    return 0;
}
