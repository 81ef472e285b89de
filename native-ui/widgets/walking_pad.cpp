/*
 * Supplies the walking pads' texts, id prefix, first focus number and connect command to the
 * shared device rows, which do the naming and the row building.
 */
#include "native-ui/widgets/walking_pad.hpp"

namespace walking_pad {

const device_row::DeviceFamily& device_family() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const device_row::DeviceFamily family{
        "desktop.walkingPadUnnamedDevice",
        "desktop.walkingPadConnect",
        "desktop.walkingPadConnectDevice",
        "connect-walking-pad-",
        72,
        [](std::string id) {
            return host::UiCommand(host::UiCommand::ConnectWalkingPad{std::move(id)});
        },
    };
    return family;
}

std::string device_display_name(const host::DeviceRow& device, resources::Language language) {
    return device_row::display_name(device_family(), device, language);
}

std::optional<ui::Element> render_device_row(device_row::DeviceRowSequence& rows) {
    return rows.next();
}

device_row::DeviceRowSequence device_rows(device_row::DeviceRowInputs inputs) {
    return device_row::DeviceRowSequence(device_family(), std::move(inputs));
}

}  // namespace walking_pad
