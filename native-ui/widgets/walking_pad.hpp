// The walking pads a scan found, as rows of the settings page.
#pragma once

#include <optional>
#include <string>

#include "native-ui/widgets/device_row.hpp"

namespace walking_pad {

const device_row::DeviceFamily& device_family();

// The advertised name, else "KingSmith WalkingPad" in `language`.
std::string device_display_name(const host::DeviceRow& device, resources::Language language);

// The next row of the found pads ("connect-walking-pad-0", focus 72 on);
// nothing at the end.
std::optional<ui::Element> render_device_row(device_row::DeviceRowSequence& rows);

// The rows of `inputs`, in order.
device_row::DeviceRowSequence device_rows(device_row::DeviceRowInputs inputs);

}  // namespace walking_pad
