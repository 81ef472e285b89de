// The settings and sign-in panels' tests: a root view on a surface of its
// own, so a panel can be built with a render context, laid out, clicked
// and painted.
#pragma once

#include <QImage>
#include <QPainter>
#include <memory>
#include <string>
#include <string_view>

#include "native-ui/element_probe.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"

namespace panel_fixture {

// Shows one panel of a root view, as the page column would.
class PanelHost final : public ui::View {
  public:
    using Build = ui::Element (*)(native_ui::NativeUi&, ui::RenderContext&);
    PanelHost(std::shared_ptr<native_ui::NativeUi> root, Build build)
        : root_(std::move(root)), build_(build) {}
    ui::Element render(ui::RenderContext& cx) override {
        return ui::div()
            .size_full()
            .padding(ui::px(12))
            .bg(ui::theme_color(root_->field_dark(), "background"))
            .text_color(ui::theme_color(root_->field_dark(), "text"))
            .child(build_(*root_, cx));
    }

  private:
    std::shared_ptr<native_ui::NativeUi> root_;
    Build build_;
};

class PanelTest : public root_view_fixture::RootViewTest {
  protected:
    void SetUp() override {
        RootViewTest::SetUp();
        resources::install_theme_lookup();
        // The program's own fonts, as at start-up: a family the text system
        // does not know (the icon font of the selectors' chevrons) would be
        // looked for through fontconfig, whose caches then outlive the test.
        static const bool fonts = resources::register_embedded_fonts();
        ASSERT_TRUE(fonts);
    }
    void TearDown() override {
        surface_.reset();
        host_.reset();
        RootViewTest::TearDown();
    }

    // Builds the panel once for `view` (a fresh root view) and answers its tree.
    ui::Element build(host::HostViewState view, PanelHost::Build panel) {
        make(std::move(view));
        return rebuild(panel);
    }
    // Builds the panel again from the root view as it is now.
    ui::Element rebuild(PanelHost::Build panel) {
        host_ = std::make_shared<PanelHost>(root_, panel);
        surface_ = std::make_unique<ui::Surface>(host_, clock_);
        surface_->set_viewport({420, 1600}, 1);
        ui::RenderContext cx(*surface_, *host_);
        return panel(*root_, cx);
    }

    // Shows the panel on the surface and clicks the element `id`.
    void click(PanelHost::Build panel, std::string_view id) {
        host_ = std::make_shared<PanelHost>(root_, panel);
        surface_ = std::make_unique<ui::Surface>(host_, clock_);
        surface_->set_viewport({420, 1600}, 1);
        surface_->prepare();
        const auto box = surface_->bounds_of(id);
        ASSERT_TRUE(box) << "no element " << id;
        const ui::Point at{box->x + box->width / 2, box->y + box->height / 2};
        surface_->input().mouse_move({at});
        surface_->input().mouse_down({ui::MouseButton::Left, at});
        surface_->input().mouse_up({ui::MouseButton::Left, at});
    }

    // Paints the panel (or the root view itself) at 420 px wide, as tall as
    // `height`.
    QImage paint(std::shared_ptr<ui::View> view, float height) {
        surface_ = std::make_unique<ui::Surface>(view, clock_);
        surface_->set_viewport({420, height}, 1);
        surface_->set_dark(root_->field_dark());
        surface_->prepare();
        QImage image(420, static_cast<int>(height), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            surface_->paint(painter, ui::Rect{0, 0, 420, height});
        }
        return image.convertToFormat(QImage::Format_ARGB32);
    }

    std::shared_ptr<PanelHost> host_;
    std::unique_ptr<ui::Surface> surface_;
};

}  // namespace panel_fixture
