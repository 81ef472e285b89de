// PNG pictures from data we do not control (artwork and icons from the
// service, icons read out of game executables) and PNG files we write.
// Decoding is strict and bounded: only PNG data (by its signature) is read,
// the byte count is capped, and the size is read from the header and checked
// against the limits before a single pixel is decoded, so a small file cannot
// ask for a huge buffer. Pictures larger than a display cap are scaled down
// after decoding, so callers that keep many of them hold only what they show.
//
// Pure computation on the caller's thread; no locks, no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native-core/base/result.hpp"

namespace base {

struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PngSize&, const PngSize&) = default;
};

struct PngLimits {
    std::size_t max_bytes = 1'048'576;
    std::uint32_t max_width = 512;
    std::uint32_t max_height = 512;
    // When set, a picture that does not fit this box is scaled down to fit
    // it (proportions kept, at least one pixel each way); smaller ones are
    // kept as they are.
    std::optional<PngSize> display_cap;
};

// 8-bit RGBA pixels, 4 bytes per pixel, rows top to bottom, alpha straight
// (not premultiplied).
struct RgbaPixels {
    PngSize size;
    std::vector<std::uint8_t> rgba;
};

// Reads the size from the PNG header alone. Refuses data without the PNG
// signature or whose first chunk is not a well-formed header.
Result<PngSize> read_png_size(std::span<const std::uint8_t> bytes);

// Decodes PNG data into RGBA pixels under `limits`. Refuses, with a
// sentence: more than `max_bytes`, data that is not PNG, a width or height
// of 0 or above the limits, and data that fails to decode (truncated,
// damaged chunks).
Result<RgbaPixels> decode_png(std::span<const std::uint8_t> bytes, const PngLimits& limits);

// Scales `pixels` down to fit `cap` (area average, proportions kept);
// answers them unchanged when they already fit.
RgbaPixels fit_within(RgbaPixels pixels, PngSize cap);

// Encodes RGBA pixels as an 8-bit RGBA PNG. Refuses a size of 0 or pixel
// bytes that do not match the size.
Result<std::vector<std::uint8_t>> encode_png(const RgbaPixels& pixels);

}  // namespace base
