/*
 * Builds the settings page as a tree of elements from the root view's held state and ties its
 * controls to host commands. `render_settings` makes one short-lived `SettingsPage`, calls its
 * section methods in page order and then appends the blocks from preferences.hpp. The two device
 * sections share the private builders of that class and differ through a static table of ids, text
 * keys, focus numbers and commands. The decisions, such as which scan control shows or whether
 * sharing can be switched, are free functions after the class that take state and return plain
 * values. The state is only read here, so a click changes what is shown once the page is built
 * again from new state.
 */
#include "native-ui/views/settings.hpp"

#include <array>
#include <utility>

#include "native-ui/kit/tree/builders.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/views/preferences.hpp"
#include "native-ui/views/sign_in.hpp"
#include "native-ui/widgets/controls/controls.hpp"
#include "native-ui/widgets/heart_rate.hpp"
#include "native-ui/widgets/walking_pad.hpp"

namespace native_ui {
namespace {

using host::DeviceStatus;

// Tab indices of the page's own controls. The device tables below use 60, 61, 70 and 71, so a new
// control needs a number that is free in both places.
constexpr int kReconnectFocus = 50;
constexpr int kSignOutFocus = 51;
constexpr int kSharingFocus = 69;

// Applied to the whole switch in `toggle_row`, so track and knob fade together.
constexpr float kDisabledSwitchOpacity = 0.72f;

// What tells the two device sections apart.
struct DeviceSectionKeys {
    // Both tables below fill these fields by position, and most neighbours have the same type, so
    // a swapped pair still compiles. A new field must be added at the same place in both tables.
    // The views do not own their text, which is why the tables use string literals.
    std::string_view card_id;
    std::string_view heading;
    std::string_view stop_id;
    std::string_view stop_label;
    std::string_view scan_id;
    std::string_view scan_label;
    std::string_view scanning_label;
    std::string_view status_id;
    std::string_view disconnect_id;
    std::string_view disconnect_label;
    std::string_view caption;
    std::string_view message_id;
    // The order must follow the numeric values of `DeviceStatus`, because `selected_box` uses the
    // status as the index. Entry 0 also serves any value outside the array.
    std::array<std::string_view, 9> status_keys;  // by status code
    // Shared by the stop and the scan button: only one of them exists at a time, so the header
    // control keeps its place in the tab order when they swap.
    int scan_focus;
    int disconnect_focus;
    // Sent by two controls: the header's stop button and the disconnect button of the chosen
    // device.
    host::UiCommand stop;
    host::UiCommand scan;
};

// The table is built on the first call and lives until the program ends, so callers may hold the
// returned reference.
const DeviceSectionKeys& heart_rate_keys() {
    static const DeviceSectionKeys keys{
        "heart-rate-settings",
        "desktop.heartRateSensor",
        "stop-heart-rate-scan",
        "desktop.heartRateStopScan",
        "scan-heart-rate",
        "desktop.heartRateScan",
        "desktop.heartRateScanning",
        "heart-rate-device-status",
        "disconnect-heart-rate",
        "desktop.heartRateDisconnect",
        "desktop.heartRateCompatibleDevices",
        "heart-rate-message",
        {"desktop.heartRateIdle", "desktop.heartRateScanning", "desktop.heartRateConnecting",
         "desktop.heartRateWaiting", "desktop.heartRateLive", "desktop.heartRateStale",
         "desktop.heartRateReconnecting", "desktop.heartRateDisconnected",
         "desktop.heartRateError"},
        60,
        61,
        host::UiCommand::StopHeartRate{},
        host::UiCommand::ScanHeartRate{}};
    return keys;
}

// Same layout as the heart-rate table, position by position; only the values differ.
const DeviceSectionKeys& walking_pad_keys() {
    static const DeviceSectionKeys keys{
        "walking-pad-settings",
        "desktop.walkingPadSensor",
        "stop-walking-pad-scan",
        "desktop.walkingPadStopScan",
        "scan-walking-pad",
        "desktop.walkingPadScan",
        "desktop.walkingPadScanning",
        "walking-pad-device-status",
        "disconnect-walking-pad",
        "desktop.walkingPadDisconnect",
        "desktop.walkingPadCompatibleDevices",
        "walking-pad-message",
        {"desktop.walkingPadIdle", "desktop.walkingPadScanning", "desktop.walkingPadConnecting",
         "desktop.walkingPadWaiting", "desktop.walkingPadLive", "desktop.walkingPadStale",
         "desktop.walkingPadReconnecting", "desktop.walkingPadDisconnected",
         "desktop.walkingPadError"},
        70,
        71,
        host::UiCommand::StopWalkingPad{},
        host::UiCommand::ScanWalkingPad{}};
    return keys;
}

// Lives for one build of the page. It holds references to the root view and its state, so it must
// not be kept longer than they last.
class SettingsPage {
  public:
    SettingsPage(NativeUi& root, bool dark)
        : root_(root), view_(root.state()), language_(view_.preferences.language), dark_(dark) {}

    // Uses the language read when the page object was made, so all texts looked up through it in
    // one build agree.
    std::string text(std::string_view key) const {
        return resources::localize(language_, key).for_view();
    }

    // Without a profile the sign-in block takes the place of the whole card. That early return is
    // also what makes it valid to dereference the profile below.
    ui::Element account(ui::RenderContext& cx) {
        if (!view_.account.profile)
            return render_sign_in(root_, cx);
        const host::AccountProfile& profile = *view_.account.profile;
        const host::AccountPanel& account = view_.account;
        ui::Element section = card(dark_)
                                  .set_id("account-profile")
                                  .role(ui::Role::Group)
                                  .accessible_label(text("native.profile"))
                                  .flex_col()
                                  .gap(ui::rems(0.75f));
        section.child(ui::div()
                          .flex_row()
                          .items_center()
                          .gap(ui::rems(0.75f))
                          .child(companion_portrait(profile.id, profile.name, std::nullopt, nullptr,
                                                    language_, dark_))
                          .child(ui::div()
                                     .flex_col()
                                     .min_w(ui::px(120))
                                     .child(ui::div().font_weight(600).child(profile.name))
                                     .child(body_text(profile.email, dark_))));
        ui::Element buttons = ui::div().flex_row().flex_wrap().gap(ui::rems(0.5f));
        // A profile can be present while the phase is something other than authenticated; then
        // reconnecting is offered next to signing out. Both buttons are disabled while the account
        // is busy.
        if (account.phase != host::AccountPhase::Authenticated) {
            buttons.child(
                row_command_button("reconnect-account", text("desktop.reconnect"),
                                   root_.on_command(), host::UiCommand::ReconnectAccount{},
                                   ButtonVariant::Secondary, account.busy, kReconnectFocus, dark_));
        }
        buttons.child(row_command_button("sign-out", text("desktop.signOut"), root_.on_command(),
                                         host::UiCommand::SignOut{}, ButtonVariant::Secondary,
                                         account.busy, kSignOutFocus, dark_));
        section.child(std::move(buttons));
        if (!profile.riot_linked)
            section.child(body_text(text("desktop.linkRiotHint"), dark_));
        // This message is shown as it stands, unlike the device sections' messages, which are keys
        // that go through `text`.
        if (account.message) {
            section.child(
                status_text("account-notice", *account.message, StatusKind::Information, dark_));
        }
        return section;
    }

    ui::Element heart_rate_section() {
        const host::HeartRateSection& hr = view_.heart_rate;
        const DeviceSectionKeys& keys = heart_rate_keys();
        ui::Element section = device_card(keys);
        section.child(header(keys, hr.status, hr.selected.has_value()));
        section.child(body_text(text("desktop.heartRatePrivacy"), dark_));
        // The box depends only on a device being chosen, not on its status, so a chosen device
        // that is disconnected or in error still shows with its disconnect button.
        if (hr.selected) {
            section.child(selected_box(keys, hr.status,
                                       heart_rate::sensor_display_name(*hr.selected, language_)));
        }
        if (!hr.devices.empty()) {
            section.child(caption(keys));
            // Each call of `render_device_row` yields one row and the loop stops at the first
            // empty result, so the sequence is made once, outside the loop.
            device_row::DeviceRowSequence rows =
                heart_rate::device_rows(inputs(hr.devices, hr.selected, hr.status));
            while (auto row = heart_rate::render_device_row(rows)) section.child(std::move(*row));
        }
        if (hr.message_key)
            section.child(message(keys, hr.status, *hr.message_key));
        return section;
    }

    // Follows the heart-rate section, with the sharing parts placed between the privacy text and
    // the chosen device.
    ui::Element walking_pad_section() {
        const host::WalkingPadSection& pad = view_.walking_pad;
        const DeviceSectionKeys& keys = walking_pad_keys();
        ui::Element section = device_card(keys);
        section.child(header(keys, pad.status, pad.selected.has_value()));
        section.child(body_text(text(pad.sharing_enabled ? "desktop.walkingPadSharingEnabledBody"
                                                         : "desktop.walkingPadPrivacy"),
                                dark_));
        if (sharing_block_shown(pad))
            section.child(sharing_block());
        // Tested apart from the sharing block, so a message about sharing can still appear when
        // the block itself is hidden.
        if (pad.sharing_message) {
            section.child(dim_note("walking-pad-sharing-message", text(*pad.sharing_message)));
        }
        if (pad.selected) {
            section.child(selected_box(keys, pad.status,
                                       walking_pad::device_display_name(*pad.selected, language_)));
        }
        if (!pad.devices.empty()) {
            section.child(caption(keys));
            device_row::DeviceRowSequence rows =
                walking_pad::device_rows(inputs(pad.devices, pad.selected, pad.status));
            while (auto row = walking_pad::render_device_row(rows)) section.child(std::move(*row));
        }
        if (pad.message_key)
            section.child(message(keys, pad.status, *pad.message_key));
        return section;
    }

  private:
    ui::Element device_card(const DeviceSectionKeys& keys) const {
        return card(dark_)
            .set_id(std::string(keys.card_id))
            .role(ui::Role::Group)
            .accessible_label(text(keys.heading))
            .flex_col()
            .gap(ui::rems(0.5f));
    }

    // Asks `scan_control` for the decision and only turns it into a button here, so a change to
    // the scan rules belongs in that function.
    ui::Element header(const DeviceSectionKeys& keys, DeviceStatus status, bool has_selected) {
        const ScanControl control = scan_control(status, has_selected);
        // The stop button is passed `false` for disabled, so a running scan can be ended whenever
        // this button shows. The scan button takes both its label and its disabled state from
        // `control`.
        ui::Element button =
            control.stop ? row_command_button(
                               std::string(keys.stop_id), text(keys.stop_label), root_.on_command(),
                               keys.stop, ButtonVariant::Secondary, false, keys.scan_focus, dark_)
                         : row_command_button(
                               std::string(keys.scan_id),
                               text(control.scanning_label ? keys.scanning_label : keys.scan_label),
                               root_.on_command(), keys.scan, ButtonVariant::Secondary,
                               control.disabled, keys.scan_focus, dark_);
        return ui::div()
            .flex_row()
            .items_center()
            .justify_between()
            .gap(ui::rems(0.5f))
            .child(section_heading(text(keys.heading)))
            .child(std::move(button));
    }

    ui::Element selected_box(const DeviceSectionKeys& keys, DeviceStatus status, std::string name) {
        // The status is checked against the array size before it is used as an index: 8 picks the
        // last key, while 9 or more falls back to entry 0 instead of reading past the end.
        const auto code = static_cast<std::size_t>(status);
        const std::string_view status_key =
            code < keys.status_keys.size() ? keys.status_keys[code] : keys.status_keys[0];
        // The disconnect button is never disabled, so a chosen device can be dropped even while it
        // is connecting. The zero minimum width lets the text column shrink beside the button when
        // the name is long.
        return ui::div()
            .border(1)
            .border_color(ui::theme_color(dark_, "separator"))
            .rounded(ui::rems(0.5f))
            .padding(ui::rems(0.5f))
            .flex_row()
            .items_center()
            .justify_between()
            .gap(ui::rems(0.5f))
            .child(
                ui::div()
                    .flex_col()
                    .min_w(ui::px(0))
                    .child(ui::div().text_size(ui::px(13)).font_weight(500).child(std::move(name)))
                    .child(ui::div()
                               .set_id(std::string(keys.status_id))
                               .text_size(ui::px(11))
                               .text_color(ui::theme_color(dark_, "textDim"))
                               .child(text(status_key))))
            .child(row_command_button(std::string(keys.disconnect_id), text(keys.disconnect_label),
                                      root_.on_command(), keys.stop, ButtonVariant::Secondary,
                                      false, keys.disconnect_focus, dark_));
    }

    ui::Element caption(const DeviceSectionKeys& keys) const {
        return ui::div().text_size(ui::px(12)).font_weight(600).child(text(keys.caption));
    }

    // The look follows the section's status, not the key: the same key is styled as an error only
    // while the status is `Error`.
    ui::Element message(const DeviceSectionKeys& keys, DeviceStatus status,
                        const std::string& key) const {
        return status_text(
            std::string(keys.message_id), text(key),
            status == DeviceStatus::Error ? StatusKind::Error : StatusKind::Information, dark_);
    }

    // Takes text that is already localized, whereas `message` takes a key and looks it up itself.
    ui::Element dim_note(std::string id, std::string note) const {
        return ui::div()
            .set_id(std::move(id))
            .text_size(ui::px(11))
            .text_color(ui::theme_color(dark_, "textDim"))
            .child(std::move(note));
    }

    // Serves both sections, since their device lists and chosen devices have the same types.
    device_row::DeviceRowInputs inputs(const std::vector<host::DeviceRow>& devices,
                                       const std::optional<host::DeviceRow>& selected,
                                       DeviceStatus status) const {
        device_row::DeviceRowInputs in;
        in.devices = devices;
        // With no chosen device the id keeps its default value.
        if (selected)
            in.chosen_id = selected->id;
        in.language = language_;
        in.commands = root_.on_command();
        // This lock is narrower than the scan button's: with a chosen device that is live,
        // scanning is disabled but the rows are not.
        in.disabled = device_busy(status);
        in.dark = dark_;
        return in;
    }

    ui::Element sharing_block() {
        const host::WalkingPadSection& pad = view_.walking_pad;
        ui::Element block = ui::div()
                                .border_top(1)
                                .border_color(ui::theme_color(dark_, "separator"))
                                .padding_top(ui::rems(0.75f));
        // One string serves as both the visible row label and the switch's accessible label, so
        // the two cannot drift apart.
        const std::string label = text("desktop.walkingPadSharing");
        // The switch shows the value held in the state and does not flip by itself on a click; the
        // knob moves when a later build sees a changed `sharing_enabled`.
        block.child(
            settings_row(label, toggle_row("walking-pad-sharing", label, pad.sharing_enabled,
                                           sharing_switch_disabled(view_), root_.on_command(),
                                           sharing_command(view_), kSharingFocus, dark_)));
        block.child(body_text(text(sharing_body_key(view_)), dark_));
        if (auto pending = sharing_pending_text(pad, language_))
            block.child(dim_note("walking-pad-sharing-pending", std::move(*pending)));
        return block;
    }

    NativeUi& root_;
    // Must stay declared before `language_`: members are initialised in declaration order, and the
    // constructor reads the language through `view_`.
    const host::HostViewState& view_;
    resources::Language language_;
    bool dark_;
};

}  // namespace

// Used for the connect rows and inside `scan_control`, so a status added here locks both.
bool device_busy(DeviceStatus status) {
    return status == DeviceStatus::Scanning || status == DeviceStatus::Connecting;
}

ScanControl scan_control(DeviceStatus status, bool has_selected) {
    ScanControl control;
    // The only case that gives a stop button. Returning here leaves `disabled` and
    // `scanning_label` false.
    if (!has_selected && status == DeviceStatus::Scanning) {
        control.stop = true;
        return control;
    }
    // These statuses lock the scan only together with a chosen device. For example, `Stale` with a
    // chosen device disables the button, while `Stale` without one leaves it enabled; `Idle`,
    // `Disconnected` and `Error` leave it enabled either way.
    const bool engaged = status == DeviceStatus::Connecting || status == DeviceStatus::Waiting ||
                         status == DeviceStatus::Live || status == DeviceStatus::Stale ||
                         status == DeviceStatus::Reconnecting;
    // Scanning without a chosen device has already returned, so this is true only when a scan runs
    // with a device chosen. The button then reads as scanning and is disabled by the next line.
    control.scanning_label = status == DeviceStatus::Scanning;
    control.disabled = device_busy(status) || (has_selected && engaged);
    return control;
}

// Support alone does not decide this: sharing that is already on, or a change still under way,
// keeps the block visible so that its state can be seen.
bool sharing_block_shown(const host::WalkingPadSection& pad) {
    return pad.sharing_supported || pad.sharing_enabled || pad.sharing_change_pending;
}

bool sharing_switch_disabled(const host::HostViewState& view) {
    const host::WalkingPadSection& pad = view.walking_pad;
    // Checked first, so no second change can be sent from the switch while one is still pending,
    // whatever the account state.
    if (pad.sharing_change_pending)
        return true;
    // Switching on needs an authenticated account, but switching off needs only a profile and a
    // sharing account. With both present and the account idle but not authenticated, the switch is
    // enabled if sharing is on and disabled if it is off. The sharing account is tested for
    // presence, not for its value.
    const bool allowed =
        pad.sharing_account && view.account.profile &&
        (pad.sharing_enabled || view.account.phase == host::AccountPhase::Authenticated);
    return !allowed || view.account.busy;
}

host::UiCommand sharing_command(const host::HostViewState& view) {
    const host::WalkingPadSection& pad = view.walking_pad;
    // Names the wanted value rather than asking for a toggle, so a second click before the page is
    // rebuilt requests the same state again. The fallbacks of 0 and an empty id only let the
    // command be built: when either part is absent, `sharing_switch_disabled` is true and
    // `toggle_row` drops the command.
    return host::UiCommand::SetWalkingPadSharing{
        !pad.sharing_enabled, pad.sharing_account.value_or(0),
        view.account.profile ? view.account.profile->id : std::string()};
}

// The order matters: while sharing is on, the text about switching it off wins even if the account
// is not authenticated, which matches the switch still being usable then.
std::string_view sharing_body_key(const host::HostViewState& view) {
    if (view.walking_pad.sharing_enabled)
        return "desktop.walkingPadSharingDisableBody";
    if (view.account.profile && view.account.phase == host::AccountPhase::Authenticated)
        return "desktop.walkingPadSharingBody";
    return "desktop.walkingPadSharingSignIn";
}

std::optional<std::string> sharing_pending_text(const host::WalkingPadSection& pad,
                                                resources::Language language) {
    // An empty result, not an empty string, tells `sharing_block` to leave the note out
    // altogether.
    if (pad.pending_sessions == 0)
        return std::nullopt;
    const std::string count = std::to_string(pad.pending_sessions);
    const resources::Placeholder counted{"count", count};
    return resources::localize(language, "desktop.walkingPadSharingPending", {counted}).for_view();
}

ui::Element toggle_row(std::string id, std::string accessible_label, bool on, bool disabled,
                       const CommandCallback& on_command, host::UiCommand command, int focus_index,
                       bool dark) {
    // Derived before `id` is moved into the element below; afterwards `id` could no longer be
    // relied on.
    std::string knob_id = id + "-knob";
    // Only the dark theme changes the track colour with `on`; in the light theme the knob's
    // position shows the state.
    const ui::Rgba track =
        dark ? ui::theme_color(dark, on ? "tint" : "border") : ui::theme_color(dark, "textDim");
    // The 3 px padding leaves 44 - 6 = 38 px by 26 - 6 = 20 px inside, so the 20 px knob fits the
    // height exactly and moves 18 px between start and end. Changing one of these sizes means
    // adjusting the others.
    ui::Element toggle = ui::div()
                             .set_id(std::move(id))
                             .role(ui::Role::Switch)
                             .accessible_checked(on)
                             .accessible_disabled(disabled)
                             .accessible_label(std::move(accessible_label))
                             .w(ui::px(44))
                             .h(ui::px(26))
                             .flex_none()
                             .padding(ui::px(3))
                             .rounded(ui::px(9999))
                             .flex_row()
                             .items_center()
                             .justify(on ? ui::Justify::End : ui::Justify::Start)
                             .bg(track)
                             .opacity(disabled ? kDisabledSwitchOpacity : 1.0f)
                             .child(ui::div()
                                        .set_id(std::move(knob_id))
                                        .size(ui::px(20))
                                        .flex_none()
                                        .rounded(ui::px(9999))
                                        .bg(ui::theme_color(dark, "background")));
    // Leaves before the focus and click setup, so a disabled switch cannot send its command, yet
    // it keeps its role, label and checked state for assistive tools.
    if (disabled)
        return std::move(toggle).tab_index(-1);
    toggle.focusable().tab_stop(true).tab_index(focus_index).cursor(ui::Cursor::Pointer);
    toggle = focus_ring_text(std::move(toggle), dark);
    // The command is fixed when the switch is built, so a click sends what was decided from the
    // state of that build.
    return on_click_send(std::move(toggle), on_command, std::move(command), false);
}

ui::Element render_settings(NativeUi& root, ui::RenderContext& cx) {
    // Read once and handed to every block, so the whole page is built in one theme.
    const bool dark = root.field_dark();
    SettingsPage page(root, dark);
    // The order of the calls is the order on the page. The version line comes as a list because it
    // may be empty, in which case nothing is added.
    return ui::div()
        .set_id("settings-page")
        .w_full()
        .max_w(ui::px(760))
        .flex_col()
        .gap(ui::rems(1))
        .child(ui::div()
                   .set_id("account-heading")
                   .text_size(ui::px(20))
                   .line_height(ui::px(26))
                   .font_weight(600)
                   .child(page.text("native.accountSettings")))
        .child(page.account(cx))
        .child(page.heart_rate_section())
        .child(page.walking_pad_section())
        .child(render_preferences(root, dark))
        .child(render_report(root, dark))
        .add_children(render_version_line(root, dark));
}

}  // namespace native_ui
