#include "support/ui/paint_surface.hpp"

#include <QPainter>
#include <memory>
#include <utility>

#include "native-core/base/clock.hpp"
#include "native-ui/kit/window/surface.hpp"

namespace test_support {
namespace {

class Panel final : public ui::View {
  public:
    ui::Element render(ui::RenderContext&) override { return build(); }
    std::function<ui::Element()> build;
};

}  // namespace

QImage paint_tree(std::function<ui::Element()> tree, ui::Size size, float scale,
                  std::optional<ui::Rect> region) {
    auto panel = std::make_shared<Panel>();
    panel->build = [tree = std::move(tree)] {
        return ui::div().size_full().bg(ui::kWhite).child(tree());
    };
    base::FakeClock clock;
    ui::Surface surface(panel, clock);
    surface.set_viewport(size, scale);
    surface.prepare();
    QImage img(static_cast<int>(size.width * scale), static_cast<int>(size.height * scale),
               QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    img.setDevicePixelRatio(scale);
    {
        QPainter p(&img);
        surface.paint(p, region.value_or(ui::Rect{0, 0, size.width, size.height}));
    }
    img.setDevicePixelRatio(1);
    return img.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace test_support
