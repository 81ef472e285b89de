// The settings page: the account section, the device sections (stop versus
// scan, scan locks, the chosen device left out of the numbered rows, the
// message severity), the walking-pad sharing switch and its texts, and the
// switch itself.
#include "native-ui/views/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native-ui/views/panel_fixture.hpp"

namespace {
namespace settings_test {

using element_probe::clickable;
using element_probe::find;
using element_probe::get;
using element_probe::tab_index_of;
using element_probe::text_of;
using host::DeviceStatus;
using root_view_fixture::signed_in_view;

// Handlers and their accessibility part may each be absent; such an element counts as having no
// role, so a comparison fails cleanly instead of reading through null.
ui::Role role_of(const ui::Element& e) {
    return e.handlers && e.handlers->accessibility ? e.handlers->accessibility->role
                                                   : ui::Role::None;
}

class SettingsTest : public panel_fixture::PanelTest {
  protected:
    // Makes a fresh root view on each call, so pages built one after another in a test share no
    // state.
    ui::Element page(host::HostViewState view) {
        return build(std::move(view), &native_ui::render_settings);
    }
};

TEST_F(SettingsTest, AccountSectionFollowsTheProfileAndThePhase) {
    host::HostViewState signed_out = signed_in_view();
    // Signing out takes both changes: a profile kept with another phase is a different case,
    // tested further down with the error phase.
    signed_out.account.profile.reset();
    signed_out.account.phase = host::AccountPhase::SignedOut;
    const ui::Element out = page(signed_out);
    // Stops the test before the indexing below could run past the end of a short page.
    ASSERT_GE(out.children.size(), 2u);
    EXPECT_EQ(out.children[0].id, "account-heading");
    EXPECT_EQ(out.children[1].id, "sign-in-form");
    EXPECT_EQ(find(out, "sign-out"), nullptr);
    EXPECT_EQ(find(out, "reconnect-account"), nullptr);

    const ui::Element in = page(signed_in_view());
    // The avatar's id is built from the account's id, here acct-1.
    EXPECT_NE(find(in, "avatar-acct-1"), nullptr);
    EXPECT_EQ(find(in, "reconnect-account"), nullptr);
    EXPECT_TRUE(clickable(get(in, "sign-out")));
    EXPECT_NE(text_of(get(in, "account-profile")).find("ann@example.com"), std::string::npos);

    host::HostViewState kept = signed_in_view();
    // The profile is kept while the phase is an error, so the page offers to reconnect beside the
    // profile's sign-out button instead of the sign-in form. Being busy then locks both: reconnect
    // leaves the tab order with -1, and sign-out takes no clicks.
    kept.account.phase = host::AccountPhase::Error;
    kept.account.busy = true;
    kept.account.message = "Reconnect to sync.";
    const ui::Element busy = page(kept);
    EXPECT_EQ(tab_index_of(get(busy, "reconnect-account")), -1);
    EXPECT_FALSE(clickable(get(busy, "sign-out")));
    EXPECT_NE(find(busy, "account-notice"), nullptr);
}

// A scan can be stopped only while no device is chosen; with one chosen, the control turns into a
// disabled button with the scanning label. Connecting locks the control either way, but Live locks
// it only for a chosen device. After Disconnected or Error the control is free again, so a new
// scan is possible even with a device still chosen.
TEST(SettingsRules, ScanControlByStatusAndChosenDevice) {
    struct Case {
        DeviceStatus status;
        bool selected;
        bool stop;
        bool scanning_label;
        bool disabled;
    };
    const Case cases[] = {
        {DeviceStatus::Idle, false, false, false, false},
        {DeviceStatus::Scanning, false, true, false, false},
        {DeviceStatus::Scanning, true, false, true, true},
        {DeviceStatus::Connecting, false, false, false, true},
        {DeviceStatus::Connecting, true, false, false, true},
        {DeviceStatus::Live, true, false, false, true},
        {DeviceStatus::Live, false, false, false, false},
        {DeviceStatus::Waiting, true, false, false, true},
        {DeviceStatus::Stale, true, false, false, true},
        {DeviceStatus::Reconnecting, true, false, false, true},
        {DeviceStatus::Disconnected, true, false, false, false},
        {DeviceStatus::Error, true, false, false, false},
    };
    for (const Case& c : cases) {
        const native_ui::ScanControl got = native_ui::scan_control(c.status, c.selected);
        // Packs both inputs into one number for the failure message: a status of value 3 with a
        // device chosen shows as 31. The last digit is 0 or 1, so no two cases look alike.
        SCOPED_TRACE(static_cast<int>(c.status) * 10 + c.selected);
        EXPECT_EQ(got.stop, c.stop);
        EXPECT_EQ(got.scanning_label, c.scanning_label);
        EXPECT_EQ(got.disabled, c.disabled);
    }
}

TEST_F(SettingsTest, DeviceSectionsStopOrScanAndNumberTheRowsShown) {
    host::HostViewState view = signed_in_view();
    view.heart_rate.status = DeviceStatus::Scanning;
    // The second device has no name and must still get a row, which the check for
    // connect-heart-rate-1 relies on.
    view.heart_rate.devices = {{"hr-a", "Polar H10"}, {"hr-b", std::nullopt}};
    view.walking_pad.status = DeviceStatus::Live;
    view.walking_pad.devices = {{"pad-a", "Pad A"}, {"pad-b", "Pad B"}, {"pad-c", std::nullopt}};
    // The chosen pad sits in the middle of the list so that leaving it out shifts the rows after
    // it: pad-a is row 0 and pad-c becomes row 1.
    view.walking_pad.selected = host::DeviceRow{"pad-b", "Pad B"};
    const ui::Element p = page(view);

    // Scanning with nothing chosen: the stop button, enabled, at 60; rows
    // disabled while scanning.
    EXPECT_EQ(find(p, "scan-heart-rate"), nullptr);
    EXPECT_TRUE(clickable(get(p, "stop-heart-rate-scan")));
    EXPECT_EQ(tab_index_of(get(p, "stop-heart-rate-scan")), 60);
    EXPECT_NE(find(p, "connect-heart-rate-1"), nullptr);
    EXPECT_FALSE(clickable(get(p, "connect-heart-rate-0")));

    // Live with a chosen pad: scan locked; the chosen pad is the box, not a row.
    EXPECT_EQ(tab_index_of(get(p, "scan-walking-pad")), -1);
    EXPECT_EQ(
        text_of(get(p, "walking-pad-device-status")),
        resources::localize(resources::Language::English, "desktop.walkingPadLive").for_view());
    EXPECT_TRUE(clickable(get(p, "disconnect-walking-pad")));
    // Tab indexes run on from the chosen pad's box to the rows: 71 for disconnect, then 72 plus
    // the row number. A new control between them would have to shift the rows.
    EXPECT_EQ(tab_index_of(get(p, "disconnect-walking-pad")), 71);
    EXPECT_NE(text_of(get(p, "connect-walking-pad-0")).find("Connect"), std::string::npos);
    EXPECT_EQ(tab_index_of(get(p, "connect-walking-pad-0")), 72);
    EXPECT_EQ(tab_index_of(get(p, "connect-walking-pad-1")), 73);
    // Three pads less the chosen one leave rows 0 and 1, so no row may carry the number 2.
    EXPECT_EQ(find(p, "connect-walking-pad-2"), nullptr);
    const std::string rows = text_of(get(p, "walking-pad-settings"));
    // The second search starts one character past the first match, so it finds only a repeat of
    // the name.
    EXPECT_EQ(rows.find("Pad B", rows.find("Pad B") + 1), std::string::npos)
        << "the chosen pad appears once, in its box";

    // The second pad row connects the third pad.
    make(view);
    click(&native_ui::render_settings, "connect-walking-pad-1");
    ASSERT_EQ(sent().size(), 1u);
    // Row 1 must not be used as an index into the device list, where position 1 holds pad-b, the
    // pad already chosen. The command has to name the device that the row shows.
    EXPECT_EQ(std::get<host::UiCommand::ConnectWalkingPad>(sent()[0].value).device_id, "pad-c");
}

// Both statuses carry the same message keys, so the role can differ only through the status: Error
// makes the message an alert, while Disconnected leaves it a plain status.
TEST_F(SettingsTest, SectionMessagesAreErrorsOnlyAtStatusEight) {
    for (const DeviceStatus status : {DeviceStatus::Error, DeviceStatus::Disconnected}) {
        host::HostViewState view = signed_in_view();
        view.heart_rate.status = status;
        view.heart_rate.message_key = "desktop.heartRateMessageScanFailed";
        view.walking_pad.status = status;
        view.walking_pad.message_key = "desktop.walkingPadMessageConnectFailed";
        const ui::Element p = page(view);
        const ui::Role expected =
            status == DeviceStatus::Error ? ui::Role::Alert : ui::Role::Status;
        EXPECT_EQ(role_of(get(p, "heart-rate-message")), expected);
        EXPECT_EQ(role_of(get(p, "walking-pad-message")), expected);
        // The user must see the message's words, not its key in brackets.
        EXPECT_EQ(text_of(get(p, "heart-rate-message")).find("[desktop."), std::string::npos);
    }
}

TEST(SettingsRules, SharingSwitchRule) {
    struct Case {
        const char* name;
        // Edits a fresh signed-in view. A std::function is needed because several of the lambdas
        // capture `ready`, which a plain function pointer could not hold.
        std::function<void(host::HostViewState&)> edit;
        bool disabled;
        std::string_view body;
    };
    // The base in which the switch works: sharing is supported and has an account. Cases add their
    // change on top of it, except the one that tests a missing sharing account.
    const auto ready = [](host::HostViewState& v) {
        v.walking_pad.sharing_supported = true;
        v.walking_pad.sharing_account = 7;
    };
    // The body text follows its own order: enabled sharing gives the text about turning it off,
    // whatever the account's state; otherwise a missing sign-in gives the sign-in text, and the
    // rest get the general one. So a disabled switch does not imply a particular text: busy and
    // pending keep the general one.
    const std::vector<Case> cases = {
        {"signed in, consent off", ready, false, "desktop.walkingPadSharingBody"},
        {"busy",
         [&](host::HostViewState& v) {
             ready(v);
             v.account.busy = true;
         },
         true, "desktop.walkingPadSharingBody"},
        {"change pending",
         [&](host::HostViewState& v) {
             ready(v);
             v.walking_pad.sharing_change_pending = true;
         },
         true, "desktop.walkingPadSharingBody"},
        {"no sharing account",
         [](host::HostViewState& v) { v.walking_pad.sharing_supported = true; }, true,
         "desktop.walkingPadSharingBody"},
        {"enabled, no profile",
         [&](host::HostViewState& v) {
             ready(v);
             // Without a profile even enabled sharing cannot be switched, although the text still
             // speaks of turning it off.
             v.walking_pad.sharing_enabled = true;
             v.account.profile.reset();
         },
         true, "desktop.walkingPadSharingDisableBody"},
        {"off, signed out",
         [&](host::HostViewState& v) {
             ready(v);
             v.account.profile.reset();
             v.account.phase = host::AccountPhase::SignedOut;
         },
         true, "desktop.walkingPadSharingSignIn"},
        {"off, phase 2",
         [&](host::HostViewState& v) {
             ready(v);
             // The profile is still there, so this shows that the phase alone is enough to keep
             // sharing from being turned on.
             v.account.phase = host::AccountPhase::Error;
         },
         true, "desktop.walkingPadSharingSignIn"},
        {"enabled, phase 2: it can still be turned off",
         [&](host::HostViewState& v) {
             ready(v);
             // Differs from the case before only in that sharing is on. An account error blocks
             // giving consent but not withdrawing it.
             v.walking_pad.sharing_enabled = true;
             v.account.phase = host::AccountPhase::Error;
         },
         false, "desktop.walkingPadSharingDisableBody"},
    };
    for (const Case& c : cases) {
        host::HostViewState view = signed_in_view();
        c.edit(view);
        EXPECT_EQ(native_ui::sharing_switch_disabled(view), c.disabled) << c.name;
        EXPECT_EQ(native_ui::sharing_body_key(view), c.body) << c.name;
    }
}

TEST_F(SettingsTest, SharingBlockSwitchAndPendingCount) {
    host::HostViewState view = signed_in_view();
    EXPECT_EQ(find(page(view), "walking-pad-sharing"), nullptr);  // nothing to share

    view.walking_pad.sharing_supported = true;
    view.walking_pad.sharing_account = 7;
    view.walking_pad.sharing_message = "desktop.walkingPadSharingSaveError";
    ui::Element p = page(view);
    // Index 69 puts the switch ahead of the pad's disconnect button at 71 and its rows from 72 on.
    EXPECT_EQ(tab_index_of(get(p, "walking-pad-sharing")), 69);
    EXPECT_EQ(find(p, "walking-pad-sharing-pending"), nullptr);
    // The message shows although no sessions are pending, so the two lines do not depend on each
    // other.
    EXPECT_NE(find(p, "walking-pad-sharing-message"), nullptr);

    view.walking_pad.pending_sessions = 1;
    p = page(view);
    EXPECT_NE(text_of(get(p, "walking-pad-sharing-pending")).find('1'), std::string::npos);
    // The number must have replaced the placeholder in the localized text.
    EXPECT_EQ(text_of(get(p, "walking-pad-sharing-pending")).find("{{count}}"), std::string::npos);

    click(&native_ui::render_settings, "walking-pad-sharing");
    ASSERT_EQ(sent().size(), 1u);
    const auto& command = std::get<host::UiCommand::SetWalkingPadSharing>(sent()[0].value);
    EXPECT_TRUE(command.enabled);
    // The command names both the sharing account and the signed-in account, so the consent is tied
    // to the accounts shown when the switch was clicked.
    EXPECT_EQ(command.sharing_account, 7u);
    EXPECT_EQ(command.account_id, "acct-1");
}

TEST_F(SettingsTest, SwitchLooksAndListeners) {
    // Builds the row directly, without a page, to try the combinations of on, disabled and dark.
    // The command is only there to fill the argument: nothing is clicked here.
    const auto toggle = [&](bool on, bool disabled, bool dark) {
        return native_ui::toggle_row("t", "Share", on, disabled, recorder_,
                                     host::UiCommand::SetOpenAtLogin{1}, 77, dark);
    };
    // std::get throws unless the background is a plain colour, so a track with another kind of
    // fill fails the test.
    const auto track = [](const ui::Element& e) { return std::get<ui::Rgba>(e.style.background); };
    // In the dark theme the track's colour tells on from off. In the light theme both use textDim,
    // which leaves the knob's side to show the state.
    EXPECT_EQ(track(toggle(true, false, true)), ui::theme_color(true, "tint"));
    EXPECT_EQ(track(toggle(false, false, true)), ui::theme_color(true, "border"));
    EXPECT_EQ(track(toggle(true, false, false)), ui::theme_color(false, "textDim"));
    EXPECT_EQ(track(toggle(false, false, false)), ui::theme_color(false, "textDim"));

    const ui::Element on = toggle(true, false, false);
    // The knob is moved by the track's justification, to the end for on and to the start for off,
    // and not by an offset of its own.
    EXPECT_EQ(on.style.justify, ui::Justify::End);
    EXPECT_EQ(on.children.at(0).id, "t-knob");
    EXPECT_EQ(role_of(on), ui::Role::Switch);
    EXPECT_EQ(tab_index_of(on), 77);
    EXPECT_TRUE(clickable(on));
    EXPECT_EQ(on.style.opacity, 1.0f);

    // Off and disabled are tested together but act apart: off puts the knob at the start, while
    // disabled fades the row to 0.72, takes it out of the tab order and leaves it without a click
    // listener.
    const ui::Element off = toggle(false, true, false);
    EXPECT_EQ(off.style.justify, ui::Justify::Start);
    EXPECT_EQ(off.style.opacity, 0.72f);
    EXPECT_EQ(tab_index_of(off), -1);
    EXPECT_FALSE(clickable(off));
}

}  // namespace settings_test
}  // namespace
