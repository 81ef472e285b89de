// The update indicator of the window header: the action text (also the
// button's accessible label), the icon drawn as an SVG document in the
// theme's colours, and the tooltip that repeats the action text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "native-app/host/view_state.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/resources/resources.hpp"

namespace update_icon {

// "Update 1.2.0 available. Download it" and the like; a download's percent
// is capped at 100.
std::string update_action_label(const host::UpdateStatusView& status, resources::Language language);

// The icon as an SVG document with a 24 × 24 view box.
std::string update_icon_svg(const host::UpdateStatusView& status, bool dark);
// The icon as an element (the header shows it at 20 × 20 px).
ui::Element render_update_button(const host::UpdateStatusView& status, bool dark);

// What the tooltip reads from the root view.
class UpdateSource {
  public:
    virtual ~UpdateSource() = default;
    virtual std::optional<host::UpdateStatusView> update_status() const = 0;
    virtual resources::Language language() const = 0;
    virtual bool dark() const = 0;
};

// The tooltip of the update button: the action text in a small box, or
// nothing once the root view or its update offer is gone.
class UpdateTooltip final : public ui::View {
  public:
    explicit UpdateTooltip(std::weak_ptr<const UpdateSource> source) : source_(std::move(source)) {}
    ui::Element render(ui::RenderContext& cx) override;

  private:
    std::weak_ptr<const UpdateSource> source_;
};

}  // namespace update_icon
