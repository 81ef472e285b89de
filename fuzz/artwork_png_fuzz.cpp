// Feeds arbitrary bytes to the artwork PNG check. Beyond not crashing: an
// accepted picture must be at most 128 pixels each way, and its PNG must
// decode again to exactly its stated size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native-core/artwork.hpp"
#include "native-core/base/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto image = artwork::normalize_artwork_png(std::span<const std::uint8_t>(data, size));
    if (!image)
        return 0;
    if (!image->png || image->width < 1 || image->height < 1 ||
        image->width > artwork::kMaxImageSide || image->height > artwork::kMaxImageSide)
        std::abort();
    const auto decoded = base::decode_png(*image->png, {});
    if (!decoded || decoded->size.width != image->width || decoded->size.height != image->height)
        std::abort();
    return 0;
}
