// Feeds arbitrary bytes to the catalog document reader. Beyond not crashing:
// whatever it accepts must be JSON that nlohmann accepts too, must write and
// read back to the same text, and its index must only ever match an entry
// of the document, under the entry's own title and kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "native-core/base/strict_json.hpp"
#include "native-core/game_catalog/document.hpp"
#include "native-core/game_catalog/lookup.hpp"

namespace {

using game_catalog::CatalogEntry;

bool holds(const game_catalog::GameCatalog& catalog, const game_catalog::CatalogMatch& match,
           game_catalog::CatalogPlatform platform) {
    for (const CatalogEntry& entry : catalog.entries) {
        if (entry.platform == platform && entry.title == match.title && entry.kind == match.kind)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto payload = game_catalog::read_payload(body);
    if (!payload)
        return 0;
    if (!nlohmann::json::accept(body))
        std::abort();
    const std::string written = strict_json::write(*payload);
    const auto again = game_catalog::read_payload(written);
    if (!again || strict_json::write(*again) != written)
        std::abort();

    const auto catalog = game_catalog::catalog_from(std::move(*payload), std::nullopt, 0);
    const auto index = game_catalog::validate_catalog(catalog);
    if (index.has_value() != game_catalog::has_index(catalog))
        std::abort();
    if (!index)
        return 0;
    for (const CatalogEntry& entry : catalog.entries) {
        // Each name, as a Windows path under a folder and as it stands.
        for (const std::string& path : {"C:\\Games\\" + entry.name, entry.name}) {
            const auto key = game_catalog::catalog_key(entry.platform, path);
            if (!key)
                continue;
            const auto match = game_catalog::lookup_entry(*index, entry.platform, *key);
            if (match && !holds(catalog, *match, entry.platform))
                std::abort();
        }
    }
    return 0;
}
