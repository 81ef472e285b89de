// PNG pictures: what the strict decoder refuses, that accepted pictures come
// back pixel for pixel, and how the display cap scales them down.
#include "native-core/base/png.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace png_test {

// Repeats one RGBA value for each pixel, so the buffer holds exactly four bytes per pixel, row
// after row without padding. The tests build pictures here or with noise(), turn them into PNG
// bytes with encoded() and hand those to the decoder. Sizes past the decoder's limit, such as
// 513×10, work too, because the encoder has to accept what the decoder must refuse.
base::RgbaPixels solid(std::uint32_t width, std::uint32_t height,
                       std::array<std::uint8_t, 4> rgba) {
    base::RgbaPixels p;
    p.size = {width, height};
    for (std::uint32_t i = 0; i < width * height; ++i)
        p.rgba.insert(p.rgba.end(), rgba.begin(), rgba.end());
    return p;
}

// A refused picture fails the test but does not stop it: the caller gets empty bytes and carries
// on.
std::vector<std::uint8_t> encoded(const base::RgbaPixels& pixels) {
    auto bytes = base::encode_png(pixels);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Noise does not compress: a 512×512 picture of it is a valid PNG of just
// over 1 MiB.
base::RgbaPixels noise(std::uint32_t width, std::uint32_t height) {
    base::RgbaPixels p;
    p.size = {width, height};
    p.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    // The state must not start at zero: shifts and XOR turn zero into zero, and an all-zero
    // picture would compress well. The fixed start gives the same picture on each run.
    std::uint32_t state = 2463534242U;
    for (std::uint8_t& b : p.rgba) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Keeps the low eight bits of the state. Alpha is noise as well, so the round trip also
        // covers half-transparent pixels.
        b = static_cast<std::uint8_t>(state);
    }
    return p;
}

TEST(PngDecode, RefusesWhatIsNotASmallWholePng) {
    const std::vector<std::uint8_t> small = encoded(solid(4, 3, {10, 20, 30, 255}));

    std::vector<std::uint8_t> zero_width = small;
    // The width is the four bytes at 16 to 19, after the 8-byte signature and the header chunk's
    // length and type. The chunk's CRC is left stale, so the expected message also shows that the
    // empty size is reported ahead of damage.
    zero_width[16] = zero_width[17] = zero_width[18] = zero_width[19] = 0;
    // The cut must fall behind the signature and header, 33 bytes together, or the picture would
    // be refused for its header instead.
    std::vector<std::uint8_t> truncated(small.begin(), small.begin() + small.size() / 2 + 10);
    std::vector<std::uint8_t> damaged = small;
    damaged[small.size() - 20] ^= 0x55;  // inside the image data: its CRC fails
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                                         'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01};
    const std::vector<std::uint8_t> big = encoded(noise(512, 512));
    // The raw pixels are exactly 1,048,576 bytes, and PNG adds a filter byte per row and its
    // chunks. Without this guard a better compressor could bring the picture under the limit, and
    // the size case would test nothing.
    ASSERT_GT(big.size(), 1'048'576U);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const Case cases[] = {
        {"jpeg", jpeg, "The image is not a PNG picture."},
        {"empty", {}, "The image is not a PNG picture."},
        {"signature only",
         {small.begin(), small.begin() + 8},
         "The PNG picture has no readable header."},
        {"513 wide", encoded(solid(513, 10, {0, 0, 0, 255})),
         "The PNG picture is 513×10 pixels; at most 512×512 are accepted."},
        {"513 high", encoded(solid(10, 513, {0, 0, 0, 255})),
         "The PNG picture is 10×513 pixels; at most 512×512 are accepted."},
        {"width 0", zero_width, "The PNG picture has no pixels."},
        {"over 1 MiB", big, "The PNG picture is larger than 1048576 bytes."},
        {"truncated", truncated, "The PNG picture is damaged."},
        {"damaged", damaged, "The PNG picture is damaged."},
    };
    for (const Case& c : cases) {
        // The empty braces take the default limits, which are the 512×512 pixels and 1048576 bytes
        // named in the messages.
        const auto decoded = base::decode_png(c.bytes, {});
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }

    // The edges of what is accepted.
    EXPECT_TRUE(base::decode_png(encoded(solid(512, 1, {0, 0, 0, 0})), {}).has_value());
    base::PngLimits roomy;
    // The limit equals the size of the file, which shows that a picture of exactly max_bytes is
    // accepted, as is one of exactly 512×512.
    roomy.max_bytes = big.size();
    EXPECT_TRUE(base::decode_png(big, roomy).has_value());
}

TEST(PngDecode, RoundTripsPixelsAndReadsTheSizeFromTheHeader) {
    // The sides differ, so a swap of width and height would show.
    const base::RgbaPixels original = noise(7, 5);
    const std::vector<std::uint8_t> bytes = encoded(original);
    EXPECT_EQ(base::read_png_size(bytes), (base::PngSize{7, 5}));
    const auto decoded = base::decode_png(bytes, {});
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->size, (base::PngSize{7, 5}));
    EXPECT_EQ(decoded->rgba, original.rgba);

    // 2×2 pixels need 16 bytes and get 15. The next picture's empty buffer does match its zero
    // pixels, and it is still refused.
    EXPECT_FALSE(base::encode_png(base::RgbaPixels{{2, 2}, std::vector<std::uint8_t>(15)}));
    EXPECT_FALSE(base::encode_png(base::RgbaPixels{{0, 2}, {}}));
}

TEST(PngDecode, DisplayCapKeepsProportionsAndAveragesWithAlpha) {
    // Left half opaque red, right half transparent black, 512×256.
    base::RgbaPixels half = solid(512, 256, {0, 0, 0, 0});
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x) {
            std::uint8_t* p = &half.rgba[(y * 512 + x) * 4];
            p[0] = 255;
            p[3] = 255;
        }
    base::PngLimits limits;
    limits.display_cap = base::PngSize{128, 128};
    const auto decoded = base::decode_png(encoded(half), limits);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The wider side sets the scale: 512 to 128 is a quarter, so 256 becomes 64. The colour edge
    // at column 256 lands exactly between output columns 63 and 64, so no output pixel mixes both
    // halves.
    ASSERT_EQ(decoded->size, (base::PngSize{128, 64}));
    EXPECT_EQ(decoded->rgba.size(), 128U * 64 * 4);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = &decoded->rgba[(y * 128 + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(10, 10), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(100, 10), (std::array<int, 4>{0, 0, 0, 0}));

    // An odd scale: 3 pixels become 2, and the middle one is shared. The
    // shared pixel's transparent half lends no black to the red.
    base::RgbaPixels three = solid(3, 1, {255, 0, 0, 255});
    three.rgba[8] = 0;
    three.rgba[11] = 0;  // the third pixel: transparent
    const base::RgbaPixels two = base::fit_within(three, {2, 2});
    ASSERT_EQ(two.size, (base::PngSize{2, 1}));
    // Each output pixel covers 1.5 source pixels. The second takes half of the middle one and the
    // whole transparent one: alpha is 0.5 × 255 / 1.5 = 85, while red is weighted by alpha and
    // stays 255.
    EXPECT_EQ(two.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 85}));

    // Pictures that already fit are kept as they are; thin ones keep a pixel.
    EXPECT_EQ(base::fit_within(three, {8, 8}).rgba, three.rgba);
    // The scale is an eighth, which would leave a quarter of a row; the height is held at 1.
    EXPECT_EQ(base::fit_within(solid(512, 2, {1, 2, 3, 4}), {64, 64}).size, (base::PngSize{64, 1}));
}

}  // namespace png_test
}  // namespace
