// Pictures from outside the program: only small whole PNGs become images,
// and an image keeps a copy of the size the window shows, not the picture.
#include "native-ui/kit/tree/image.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include "native-core/base/png.hpp"

namespace {
namespace image_test {

TEST(DecodePng, KeepsADisplaySizedCopyAndRefusesOtherFormats) {
    base::RgbaPixels picture;
    picture.size = {512, 512};
    picture.rgba.resize(512 * 512 * 4);
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
        picture.rgba[i] = 200;      // red
        picture.rgba[i + 3] = 255;  // opaque
    }
    const auto bytes = base::encode_png(picture);
    ASSERT_TRUE(bytes.has_value());

    base::PngLimits limits;
    limits.display_cap = base::PngSize{80, 80};
    const auto image = ui::decode_png(*bytes, limits);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ((*image)->pixel_size(), (ui::Size{512, 512}));  // proportions and natural size
    EXPECT_EQ((*image)->stored_size(), (ui::Size{80, 80}));
    EXPECT_EQ((*image)->qimage().pixel(40, 40), qRgba(200, 0, 0, 255));

    // Without a cap the whole picture is kept.
    const auto whole = ui::decode_png(*bytes, {});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ((*whole)->stored_size(), (ui::Size{512, 512}));

    // Formats the platform could read are still refused.
    const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0,   0, 0, ',', 0,
                                0,   0,   0,   1,   0,   1,   0, 0, 2, 2, 'D', 1, 0, ';'};
    const auto refused = ui::decode_png(gif, limits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "The image is not a PNG picture.");
}

}  // namespace image_test
}  // namespace
