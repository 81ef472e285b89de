// Frame costs of the UI kit under the offscreen platform, at 1280 x 800:
// a tree shaped like the overview stage (about 60 boxes with radii and
// borders, 80 text runs), the session clock's own redraw (a small dirty
// region), layout alone, and a 500-element list; the stage with its four
// sections fading in, and frames of a window being resized at 1280 x 800
// and at 1920 x 1080 at scale 2. The CPU column is the whole process's:
// Qt may share a large fill with its own threads while the frame waits.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/offscreen_app.hpp"
#include "native-ui/kit/text/text.hpp"
#include "native-ui/kit/text/text_engine.hpp"
#include "native-ui/kit/tree/canvas.hpp"
#include "native-ui/kit/tree/image.hpp"
#include "native-ui/kit/window/surface.hpp"

namespace {

using ui::px;
using ui::rems;

// Packed as red, green, blue, alpha, one byte apiece: kTint 0x00BCD4FF is 0, 188, 212 at full
// alpha, the same colour the SVG in Stage spells as rgba(0,188,212,1.000).
constexpr ui::Rgba kBackground{0xF7F8FAFF}, kText{0x0D0F11FF}, kTextDim{0x5C6670FF},
    kTint{0x00BCD4FF}, kTint2{0x7C4DFFFF}, kSeparator{0xE3E7EBFF}, kBackgroundDim{0xEEF1F4FF},
    kBorder{0xC8CDD2FF};

// The benchmarks call this before they build a view, because Qt needs a QGuiApplication before
// text can be laid out or drawn. The library may enter a benchmark function several times while it
// settles the iteration count, so repeat calls must do nothing; the font is set just on the call
// that made the application.
void ensure_app() {
    if (bench::start_offscreen_app())
        ui::set_system_ui_font("DejaVu Sans");
}

// Builds 32 x 32 opaque pixels, four bytes each, 4096 bytes in all. Red is the given shade and
// blue is fixed, while green counts up with the pixel index and starts again after 256 pixels,
// that is every 8 rows. Different shades therefore give different pictures.
ui::ImageRef icon(std::uint8_t shade) {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 32 * 32; ++i) {
        rgba.insert(rgba.end(), {shade, static_cast<std::uint8_t>(i % 256), 120, 255});
    }
    return ui::image_from_rgba(32, 32, rgba);
}

// A view of its own, so that a tick can dirty the digits without the stage around them being
// marked as changed. Stage embeds it through ui::view, and the benchmark keeps a second pointer to
// tick it from outside.
class Clock final : public ui::View {
  public:
    ui::Element render(ui::RenderContext&) override {
        char text[32];
        // The starting value 5025 prints as 1:23:45: 5025 / 3600 is 1, 83 % 60 is 23, and 5025 %
        // 60 is 45. Hours are not padded or wrapped, and even the largest int leaves room to spare
        // in the 32 bytes.
        std::snprintf(text, sizeof text, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
        return ui::div().child(text);
    }
    // A plain field: changing it asks for no redraw by itself. The writer must call notify()
    // afterwards, as BM_SessionClockRedraw does.
    int seconds = 5025;
};

// Element trees read best laid out as trees.
// clang-format off
ui::Element card() {
    // The shared base of the week, standings and sessions panels. It comes back by value, so
    // callers chain their own layout, opacity and children onto it.
    return ui::div().padding(px(20)).rounded(px(18)).border(1).border_color(kSeparator)
        .bg(kBackgroundDim.alpha_scaled(0.72f));
}

// The label is taken by value and moved into the tree, so temporaries cost no extra copy. The
// primary flag switches border and fill together to the tint.
ui::Element button(std::string label, bool primary) {
    return ui::div().flex_row().items_center().justify_center().h(px(36)).padding_x(rems(1))
        .rounded(rems(0.5)).border(1).border_color(primary ? kTint : kBorder)
        .bg(primary ? kTint : kBackgroundDim).text_size(px(13)).font_weight(500).child(std::move(label));
}

// Rebuilds the whole element tree on each render() call from constant data plus two inputs, the
// clock and the fade. Pictures and the SVG text are members, so a frame reuses them and pays for
// tree building, layout and painting, not for making pixels.
class Stage final : public ui::View {
public:
    explicit Stage(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

    ui::Element render(ui::RenderContext& cx) override {
        const float w = cx.viewport().width;
        // The step lies just below 1280: a width of 1280 gets 56, 1279 gets 36. The 1280-wide
        // resize benchmark crosses it between its first and second frame, while the 1920-wide one
        // goes no lower than 1665 and stays at 56.
        const float pad = w < 1280 ? 36 : 56;
        ui::Element root = ui::div().size_full().flex_col().bg(kBackground).text_color(kText).text_size(px(13));
        // Two absolute layers that fill the root, added ahead of the header and the columns. Each
        // gradient ends in its own tint at zero alpha, so the frame cost includes two window-sized
        // blended fills.
        root.child(ui::div().absolute().inset(px(0))
            .child(ui::div().absolute().inset(px(0)).bg(ui::LinearGradient{135, {{kTint.alpha_scaled(0.06f), 0}, {kTint.with_alpha(0), 0.58f}}}))
            .child(ui::div().absolute().inset(px(0)).bg(ui::LinearGradient{315, {{kTint2.alpha_scaled(0.027f), 0}, {kTint2.with_alpha(0), 0.42f}}})));
        // Header.
        ui::Element controls = ui::div().flex_row().h_full().flex_none();
        // Three cells whose 10 px squares are drawn by a canvas callback, which brings the kit's
        // custom drawing path into the measured frame.
        for (int k = 0; k < 3; ++k) {
            controls.child(ui::div().w(px(46)).h_full().flex_row().items_center().justify_center()
                .child(ui::canvas([](const ui::Rect& b, ui::Canvas& c) { c.stroke_rect(b, 1, kText); })
                    .size(px(10))));
        }
        // The header keeps its 44 px through flex_none, and the content row added last takes the
        // remaining height. The controls are moved in here and must not be used afterwards.
        root.child(ui::div().flex_row().items_center().h(px(44)).flex_none().gap(rems(0.5)).padding_left(rems(0.75))
            .child(ui::div().flex_1().h_full().flex_row().items_center().gap(rems(0.5)).window_drag_area()
                .child(ui::image(app_icon).size(px(16)).flex_none())
                .child(ui::div().text_size(px(17)).child("WALKORA")))
            .child(ui::div().size(px(28)).rounded(rems(0.5)).flex_row().items_center().justify_center()
                .child(ui::svg(update_svg).size(px(20))))
            .child(ui::div().size(px(28)).rounded(rems(0.5)).border(1).border_color(kBorder).text_size(px(20))
                .flex_row().items_center().justify_center().child("@"))
            .child(std::move(controls)));
        // Hero.
        ui::Element hero = ui::div().flex_col().flex_1().justify_center().padding_bottom(rems(1)).opacity(fade)
            .child(ui::div().flex_row().items_center().gap(rems(0.5))
                .child(ui::div().size(px(8)).rounded(px(9999)).bg(ui::rgba(0x2E7D32FF)))
                .child(ui::div().text_size(px(12)).font_weight(500).text_color(kTextDim).child("Playing now · local playtime"))
                .child(ui::div().size(px(22)).rounded(px(9999)).border(1).border_color(kBorder).flex_row()
                    .items_center().justify_center().text_size(px(12)).child("?")))
            .child(ui::div().flex_row().items_center().gap(rems(0.75)).margin_top(rems(0.75))
                .child(ui::image(game_icon).size(px(40)).rounded(px(10)).flex_none())
                .child(ui::div().min_w(px(0)).line_clamp(2).text_size(px(30)).line_height(px(38)).font_weight(600)
                    .child("Hollow Knight: Silksong")))
            .child(ui::div().set_id("session-elapsed").margin_top(rems(0.25)).text_size(px(144)).line_height(px(141))
                .child(ui::view(clock)))
            .child(ui::div().max_w(px(520)).text_size(px(14)).line_height(px(21)).text_color(kTextDim)
                .child("Open your phone after playing to sync steps."))
            .child(ui::div().flex_row().gap(px(6)).text_size(px(12)).text_color(kTextDim)
                .child("Tracking since 20:14").child("· local playtime"))
            .child(ui::div().flex_row().margin_top(px(22)).child(button("Stop tracking", false)));
        ui::Element tiles = ui::div().flex_row().flex_wrap().gap(rems(0.75)).margin_top(px(22));
        // The first letter of the title picks the value: "Heart rate" shows 128 BPM, the other
        // tile the step count. The step text holds a non-ASCII narrow space, so it is longer in
        // bytes than in characters.
        for (const char* title : {"Heart rate", "WalkingPad steps"}) {
            tiles.child(ui::div().w(px(232)).padding_y(rems(0.75)).padding_x(rems(1)).rounded(px(14)).border(1)
                .border_color(kSeparator).bg(kBackgroundDim.alpha_scaled(0.72f))
                .child(ui::div().flex_row().justify_between()
                    .child(ui::div().text_size(px(11)).font_weight(500).text_color(kTextDim).child(title))
                    .child(ui::div().padding_x(px(6)).rounded(px(9999)).border(1).border_color(kBorder)
                        .text_size(px(10)).child("Live")))
                .child(ui::div().margin_top(rems(0.25)).truncate().line_height(px(26)).text_size(px(20))
                    .font_weight(600).child(title[0] == 'H' ? "128 BPM" : "4\u202F512 steps")));
        }
        // The tiles have to join the hero before the hero itself is moved into the root at the end
        // of this method.
        hero.child(std::move(tiles));
        // Week.
        ui::Element week = card().margin_top(rems(1)).flex_col().gap(px(6)).opacity(fade)
            .child(ui::div().flex_row().items_center().gap(rems(0.75))
                .child(ui::div().font_weight(600).child("This week"))
                .child(ui::div().flex_1().min_w(px(0)).truncate().text_right().text_size(px(11))
                    .text_color(kTextDim).child("4 h 12 min")));
        const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        // Bar widths and figures grow with the day, so the rows differ in shape and text: Monday
        // has 10 %, 20 min and 900 steps, Sunday 10 + 12 * 6 = 82 %, 62 min and 1680 steps.
        for (int d = 0; d < 7; ++d) {
            week.child(ui::div().flex_row().items_center().gap(px(8)).h(px(24))
                .child(ui::div().w(px(36)).rounded(px(6)).border(1).border_color(kSeparator).text_size(px(12))
                    .text_color(kTextDim).flex_row().justify_center().child(days[d]))
                .child(ui::div().flex_1().h(px(8)).rounded(px(9999)).bg(kSeparator)
                    .child(ui::div().w(ui::pct(10.0f + 12 * d)).h_full().rounded(px(9999)).bg(kTint)))
                .child(ui::div().w(px(60)).text_right().text_size(px(12)).child(std::to_string(20 + d * 7) + " min"))
                .child(ui::div().w(px(70)).text_right().text_size(px(11)).text_color(kTextDim)
                    .child(std::to_string(900 + d * 130) + " steps")));
        }
        week.child(ui::div().flex_row().gap(px(12)).items_center()
            .child(ui::div().size(px(8)).rounded(px(9999)).bg(kTint)).child(ui::div().text_size(px(11)).child("Playtime"))
            .child(ui::div().size(px(8)).rounded(px(9999)).bg(kTint2)).child(ui::div().text_size(px(11)).child("Steps")));
        // Rail.
        auto header = [](const char* title, const char* detail) {
            // The title keeps its full width. The detail takes the rest of the row, and its
            // minimum width of zero lets it shrink and be truncated instead of pushing the row
            // wider.
            return ui::div().flex_row().items_center().gap(rems(0.75))
                .child(ui::div().flex_none().font_weight(600).child(title))
                .child(ui::div().flex_1().min_w(px(0)).truncate().text_right().text_size(px(11))
                    .text_color(kTextDim).child(detail));
        };
        auto caption = [](const char* text) {
            return ui::div().margin_top(rems(0.75)).text_size(px(12)).line_height(px(18))
                .text_color(kTextDim).child(text);
        };
        ui::Element standings = card().flex_none().opacity(fade).child(header("Standings", "This month"));
        ui::Element list = ui::div().flex_col().margin_top(rems(0.5));
        // Row 2 alone gets the tinted border. The scores fall by 170 a row, from 3000 to 2320.
        for (int r = 0; r < 5; ++r) {
            list.child(ui::div().flex_row().items_center().gap(px(10)).h(px(44)).padding_x(px(6))
                .rounded(px(10)).border(1).border_color(r == 2 ? kTint : kSeparator).bg(ui::kWhite.alpha_scaled(0.5f))
                .child(ui::div().w(px(18)).text_size(px(12)).text_color(kTextDim).child(std::to_string(r + 1)))
                .child(ui::image(avatar).size(px(24)).rounded(px(9999)).flex_none())
                .child(ui::div().flex_col().flex_1().min_w(px(0))
                    .child(ui::div().truncate().child("Player name " + std::to_string(r)))
                    .child(ui::div().text_size(px(10)).text_color(kTextDim).child("Verified this month")))
                .child(ui::div().text_size(px(12)).font_weight(600).child(std::to_string(3000 - r * 170) + " steps")));
        }
        standings.child(std::move(list)).child(caption("Steps from verified workouts."));
        ui::Element sessions = card().flex_none().opacity(fade).child(header("Recent sessions", "Last 7 days"));
        ui::Element rows = ui::div().flex_col().margin_top(rems(0.5));
        for (int r = 0; r < 4; ++r) {
            rows.child(ui::div().flex_row().items_center().gap(px(10)).h(px(52)).padding_x(px(6))
                .rounded(px(10)).border(1).border_color(kSeparator)
                .child(ui::image(game_icon).size(px(32)).rounded(px(8)).flex_none())
                .child(ui::div().flex_col().flex_1().min_w(px(0))
                    .child(ui::div().truncate().font_weight(500).child("Game session " + std::to_string(r)))
                    .child(ui::div().text_size(px(11)).text_color(kTextDim).child("07/03 · 1 h 5 min")))
                .child(ui::div().padding_x(px(6)).rounded(px(9999)).border(1).border_color(kBorder).text_size(px(11))
                    .child(std::to_string(1200 + r * 311) + " steps")));
        }
        sessions.child(std::move(rows)).child(caption("Sessions sync when the phone app opens."));

        // Joins the four finished sections, moving each one in, so nothing may be added to them
        // after this point. The right column is fixed at 372 px and the left one takes what
        // remains. The zero minimum sizes let the row and the left column be smaller than their
        // content, which the columns then scroll.
        root.child(ui::div().flex_row().justify_center().flex_1().w_full().min_h(px(0))
            .child(ui::div().flex_row().size_full().max_w(px(1520)).padding_top(rems(0.5)).padding_bottom(px(32))
                .padding_x(px(pad)).gap(px(pad))
                .child(ui::div().flex_col().flex_1().min_w(px(0)).h_full().overflow_y_scroll()
                    .child(ui::div().text_size(px(11)).line_height(px(16)).text_color(kTextDim)
                        .child("Offline preview: data shown here is local only."))
                    .child(std::move(hero)).child(std::move(week)))
                .child(ui::div().flex_col().flex_none().w(px(372)).h_full().overflow_y_scroll().gap(rems(1))
                    .child(std::move(standings)).child(std::move(sessions)))));
        return root;
    }

    // Shared with the benchmark, which changes the seconds on the same object that this tree
    // shows.
    std::shared_ptr<Clock> clock;
    // Read while the tree is built, so a new value shows up after the next redraw() and prepare(),
    // which full_frame() runs.
    float fade = 1;  // opacity of the four sections (their entrance animation)
    // Made once per Stage. BM_StageFirstFrameColdCaches constructs a Stage inside its timed loop,
    // so there the making of these three pictures is part of the result.
    ui::ImageRef app_icon = icon(40), game_icon = icon(160), avatar = icon(220);
    // The colours repeat kText, kTint and kBackground as text; a change to those constants does
    // not reach this string.
    std::string update_svg =
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><path d="M12 4v10.5M7.5 10 12 14.5 16.5 10M5 19.5h14" fill="none" stroke="rgba(13,15,17,1.000)" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/><circle cx="19" cy="5" r="3.5" fill="rgba(0,188,212,1.000)" stroke="rgba(247,248,250,1.000)" stroke-width="1.5"/></svg>)svg";
};

// 125 rows of four elements under one root: 501 elements.
class List500 final : public ui::View {
public:
    ui::Element render(ui::RenderContext&) override {
        // 125 rows of 28 px come to 3500 px, far more than the 800 px viewport, so most rows lie
        // outside the visible part. flex_none on the rows keeps them from being squeezed to fit.
        ui::Element list = ui::div().size_full().flex_col().bg(kBackground).padding(px(8)).overflow_y_scroll();
        for (int r = 0; r < 125; ++r) {
            list.child(ui::div().flex_row().flex_none().items_center().gap(px(8)).h(px(28)).rounded(px(6))
                .border(1).border_color(kSeparator).bg(r % 2 ? kBackgroundDim : ui::kWhite)
                .child(ui::div().size(px(8)).rounded(px(9999)).bg(kTint))
                .child(ui::text("Row " + std::to_string(r)).flex_1().min_w(px(0)).truncate())
                .child(ui::text(std::to_string(r * 37)).text_size(px(11)).text_color(kTextDim)));
        }
        return list;
    }
};
// clang-format on

struct Window {
    // The viewport is set before any frame is prepared, since Stage reads its width while
    // rendering. Its size must agree with the image below and with the rectangle in full_frame().
    explicit Window(std::shared_ptr<ui::View> root) : surface(std::move(root)) {
        surface.set_viewport({1280, 800}, 1);
    }
    // redraw() asks for the whole tree again, prepare() builds and lays it out, and paint() draws
    // it, in that order. The region that prepare() returns is ignored because the full viewport is
    // painted regardless.
    void full_frame() {
        surface.redraw();
        surface.prepare();
        QPainter p(&screen);
        surface.paint(p, {0, 0, 1280, 800});
    }
    ui::Surface surface;
    // Premultiplied ARGB is a format Qt's raster painter handles quickly, so pixel conversion does
    // not cloud the figures.
    QImage screen{1280, 800, QImage::Format_ARGB32_Premultiplied};
};

// Counts either boxes or text elements in the laid-out tree. A box is recognised by its top border
// or its top-left radius alone, which is enough here because the views set borders and radii on
// all sides at once. Rounded images count as boxes too.
int count_nodes(const ui::LayoutTree& tree, bool boxes) {
    int n = 0;
    for (const ui::LayoutNode& node : tree.nodes) {
        const ui::Style& s = *node.style;
        const bool box = s.border.top > 0 || s.radius.top_left.value > 0;
        if (boxes ? box : node.element->kind == ui::Element::Kind::Text)
            ++n;
    }
    return n;
}

void BM_StageFullFrame(benchmark::State& state) {
    ensure_app();
    auto clock = std::make_shared<Clock>();
    Window window(std::make_shared<Stage>(clock));
    // One untimed frame fills the caches, so the loop measures steady repeated frames.
    window.full_frame();
    for (auto _ : state) window.full_frame();
    // The counters are read after the loop, from the layout the last frame left behind, and so add
    // nothing to the timing.
    state.counters["elements"] = static_cast<double>(window.surface.layout().nodes.size());
    state.counters["rounded_or_bordered"] = count_nodes(window.surface.layout(), true);
    state.counters["text_runs"] = count_nodes(window.surface.layout(), false);
}
BENCHMARK(BM_StageFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StageFirstFrameColdCaches(benchmark::State& state) {
    ensure_app();
    auto clock = std::make_shared<Clock>();
    // Surface, stage and image are new in each pass, and their construction and destruction are
    // timed along with the frame. Emptying the text engine's caches first makes the text be worked
    // out again; the clock view is the one thing carried over.
    for (auto _ : state) {
        ui::text_engine::clear_caches();
        Window window(std::make_shared<Stage>(clock));
        window.full_frame();
    }
}
BENCHMARK(BM_StageFirstFrameColdCaches)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StageLayoutOnly(benchmark::State& state) {
    ensure_app();
    auto clock = std::make_shared<Clock>();
    Window window(std::make_shared<Stage>(clock));
    window.full_frame();
    for (auto _ : state) {
        // Nothing in the stage changes between passes, so redraw() is what gives prepare() work to
        // do. No painter is opened: the result covers building the tree and laying it out.
        window.surface.redraw();
        window.surface.prepare();
    }
}
BENCHMARK(BM_StageLayoutOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_SessionClockRedraw(benchmark::State& state) {
    ensure_app();
    auto clock = std::make_shared<Clock>();
    Window window(std::make_shared<Stage>(clock));
    // The window must have been drawn in full once, so that the ticks below dirty the clock's area
    // and not the whole stage.
    window.full_frame();
    double area = 0;
    for (auto _ : state) {
        // The tick goes through the pointer shared with the stage; notify() reports the change,
        // and prepare() then returns the area to repaint, or nothing.
        ++clock->seconds;
        clock->notify();
        const auto region = window.surface.prepare();
        if (region) {
            QPainter p(&window.screen);
            window.surface.paint(p, *region);
            // Keeps the size of the latest region; it stays 0 if prepare() never returned one. At
            // scale 1 the viewport's units equal image pixels, so the counter can be read as
            // pixels.
            area = region->width * region->height;
        }
    }
    state.counters["dirty_px"] = area;
}
BENCHMARK(BM_SessionClockRedraw)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_List500FullFrame(benchmark::State& state) {
    ensure_app();
    // No clock or stage here: the cost is that of many small, similar elements, after one untimed
    // frame to warm the caches.
    Window window(std::make_shared<List500>());
    window.full_frame();
    for (auto _ : state) window.full_frame();
    state.counters["elements"] = static_cast<double>(window.surface.layout().nodes.size());
}
BENCHMARK(BM_List500FullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The four sections mid-fade: each is drawn as one picture and blended.
void BM_StageFourSectionsFading(benchmark::State& state) {
    ensure_app();
    auto clock = std::make_shared<Clock>();
    auto stage = std::make_shared<Stage>(clock);
    Window window(stage);
    int frame = 0;
    for (auto _ : state) {
        // Runs from 0.3 up to 0.3 + 0.005 * 99 = 0.795, then starts again at 0.3. It never reaches
        // 1, so the sections stay translucent in each frame, and the value differs from that of
        // the frame before.
        stage->fade = 0.3f + 0.005f * static_cast<float>(frame++ % 100);
        window.full_frame();
    }
}
BENCHMARK(BM_StageFourSectionsFading)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Frames of a window being resized: every frame has a new width (256 of
// them, more than the picture cache holds at these sizes), so nothing
// cached per size helps.
void BM_StageResizeFrame(benchmark::State& state, float width, float height, float scale) {
    ensure_app();
    ui::Surface surface(std::make_shared<Stage>(std::make_shared<Clock>()));
    // Allocated once at the widest size in physical pixels, 3840 x 2160 for the scale 2 case.
    // Later frames are narrower and use part of it, so no allocation enters the timing.
    QImage screen(static_cast<int>(width * scale), static_cast<int>(height * scale),
                  QImage::Format_ARGB32_Premultiplied);
    // Lets the painter work in logical units: a rectangle 1920 wide covers 3840 image pixels at
    // scale 2.
    screen.setDevicePixelRatio(scale);
    int frame = 0;
    for (auto _ : state) {
        // From 1280 the widths go 1280, 1279 and so on down to 1025, then jump back to 1280.
        // Neighbouring frames therefore always differ, also at the wrap.
        const float w = width - static_cast<float>(frame++ % 256);
        // The new size must be set before prepare(), which lays the stage out for it; the paint
        // below then covers that same logical area.
        surface.set_viewport({w, height}, scale);
        surface.prepare();
        QPainter p(&screen);
        surface.paint(p, {0, 0, w, height});
    }
}
BENCHMARK_CAPTURE(BM_StageResizeFrame, 1280x800_scale1, 1280, 800, 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_StageResizeFrame, 1920x1080_scale2, 1920, 1080, 2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
