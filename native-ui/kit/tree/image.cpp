/*
 * Turns encoded or raw picture bytes into shared, immutable images. Each route ends in the Image
 * constructor, which converts the pixels to premultiplied ARGB, so the painter meets one format
 * whatever the source. Undecodable bytes come back as an error, while raw bytes of the wrong
 * length fail a check.
 */
#include "native-ui/kit/tree/image.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <cstring>

#include "native-core/base/panic.hpp"

namespace ui {

Image::Image(const QImage& image)
    : Image(image, {static_cast<float>(image.width()), static_cast<float>(image.height())}) {}

// The two sizes may differ: a 2000 by 1000 picture kept at 500 by 250 reports the first from
// pixel_size and the second from stored_size.
Image::Image(const QImage& pixels, Size picture_size)
    : image_(std::make_unique<QImage>(pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied))),
      picture_size_(picture_size) {}
Image::~Image() = default;

Size Image::pixel_size() const {
    return picture_size_;
}

Size Image::stored_size() const {
    return {static_cast<float>(image_->width()), static_cast<float>(image_->height())};
}

QImage read_png(std::span<const std::uint8_t> bytes) {
    // Borrows the bytes without copying, so they must stay valid until read() returns.
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<qsizetype>(bytes.size()));
    QBuffer device(&raw);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

base::Result<std::shared_ptr<const Image>> decode_image(std::span<const std::uint8_t> bytes) {
    // PNG first, by its reader alone; other formats only when it is not.
    QImage decoded = read_png(bytes);
    // The second decoder runs only if the PNG reader gave a null image.
    if (decoded.isNull() &&
        (!decoded.loadFromData(bytes.data(), static_cast<int>(bytes.size())) || decoded.isNull())) {
        return base::fail("The image could not be decoded.");
    }
    return std::make_shared<const Image>(decoded);
}

base::Result<std::shared_ptr<const Image>> decode_png(std::span<const std::uint8_t> bytes,
                                                      const base::PngLimits& limits) {
    // Read from the original bytes, because the decoded pixels may already be scaled down.
    const auto picture = base::read_png_size(bytes);
    auto pixels = base::decode_png(bytes, limits);
    if (!pixels)
        return tl::unexpected(std::move(pixels.error()));
    const auto width = static_cast<int>(pixels->size.width);
    const auto height = static_cast<int>(pixels->size.height);
    // Wraps the decoded bytes; the image makes its own premultiplied copy.
    const QImage wrapped(pixels->rgba.data(), width, height, width * 4, QImage::Format_RGBA8888);
    return std::make_shared<const Image>(
        wrapped, Size{static_cast<float>(picture->width), static_cast<float>(picture->height)});
}

std::shared_ptr<const Image> image_from_rgba(int width, int height,
                                             std::span<const std::uint8_t> rgba) {
    // The sign tests come before the casts, which would turn a negative size into a huge one. A 2
    // by 3 image needs exactly 24 bytes.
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
