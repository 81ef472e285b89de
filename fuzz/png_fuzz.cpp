// Feeds arbitrary bytes to the strict PNG decoder, with and without a display
// cap. Beyond not crashing, an accepted picture must have the size its header
// gives (or fit the cap), exactly four bytes per pixel, and encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native-core/base/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    base::PngLimits limits;
    limits.max_width = 256;
    limits.max_height = 256;
    if (size > 0 && (data[size - 1] & 1) != 0)
        limits.display_cap = base::PngSize{40, 24};
    const auto decoded = base::decode_png(bytes, limits);
    if (!decoded)
        return 0;
    const auto header = base::read_png_size(bytes);
    if (!header)
        std::abort();
    if (limits.display_cap) {
        if (decoded->size.width > 40 || decoded->size.height > 24)
            std::abort();
    } else if (!(decoded->size == *header)) {
        std::abort();
    }
    if (decoded->rgba.size() != std::size_t{decoded->size.width} * decoded->size.height * 4)
        std::abort();
    if (!base::encode_png(*decoded))
        std::abort();
    return 0;
}
