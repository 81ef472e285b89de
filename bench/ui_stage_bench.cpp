// Frame costs of the real overview stage under the offscreen platform, with
// the embedded fonts: a full frame (render, layout, paint) of a busy stage
// (a session playing, both devices live, seven days of intervals, six
// standings rows with the own row below the divider, four sessions), the
// same while its four sections slide in, and layout alone, at 1280 x 800;
// the whole window (header, backdrop and stage, as the root view draws it)
// at 1040 x 700 and at 1920 x 1080 on a screen of scale 2; and the frame of
// a clock tick: a snapshot that changes only the session's elapsed seconds,
// with the pixels it repaints and the nodes it lays out, beside one that
// renders the root; and the backdrop alone at 1920 x 1080 at scale
// 2, painted directly or kept as a picture, beside a plain fill of as many
// pixels. The kit's goal for a stage-shaped frame is
// 8 ms median; compare with BM_StageFullFrame of ui_kit_bench.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bench/offscreen_app.hpp"
#include "native-core/base/panic.hpp"
#include "native-ui/kit/text/text.hpp"
#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/views/stage/stage.hpp"

namespace {

void ensure_app() {
    if (!bench::start_offscreen_app())
        return;
    base::check(resources::register_embedded_fonts(), "the embedded fonts must register");
    resources::install_theme_lookup();
}

host::HostViewState busy_view() {
    host::HostViewState view = host::HostViewState::initial(true);
    view.account.phase = host::AccountPhase::Authenticated;
    view.account.profile = host::AccountProfile{false, "acct-1", "Ann", "ann@example.com"};
    view.preferences.onboarding = host::OnboardingKnown{true};
    view.recognition_status =
        host::RecognitionStatusView{true, false, host::TrackingStatus::Tracking, std::nullopt};
    view.current_session = host::CurrentSessionView{};
    view.current_session->title = "Hollow Knight: Silksong";
    view.current_session->upload_id = "upload-1";
    view.current_session->elapsed_secs = 5025;
    view.heart_rate.status = host::DeviceStatus::Live;
    view.heart_rate.bpm = 128;
    view.walking_pad.status = host::DeviceStatus::Live;
    view.walking_pad.steps = 4512;
    for (int d = 0; d < 7; ++d) {
        host::PlaytimeDay day;
        day.date = "2025-03-0" + std::to_string(d + 1);
        day.segments = {{"game", 600u + 20u * d, 700u + 25u * d, host::SpanKind::Playtime},
                        {"walk", 610u, 680u, host::SpanKind::Workout},
                        {"evening", 1200u, 1320u, host::SpanKind::Playtime}};
        day.workout_minutes = 70;
        day.playtime_minutes = 220 + 25 * static_cast<std::uint32_t>(d);
        if (d == 6)
            day.now_minute = 1260;
        view.playtime_days.push_back(day);
    }
    host::StandingsLoaded standings;
    standings.metric = leaderboard::StandingsMetric::steps;
    for (std::uint32_t rank = 1; rank <= 12; ++rank) {
        host::StandingsRow row;
        row.player_id = "p" + std::to_string(rank);
        row.display_name = "Player number " + std::to_string(rank) + " #EUW";
        row.tier_text = "GOLD II";
        row.tier = "GOLD";
        row.total_steps = 40000 - 1700 * rank;
        row.rank = rank;
        row.is_current_player = rank == 9;
        standings.rows.push_back(row);
    }
    view.standings = standings;
    host::PlaytimeRows rows;
    for (int r = 0; r < 6; ++r) {
        host::PlaytimeRow row;
        row.key = "s" + std::to_string(r);
        row.title = "Game session " + std::to_string(r);
        row.time_range =
            "20:14\xE2\x80\x93"
            "21:02";
        row.date = "2025-03-07";
        row.elapsed_secs = 2880 + 600 * static_cast<std::uint64_t>(r);
        rows.rows.push_back(row);
    }
    view.playtime = rows;
    view.walking_pad.session_steps = host::SharedMap<std::string, host::SessionSteps>(
        {{"s0", host::SessionSteps{1200, true, false}},
         {"s1", host::SessionSteps{311, false, false}}});
    return view;
}

// The stage as the root render places it: under the root's colours.
class StageFrame final : public ui::View {
  public:
    explicit StageFrame(std::shared_ptr<native_ui::NativeUi> root) : root_(std::move(root)) {}
    ui::Element render(ui::RenderContext& cx) override {
        const ui::Size size = cx.viewport();
        return ui::div()
            .size_full()
            .flex_col()
            .bg(ui::theme_color(false, "background"))
            .text_color(ui::theme_color(false, "text"))
            .font_family("Outfit")
            .child(stage::render_stage(*root_, size.width, size.height, cx));
    }

  private:
    std::shared_ptr<native_ui::NativeUi> root_;
};

struct Window {
    Window()
        : root(std::make_shared<native_ui::NativeUi>(busy_view(), nullptr, nullptr)),
          surface(std::make_shared<StageFrame>(root)) {
        surface.set_viewport({1280, 800}, 1);
    }
    void full_frame() {
        surface.redraw();
        surface.prepare();
        QPainter p(&screen);
        surface.paint(p, {0, 0, 1280, 800});
    }
    std::shared_ptr<native_ui::NativeUi> root;
    ui::Surface surface;
    QImage screen{1280, 800, QImage::Format_ARGB32_Premultiplied};
};

// The window's commands (its automatic refresh) go nowhere.
class NoCommands final : public host::CommandSink {
  public:
    void dispatch(host::UiCommand) override {}
    std::optional<std::string> version() const override { return std::nullopt; }
};

// The main window's whole content: the root view on a surface of `size`
// logical pixels at `scale` device pixels each.
struct RootWindow {
    RootWindow(ui::Size size, float scale)
        : root(std::make_shared<native_ui::NativeUi>(busy_view(), std::make_shared<NoCommands>(),
                                                     nullptr)),
          surface(root),
          screen(static_cast<int>(size.width * scale), static_cast<int>(size.height * scale),
                 QImage::Format_ARGB32_Premultiplied) {
        screen.setDevicePixelRatio(scale);
        surface.set_viewport(size, scale);
        full_frame();
    }
    void full_frame() {
        surface.redraw();
        surface.prepare();
        paint({0, 0, surface.viewport().width, surface.viewport().height});
    }
    void paint(const ui::Rect& region) {
        QPainter p(&screen);
        surface.paint(p, region);
    }
    std::shared_ptr<native_ui::NativeUi> root;
    ui::Surface surface;
    QImage screen;
};

ui::Size size_of(const benchmark::State& state) {
    return {static_cast<float>(state.range(0)), static_cast<float>(state.range(1))};
}
float scale_of(const benchmark::State& state) {
    return static_cast<float>(state.range(2));
}

void BM_OverviewStageFullFrame(benchmark::State& state) {
    ensure_app();
    ui::set_reduced_motion(true);
    Window window;
    window.full_frame();
    for (auto _ : state) window.full_frame();
    state.counters["elements"] = static_cast<double>(window.surface.layout().nodes.size());
}
BENCHMARK(BM_OverviewStageFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Every frame draws the four sections part-way in: each is blended as one
// picture. A new window per 20 frames starts the animations again.
void BM_OverviewStageEntering(benchmark::State& state) {
    ensure_app();
    ui::set_reduced_motion(false);
    auto window = std::make_unique<Window>();
    int frame = 0;
    for (auto _ : state) {
        if (++frame % 20 == 0) {
            state.PauseTiming();
            window = std::make_unique<Window>();
            state.ResumeTiming();
        }
        window->full_frame();
    }
}
BENCHMARK(BM_OverviewStageEntering)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_OverviewStageLayoutOnly(benchmark::State& state) {
    ensure_app();
    ui::set_reduced_motion(true);
    Window window;
    window.full_frame();
    for (auto _ : state) {
        window.surface.redraw();
        window.surface.prepare();
    }
}
BENCHMARK(BM_OverviewStageLayoutOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The whole window, rendered, laid out and painted from scratch.
void BM_RootWindowFullFrame(benchmark::State& state) {
    ensure_app();
    ui::set_reduced_motion(true);
    RootWindow window(size_of(state), scale_of(state));
    for (auto _ : state) window.full_frame();
    state.counters["elements"] = static_cast<double>(window.surface.layout().nodes.size());
}
BENCHMARK(BM_RootWindowFullFrame)
    ->ArgNames({"w", "h", "scale"})
    ->Args({1040, 700, 1})
    ->Args({1920, 1080, 2})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The backdrop alone, as the root view draws it over the whole window
// (the window's colour and two washes of the accent colours), painted
// directly or kept as a picture; 1920 x 1080 at scale 2.
class Backdrop final : public ui::View {
  public:
    explicit Backdrop(bool kept) : kept_(kept) {}
    ui::Element render(ui::RenderContext&) override {
        const ui::Rgba background = ui::theme_color(false, "background");
        const ui::Rgba tint = ui::theme_color(false, "tint");
        const ui::Rgba second = ui::theme_color(false, "tintSecondary");
        auto layer = [](ui::LinearGradient gradient) {
            return ui::div().absolute().inset(ui::px(0)).bg(std::move(gradient));
        };
        ui::Element backdrop =
            ui::div()
                .absolute()
                .inset(ui::px(0))
                .bg(background)
                .child(layer({135, {{tint.alpha_scaled(0.10f), 0}, {tint.with_alpha(0), 0.58f}}}))
                .child(layer(
                    {315, {{second.alpha_scaled(0.045f), 0}, {second.with_alpha(0), 0.42f}}}));
        if (kept_)
            backdrop.keep_as_picture();
        return ui::div().size_full().bg(background).child(std::move(backdrop));
    }

  private:
    bool kept_;
};

void BM_BackdropFrame(benchmark::State& state) {
    ensure_app();
    ui::Surface surface(std::make_shared<Backdrop>(state.range(0) != 0));
    surface.set_viewport({1920, 1080}, 2);
    QImage screen(3840, 2160, QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(2);
    auto frame = [&] {
        surface.redraw();
        surface.prepare();
        QPainter p(&screen);
        surface.paint(p, {0, 0, 1920, 1080});
    };
    frame();
    for (auto _ : state) frame();
}
BENCHMARK(BM_BackdropFrame)
    ->ArgName("kept")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// What the machine allows: one opaque fill of 1920 x 1080 at scale 2.
void BM_PlainFill(benchmark::State& state) {
    QImage screen(3840, 2160, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&screen);
        p.fillRect(QRect(0, 0, 3840, 2160), QColor(0xF4, 0xF6, 0xF8));
    }
}
BENCHMARK(BM_PlainFill)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A snapshot from the host that moves only the session's elapsed seconds:
// the clock alone renders and is laid out again (root=0). With root=1 the
// snapshot also moves a field the window does not show (the session's
// start), so the root renders and the whole tree is laid out, as every
// tick did before the clock redrew alone. dirty_px is the repainted area in
// logical pixels per frame, window_px the window's, laid_out the nodes laid
// out per frame.
void BM_ClockTickFrame(benchmark::State& state) {
    ensure_app();
    ui::set_reduced_motion(true);
    RootWindow window(size_of(state), scale_of(state));
    const bool root_renders = state.range(3) != 0;
    host::HostViewState view = window.root->state();
    double dirty = 0;
    double laid_out = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        ++view.current_session->elapsed_secs;
        if (root_renders)
            ++view.current_session->started_at_ms;
        window.root->apply_state(view);
        if (const auto region = window.surface.prepare()) {
            window.paint(*region);
            dirty += static_cast<double>(region->width * region->height);
        }
        laid_out += window.surface.last_laid_out_nodes();
        window.surface.frame_done();
        ++frames;
    }
    const ui::Size size = window.surface.viewport();
    const double n = frames > 0 ? static_cast<double>(frames) : 1;
    state.counters["dirty_px"] = dirty / n;
    state.counters["laid_out"] = laid_out / n;
    state.counters["window_px"] = static_cast<double>(size.width * size.height);
}
BENCHMARK(BM_ClockTickFrame)
    ->ArgNames({"w", "h", "scale", "root"})
    ->ArgsProduct({{420}, {500}, {1}, {0, 1}})
    ->ArgsProduct({{1040}, {700}, {1}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

}  // namespace
