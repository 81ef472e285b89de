// Decoded images for image elements. An image is immutable once made and
// shared by every tree that shows it; the painter keeps scaled copies keyed
// by the image, so re-rendered trees reuse them. Pictures from outside the
// program go through decode_png, which refuses anything but a small whole
// PNG and keeps only a copy of the size the window shows. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "native-core/base/png.hpp"
#include "native-core/base/result.hpp"
#include "native-ui/kit/geometry.hpp"

class QImage;

namespace ui {

class Image {
  public:
    explicit Image(const QImage& image);
    // Pixels kept at a smaller size than the picture they came from.
    Image(const QImage& pixels, Size picture_size);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Size in pixels of the picture as decoded (its natural size in layout
    // and its proportions); the pixels kept may be fewer.
    Size pixel_size() const;
    // Size of the pixels kept.
    Size stored_size() const;
    const QImage& qimage() const { return *image_; }

  private:
    std::unique_ptr<QImage> image_;
    Size picture_size_;
};

// PNG bytes as the toolkit's PNG reader alone reads them (null when they
// are not PNG): left to guess, or with the format only named, the toolkit
// loads every image format plugin it has, and their libraries, to ask each
// about the bytes.
QImage read_png(std::span<const std::uint8_t> bytes);

// Decodes PNG (or any format the platform reads) bytes; PNG is tried
// first, without the toolkit's image format plugins.
base::Result<std::shared_ptr<const Image>> decode_image(std::span<const std::uint8_t> bytes);
// Decodes PNG bytes from outside the program under `limits` (see
// base/png.hpp), keeping a copy no larger than `limits.display_cap`.
base::Result<std::shared_ptr<const Image>> decode_png(std::span<const std::uint8_t> bytes,
                                                      const base::PngLimits& limits);
// Wraps straight (not premultiplied) RGBA bytes, 4 per pixel, row by row.
std::shared_ptr<const Image> image_from_rgba(int width, int height,
                                             std::span<const std::uint8_t> rgba);

}  // namespace ui
