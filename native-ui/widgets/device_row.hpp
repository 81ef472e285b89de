// The rows of found Bluetooth devices on the settings page, one per device
// with a Connect button; the heart-rate and walking-pad lists share this
// code with their own texts, ids, focus range and command.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/host/ui_command.hpp"
#include "native-app/host/view_state.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/resources/resources.hpp"

namespace device_row {

// What tells the two lists apart.
struct DeviceFamily {
    std::string_view unnamed_key;       // the name of a device that advertised none
    std::string_view button_key;        // "Connect"
    std::string_view button_label_key;  // "Connect to {{device}}"
    std::string_view id_prefix;         // followed by the row number
    int first_focus_index;              // of row 0
    std::function<host::UiCommand(std::string device_id)> command;
};

// The found devices as the settings page hands them over.
struct DeviceRowInputs {
    std::span<const host::DeviceRow> devices;
    std::optional<std::string> chosen_id;  // shown by the section itself, not as a row
    resources::Language language = resources::Language::English;
    std::shared_ptr<host::CommandSink> commands;
    bool disabled = false;  // while scanning or connecting
    bool dark = false;
};

// The advertised name, else the family's fallback in `language`.
std::string display_name(const DeviceFamily& family, const host::DeviceRow& device,
                         resources::Language language);

// Walks the devices, skipping the chosen one; shown rows are numbered from 0.
class DeviceRowSequence {
  public:
    DeviceRowSequence(const DeviceFamily& family, DeviceRowInputs inputs)
        : family_(family), inputs_(std::move(inputs)) {}
    // The next row; nothing at the end.
    std::optional<ui::Element> next();

  private:
    const DeviceFamily& family_;
    DeviceRowInputs inputs_;
    std::size_t position_ = 0;
    std::size_t number_ = 0;
};

}  // namespace device_row
