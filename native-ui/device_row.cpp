/*
 * Builds the rows of a device list one at a time, each a name beside a command button, leaving out
 * the device that is already chosen. Rows are pulled with next until nothing comes back; the
 * sequence keeps its place in the list and a separate count of the rows handed out. The texts come
 * from the localized resources under the family's keys, and the button sends the family's command
 * for that device to the shared sink.
 */
#include "device_row.hpp"

#include <fmt/format.h>

#include <array>

#include "kit/accessibility.hpp"
#include "kit/color.hpp"

namespace device_row {

namespace {

// The secondary command button of the settings page: sends its command on
// a click and on an accessibility press; disabled, it is dimmed, out of the
// tab order and sends nothing.
ui::Element command_button(std::string id, std::string label, std::string accessible_label,
                           int focus_index, bool disabled, bool dark,
                           std::shared_ptr<host::CommandSink> sink, host::UiCommand command) {
    auto button = ui::div()
                      .set_id(std::move(id))
                      .flex()
                      .flex_none()
                      .items_center()
                      .justify_center()
                      .h(ui::px(30))
                      .padding_x(ui::rems(0.75f))
                      .rounded(ui::rems(0.5f))
                      .border(1)
                      .border_color(ui::theme_color(dark, "separator"))
                      .bg(ui::theme_color(dark, "backgroundDim"))
                      .text_color(ui::theme_color(dark, "text"))
                      .text_size(ui::px(12))
                      .font_weight(500)
                      .role(ui::Role::Button)
                      .accessible_label(std::move(accessible_label))
                      .accessible_disabled(disabled)
                      .child(std::move(label));
    // Without a sink there is nowhere to send, so the button takes the same dimmed form with no
    // handlers.
    if (disabled || !sink) {
        return std::move(button).opacity(0.5f).focusable().tab_index(-1);
    }
    // The lambda owns a share of the sink and a copy of the command, so a press long after this
    // function has returned still finds both.
    auto send = [sink, command](auto&&...) { sink->dispatch(command); };
    return std::move(button)
        .focusable()
        .tab_stop(true)
        .tab_index(focus_index)
        .cursor(ui::Cursor::Pointer)
        .hover([dark](ui::Style& s) { s.background = ui::theme_color(dark, "surfaceOverlay"); })
        .on_click(send)
        .on_accessible_press(send);
}

}  // namespace

std::string display_name(const DeviceFamily& family, const host::DeviceRow& device,
                         resources::LanguageIndex language) {
    // A name that is present but empty is returned as it is; only a missing one gets the localized
    // fallback.
    if (device.name) {
        return *device.name;
    }
    return resources::localize(language, family.unnamed_key).for_view();
}

std::optional<ui::Element> DeviceRowSequence::next() {
    while (position_ < inputs_.devices.size()) {
        // The position moves on before the check, so skipping the chosen device can't stall the
        // loop.
        const host::DeviceRow& device = inputs_.devices[position_++];
        if (inputs_.chosen_id && device.id == *inputs_.chosen_id) {
            continue;
        }
        // Skipped devices take no number, which keeps ids and focus indexes without gaps: with A,
        // B, C and B chosen, C follows A directly.
        const std::size_t n = number_++;
        const std::string name = display_name(family_, device, inputs_.language);
        const std::array<resources::Placeholder, 1> pairs = {{{"device", name}}};
        auto button = command_button(
            fmt::format("{}{}", family_.id_prefix, n),
            resources::localize(inputs_.language, family_.button_key).for_view(),
            resources::localize(inputs_.language, family_.button_label_key, pairs).for_view(),
            family_.first_focus_index + static_cast<int>(n), inputs_.disabled, inputs_.dark,
            inputs_.commands, family_.command(device.id));
        return ui::div()
            .margin_top(ui::rems(0.5f))
            .flex_row()
            .items_center()
            .justify_between()
            .gap_x(ui::rems(0.5f))
            .child(ui::div().flex_1().min_w(ui::px(0)).text_size(ui::px(13)).child(name))
            .child(std::move(button));
    }
    return std::nullopt;
}

}  // namespace device_row
