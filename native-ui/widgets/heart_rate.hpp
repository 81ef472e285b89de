// The heart-rate sensors a scan found, as rows of the settings page.
#pragma once

#include <optional>
#include <string>

#include "native-ui/widgets/device_row.hpp"

namespace heart_rate {

const device_row::DeviceFamily& sensor_family();

// The advertised name, else "Heart-rate sensor" in `language`.
std::string sensor_display_name(const host::DeviceRow& device, resources::Language language);

// The next row of the found sensors ("connect-heart-rate-0", focus 62 on);
// nothing at the end.
std::optional<ui::Element> render_device_row(device_row::DeviceRowSequence& rows);

// The rows of `inputs`, in order.
device_row::DeviceRowSequence device_rows(device_row::DeviceRowInputs inputs);

}  // namespace heart_rate
