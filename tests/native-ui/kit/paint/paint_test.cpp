// The painter against committed reference pictures: gradients at an angle,
// borders on some sides, corner radii up to fully round, opacity, an image,
// an SVG document, a painting canvas and shaped Vietnamese and Portuguese
// text in the pinned font. Set WALKORA_REGENERATE_UI_REFERENCES=1 to write new references into
// tests/data/ after an intended change (then look at them before
// committing).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "native-core/base/png.hpp"
#include "native-core/platform/shared_library.hpp"
#include "native-ui/kit/tree/canvas.hpp"
#include "native-ui/kit/tree/image.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "support/paths.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace paint_test {

using ui::px;
using ui::rems;

// Paints one fixed screen into an image at device scales 1 and 2 and compares the result with a
// stored PNG for that scale. SampleScreen builds the element tree, with the icon below,
// test_picture() and glyph() supplying its drawn parts; render() lays it out and paints it, and
// expect_close() judges the pixels. With the environment switch set, the same picture is written
// out instead of compared. A separate test sends bytes through the image decoder and checks both a
// success and a refusal.
const char* kDownloadIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)svg"
    R"svg(<path d="M12 4v10.5M7.5 10 12 14.5 16.5 10M5 19.5h14" fill="none" )svg"
    R"svg(stroke="rgba(0,188,212,1.000)" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)svg"
    R"svg(<circle cx="19" cy="5" r="3.5" fill="rgba(0,188,212,1.000)" stroke="rgba(255,255,255,1.000)" )svg"
    R"svg(stroke-width="1.5"/></svg>)svg";

// Four bytes per pixel, row by row from the top, give the 8 * 8 * 4 = 256 bytes that go with the 8
// x 8 size. The ramp stays within a byte: at x = 7 red is 255 - 224 = 31 and blue is 224. The
// diagonal is the same seen from either axis, but the ramp is not, so a mirrored or turned picture
// changes the result.
ui::ImageRef test_picture() {
    // 8 x 8: a red-to-blue ramp with a green diagonal.
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const bool diagonal = x == y;
            rgba.push_back(diagonal ? 0 : static_cast<std::uint8_t>(255 - x * 32));
            rgba.push_back(diagonal ? 200 : 0);
            rgba.push_back(diagonal ? 0 : static_cast<std::uint8_t>(x * 32));
            rgba.push_back(255);
        }
    }
    return ui::image_from_rgba(8, 8, rgba);
}

// The title bar's glyphs: strokes a whole number of device pixels wide, the
// box origin snapped to device pixels.
ui::Element glyph(int kind) {
    // The lambda takes kind by value because it is handed to the canvas element and runs at paint
    // time, after this function has returned. A kind other than 0, 1 or 2 draws nothing but still
    // takes up 10 x 10.
    return ui::canvas([kind](const ui::Rect& b, ui::Canvas& canvas) {
               // Scales below 1 count as 1, so that rounding cannot bring the stroke width down to
               // zero.
               const float s = std::max(1.0f, canvas.scale_factor());
               // Rounds in device pixels, then converts back to logical units. At scale 1.5 the
               // stroke is round(1.5) = 2 device pixels, or 1.33 logical; at scales 1 and 2 it is
               // exactly 1 logical pixel.
               const float w = std::round(s) / s;
               const float x0 = std::round(b.x * s) / s, y0 = std::round(b.y * s) / s;
               const ui::Rgba ink = ui::rgba(0x0D0F11FF);
               // The bar's offset is rounded apart from the origin, so its top edge also lands on
               // a device pixel: at scale 1.5, 5 becomes round(7.5) / 1.5 = 5.33.
               if (kind == 0)
                   canvas.fill_rect({x0, y0 + std::round(5 * s) / s, 10, w}, ink);
               if (kind == 1)
                   canvas.stroke_rect({x0, y0, 10, 10}, w, ink);
               if (kind == 2) {
                   canvas.line({x0, y0}, {x0 + 10, y0 + 10}, w, ink);
                   canvas.line({x0 + 10, y0}, {x0, y0 + 10}, w, ink);
               }
           })
        .size(ui::px(10));
}

// Element trees read best laid out as trees.
// clang-format off
class SampleScreen final : public ui::View {
public:
    ui::Element render(ui::RenderContext&) override {
        // Each backdrop gradient fades to its own colour at alpha 0 rather than to another hue.
        // The stops run from opposite ends, so both fades finish on the same line: 0.42 from one
        // end is 0.58 from the other.
        const ui::Rgba tint = ui::rgba(0x00BCD4FF), tint2 = ui::rgba(0x7C4DFFFF);
        // render() does not fill its image before painting, so keep this background opaque and the
        // root at full size. Changing a size, colour or text in this tree calls for new reference
        // pictures at both scales.
        return ui::div().size_full().flex_col().padding(px(12)).gap(px(10)).bg(ui::rgba(0xF7F8FAFF))
            .text_color(ui::rgba(0x0D0F11FF)).text_size(px(13))
            // Backdrop: two gradients at 135° and 315°.
            .child(ui::div().absolute().inset(px(0))
                .child(ui::div().absolute().inset(px(0)).bg(ui::LinearGradient{
                    135, {{tint.alpha_scaled(0.5f), 0}, {tint.with_alpha(0), 0.58f}}}))
                .child(ui::div().absolute().inset(px(0)).bg(ui::LinearGradient{
                    315, {{tint2.alpha_scaled(0.45f), 0}, {tint2.with_alpha(0), 0.42f}}})))
            .child(ui::div().flex_row().items_center().gap(rems(0.5))
                .child(ui::div().size(px(8)).rounded(px(9999)).bg(ui::rgba(0x2E7D32FF)))
                .child(ui::div().text_size(px(12)).font_weight(700).child("Đang chơi · Sessões recentes"))
                .child(ui::div().size(px(22)).rounded(px(9999)).border(1).border_color(ui::rgba(0xC8CDD2FF))
                    .flex_row().items_center().justify_center().text_size(px(12)).child("?"))
                .child(ui::div().flex_1())
                .child(ui::div().flex_row().h(px(24))
                    .child(ui::div().w(px(30)).flex_row().items_center().justify_center().child(glyph(0)))
                    .child(ui::div().w(px(30)).flex_row().items_center().justify_center().child(glyph(1)))
                    .child(ui::div().w(px(30)).flex_row().items_center().justify_center().bg(ui::rgba(0xC42B1CFF))
                        .child(glyph(2)))))
            .child(ui::div().flex_row().gap(px(10))
                .child(ui::div().w(px(140)).padding(px(10)).rounded(px(18)).border(1)
                    .border_color(ui::rgba(0xD9DEE3FF)).bg(ui::rgba(0xFFFFFFB8)).line_height(px(18))
                    .child("Tiếng Việt: đồng hồ phiên chơi, bước đi và nhịp tim."))
                .child(ui::div().flex_col().gap(px(8))
                    .child(ui::image(test_picture()).size(px(40)).rounded(px(10)))
                    .child(ui::svg(kDownloadIcon).size(px(24)))
                    .child(ui::div().w(px(60)).h(px(20)).border_bottom(2).border_left(4)
                        .border_color(ui::rgba(0xC42B1CFF)).bg(ui::rgba(0xFFF3E0FF))))
                .child(ui::div().flex_col().gap(px(6)).flex_1().min_w(px(0))
                    .child(ui::div().h(px(32)).padding_x(rems(0.75)).rounded(rems(0.5)).border(1)
                        .border_color(tint).bg(tint).opacity(0.5f).flex_row().items_center()
                        .text_color(ui::kBlack).font_weight(500).child("Thử lại"))
                    .child(ui::div().truncate().line_height(px(26)).text_size(px(20)).font_weight(700)
                        .child("Passos medidos desde a conexão"))
                    .child(ui::div().text_right().text_size(px(11)).child("07/03"))));
    }
};
// clang-format on

QImage render(float scale) {
    // Time comes from a fake clock, so two renders do not differ by when they ran. It is declared
    // before the surface and therefore destroyed after it.
    base::FakeClock clock;
    ui::Surface surface(std::make_shared<SampleScreen>(), clock);
    const ui::Size size{360, 200};
    // The viewport is set before prepare(), and prepare() runs before paint(), so the tree is made
    // ready for this size and scale before it is drawn.
    surface.set_viewport(size, scale);
    surface.prepare();
    // The image is sized in device pixels: 360 x 200 at scale 1, 720 x 400 at scale 2.
    QImage img(static_cast<int>(size.width * scale), static_cast<int>(size.height * scale),
               QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, the painter works in logical units, so the same 360 x 200 rectangle
    // fills the image at either scale.
    img.setDevicePixelRatio(scale);
    {
        // The inner block ends the painter before the image is changed and converted below.
        QPainter p(&img);
        surface.paint(p, {0, 0, size.width, size.height});
    }
    img.setDevicePixelRatio(1);
    // Undoes the premultiplied alpha, so that expect_close() reads plain 32-bit QRgb values on
    // both sides.
    return img.convertToFormat(QImage::Format_ARGB32);
}

// Differences from antialiasing and font rasteriser details are tolerated;
// a moved box, a lost border or a wrong colour is not.
void expect_close(const QImage& actual, const QImage& expected) {
    // Stops here on a size mismatch, since the loops below index both images with the dimensions
    // of the first.
    ASSERT_EQ(actual.size(), expected.size());
    long long total = 0;
    int far = 0;
    for (int y = 0; y < actual.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
        const auto* e = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
        for (int x = 0; x < actual.width(); ++x) {
            // A pixel's difference is that of its worst channel, so an error in one channel is not
            // averaged away by the other three.
            const int d = std::max(
                {std::abs(qRed(a[x]) - qRed(e[x])), std::abs(qGreen(a[x]) - qGreen(e[x])),
                 std::abs(qBlue(a[x]) - qBlue(e[x])), std::abs(qAlpha(a[x]) - qAlpha(e[x]))});
            total += d;
            if (d > 24)
                ++far;
        }
    }
    const double pixels = static_cast<double>(actual.width()) * actual.height();
    // Limits the clearly different pixels to 0.2 percent: 144 of 72,000 at scale 1 and 576 of
    // 288,000 at scale 2. A wrong patch of 13 x 13 logical pixels already fails, with 169 and 676.
    EXPECT_LE(far, static_cast<int>(pixels * 0.002)) << "pixels that differ clearly";
    // Catches a faint change spread over the whole picture, which the count above misses: if each
    // pixel is off by 1, none is far but the mean reaches 1.0 and fails.
    EXPECT_LT(static_cast<double>(total) / pixels, 1.0) << "mean difference per pixel";
}

// The parameter is the device scale to render at.
class PaintTest : public ::testing::TestWithParam<float> {
  protected:
    void SetUp() override { test_support::ensure_qt_app(); }
};

TEST_P(PaintTest, MatchesTheReferencePicture) {
    const float scale = GetParam();
    const QImage actual = render(scale);
    // The cast drops any fraction, so 1.0 gives "@1x" and 2.0 gives "@2x". A scale of 1.5 would
    // also give "@1x" and share that file.
    const std::string name = test_support::test_data_dir() + "/ui_kit_paint@" +
                             std::to_string(static_cast<int>(scale)) + "x.png";
    const char* regenerate = std::getenv("WALKORA_REGENERATE_UI_REFERENCES");
    // Only the exact value "1" writes files; an unset variable or another value compares as usual.
    if (regenerate != nullptr && std::string(regenerate) == "1") {
        ASSERT_TRUE(actual.save(QString::fromStdString(name), "PNG"));
        // Reports the run as skipped, so that writing a reference does not count as having matched
        // one.
        GTEST_SKIP() << "wrote " << name;
    }
    QImage expected;
    ASSERT_TRUE(expected.load(QString::fromStdString(name)))
        << name << " is missing; run with WALKORA_REGENERATE_UI_REFERENCES=1";
    // The loaded file may come in another pixel format, while expect_close() reads rows as 32-bit
    // QRgb.
    expect_close(actual, expected.convertToFormat(QImage::Format_ARGB32));
    // Rendering is deterministic within one build.
    EXPECT_EQ(actual, render(scale));
}

// Each scale added here needs its own reference file.
INSTANTIATE_TEST_SUITE_P(Scales, PaintTest, ::testing::Values(1.0f, 2.0f));

TEST(PaintDecode, DecodesPngBytesAndRefusesGarbage) {
    test_support::ensure_qt_app();
    // Made without the toolkit's image writer, which loads its format plugins.
    base::RgbaPixels source{{4, 3}, std::vector<std::uint8_t>(4 * 3 * 4, 0x80)};
    const auto bytes = base::encode_png(source);
    // Asserts rather than expects, because the next line dereferences the result.
    ASSERT_TRUE(bytes.has_value());
    const auto decoded = ui::decode_image(*bytes);
    ASSERT_TRUE(decoded.has_value());
    // The library check after this looks at the whole process, so a test that loads the JPEG
    // plugin earlier in the same run would make it fail. It comes before the garbage is decoded,
    // so it covers the PNG path alone.
    EXPECT_EQ((*decoded)->pixel_size(), (ui::Size{4, 3}));
    // A PNG needs none of the toolkit's image format plugins.
    EXPECT_FALSE(platform::is_library_mapped("libqjpeg"));
    const std::uint8_t garbage[] = {1, 2, 3};
    const auto refused = ui::decode_image(garbage);
    ASSERT_FALSE(refused.has_value());
    // The message is compared word for word, so rewording it in the decoder means changing it here
    // too.
    EXPECT_EQ(refused.error(), "The image could not be decoded.");
}

}  // namespace paint_test
}  // namespace
