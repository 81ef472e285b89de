// Decoded images for image elements. An image is immutable once made and
// shared by every tree that shows it; the painter keeps scaled copies keyed
// by the image, so re-rendered trees reuse them. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "kit/geometry.hpp"

class QImage;

namespace ui {

class Image {
  public:
    explicit Image(const QImage& image);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Size in pixels of the decoded picture.
    Size pixel_size() const;
    const QImage& qimage() const { return *image_; }

  private:
    std::unique_ptr<QImage> image_;
};

// Decodes PNG (or any format the platform reads) bytes.
base::Result<std::shared_ptr<const Image>> decode_image(std::span<const std::uint8_t> bytes);
// Wraps straight (not premultiplied) RGBA bytes, 4 per pixel, row by row.
std::shared_ptr<const Image> image_from_rgba(int width, int height,
                                             std::span<const std::uint8_t> rgba);

}  // namespace ui
