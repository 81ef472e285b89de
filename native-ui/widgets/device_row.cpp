/*
 * Turns a list of found devices into settings rows, one for each call of `next()`, with the texts,
 * ids and command taken from a `DeviceFamily`. The sequence keeps a reference to the family and a
 * span of the devices, so both must outlive it.
 */
#include "native-ui/widgets/device_row.hpp"

#include <fmt/format.h>

#include <array>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/widgets/controls/controls.hpp"

namespace device_row {

namespace {

// The connect button of a row: a secondary command button of the shared
// set, named for assistive technology after the device. Without a command
// callback it is dimmed, out of the tab order and sends nothing, as while
// scanning.
ui::Element command_button(std::string id, std::string label, std::string accessible_label,
                           int focus_index, bool disabled, bool dark,
                           const std::shared_ptr<host::CommandSink>& sink,
                           host::UiCommand command) {
    return native_ui::row_command_button(std::move(id), std::move(label), sink, std::move(command),
                                         native_ui::ButtonVariant::Secondary, disabled || !sink,
                                         focus_index, dark)
        .flex_none()
        .accessible_label(std::move(accessible_label));
}

}  // namespace

std::string display_name(const DeviceFamily& family, const host::DeviceRow& device,
                         resources::Language language) {
    // Only a missing name falls back to the family's text; a name that is present but empty is
    // returned as it is.
    if (device.name) {
        return *device.name;
    }
    return resources::localize(language, family.unnamed_key).for_view();
}

std::optional<ui::Element> DeviceRowSequence::next() {
    while (position_ < inputs_.devices.size()) {
        // The position moves on before the chosen device is tested, so skipping it cannot stall
        // the loop.
        const host::DeviceRow& device = inputs_.devices[position_++];
        if (inputs_.chosen_id && device.id == *inputs_.chosen_id) {
            continue;
        }
        // Counts shown rows, not devices. With devices A, B and C and B chosen, A is row 0 and C
        // is row 1, so ids and focus indices stay without gaps.
        const std::size_t n = number_++;
        const std::string name = display_name(family_, device, inputs_.language);
        const std::array<resources::Placeholder, 1> pairs = {{{"device", name}}};
        // The command is made now from this device's id, so a later press names this device
        // whatever its row number.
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
