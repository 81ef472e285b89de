// Painting that needs more than one element at a time: translucent groups
// blended as one picture, children cut to a rounded clipping box, pictures
// fitted to their boxes, and elements the pointer passes through. Reference
// pictures live in tests/data/; WALKORA_REGENERATE_UI_REFERENCES=1 writes new
// ones after an intended change (look at them before committing).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "native-ui/kit/tree/image.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/resources/resources.hpp"
#include "support/paths.hpp"
#include "support/ui/paint_surface.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace paint_layers_test {

using ui::px;
using ui::rems;

class Panel final : public ui::View {
  public:
    ui::Element render(ui::RenderContext&) override { return build(); }
    std::function<ui::Element()> build;
};

int grey(const QImage& img, int x, int y) {
    return qRed(img.pixel(x, y));
}

class PaintLayersTest : public ::testing::Test {
  protected:
    void SetUp() override { test_support::ensure_qt_app(); }
};

// ----- group opacity -----

TEST_F(PaintLayersTest, TranslucentGroupsBlendAsOnePicture) {
    const ui::Rgba black = ui::kBlack, white = ui::kWhite;
    struct Case {
        const char* name;
        std::function<ui::Element()> tree;
        int expected;  // red channel at (10, 10)
    };
    const std::vector<Case> cases = {
        // A white child covers its half-transparent parent: white, not 191.
        {"white child of a 50 % black box",
         [&] {
             return ui::div().size(px(20)).bg(black).opacity(0.5f).child(
                 ui::div().size(px(20)).bg(white));
         },
         255},
        {"box beside its child",
         [&] {
             return ui::div().size(px(40)).bg(black).opacity(0.5f).child(
                 ui::div().size(px(5)).bg(white));
         },
         128},
        // Nested groups multiply: black at 25 %.
        {"50 % black inside a 50 % group",
         [&] {
             return ui::div().size(px(20)).opacity(0.5f).child(
                 ui::div().size(px(20)).bg(black).opacity(0.5f));
         },
         191},
        // The border is drawn over the background inside the group, so the
        // two do not add up where they meet.
        {"border over the background",
         [&] {
             return ui::div().size(px(20)).bg(black).border(12).border_color(black).opacity(0.5f);
         },
         128},
        {"text-free leaf at 50 %", [&] { return ui::div().size(px(20)).bg(black).opacity(0.5f); },
         128},
        {"hidden group",
         [&] {
             return ui::div().size(px(20)).bg(black).opacity(0).child(
                 ui::div().size(px(20)).bg(black));
         },
         255},
    };
    for (const Case& c : cases) {
        for (float scale : {1.0f, 2.0f}) {
            const QImage img = test_support::paint_tree(c.tree, {40, 40}, scale);
            const int at = static_cast<int>(10 * scale);
            EXPECT_NEAR(grey(img, at, at), c.expected, 1) << c.name << " at scale " << scale;
        }
    }
}

TEST_F(PaintLayersTest, APartialRepaintOfAGroupMatchesTheWholeFrame) {
    auto tree = [] {
        return ui::div()
            .flex_col()
            .padding(px(4))
            .gap(px(4))
            .bg(ui::rgba(0x00BCD4FF))
            .opacity(0.6f)
            .child(ui::div().h(px(20)).rounded(px(6)).bg(ui::kWhite))
            .child(ui::div().h(px(20)).border(2).border_color(ui::kBlack));
    };
    const QImage whole = test_support::paint_tree(tree, {60, 60}, 2);
    const ui::Rect region{7, 9, 23, 17};
    const QImage part = test_support::paint_tree(tree, {60, 60}, 2, region);
    for (int y = 18; y < 52; ++y) {
        for (int x = 14; x < 60; ++x)
            ASSERT_EQ(part.pixel(x, y), whole.pixel(x, y)) << x << "," << y;
    }
}

// A button as the views draw it: rounded, bordered, labelled; disabled it is
// drawn at half opacity as one picture.
ui::Element button(const char* id, ui::Rgba background, ui::Rgba border, ui::Rgba ink,
                   bool disabled) {
    return ui::div()
        .set_id(id)
        .flex_row()
        .items_center()
        .justify_center()
        .h(px(32))
        .padding_x(rems(0.75))
        .rounded(rems(0.5))
        .border(1)
        .border_color(border)
        .bg(background)
        .text_color(ink)
        .text_size(px(13))
        .font_weight(500)
        .opacity(disabled ? 0.5f : 1.0f)
        .child("Connect");
}

ui::Element buttons() {
    const ui::Rgba tint = ui::rgba(0x00BCD4FF), dim = ui::rgba(0xEEF1F4FF),
                   border = ui::rgba(0xC8CDD2FF);
    return ui::div()
        .flex_row()
        .gap(px(8))
        .padding(px(8))
        .bg(ui::rgba(0xF7F8FAFF))
        .child(button("primary", tint, tint, ui::rgba(0x0D0F11FF), true))
        .child(button("secondary", dim, border, ui::rgba(0x0D0F11FF), true))
        .child(button("enabled", tint, tint, ui::rgba(0x0D0F11FF), false));
}

void expect_close(const QImage& actual, const QImage& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    int far = 0;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            const QRgb a = actual.pixel(x, y), e = expected.pixel(x, y);
            const int d = std::max({std::abs(qRed(a) - qRed(e)), std::abs(qGreen(a) - qGreen(e)),
                                    std::abs(qBlue(a) - qBlue(e))});
            if (d > 24)
                ++far;
        }
    }
    EXPECT_LE(far, actual.width() * actual.height() / 500) << "pixels that differ clearly";
}

TEST_F(PaintLayersTest, DisabledButtonsMatchTheReferencePicture) {
    for (int scale : {1, 2}) {
        const QImage actual =
            test_support::paint_tree(buttons, {300, 48}, static_cast<float>(scale));
        const std::string name = test_support::test_data_dir() + "/ui_kit_disabled_buttons@" +
                                 std::to_string(scale) + "x.png";
        const char* regenerate = std::getenv("WALKORA_REGENERATE_UI_REFERENCES");
        if (regenerate != nullptr && std::string(regenerate) == "1") {
            ASSERT_TRUE(actual.save(QString::fromStdString(name), "PNG"));
            continue;
        }
        QImage expected;
        ASSERT_TRUE(expected.load(QString::fromStdString(name)))
            << name << " is missing; run with WALKORA_REGENERATE_UI_REFERENCES=1";
        expect_close(actual, expected.convertToFormat(QImage::Format_ARGB32));
        // The tinted button's border is its background's colour: drawn as one
        // picture, no ring shows where the two meet. (Each drawn on its own
        // at half opacity, the ring came out darker than the inside.)
        const int y = 24 * scale;
        const int x = static_cast<int>(8 * scale);
        EXPECT_NEAR(qGreen(actual.pixel(x, y)), qGreen(actual.pixel(x + 3 * scale, y)), 3)
            << "scale " << scale;
    }
}

// Boxes whose picture is cached by size are drawn directly the first time a
// size shows (every frame of a resize) and from the picture after; the two
// must look alike.
TEST_F(PaintLayersTest, BoxesLookTheSameDrawnDirectlyAndFromTheirPicture) {
    const ui::Rgba tint = ui::rgba(0x00BCD4FF), tint2 = ui::rgba(0x7C4DFFFF);
    auto panel = std::make_shared<Panel>();
    panel->build = [&] {
        return ui::div()
            .size_full()
            .bg(ui::kWhite)
            .flex_col()
            .gap(px(6))
            .padding(px(5))
            .child(ui::div().absolute().inset(px(0)).bg(ui::LinearGradient{
                135, {{tint.alpha_scaled(0.5f), 0}, {tint.with_alpha(0), 0.58f}}}))
            .child(ui::div().h(px(40)).rounded(px(12)).border(2).border_color(tint2).bg(
                ui::LinearGradient{90, {{tint, 0}, {tint2, 1}}}))
            .child(ui::div().h(px(30)).rounded_corners({px(14), px(0), px(6), px(0)}).bg(tint2));
    };
    base::FakeClock clock;
    ui::Surface surface(panel, clock);
    surface.set_viewport({120, 100}, 2);
    auto frame = [&] {
        surface.redraw();
        surface.prepare();
        QImage img(240, 200, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        img.setDevicePixelRatio(2);
        {
            QPainter p(&img);
            surface.paint(p, {0, 0, 120, 100});
        }
        surface.frame_done();
        img.setDevicePixelRatio(1);
        return img.convertToFormat(QImage::Format_ARGB32);
    };
    const QImage direct = frame();
    frame();  // the pictures are made here
    const QImage cached = frame();
    expect_close(cached, direct);
}

// The window is cleared before painting unless the root paints every pixel
// opaque; what the last frame left must never show through.
TEST_F(PaintLayersTest, WhatTheLastFrameLeftNeverShowsThrough) {
    struct Case {
        const char* name;
        std::function<ui::Element()> root;
        ui::Point at;
    };
    const std::vector<Case> cases = {
        {"opaque root", [] { return ui::div().size_full().bg(ui::kBlack); }, {10, 10}},
        {"translucent root",
         [] { return ui::div().size_full().bg(ui::kBlack.alpha_scaled(0.5f)); },
         {10, 10}},
        {"rounded root",
         [] { return ui::div().size_full().rounded(px(12)).bg(ui::kBlack); },
         {0, 0}},
        {"root at half opacity",
         [] { return ui::div().size_full().bg(ui::kBlack).opacity(0.5f); },
         {10, 10}},
        {"smaller root", [] { return ui::div().size(px(10)).bg(ui::kBlack); }, {15, 15}},
    };
    for (const Case& c : cases) {
        auto panel = std::make_shared<Panel>();
        panel->build = c.root;
        base::FakeClock clock;
        ui::Surface surface(panel, clock);
        surface.set_clear_color(ui::rgba(0x00FF00FF));
        surface.set_viewport({20, 20}, 1);
        surface.prepare();
        QImage img(20, 20, QImage::Format_ARGB32_Premultiplied);
        img.fill(QColor(255, 0, 0));
        {
            QPainter p(&img);
            surface.paint(p, {0, 0, 20, 20});
        }
        EXPECT_EQ(qRed(img.pixel(static_cast<int>(c.at.x), static_cast<int>(c.at.y))), 0) << c.name;
    }
}

// ----- rounded clipping -----

TEST_F(PaintLayersTest, ARoundedClippingBoxCutsItsChildrenToItsShape) {
    struct Case {
        const char* name;
        std::function<ui::Element()> tree;
        int corner;    // red channel near the top-left corner
        float at = 1;  // where: x and y in logical pixels
    };
    auto child = [] { return ui::div().size(px(40)).bg(ui::kBlack); };
    const std::vector<Case> cases = {
        {"hidden overflow",
         [&] { return ui::div().size(px(40)).rounded(px(20)).overflow_hidden().child(child()); },
         255},
        {"scrolling box",
         [&] { return ui::div().size(px(40)).rounded(px(20)).overflow_y_scroll().child(child()); },
         255},
        // (6, 6) lies inside the padding box but outside its rounded shape:
        // the red border ring shows there, not the child.
        {"bordered box clips inside its border",
         [&] {
             return ui::div()
                 .size(px(40))
                 .rounded(px(20))
                 .border(4)
                 .border_color(ui::rgba(0xFF0000FF))
                 .overflow_hidden()
                 .child(child());
         },
         255, 6},
        {"visible overflow is not clipped",
         [&] { return ui::div().size(px(40)).rounded(px(20)).child(child()); }, 0},
        {"square clip", [&] { return ui::div().size(px(40)).overflow_hidden().child(child()); }, 0},
    };
    for (const Case& c : cases) {
        for (float scale : {1.0f, 2.0f}) {
            const QImage img = test_support::paint_tree(c.tree, {40, 40}, scale);
            const int at = static_cast<int>(c.at * scale);
            EXPECT_NEAR(grey(img, at, at), c.corner, 2) << c.name << " at scale " << scale;
            // The middle is the child's.
            EXPECT_EQ(grey(img, static_cast<int>(20 * scale), static_cast<int>(20 * scale)), 0)
                << c.name << " at scale " << scale;
        }
    }
}

// ----- scroll indicator -----

TEST_F(PaintLayersTest, AScrollContainerShowsHowFarItsContentReaches) {
    struct Case {
        const char* name;
        float content;  // the content's height in a 100 px box
        float scrolled;
        bool bar_at_top;
        bool bar_at_bottom;
    };
    const std::vector<Case> cases = {
        {"content that fits", 100, 0, false, false},
        {"at the top", 300, 0, true, false},
        {"at the end", 300, 200, false, true},
    };
    for (const Case& c : cases) {
        const auto tree = [&] {
            return ui::div()
                .size(px(100))
                .bg(ui::kWhite)
                .text_color(ui::kBlack)
                .overflow_y_scroll()
                .scrolled_to({0, c.scrolled})
                .child(ui::div().w_full().h(px(c.content)).flex_none());
        };
        for (float scale : {1.0f, 2.0f}) {
            const QImage img = test_support::paint_tree(tree, {100, 100}, scale);
            const auto at = [&](float x, float y) {
                return grey(img, static_cast<int>(x * scale), static_cast<int>(y * scale));
            };
            // The bar runs down the right edge; a third of the track long.
            EXPECT_EQ(at(97, 10) < 230, c.bar_at_top) << c.name << " at scale " << scale;
            EXPECT_EQ(at(97, 90) < 230, c.bar_at_bottom) << c.name << " at scale " << scale;
            EXPECT_EQ(at(97, 50), 255) << c.name << " at scale " << scale;
            EXPECT_EQ(at(50, 10), 255) << c.name << " at scale " << scale;
        }
    }
}

// ----- fitted pictures -----

// An 18 x 20 document filled black.
const char* kTallSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="18" height="20" viewBox="0 0 18 20">)"
    R"(<rect width="18" height="20" fill="#000"/></svg>)";

ui::ImageRef tall_image() {
    std::vector<std::uint8_t> rgba(18 * 20 * 4, 0);
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    return ui::image_from_rgba(18, 20, rgba);
}

// Each corner of a tall clipping box is cut to its own radius, and only
// what its radius cuts away: every pixel well inside or well outside the
// shape is the child's or the window's.
TEST_F(PaintLayersTest, EachCornerOfATallClipIsCutToItsOwnRadius) {
    const float width = 40, height = 300;
    const float radii[4] = {20, 4, 12, 0};  // top left, top right, bottom right, bottom left
    auto tree = [&] {
        return ui::div()
            .w(px(width))
            .h(px(height))
            .rounded_corners({px(radii[0]), px(radii[1]), px(radii[2]), px(radii[3])})
            .overflow_hidden()
            .child(ui::div().size_full().bg(ui::kBlack));
    };
    for (float scale : {1.0f, 2.0f}) {
        const QImage img = test_support::paint_tree(tree, {width + 10, height + 10}, scale);
        int wrong = 0;
        std::string first;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                const float px_x = (static_cast<float>(x) + 0.5f) / scale;
                const float px_y = (static_cast<float>(y) + 0.5f) / scale;
                // How far inside the shape the pixel centre lies (negative:
                // outside); pixels on the edge are left out.
                float inside = std::min({px_x, px_y, width - px_x, height - px_y});
                const float cx[4] = {radii[0], width - radii[1], width - radii[2], radii[3]};
                const float cy[4] = {radii[0], radii[1], height - radii[2], height - radii[3]};
                for (int k = 0; k < 4; ++k) {
                    const bool left = k == 0 || k == 3, top = k < 2;
                    if (radii[k] > 0 && (left ? px_x < cx[k] : px_x > cx[k]) &&
                        (top ? px_y < cy[k] : px_y > cy[k])) {
                        inside =
                            std::min(inside, radii[k] - std::hypot(px_x - cx[k], px_y - cy[k]));
                    }
                }
                if (std::abs(inside) < 1)
                    continue;
                const int expected = inside > 0 ? 0 : 255;
                if (std::abs(grey(img, x, y) - expected) > 2 && wrong++ == 0)
                    first = std::to_string(x) + "," + std::to_string(y);
            }
        }
        EXPECT_EQ(wrong, 0) << "scale " << scale << ", first at " << first;
    }
}

TEST_F(PaintLayersTest, PicturesKeepTheirProportionsWhenContained) {
    struct Case {
        const char* name;
        std::function<ui::Element()> tree;
        bool edge_inked;  // the box's first and last columns
    };
    const std::vector<Case> cases = {
        {"svg by default", [] { return ui::svg(kTallSvg).size(px(20)); }, false},
        {"svg contained",
         [] { return ui::svg(kTallSvg).size(px(20)).object_fit(ui::ObjectFit::Contain); }, false},
        {"svg filled",
         [] { return ui::svg(kTallSvg).size(px(20)).object_fit(ui::ObjectFit::Fill); }, true},
        {"image by default", [] { return ui::image(tall_image()).size(px(20)); }, true},
        {"image contained",
         [] { return ui::image(tall_image()).size(px(20)).object_fit(ui::ObjectFit::Contain); },
         false},
    };
    for (const Case& c : cases) {
        for (int scale : {1, 2}) {
            const QImage img =
                test_support::paint_tree(c.tree, {20, 20}, static_cast<float>(scale));
            const int mid = 10 * scale, last = 20 * scale - 1;
            EXPECT_EQ(grey(img, 0, mid) < 128, c.edge_inked) << c.name << " at scale " << scale;
            EXPECT_EQ(grey(img, last, mid) < 128, c.edge_inked) << c.name << " at scale " << scale;
            // Contained or not, the picture reaches the box's top and bottom
            // and fills its middle columns.
            EXPECT_LT(grey(img, 1 * scale, 0), 128) << c.name;
            EXPECT_LT(grey(img, 18 * scale, last), 128) << c.name;
        }
    }
}

TEST_F(PaintLayersTest, EveryEmbeddedSvgDocumentDrawsInItsBox) {
    const resources::AuthProviderLogos& logos = resources::load_auth_provider_logos();
    struct Logo {
        const char* name;
        const std::string& svg;
        ui::Rgba backdrop;  // the white logos are drawn on a dark button
    };
    const ui::Rgba dark = ui::rgba(0x000000FF), light = ui::kWhite;
    for (const Logo& logo :
         {Logo{"google", logos.google, light}, Logo{"appleBlack", logos.apple_black, light},
          Logo{"appleWhite", logos.apple_white, dark}, Logo{"riotWhite", logos.riot_white, dark}}) {
        const QImage img = test_support::paint_tree(
            [&] {
                return ui::div()
                    .size_full()
                    .bg(logo.backdrop)
                    .child(ui::svg(logo.svg).size(px(20)));
            },
            {20, 20}, 2);
        const QRgb back = img.pixel(0, 0);
        int inked = 0;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) inked += img.pixel(x, y) != back ? 1 : 0;
        }
        EXPECT_GT(inked, img.width() * img.height() / 10) << logo.name;
    }
}

// ----- pointer -----

TEST_F(PaintLayersTest, PointerTransparentLayersLetPressesThrough) {
    for (bool transparent : {true, false}) {
        int clicks = 0;
        auto panel = std::make_shared<Panel>();
        panel->build = [&] {
            ui::Element overlay = ui::div().set_id("overlay").absolute().inset(px(0)).child(
                ui::div().set_id("glow").size_full().bg(ui::rgba(0x00BCD420)));
            if (transparent)
                overlay.pointer_transparent();
            return ui::div()
                .set_id("root")
                .size_full()
                .relative()
                .child(ui::div().set_id("button").size(px(40)).on_click(
                    [&](const ui::ClickEvent&, ui::EventContext&) { ++clicks; }))
                .child(std::move(overlay));
        };
        ui::Surface surface(panel);
        surface.set_viewport({100, 100}, 1);
        surface.prepare();
        surface.frame_done();
        const ui::LayoutTree& tree = surface.layout();
        const std::vector<int> path = tree.hit_test({20, 20});
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(tree.nodes[static_cast<std::size_t>(path.back())].element->id,
                  transparent ? "button" : "glow");
        surface.input().mouse_down({ui::MouseButton::Left, {20, 20}, {}, 1});
        surface.input().mouse_up({ui::MouseButton::Left, {20, 20}, {}, 1});
        EXPECT_EQ(clicks, transparent ? 1 : 0)
            << (transparent ? "transparent" : "opaque") << " overlay";
    }
}

}  // namespace paint_layers_test
}  // namespace
