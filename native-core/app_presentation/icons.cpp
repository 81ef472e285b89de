/*
 * Turns an executable's icon into a PNG data URL. `executable_icon` runs the chain: the resource
 * reader supplies one raw image, `read_icon_image` sends it down the PNG or the bitmap path, and
 * `icon_data_url` settles transparency, colour order and size. Both paths meet in `IconPixels`, so
 * the last step need not know where the pixels came from. A step that cannot use its input returns
 * nothing, which ends the chain.
 */
#include "native-core/app_presentation/icons.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "native-core/application_metadata/pe_resources.hpp"
#include "native-core/base/png.hpp"

namespace app_presentation {

namespace {

constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::string_view data_url_prefix = "data:image/png;base64,";
constexpr std::size_t bitmap_header_bytes = 40;
constexpr std::uint32_t uncompressed = 0;  // BI_RGB

// Built byte by byte as little-endian, so `p` needs no alignment. The caller must have checked
// that the bytes exist.
std::uint16_t u16_at(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32_at(const std::uint8_t* p) {
    // Each byte is widened to unsigned first; a plain `int` shifted left by 24 could reach the
    // sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Bytes of one row of `width` pixels of `bits` each, padded to 4 bytes.
std::size_t row_bytes(std::uint32_t width, std::uint32_t bits) {
    // Five pixels of 24 bits are 120 bits: (120 + 31) / 32 gives 4 words, so 16 bytes for 15 bytes
    // of colour.
    return ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
}

bool usable_size(std::uint32_t width, std::uint32_t height) {
    return width >= 1 && height >= 1 && width <= max_icon_side && height <= max_icon_side;
}

}  // namespace

std::optional<IconPixels> read_dib_pixels(base::ByteView dib) {
    // Covers the fixed offsets read below, the last of which ends at byte 36.
    if (dib.size() < bitmap_header_bytes)
        return std::nullopt;
    const std::uint32_t header = u32_at(&dib[0]);
    // Width and height are read as signed, so that a negative value is refused below instead of
    // becoming a huge size.
    const auto width = static_cast<std::int32_t>(u32_at(&dib[4]));
    // The stored height covers the colour rows and the mask rows.
    const auto stored_height = static_cast<std::int32_t>(u32_at(&dib[8]));
    const std::uint16_t planes = u16_at(&dib[12]);
    const std::uint16_t bits = u16_at(&dib[14]);
    const std::uint32_t compression = u32_at(&dib[16]);
    const std::uint32_t colours_used = u32_at(&dib[32]);
    if (header < bitmap_header_bytes || header > dib.size() || planes != 1 ||
        compression != uncompressed || width <= 0 || stored_height <= 0 || stored_height % 2 != 0) {
        return std::nullopt;
    }
    if (bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return std::nullopt;
    const auto w = static_cast<std::uint32_t>(width);
    // The stored height was checked to be even: 96 means 48 picture rows.
    const auto h = static_cast<std::uint32_t>(stored_height / 2);
    if (!usable_size(w, h))
        return std::nullopt;

    std::size_t palette_entries = 0;
    if (bits <= 8) {
        // 16 entries for 4 bits, 256 for 8. A stored count of 0 means the full palette, and a
        // count above the full size is cut down to it.
        const std::size_t full = std::size_t{1} << bits;
        palette_entries = colours_used == 0 || colours_used > full ? full : colours_used;
    }
    // The palette follows the header at its declared length, which may exceed 40. For 48 × 48 at 8
    // bits with a 40-byte header and full palette, colours start at 40 + 1024 = 1064 and the mask
    // at 1064 + 48 × 48 = 3368.
    const std::size_t palette_at = header;
    const std::size_t colour_at = palette_at + palette_entries * 4;
    const std::size_t colour_row = row_bytes(w, bits);
    const std::size_t mask_at = colour_at + colour_row * h;
    const std::size_t mask_row = row_bytes(w, 1);
    // The colour loop reads palette and rows without further checks, so both must end within the
    // data here.
    if (mask_at > dib.size())
        return std::nullopt;

    IconPixels pixels{.width = w, .height = h, .bgra = {}, .mask = std::nullopt};
    // The zeros matter: they are the alpha of pixels below 32 bits, and the black of pixels whose
    // palette index is out of range.
    pixels.bgra.assign(static_cast<std::size_t>(w) * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        // Rows are stored bottom to top.
        const std::uint8_t* row = &dib[colour_at + colour_row * (h - 1 - y)];
        std::uint8_t* out = &pixels.bgra[static_cast<std::size_t>(y) * w * 4];
        for (std::uint32_t x = 0; x < w; ++x, out += 4) {
            if (bits == 32) {
                std::memcpy(out, row + static_cast<std::size_t>(x) * 4, 4);
            } else if (bits == 24) {
                std::memcpy(out, row + static_cast<std::size_t>(x) * 3, 3);
            } else {
                // At 4 bits a byte holds two pixels, the left one in the high half: 0x3A gives 3,
                // then 10.
                const std::size_t index =
                    bits == 8 ? row[x] : ((row[x / 2] >> ((x % 2 == 0) ? 4 : 0)) & 0x0F);
                // A palette may be shorter than the index range; without this test the copy would
                // take colour rows for palette entries.
                if (index < palette_entries)
                    std::memcpy(out, &dib[palette_at + index * 4], 3);
            }
        }
    }
    // The mask is taken whole or not at all.
    if (mask_at + mask_row * h <= dib.size()) {
        auto& mask = pixels.mask.emplace(static_cast<std::size_t>(w) * h * 4, 0);
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint8_t* row = &dib[mask_at + mask_row * (h - 1 - y)];
            for (std::uint32_t x = 0; x < w; ++x) {
                // The highest bit is the leftmost pixel: x = 10 is in byte 1, tested with 0x80 >>
                // 2 = 0x20.
                const bool transparent = (row[x / 8] & (0x80 >> (x % 8))) != 0;
                std::uint8_t* out = &mask[(static_cast<std::size_t>(y) * w + x) * 4];
                std::fill(out, out + 3, transparent ? 0xFF : 0x00);
            }
        }
    }
    return pixels;
}

std::optional<IconPixels> read_icon_image(base::ByteView image) {
    // The size test must come first, since `std::equal` reads as many bytes as the signature has.
    if (image.size() < png_signature.size() ||
        !std::equal(png_signature.begin(), png_signature.end(), image.begin())) {
        return read_dib_pixels(image);
    }
    base::PngLimits limits;
    limits.max_bytes = application_metadata::max_icon_image_bytes;
    limits.max_width = max_icon_side;
    limits.max_height = max_icon_side;
    auto decoded = base::decode_png(image, limits);
    if (!decoded)
        return std::nullopt;
    IconPixels pixels{.width = decoded->size.width,
                      .height = decoded->size.height,
                      .bgra = std::move(decoded->rgba),
                      .mask = std::nullopt};
    // The decoder gives RGBA; red and blue change places to match the order `IconPixels` promises.
    for (std::size_t i = 0; i + 3 < pixels.bgra.size(); i += 4)
        std::swap(pixels.bgra[i], pixels.bgra[i + 2]);
    return pixels;
}

std::optional<std::string> icon_data_url(IconPixels pixels) {
    if (!usable_size(pixels.width, pixels.height))
        return std::nullopt;
    const std::size_t bytes = static_cast<std::size_t>(pixels.width) * pixels.height * 4;
    // The loops below index by `bytes`, so the buffer must have exactly that length.
    if (pixels.bgra.size() != bytes)
        return std::nullopt;
    std::vector<std::uint8_t>& p = pixels.bgra;

    bool has_alpha = false;
    // Decided for the whole picture: one non-zero alpha byte keeps every alpha as stored, and the
    // mask is then ignored.
    for (std::size_t i = 3; i < bytes; i += 4) has_alpha = has_alpha || p[i] != 0;
    if (!has_alpha) {
        const bool mask_usable = pixels.mask && pixels.mask->size() == bytes;
        for (std::size_t i = 0; i < bytes; i += 4)
            p[i + 3] = !mask_usable || (*pixels.mask)[i] == 0 ? 0xFF : 0x00;
    }
    for (std::size_t i = 0; i < bytes; i += 4) std::swap(p[i], p[i + 2]);

    base::RgbaPixels rgba{.size = {pixels.width, pixels.height}, .rgba = std::move(p)};
    // Scaled after alpha and colour order are final, because `fit_within` takes RGBA pixels.
    rgba = base::fit_within(std::move(rgba), {icon_side, icon_side});
    const auto png = base::encode_png(rgba);
    if (!png)
        return std::nullopt;
    return std::string(data_url_prefix) + base::base64_encode(*png);
}

std::optional<std::string> executable_icon(const std::filesystem::path& path) {
    const auto image = application_metadata::read_group_icon(path, icon_side);
    if (!image)
        return std::nullopt;
    auto pixels = read_icon_image(*image);
    if (!pixels)
        return std::nullopt;
    return icon_data_url(std::move(*pixels));
}

}  // namespace app_presentation
