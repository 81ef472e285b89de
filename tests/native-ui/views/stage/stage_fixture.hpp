// What the overview stage's tests share: a signed-in root view on a fake
// clock with a recording command callback, the stage and its pieces
// rendered from it, and a window-sized layout of any element.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native-core/base/bytes.hpp"
#include "native-core/base/png.hpp"
#include "native-ui/element_probe.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "native-ui/views/stage/stage.hpp"

namespace stage_fixture {

// Shows one prepared element tree.
class Frame final : public ui::View {
  public:
    explicit Frame(ui::Element tree) : tree_(std::move(tree)) {}
    ui::Element render(ui::RenderContext&) override { return tree_; }

  private:
    ui::Element tree_;
};

// A PNG of `size` x `size` grey pixels, and the same as a data URL.
inline std::string png(std::uint32_t size) {
    base::RgbaPixels pixels{{size, size}, {}};
    for (std::uint32_t i = 0; i < size * size; ++i)
        pixels.rgba.insert(pixels.rgba.end(), {90, 90, 90, 255});
    const auto encoded = base::encode_png(pixels);
    EXPECT_TRUE(encoded.has_value());
    return {encoded->begin(), encoded->end()};
}
inline std::string png_data_url(std::uint32_t size) {
    const std::string bytes = png(size);
    return std::string(native_ui::kPngDataUrlPrefix) +
           base::base64_encode(
               base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A signed-in view whose tracker reports "ready".
inline host::HostViewState ready_view() {
    host::HostViewState view = root_view_fixture::signed_in_view();
    view.recognition_status =
        host::RecognitionStatusView{true, false, host::TrackingStatus::Tracking, std::nullopt};
    return view;
}

inline host::StandingsRow player(std::string id, std::uint32_t rank, bool self = false) {
    host::StandingsRow row;
    row.player_id = id;
    row.display_name = "Player " + id;
    row.tier_text = "GOLD II";
    row.tier = "GOLD";
    row.validated_minutes = 100;
    row.total_steps = 4200;
    row.rank = rank;
    row.is_current_player = self;
    return row;
}

inline host::PlaytimeRow session(std::string key, std::string title = "Hades") {
    host::PlaytimeRow row;
    row.key = std::move(key);
    row.title = std::move(title);
    row.time_range =
        "20:14\xE2\x80\x93"
        "21:02";
    row.date = "2025-03-07";
    row.elapsed_secs = 2880;
    return row;
}

class StageTest : public root_view_fixture::RootViewTest {
  protected:
    void SetUp() override {
        RootViewTest::SetUp();
        // The stage's families are the embedded ones, as in the program.
        static const bool fonts = resources::register_embedded_fonts();
        ASSERT_TRUE(fonts);
        resources::install_theme_lookup();
        ui::set_reduced_motion(false);
    }
    void TearDown() override {
        ui::set_reduced_motion(false);
        surface_.reset();
        RootViewTest::TearDown();
    }

    // The stage of `view` in a window of `width` x `height`.
    ui::Element stage(host::HostViewState view, float width = 1280, float height = 800) {
        native_ui::NativeUi& root = make(std::move(view));
        surface_ = std::make_unique<ui::Surface>(root_);
        ui::RenderContext cx(*surface_, root);
        return stage::render_stage(root, width, height, cx);
    }

    // `tree` laid out in a window of `width` x `height`; read it through
    // the returned surface's bounds_of.
    std::unique_ptr<ui::Surface> lay_out(ui::Element tree, float width = 1280, float height = 800) {
        auto surface =
            std::make_unique<ui::Surface>(std::make_shared<Frame>(std::move(tree)), clock_);
        surface->set_viewport({width, height}, 1);
        surface->prepare();
        return surface;
    }

    std::unique_ptr<ui::Surface> surface_;
};

}  // namespace stage_fixture
