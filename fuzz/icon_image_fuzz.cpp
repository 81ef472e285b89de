// Feeds arbitrary bytes to the icon readers: as one icon image (PNG or
// bitmap with mask), as an icon group, and as a whole executable. Beyond
// not crashing: pixels must match their size, and every icon made from
// them must be a PNG data URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native-core/app_presentation/icons.hpp"
#include "native-core/application_metadata/pe_resources.hpp"

namespace {

void check_image(base::ByteView image) {
    auto pixels = app_presentation::read_icon_image(image);
    if (!pixels)
        return;
    const std::size_t bytes = std::size_t{pixels->width} * pixels->height * 4;
    if (pixels->width < 1 || pixels->height < 1 ||
        pixels->width > app_presentation::max_icon_side ||
        pixels->height > app_presentation::max_icon_side || pixels->bgra.size() != bytes ||
        (pixels->mask && pixels->mask->size() != bytes))
        std::abort();
    const auto url = app_presentation::icon_data_url(std::move(*pixels));
    if (!url || !std::string_view(*url).starts_with("data:image/png;base64,"))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView input(data, size);
    check_image(input);
    if (const auto entries = application_metadata::parse_icon_group(input)) {
        const auto chosen = application_metadata::closest_icon_entry(*entries, 48);
        if (entries->empty() || !chosen)
            std::abort();
    }
    if (const auto image = application_metadata::PeImage::open(input)) {
        if (const auto icon = application_metadata::read_group_icon(*image, 48))
            check_image(*icon);
    }
    return 0;
}
