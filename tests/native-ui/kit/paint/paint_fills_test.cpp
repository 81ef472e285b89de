// Large fills as the backdrop and the cards draw them: linear gradients at
// any angle, in a translucent group and in part of the window, and
// translucent boxes tall enough to be drawn in bands. Each is checked
// against the colour it must have, worked out here, or against Qt filling
// the same rectangle in one go.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "native-core/base/clock.hpp"
#include "native-ui/kit/layout/layout.hpp"
#include "native-ui/kit/paint/paint.hpp"
#include "native-ui/kit/tree/canvas.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "support/ui/paint_surface.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace paint_fills_test {

using ui::px;

int channel_distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

class PaintFillsTest : public ::testing::Test {
  protected:
    void SetUp() override { test_support::ensure_qt_app(); }
};

// A gradient's angle turns clockwise from "up"; its line runs through the
// box's centre and reaches the corners, so the colour at a point is fixed
// by the point's distance along that direction.
TEST_F(PaintFillsTest, GradientsFollowTheirAngleAtEveryScale) {
    const ui::Rect box{13, 7, 150, 90};
    const ui::Size window{180, 110};
    for (float angle : {0.0f, 45.0f, 90.0f, 135.0f, 200.0f, 250.0f, 315.0f, 350.0f}) {
        for (float scale : {1.0f, 1.5f, 2.0f}) {
            for (const std::pair<float, bool>& look :
                 {std::pair{1.0f, false}, std::pair{0.5f, false}, std::pair{0.5f, true}}) {
                const float opacity = look.first;
                const bool leaf = look.second;
                // Red to blue, translucent either itself or as part of a group
                // that also holds a white child (drawn as one picture).
                auto tree = [&]() -> ui::Element {
                    return ui::div()
                        .absolute()
                        .left(px(box.x))
                        .top(px(box.y))
                        .w(px(box.width))
                        .h(px(box.height))
                        .opacity(leaf ? 1 : opacity)
                        .child(
                            ui::div()
                                .absolute()
                                .inset(px(0))
                                .opacity(leaf ? opacity : 1)
                                .bg(ui::LinearGradient{
                                    angle, {{ui::rgba(0xFF0000FF), 0}, {ui::rgba(0x0000FFFF), 1}}}))
                        .child(
                            ui::div().absolute().left(px(0)).top(px(0)).size(px(2)).bg(ui::kWhite));
                };
                const QImage img = test_support::paint_tree(tree, window, scale);
                const double a = angle * M_PI / 180.0;
                const double dx = std::sin(a), dy = -std::cos(a);
                const double length = std::abs(box.width * dx) + std::abs(box.height * dy);
                int worst = 0;
                std::string where;
                const int x0 = static_cast<int>(std::ceil((box.x + 2) * scale));
                const int y0 = static_cast<int>(std::ceil((box.y + 2) * scale));
                for (int y = y0; y < static_cast<int>((box.bottom()) * scale); y += 3) {
                    for (int x = x0; x < static_cast<int>((box.right()) * scale); x += 3) {
                        const double px_x = (x + 0.5) / scale - (box.x + box.width / 2);
                        const double px_y = (y + 0.5) / scale - (box.y + box.height / 2);
                        const double t =
                            std::clamp((px_x * dx + px_y * dy) / length + 0.5, 0.0, 1.0);
                        const double red = 255 * (1 - t) * opacity + 255 * (1 - opacity);
                        const double blue = 255 * t * opacity + 255 * (1 - opacity);
                        const double green = 255 * (1 - opacity);
                        const QRgb expected = qRgb(static_cast<int>(std::lround(red)),
                                                   static_cast<int>(std::lround(green)),
                                                   static_cast<int>(std::lround(blue)));
                        const int d = channel_distance(img.pixel(x, y), expected);
                        if (d > worst) {
                            worst = d;
                            where = std::to_string(x) + "," + std::to_string(y);
                        }
                    }
                }
                EXPECT_LE(worst, 4) << angle << "° at scale " << scale << ", opacity " << opacity
                                    << (leaf ? " (leaf)" : "") << ": worst at " << where;
                // A repaint of part of the window matches the whole frame there.
                const ui::Rect region{41, 23, 67, 51};
                const QImage part = test_support::paint_tree(tree, window, scale, region);
                int differ = 0;
                for (int y = static_cast<int>(std::ceil(region.y * scale));
                     y < static_cast<int>(region.bottom() * scale); ++y) {
                    for (int x = static_cast<int>(std::ceil(region.x * scale));
                         x < static_cast<int>(region.right() * scale); ++x) {
                        differ += channel_distance(part.pixel(x, y), img.pixel(x, y)) > 1 ? 1 : 0;
                    }
                }
                EXPECT_EQ(differ, 0) << angle << "° at scale " << scale << ", opacity " << opacity
                                     << (leaf ? " (leaf)" : "");
            }
        }
    }
}

// Tall translucent fills are cut into bands of device rows; no row may be
// left out or drawn twice, whatever the fill's position, the scale or the
// opacity in force.
TEST_F(PaintFillsTest, TallTranslucentFillsLookLikeOneFill) {
    const QColor tint(0, 188, 212, 150);
    struct Case {
        const char* name;
        ui::Rect rect;
        float opacity;
        bool canvas;  // drawn by a custom element, at coordinates off the pixel grid
    };
    const Case cases[] = {
        // On whole device pixels at every scale tried, as the layout puts boxes.
        {"box", {4, 8, 68, 168}, 1, false},
        {"half-transparent box", {4, 20, 68, 152}, 0.5f, false},
        {"canvas fill off the pixel grid", {4.25f, 3.6f, 60.3f, 163.7f}, 1, true},
    };
    for (const Case& c : cases) {
        for (float scale : {1.0f, 1.25f, 2.0f}) {
            auto tree = [&]() -> ui::Element {
                const ui::Rgba color = ui::rgba(0x00BCD496);
                if (c.canvas) {
                    return ui::canvas([rect = c.rect, color](const ui::Rect&, ui::Canvas& canvas) {
                               canvas.fill_rect(rect, color);
                           })
                        .absolute()
                        .inset(px(0));
                }
                return ui::div()
                    .absolute()
                    .left(px(c.rect.x))
                    .top(px(c.rect.y))
                    .w(px(c.rect.width))
                    .h(px(c.rect.height))
                    .bg(color)
                    .opacity(c.opacity);
            };
            const ui::Size window{80, 180};
            const QImage img = test_support::paint_tree(tree, window, scale);
            QImage expected(img.size(), QImage::Format_ARGB32_Premultiplied);
            expected.fill(Qt::white);
            expected.setDevicePixelRatio(scale);
            {
                QPainter p(&expected);
                p.setRenderHint(QPainter::Antialiasing, true);
                p.setOpacity(c.opacity);
                p.fillRect(QRectF(c.rect.x, c.rect.y, c.rect.width, c.rect.height), tint);
            }
            expected.setDevicePixelRatio(1);
            const QImage want = expected.convertToFormat(QImage::Format_ARGB32);
            int differ = 0;
            std::string first;
            for (int y = 0; y < img.height(); ++y) {
                for (int x = 0; x < img.width(); ++x) {
                    if (channel_distance(img.pixel(x, y), want.pixel(x, y)) > 1) {
                        if (differ++ == 0)
                            first = std::to_string(x) + "," + std::to_string(y);
                    }
                }
            }
            EXPECT_EQ(differ, 0) << c.name << " at scale " << scale << ", first at " << first;
        }
    }
}

// A backdrop kept as one picture: the first frame draws it directly, the
// next ones copy the picture made from it, also in part of the window, into
// an opaque or a translucent-capable window image. Every frame has exactly
// the pixels of the backdrop painted directly, and a new look (another
// theme) shows at once.
TEST_F(PaintFillsTest, AKeptBackdropPaintsExactlyWhatItWouldDraw) {
    class Panel final : public ui::View {
      public:
        ui::Element render(ui::RenderContext&) override {
            const ui::Rgba background = ui::rgba(dark ? 0x101418FF : 0xF4F6F8FF);
            ui::Element backdrop =
                ui::div()
                    .absolute()
                    .inset(px(0))
                    .bg(background)
                    .child(ui::div().absolute().inset(px(0)).bg(ui::LinearGradient{
                        135, {{ui::rgba(0x00BCD429), 0}, {ui::rgba(0x00BCD400), 0.58f}}}))
                    .child(ui::div().absolute().inset(px(0)).bg(ui::LinearGradient{
                        315, {{ui::rgba(0xFF408012), 0}, {ui::rgba(0xFF408000), 0.42f}}}));
            if (kept)
                backdrop.keep_as_picture();
            return ui::div()
                .size_full()
                .bg(background)
                .child(std::move(backdrop))
                .child(ui::div().absolute().left(px(30)).top(px(20)).size(px(40)).bg(
                    ui::rgba(0x20202080)));
        }
        bool kept = false;
        bool dark = false;
    };
    auto frame = [](ui::Surface& surface, QImage& screen, const ui::Rect& region) {
        surface.redraw();
        surface.prepare();
        QPainter p(&screen);
        surface.paint(p, region);
    };
    const ui::Size window{173, 109};
    const ui::Rect whole{0, 0, window.width, window.height};
    const ui::Rect part{21, 13, 64, 47};
    for (float scale : {1.0f, 1.25f, 2.0f}) {
        for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
            const QSize size(static_cast<int>(std::lround(window.width * scale)),
                             static_cast<int>(std::lround(window.height * scale)));
            auto direct = std::make_shared<Panel>();
            auto kept = std::make_shared<Panel>();
            kept->kept = true;
            base::FakeClock clock;
            ui::Surface plain(direct, clock), keeping(kept, clock);
            plain.set_viewport(window, scale);
            keeping.set_viewport(window, scale);
            QImage want(size, format), got(size, format);
            want.setDevicePixelRatio(scale);
            got.setDevicePixelRatio(scale);
            for (bool dark : {false, false, true, true}) {
                direct->dark = kept->dark = dark;
                // Each frame over a different colour: only what the frame
                // paints shows.
                want.fill(Qt::green);
                got.fill(Qt::green);
                frame(plain, want, whole);
                frame(keeping, got, whole);
                frame(plain, want, part);
                frame(keeping, got, part);
                int differ = 0;
                for (int y = 0; y < size.height(); ++y) {
                    for (int x = 0; x < size.width(); ++x)
                        differ += want.pixel(x, y) != got.pixel(x, y) ? 1 : 0;
                }
                EXPECT_EQ(differ, 0)
                    << "scale " << scale << ", format " << format << (dark ? ", dark" : ", light");
            }
        }
    }
}

// A backdrop kept as one picture, or a window-sized box the cache holds as
// a picture, is held while frames paint it; once the window shows a page
// without it, or shows it smaller, the full-window picture goes within a few
// frames instead of staying for the window's life, and with the first frame
// that paints the whole window (a still window paints no other after a
// resize).
TEST_F(PaintFillsTest, AKeptBackdropIsDroppedWithItsPage) {
    const ui::Size full{1920, 1080};
    enum class Backdrop { None, Kept, Box };
    const auto page = [](Backdrop backdrop) {
        ui::Element root = ui::div().size_full().bg(ui::rgba(0xF4F6F8FF));
        const ui::LinearGradient wash{135,
                                      {{ui::rgba(0x00BCD429), 0}, {ui::rgba(0x00BCD400), 0.58f}}};
        if (backdrop == Backdrop::Kept) {
            root.child(ui::div()
                           .set_id("backdrop")
                           .absolute()
                           .inset(px(0))
                           .keep_as_picture()
                           .bg(ui::rgba(0xF4F6F8FF))
                           .child(ui::div().absolute().inset(px(0)).bg(wash)));
        } else if (backdrop == Backdrop::Box) {
            root.child(ui::div().absolute().inset(px(0)).rounded(px(12)).bg(wash));
        }
        root.child(ui::div().w(px(120)).h(px(40)).bg(ui::rgba(0x00BCD4FF)));
        return root;
    };
    const std::size_t picture_bytes = std::size_t{1920} * 1080 * 4;
    struct Case {
        const char* name;
        Backdrop before;
        Backdrop after;
        ui::Size size_after;
        bool whole_window = false;  // the frames say they painted the whole window
        int frames_after = 16;
    };
    for (const Case& c :
         {Case{"a page without the backdrop", Backdrop::Kept, Backdrop::None, full},
          Case{"the backdrop in a small window", Backdrop::Kept, Backdrop::Kept, {420, 500}},
          Case{"a page without the box", Backdrop::Box, Backdrop::None, full},
          Case{"the box in a small window", Backdrop::Box, Backdrop::Box, {420, 500}},
          Case{"one frame of a small window without the backdrop",
               Backdrop::Kept,
               Backdrop::None,
               {420, 500},
               true,
               1},
          Case{"one frame of the box in a small window",
               Backdrop::Box,
               Backdrop::Box,
               {420, 500},
               true,
               1}}) {
        ui::PaintCache cache;
        const auto frames = [&](const ui::Element& root, ui::Size size, int count) {
            ui::LayoutInput input;
            input.viewport = size;
            const ui::LayoutTree tree = ui::layout(root, input);
            QImage screen(static_cast<int>(size.width), static_cast<int>(size.height),
                          QImage::Format_RGB32);
            for (int i = 0; i < count; ++i) {
                QPainter p(&screen);
                ui::paint_tree(p, tree, {0, 0, size.width, size.height}, cache);
                cache.end_frame(c.whole_window);
            }
        };
        const ui::Element before = page(c.before);
        frames(before, full, 3);
        ASSERT_GE(cache.held_bytes(), picture_bytes) << c.name;
        const ui::Element after = page(c.after);
        frames(after, c.size_after, c.frames_after);
        EXPECT_LT(cache.held_bytes(), picture_bytes / 4) << c.name;
    }
}

}  // namespace paint_fills_test
}  // namespace
