// Frames of one window: a redraw repaints only the boxes that now paint
// differently, whether a child view redrew alone or the root rendered again
// (a canvas drawn from an equal look included; the result matches a full
// repaint), animations keep their start by
// id across redraws, and redraws asked for the next frame arrive.
#include "native-ui/kit/window/surface.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <optional>
#include <string>

#include "native-ui/kit/tree/canvas.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace surface_test {

using namespace std::chrono_literals;
using ui::px;

// A small view like the session clock: a text that changes when told to.
class ClockView final : public ui::View {
  public:
    ui::Element render(ui::RenderContext&) override {
        ++renders;
        ui::Element e = ui::div().set_id("clock").child(text);
        if (hint)
            e.child(ui::div().child(*hint));
        return e;
    }
    std::string text = "0:00:07";
    std::optional<std::string> hint;  // a second line under the time
    int renders = 0;
};

// A mark drawn by a canvas from its colour alone, as the title bar draws
// the window controls' glyphs.
void paint_mark(const ui::Rgba& color, const ui::Rect& bounds, ui::Canvas& canvas) {
    canvas.fill_rect({bounds.x + 2, bounds.y + 2, bounds.width - 4, bounds.height - 4}, color);
}

// Element trees read best laid out as trees.
// clang-format off
class RootView final : public ui::View {
public:
    explicit RootView(std::shared_ptr<ClockView> c) : clock(std::move(c)) {}
    ui::Element render(ui::RenderContext& cx) override {
        ++renders;
        if (next_frame_once) {
            next_frame_once = false;
            cx.redraw_next_frame();
        }
        ui::Element holder = ui::div().set_id("holder").h(px(60)).bg(holder_color);
        if (fixed_clock_box) {
            holder.w(px(200)).text_size(px(30)).child(ui::view(clock));
            if (tip_at) {
                const ui::Point at = *tip_at;
                holder.child(ui::anchored([at] { return std::optional<ui::AnchorPlacement>({at, {}}); },
                                          ui::div().set_id("tip").size(px(40)).bg(ui::kBlack)));
            }
        } else {
            // The clock's width decides where the label after it goes.
            holder.flex_row().child(ui::view(clock)).child(ui::div().set_id("after").child("label"));
        }
        ui::Element root = ui::div().set_id("root").size_full().padding(px(10)).bg(ui::rgba(0xF0F0F0FF))
                               .child(ui::div().set_id("card").h(px(40)).rounded(px(8)).border(1)
                                          .border_color(ui::rgba(0x888888FF)).bg(ui::kWhite))
                               .child(std::move(holder));
        if (show_animated) {
            root.child(ui::div().set_id("week").h(px(30)).bg(ui::rgba(0x3366CCFF)).relative()
                           .with_animation("stage-enter-week", ui::Animation{400ms, false, {}},
                                           [](ui::Style& s, float t) {
                                               // The overview stage's enter animation, index 2.
                                               const float p = std::clamp((t * 400 - 100) / 300, 0.0f, 1.0f);
                                               const float e = 1 - std::pow(1 - p, 4.0f);
                                               s.opacity = e;
                                               s.inset.top = px((1 - e) * 10);
                                           }));
        }
        root.child(ui::canvas(mark_color, paint_mark).set_id("mark").size(px(12)));
        if (show_row)
            root.child(ui::div().set_id("row").h(px(30)).bg(ui::rgba(0x3366CCFF)).child("Hades"));
        return root;
    }
    std::shared_ptr<ClockView> clock;
    bool fixed_clock_box = true;
    bool show_animated = false;
    bool show_row = false;  // a last row, as in a list that loses one
    bool next_frame_once = false;
    ui::Rgba holder_color = ui::rgba(0x22334455);
    ui::Rgba mark_color = ui::kBlack;
    std::optional<ui::Point> tip_at;  // an overlay, painted apart from its parent
    int renders = 0;
};
// clang-format on

class SurfaceTest : public ::testing::Test {
  protected:
    void SetUp() override { test_support::ensure_qt_app(); }

    QImage paint_full(ui::Surface& s) {
        QImage img(static_cast<int>(s.viewport().width), static_cast<int>(s.viewport().height),
                   QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        s.paint(p, {0, 0, s.viewport().width, s.viewport().height});
        return img;
    }

    base::FakeClock clock_;
    std::shared_ptr<ClockView> clock_view_ = std::make_shared<ClockView>();
    std::shared_ptr<RootView> root_view_ = std::make_shared<RootView>(clock_view_);
};

TEST_F(SurfaceTest, ChildViewRedrawsAloneAndOnlyItsBoxIsRepainted) {
    ui::Surface surface(root_view_, clock_);
    int requests = 0;
    surface.set_frame_request([&] { ++requests; });
    surface.set_viewport({400, 300}, 1);
    ASSERT_EQ(surface.prepare(), std::optional<ui::Rect>(ui::Rect{0, 0, 400, 300}));
    QImage screen = paint_full(surface);
    surface.frame_done();
    EXPECT_EQ(root_view_->renders, 1);
    EXPECT_EQ(clock_view_->renders, 1);

    // Nothing notified: no frame.
    EXPECT_EQ(surface.prepare(), std::nullopt);

    clock_view_->text = "0:00:08";
    const int before = requests;
    clock_view_->notify();
    EXPECT_EQ(requests, before + 1);
    const auto region = surface.prepare();
    EXPECT_EQ(root_view_->renders, 1);
    EXPECT_EQ(clock_view_->renders, 2);
    EXPECT_EQ(surface.last_rendered_views(), 1);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(*region, *surface.bounds_of("clock"));
    EXPECT_LT(region->width * region->height, 400 * 300 / 10);

    // Painting just that region onto the old screen gives the same pixels as
    // painting the whole new frame.
    {
        QPainter p(&screen);
        surface.paint(p, *region);
    }
    EXPECT_EQ(screen, paint_full(surface));
}

TEST_F(SurfaceTest, ChildViewThatMovesOthersRepaintsWhatMoved) {
    root_view_->fixed_clock_box = false;
    ui::Surface surface(root_view_, clock_);
    surface.set_viewport({400, 300}, 1);
    surface.prepare();
    QImage screen = paint_full(surface);
    const ui::Rect label_before = *surface.bounds_of("after");
    clock_view_->text = "100:00:00";
    clock_view_->notify();
    const auto region = surface.prepare();
    ASSERT_TRUE(region.has_value());
    const ui::Rect label_after = *surface.bounds_of("after");
    EXPECT_GT(label_after.x, label_before.x);
    EXPECT_EQ(*region, surface.bounds_of("clock")->united(label_before).united(label_after));
    EXPECT_EQ(root_view_->renders, 1);
    {
        QPainter p(&screen);
        surface.paint(p, *region);
    }
    EXPECT_EQ(screen, paint_full(surface));
}

// A view that notified is laid out alone while its parent cannot tell
// (same box, same answers to its size questions); otherwise the whole tree
// is. Either way the layout is the one a fresh window makes.
TEST_F(SurfaceTest, ANotifiedViewIsLaidOutAloneOnlyWhileItKeepsItsSize) {
    struct Case {
        const char* what;
        bool fixed_clock_box;
        std::string text;
        std::optional<std::string> hint;
        bool alone;
    };
    const Case cases[] = {
        {"new digits in a box of fixed width", true, "0:00:08", std::nullopt, true},
        {"a wider text moves the label after it", false, "100:00:00", std::nullopt, false},
        {"a node more makes the box taller", true, "0:00:08", "paused", false},
        {"a longer text wraps onto more lines", true, "0:00:08 paused since 9:41", std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto clock_view = std::make_shared<ClockView>();
        auto root_view = std::make_shared<RootView>(clock_view);
        root_view->fixed_clock_box = c.fixed_clock_box;
        ui::Surface surface(root_view, clock_);
        surface.set_viewport({400, 300}, 1);
        surface.prepare();
        surface.frame_done();
        const auto whole = static_cast<int>(surface.layout().nodes.size());

        clock_view->text = c.text;
        clock_view->hint = c.hint;
        clock_view->notify();
        surface.prepare();
        surface.frame_done();
        EXPECT_EQ(root_view->renders, 1);
        if (c.alone) {
            EXPECT_EQ(surface.last_laid_out_nodes(), 2);  // the clock's box and its text
        } else {
            EXPECT_GE(surface.last_laid_out_nodes(), whole);
        }

        auto fresh_clock = std::make_shared<ClockView>();
        fresh_clock->text = c.text;
        fresh_clock->hint = c.hint;
        auto fresh_root = std::make_shared<RootView>(fresh_clock);
        fresh_root->fixed_clock_box = c.fixed_clock_box;
        ui::Surface fresh(fresh_root, clock_);
        fresh.set_viewport({400, 300}, 1);
        fresh.prepare();
        const auto& got = surface.layout().nodes;
        const auto& want = fresh.layout().nodes;
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(want[i].key);
            EXPECT_EQ(got[i].key, want[i].key);
            EXPECT_EQ(got[i].parent, want[i].parent);
            EXPECT_EQ(got[i].children, want[i].children);
            EXPECT_EQ(got[i].bounds, want[i].bounds);
            EXPECT_EQ(got[i].clip, want[i].clip);
            EXPECT_EQ(got[i].ink, want[i].ink);
            EXPECT_EQ(got[i].element->text, want[i].element->text);
        }
    }
}

// The root renders again on every snapshot; only what it now draws
// differently is painted again, whichever element objects draw it.
TEST_F(SurfaceTest, RootRedrawRepaintsOnlyWhatItDrawsDifferently) {
    ui::Surface surface(root_view_, clock_);
    surface.set_viewport({400, 300}, 1);
    surface.prepare();
    QImage screen = paint_full(surface);
    surface.frame_done();

    // Rendered again alike, the clock view with it: nothing to paint, and
    // the frame counts as done, so a redraw asked for after it arrives.
    root_view_->next_frame_once = true;
    surface.redraw();
    EXPECT_EQ(surface.prepare(), std::nullopt);
    EXPECT_EQ(root_view_->renders, 2);
    EXPECT_EQ(clock_view_->renders, 2);
    EXPECT_TRUE(surface.frame_pending());
    EXPECT_EQ(surface.prepare(), std::nullopt);
    EXPECT_EQ(root_view_->renders, 3);

    // A new clock text in a full render: the clock's box alone.
    clock_view_->text = "0:00:09";
    surface.redraw();
    auto region = surface.prepare();
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(*region, *surface.bounds_of("clock"));
    {
        QPainter p(&screen);
        surface.paint(p, *region);
    }
    EXPECT_EQ(screen, paint_full(surface));

    // A box whose look changes: it and what it holds.
    root_view_->holder_color = ui::rgba(0x33445566);
    surface.redraw();
    region = surface.prepare();
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(*region, *surface.bounds_of("holder"));
    {
        QPainter p(&screen);
        surface.paint(p, *region);
    }
    EXPECT_EQ(screen, paint_full(surface));

    // A canvas drawn from a look of its own: a new colour repaints its box.
    root_view_->mark_color = ui::rgba(0xCC2233FF);
    surface.redraw();
    region = surface.prepare();
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(*region, *surface.bounds_of("mark"));
    {
        QPainter p(&screen);
        surface.paint(p, *region);
    }
    EXPECT_EQ(screen, paint_full(surface));

    // An overlay lies outside its parent's ink: one that moves repaints
    // where it was and where it is, also under a parent that changed.
    root_view_->tip_at = ui::Point{300, 200};
    surface.redraw();
    ASSERT_TRUE(surface.prepare().has_value());
    screen = paint_full(surface);
    const ui::Rect tip_before = *surface.bounds_of("tip");
    root_view_->tip_at = ui::Point{320, 240};
    root_view_->holder_color = ui::rgba(0x44556677);
    surface.redraw();
    region = surface.prepare();
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(*region,
              surface.bounds_of("holder")->united(tip_before).united(*surface.bounds_of("tip")));
    {
        QPainter p(&screen);
        surface.paint(p, *region);
    }
    EXPECT_EQ(screen, paint_full(surface));

    // A last row comes and goes, with and without the tip: the parent that
    // gained or lost a child repaints all of them where they were and where
    // they are, the overlay inside one of them included (its parent's ink
    // leaves it out).
    struct Step {
        const char* what;
        bool row;
        std::optional<ui::Point> tip;
    };
    const Step steps[] = {
        {"a row comes as the tip goes", true, std::nullopt},
        {"the row goes", false, std::nullopt},
        {"the row comes with the tip", true, ui::Point{320, 240}},
        {"the row goes as the tip moves", false, ui::Point{300, 200}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        screen = paint_full(surface);
        root_view_->show_row = step.row;
        root_view_->tip_at = step.tip;
        surface.redraw();
        region = surface.prepare();
        ASSERT_TRUE(region.has_value());
        {
            QPainter p(&screen);
            surface.paint(p, *region);
        }
        EXPECT_EQ(screen, paint_full(surface));
    }
}

TEST_F(SurfaceTest, EnterAnimationKeepsItsStartByIdAcrossRedraws) {
    root_view_->show_animated = true;
    ui::Surface surface(root_view_, clock_);
    surface.set_viewport({400, 300}, 1);
    surface.prepare();
    const auto* week = surface.layout().find("week");
    ASSERT_NE(week, nullptr);
    EXPECT_EQ(week->opacity, 0);  // t = 0: p = 0
    EXPECT_TRUE(surface.animating());
    const float rest_y = 10 + 40 + 60;

    // t = 0.625 of 400 ms: p = 0.5, e = 0.9375, 0.625 px below its place.
    clock_.advance(250ms);
    root_view_->clock->notify();  // an unrelated redraw must not restart it
    surface.redraw();
    surface.prepare();
    week = surface.layout().find("week");
    EXPECT_FLOAT_EQ(week->opacity, 0.9375f);
    EXPECT_NEAR(week->bounds.y, rest_y + 0.625f, 0.51f);  // snapped to whole pixels

    // Animation frames lay out again without rendering; the region is the
    // animated box.
    clock_.advance(200ms);
    const int renders = root_view_->renders;
    surface.animation_frame();
    const auto region = surface.prepare();
    EXPECT_EQ(root_view_->renders, renders);
    ASSERT_TRUE(region.has_value());
    EXPECT_TRUE(region->contains({20, rest_y + 5}));
    EXPECT_LT(region->height, 50);
    week = surface.layout().find("week");
    EXPECT_EQ(week->opacity, 1);
    EXPECT_EQ(week->bounds.y, rest_y);
    EXPECT_FALSE(surface.animating());

    // A section that leaves and comes back animates again.
    root_view_->show_animated = false;
    surface.redraw();
    surface.prepare();
    root_view_->show_animated = true;
    surface.redraw();
    surface.prepare();
    EXPECT_EQ(surface.layout().find("week")->opacity, 0);
    EXPECT_TRUE(surface.animating());
}

TEST_F(SurfaceTest, RedrawAskedForTheNextFrameArrivesAfterThisOne) {
    ui::Surface surface(root_view_, clock_);
    int requests = 0;
    surface.set_frame_request([&] { ++requests; });
    surface.set_viewport({400, 300}, 1);
    root_view_->next_frame_once = true;
    surface.prepare();
    EXPECT_FALSE(surface.frame_pending());
    const int before = requests;
    surface.frame_done();
    EXPECT_EQ(requests, before + 1);
    EXPECT_TRUE(surface.frame_pending());
    surface.prepare();
    EXPECT_EQ(root_view_->renders, 2);
}

TEST_F(SurfaceTest, NotifyFromAViewThatIsNotShownDoesNothing) {
    ui::Surface surface(root_view_, clock_);
    surface.set_viewport({400, 300}, 1);
    surface.prepare();
    auto stray = std::make_shared<ClockView>();
    stray->notify();
    EXPECT_EQ(surface.prepare(), std::nullopt);
    EXPECT_EQ(stray->renders, 0);
}

TEST_F(SurfaceTest, ViewportChangeRendersTheRootAgain) {
    ui::Surface surface(root_view_, clock_);
    surface.set_viewport({400, 300}, 1);
    surface.prepare();
    surface.set_viewport({500, 300}, 1);
    EXPECT_EQ(surface.prepare(), std::optional<ui::Rect>(ui::Rect{0, 0, 500, 300}));
    EXPECT_EQ(root_view_->renders, 2);
    EXPECT_EQ(surface.bounds_of("card")->width, 480);
}

// A custom element like the text field's line: one line high, as wide as
// its parent's content box; it records the phases it went through.
class LineElement final : public ui::CustomElement {
  public:
    void request_layout(ui::Style& style, const ui::ElementContext& cx) override {
        phases += "layout ";
        style.width = ui::pct(100);
        style.height = px(cx.line_height);
    }
    void prepaint(const ui::Rect& bounds, const ui::ElementContext&) override {
        phases += "prepaint ";
        prepared = bounds;
    }
    void paint(const ui::Rect& bounds, ui::Canvas& canvas, const ui::ElementContext&) override {
        phases += "paint ";
        canvas.push_clip(bounds);
        canvas.fill_rect({bounds.x - 5, bounds.y, 1.5f, bounds.height},
                         ui::kBlack);  // clipped away
        canvas.fill_rect({bounds.x, bounds.y, 1.5f, bounds.height}, ui::rgba(0xFF0000FF));
        canvas.pop_clip();
    }
    std::string phases;
    ui::Rect prepared;
};

class FieldView final : public ui::View {
  public:
    ui::Element render(ui::RenderContext&) override {
        return ui::div().size_full().padding(px(8)).child(
            ui::div()
                .set_id("email-field")
                .flex_row()
                .items_center()
                .h(px(42))
                .padding_x(px(12))
                .border(1)
                .border_color(ui::rgba(0x888888FF))
                .rounded(px(8))
                .text_size(px(13))
                .line_height(px(22))
                .child(ui::custom(line).set_id("line")));
    }
    std::shared_ptr<LineElement> line = std::make_shared<LineElement>();
};

TEST_F(SurfaceTest, CustomElementGetsTheLineHeightAndRunsItsPhasesInOrder) {
    auto view = std::make_shared<FieldView>();
    ui::Surface surface(view, clock_);
    surface.set_viewport({300, 100}, 1);
    surface.prepare();
    const ui::Rect line = *surface.bounds_of("line");
    EXPECT_EQ(line, (ui::Rect{8 + 13, 8 + 10, 300 - 16 - 26, 22}));
    const QImage img = paint_full(surface);
    EXPECT_EQ(view->line->phases, "layout prepaint paint ");
    EXPECT_EQ(view->line->prepared, line);
    EXPECT_EQ(img.pixelColor(21, 25), QColor(255, 0, 0));
    EXPECT_NE(img.pixelColor(16, 25), QColor(0, 0, 0));  // outside the clip
}

}  // namespace surface_test
}  // namespace
