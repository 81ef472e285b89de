/*
 * Supplies the heart-rate texts, ids, focus range and connect command to the shared device rows,
 * which do the walking and drawing.
 */
#include "native-ui/widgets/heart_rate.hpp"

namespace heart_rate {

const device_row::DeviceFamily& sensor_family() {
    // Built on the first call and kept until the program ends; a `DeviceRowSequence` stores only a
    // reference to its family, so a temporary here would dangle.
    static const device_row::DeviceFamily family{
        "desktop.heartRateUnnamedSensor",
        "desktop.heartRateConnect",
        "desktop.heartRateConnectDevice",
        "connect-heart-rate-",
        62,
        [](std::string id) {
            return host::UiCommand(host::UiCommand::ConnectHeartRate{std::move(id)});
        },
    };
    return family;
}

std::string sensor_display_name(const host::DeviceRow& device, resources::Language language) {
    return device_row::display_name(sensor_family(), device, language);
}

std::optional<ui::Element> render_device_row(device_row::DeviceRowSequence& rows) {
    return rows.next();
}

device_row::DeviceRowSequence device_rows(device_row::DeviceRowInputs inputs) {
    return device_row::DeviceRowSequence(sensor_family(), std::move(inputs));
}

}  // namespace heart_rate
