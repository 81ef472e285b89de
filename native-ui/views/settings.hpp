// The settings page of the main window (page 1): the account, the
// heart-rate strap, the walking pad with its step sharing, then the
// preferences, the problem report and the version line (preferences.hpp).
// It keeps nothing between renders; every intent leaves as a command
// through the root view's callback. Beside it: the on/off switch of its
// rows, and the round portrait of the profile (portrait.hpp).
//
// UI thread only; the rules are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/widgets/controls/commands.hpp"
#include "native-ui/widgets/controls/portrait.hpp"

namespace native_ui {

// The scan control of a device section's header: the stop button while
// scanning with no chosen device, else the scan button, disabled while
// scan-locked (scanning or connecting, or a chosen device that is
// connecting, waiting, live, stale or reconnecting).
struct ScanControl {
    bool stop = false;
    bool scanning_label = false;  // the scan button reads "Scanning…"
    bool disabled = false;
};
ScanControl scan_control(host::DeviceStatus status, bool has_selected);
// Connect rows are disabled while the section scans or connects.
bool device_busy(host::DeviceStatus status);

// The walking-pad sharing block: whether it shows, the switch's disabled
// state, the command it sends and the body text key under it.
bool sharing_block_shown(const host::WalkingPadSection& pad);
bool sharing_switch_disabled(const host::HostViewState& view);
host::UiCommand sharing_command(const host::HostViewState& view);
std::string_view sharing_body_key(const host::HostViewState& view);
// "walking-pad-sharing-pending": the pending count in the language; nothing at 0.
std::optional<std::string> sharing_pending_text(const host::WalkingPadSection& pad,
                                                resources::Language language);

// The on/off switch of a settings row: 44 x 26 px, the knob at the end
// when on. An enabled switch takes focus (tab index `focus_index`) and
// sends a copy of `command` on a click or Activate; a disabled one is
// dimmed and has no listeners.
ui::Element toggle_row(std::string id, std::string accessible_label, bool on, bool disabled,
                       const CommandCallback& on_command, host::UiCommand command, int focus_index,
                       bool dark);

// Builds the page from the root view's held state; every intent leaves as
// a command through the root view's callback.
ui::Element render_settings(NativeUi& root, ui::RenderContext& cx);

}  // namespace native_ui
