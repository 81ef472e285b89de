/*
 * Reads, shrinks and writes PNG pictures through libpng's simplified image interface. Decoding
 * takes the size from the header by hand, tests it against the limits, lets libpng decode, and
 * shrinks the pixels last if a display cap is set. Shrinking works in two passes, across and then
 * down, with a float buffer between them and weights from one shared helper. Nothing is kept
 * between calls, and bad input is answered with a failed Result.
 */
#include "native-core/base/png.hpp"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace base {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, then the header chunk: length, type, 13 bytes of data, CRC.
constexpr std::size_t kHeaderEnd = 8 + 4 + 4 + 13 + 4;

// PNG stores its integers with the high byte first. Each byte is widened to 32 unsigned bits
// before the shift, so a first byte of 0x80 or more cannot overflow a signed int. The caller must
// have made sure that four bytes are there.
std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// For each output index along one axis, the source indices it covers and
// how much of each (weights of one output sum to 1).
struct Tap {
    std::uint32_t source;
    float weight;
};
// Each output cell is an interval of `step` source cells, and a weight is the overlap divided by
// `step`. From 3 to 2 the step is 1.5: output 0 takes source 0 at 2/3 and source 1 at 1/3, output
// 1 takes source 1 at 1/3 and source 2 at 2/3. `to` must not be 0.
std::vector<std::vector<Tap>> area_taps(std::uint32_t from, std::uint32_t to) {
    std::vector<std::vector<Tap>> taps(to);
    const double step = static_cast<double>(from) / to;
    for (std::uint32_t o = 0; o < to; ++o) {
        const double begin = o * step;
        const double end = (o + 1) * step;
        // The test against `from` matters for the last output: rounding may put `end` just above
        // `from`, and the index would then run past the row.
        for (auto s = static_cast<std::uint32_t>(begin); s < from && s < end; ++s) {
            const double covered = std::min<double>(end, s + 1) - std::max<double>(begin, s);
            if (covered > 0)
                taps[o].push_back({s, static_cast<float>(covered / step)});
        }
    }
    return taps;
}

}  // namespace

Result<PngSize> read_png_size(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSignature.size() ||
        !std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) {
        return fail("The image is not a PNG picture.");
    }
    // The length test comes first because the reads reach byte 23; a bare 8-byte signature stops
    // here.
    if (bytes.size() < kHeaderEnd || read_be32(&bytes[8]) != 13 ||
        std::memcmp(&bytes[12], "IHDR", 4) != 0) {
        return fail("The PNG picture has no readable header.");
    }
    // A side of 0 is passed on as read; decode_png turns it down.
    return PngSize{read_be32(&bytes[16]), read_be32(&bytes[20])};
}

Result<RgbaPixels> decode_png(std::span<const std::uint8_t> bytes, const PngLimits& limits) {
    if (bytes.size() > limits.max_bytes)
        return fail(fmt::format("The PNG picture is larger than {} bytes.", limits.max_bytes));
    auto size = read_png_size(bytes);
    if (!size)
        return tl::unexpected(std::move(size.error()));
    if (size->width == 0 || size->height == 0)
        return fail("The PNG picture has no pixels.");
    // Bounds the buffer allocated below: 512×512 pixels, the default limits, need 1,048,576 bytes.
    if (size->width > limits.max_width || size->height > limits.max_height) {
        return fail(fmt::format("The PNG picture is {}×{} pixels; at most {}×{} are accepted.",
                                size->width, size->height, limits.max_width, limits.max_height));
    }

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // libpng frees the image itself when a call fails.
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0)
        return fail("The PNG picture is damaged.");
    // The limits were tested on the size read by hand, while the buffer is sized from libpng's, so
    // the two must agree. The read has begun without error here, so this exit has to free the
    // image itself.
    if (image.width != size->width || image.height != size->height) {
        png_image_free(&image);
        return fail("The PNG picture is damaged.");
    }
    // Must be set before PNG_IMAGE_SIZE, which works out the byte count from the format. It also
    // makes libpng convert palette, grey or 16-bit pictures to four 8-bit channels.
    image.format = PNG_FORMAT_RGBA;
    RgbaPixels pixels;
    pixels.size = *size;
    pixels.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr) == 0)
        return fail("The PNG picture is damaged.");
    if (limits.display_cap)
        return fit_within(std::move(pixels), *limits.display_cap);
    return pixels;
}

RgbaPixels fit_within(RgbaPixels pixels, PngSize cap) {
    const PngSize from = pixels.size;
    // Zero sides leave here too, which keeps the divisions below away from 0.
    if (from.width == 0 || from.height == 0 || cap.width == 0 || cap.height == 0 ||
        (from.width <= cap.width && from.height <= cap.height)) {
        return pixels;
    }
    // The tighter side decides: 400×100 into 100×100 gives min(0.25, 1), so the result is 100×25.
    const double scale = std::min(static_cast<double>(cap.width) / from.width,
                                  static_cast<double>(cap.height) / from.height);
    const auto side = [scale](std::uint32_t length, std::uint32_t limit) {
        const auto scaled = static_cast<std::uint32_t>(std::lround(length * scale));
        // A thin picture could round to nothing: 1000×1 into 100×100 has a scale of 0.1, and the
        // height of 0 is raised to 1.
        return std::clamp<std::uint32_t>(scaled, 1, limit);
    };
    const PngSize to{side(from.width, cap.width), side(from.height, cap.height)};

    // Averaged with premultiplied alpha, so transparent pixels lend no
    // colour to the edges of what they surround.
    const auto columns = area_taps(from.width, to.width);
    const auto rows = area_taps(from.height, to.height);
    // Already as wide as the result but still as tall as the source.
    std::vector<float> wide(static_cast<std::size_t>(to.width) * from.height * 4, 0.0F);
    for (std::uint32_t y = 0; y < from.height; ++y) {
        const std::uint8_t* in = &pixels.rgba[static_cast<std::size_t>(y) * from.width * 4];
        float* out = &wide[static_cast<std::size_t>(y) * to.width * 4];
        for (std::uint32_t x = 0; x < to.width; ++x) {
            for (const Tap& t : columns[x]) {
                const std::uint8_t* p = in + static_cast<std::size_t>(t.source) * 4;
                // Colours are summed times alpha. Opaque red beside transparent green, half each,
                // gives red 32512.5, green 0 and alpha 127.5; dividing by alpha later restores red
                // 255.
                const float a = p[3] * t.weight;
                out[x * 4 + 0] += p[0] * a;
                out[x * 4 + 1] += p[1] * a;
                out[x * 4 + 2] += p[2] * a;
                out[x * 4 + 3] += a;
            }
        }
    }
    RgbaPixels result;
    result.size = to;
    result.rgba.resize(static_cast<std::size_t>(to.width) * to.height * 4);
    for (std::uint32_t y = 0; y < to.height; ++y) {
        for (std::uint32_t x = 0; x < to.width; ++x) {
            std::array<float, 4> sum{};
            for (const Tap& t : rows[y]) {
                const float* p = &wide[(static_cast<std::size_t>(t.source) * to.width + x) * 4];
                for (int c = 0; c < 4; ++c) sum[c] += p[c] * t.weight;
            }
            std::uint8_t* out = &result.rgba[(static_cast<std::size_t>(y) * to.width + x) * 4];
            const float alpha = sum[3];
            for (int c = 0; c < 3; ++c) {
                // A fully transparent result has no colour to restore, and dividing would be 0/0.
                const float straight = alpha > 0 ? sum[c] / alpha : 0.0F;
                // Float error can land just outside the byte range, and an unclamped 256 would
                // wrap to 0 in the cast.
                out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(straight), 0L, 255L));
            }
            out[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha), 0L, 255L));
        }
    }
    return result;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaPixels& pixels) {
    const std::size_t expected =
        static_cast<std::size_t>(pixels.size.width) * pixels.size.height * 4;
    // libpng gets only a bare pointer and reads as many rows as the size promises, so a shorter
    // buffer would be read past its end.
    if (pixels.size.width == 0 || pixels.size.height == 0 || pixels.rgba.size() != expected)
        return fail("The picture could not be encoded: its pixels do not match its size.");
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = pixels.size.width;
    image.height = pixels.size.height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t length = 0;
    // The first call measures, the second writes.
    if (png_image_write_to_memory(&image, nullptr, &length, 0, pixels.rgba.data(), 0, nullptr) ==
        0) {
        return fail("The picture could not be encoded.");
    }
    std::vector<std::uint8_t> out(length);
    if (png_image_write_to_memory(&image, out.data(), &length, 0, pixels.rgba.data(), 0, nullptr) ==
        0) {
        return fail("The picture could not be encoded.");
    }
    // The second call stores the number of bytes it really wrote in `length`.
    out.resize(length);
    return out;
}

}  // namespace base
