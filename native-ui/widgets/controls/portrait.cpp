/*
 * Builds a fixed 34 px circle first and then fills it one of two ways: a given picture ends the
 * work early, otherwise the initial from `title_initial` is centred in it. Both ways give the
 * element the image role and a label, so assistive technology reads one picture with a name in
 * either case.
 */
#include "native-ui/widgets/controls/portrait.hpp"

#include "native-ui/kit/tree/color.hpp"
#include "native-ui/widgets/controls/title_initial.hpp"

namespace native_ui {

std::string portrait_initial(std::string_view name) {
    return title_initial(name);
}

ui::Element companion_portrait(std::string_view id, std::string_view name,
                               std::optional<std::string_view> detail, ui::ImageRef image,
                               resources::Language language, bool dark) {
    ui::Element circle = ui::div()
                             .set_id("avatar-" + std::string(id))
                             .size(ui::px(kPortraitSize))
                             .flex_none()
                             .rounded(ui::px(9999))
                             .border(1)
                             .border_color(ui::theme_color(dark, "border"))
                             .bg(ui::theme_color(dark, "surfaceOverlay"))
                             .overflow_hidden();
    // The picture gets its own full rounding as well as the circle's clipping. `detail` is not
    // used on this path: the label carries the name alone.
    if (image) {
        const resources::Placeholder named{"name", name};
        circle.role(ui::Role::Image)
            .accessible_label(
                resources::localize(language, "native.companionPortrait", {named}).for_view());
        circle.child(ui::image(std::move(image)).size_full().rounded(ui::px(9999)));
        return circle;
    }
    // The name "Ana" with the detail "Online" is read as "Ana · Online", while the circle shows
    // "A".
    std::string label(name);
    if (detail)
        label += " · " + std::string(*detail);
    return std::move(circle)
        .flex_row()
        .items_center()
        .justify_center()
        .role(ui::Role::Image)
        .accessible_label(std::move(label))
        .child(ui::text(portrait_initial(name))
                   .text_size(ui::px(14))
                   .font_weight(600)
                   .text_color(ui::theme_color(dark, "text")));
}

}  // namespace native_ui
