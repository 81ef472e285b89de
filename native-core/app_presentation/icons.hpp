// The icon of an executable, as a PNG picture in a data URL that the user
// interface shows directly. Windows executables carry their icons as
// resources: the first icon group in resource order is read with our PE
// reader, and its image closest to 48 × 48 pixels is turned into BGRA
// pixels (a PNG image decoded, a bitmap converted with its transparency
// mask). Those pixels then pass the same steps whatever their origin: an
// alpha channel made from the mask when the picture has none, the colour
// bytes put in RGBA order, PNG encoding and the data URL.
//
// Executables are outside input: sizes are checked before anything is
// allocated, and whatever does not follow the layout gives no icon.
// Reading an executable is blocking work; everything else is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "native-core/base/bytes.hpp"

namespace app_presentation {

// Larger pictures are not used.
inline constexpr std::uint32_t max_icon_side = 256;
// The size the icon is shown at; larger pictures are reduced to it.
inline constexpr std::uint32_t icon_side = 48;

// An icon's pixels: 4 bytes per pixel in blue, green, red, alpha order,
// rows top to bottom. The mask, when there is one, has the same layout: a
// pixel whose first byte is 0 is drawn, any other value is transparent.
struct IconPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
    std::optional<std::vector<std::uint8_t>> mask;
};

// The pixels of an icon image stored as a device-independent bitmap (a
// BITMAPINFOHEADER, a palette for 4 and 8 bits per pixel, the colour rows
// bottom to top, then the 1-bit mask rows): 4, 8, 24 or 32 bits per pixel,
// uncompressed. Pixels of fewer than 32 bits get alpha 0. A bitmap whose
// mask rows are missing has no mask. Nothing for a monochrome (1-bit)
// image, any other layout, or a side of 0 or above `max_icon_side`.
std::optional<IconPixels> read_dib_pixels(base::ByteView dib);

// The pixels of one icon image: a PNG picture (by its signature) decoded
// under the size limit, otherwise a bitmap as above.
std::optional<IconPixels> read_icon_image(base::ByteView image);

// The data URL of the pixels: "data:image/png;base64," and the base64 text
// of an 8-bit RGBA PNG. When no pixel has a non-zero alpha byte, alpha comes
// from the mask (255 where it is drawn, 0 elsewhere), or is 255 everywhere
// when there is no usable mask. Pictures larger than `icon_side` are reduced
// to fit it. Nothing when the size is 0 or above `max_icon_side`, the bytes
// do not match the size, or encoding fails.
std::optional<std::string> icon_data_url(IconPixels pixels);

// The icon of the executable at `path`; nothing for a file without icons
// (any file that is not a Windows executable among them).
std::optional<std::string> executable_icon(const std::filesystem::path& path);

}  // namespace app_presentation
