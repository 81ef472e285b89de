/*
 * Turns encoded bytes or raw RGBA rows into shared, immutable images. Both routes build a QImage
 * and hand it to the constructor, which converts it to premultiplied ARGB32, so images that hold
 * pixels share one format.
 */
#include "kit/image.hpp"

#include <QImage>
#include <cstring>

#include "base/panic.hpp"

namespace ui {

Image::Image(const QImage& image)
    : image_(std::make_unique<QImage>(image.convertToFormat(QImage::Format_ARGB32_Premultiplied))) {
}
Image::~Image() = default;

Size Image::pixel_size() const {
    return {static_cast<float>(image_->width()), static_cast<float>(image_->height())};
}

base::Result<std::shared_ptr<const Image>> decode_image(std::span<const std::uint8_t> bytes) {
    QImage decoded;
    if (!decoded.loadFromData(bytes.data(), static_cast<int>(bytes.size())) || decoded.isNull()) {
        return base::fail("The image could not be decoded.");
    }
    return std::make_shared<const Image>(decoded);
}

std::shared_ptr<const Image> image_from_rgba(int width, int height,
                                             std::span<const std::uint8_t> rgba) {
    // Four bytes per pixel: a 3 by 2 image needs exactly 24. Widening before multiplying keeps the
    // product out of int range limits.
    base::check(
        width >= 0 && height >= 0 &&
            rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4,
        "image bytes must match their size");
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y) {
        std::memcpy(image.scanLine(y), rgba.data() + static_cast<std::size_t>(y) * width * 4,
                    static_cast<std::size_t>(width) * 4);
    }
    return std::make_shared<const Image>(image);
}

}  // namespace ui
