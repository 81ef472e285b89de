/*
 * Turns the host's view state into a status card above two device tiles. A single headline kind is
 * worked out first, from the running session, the tracker's report and its storage flag, and that
 * kind then decides the card's title size, clock, command button and detail line. The tiles take a
 * status line looked up by status code, plus a reading that is passed in only while the device is
 * live. No state is kept here: everything is read from the root view during the call, and presses
 * go back to it as host commands or as a call that opens the report.
 */
#include "native-ui/views/home.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/focus.hpp"
#include "native-ui/widgets/controls/controls.hpp"

namespace home {
namespace {

using native_ui::ButtonVariant;

constexpr int kReportFocusIndex = 20;
// The stop and the resume button share this index. They can, because stop needs the Session kind
// and resume the Paused kind, so one card holds at most one of them. A button that could stand
// beside either would need an index of its own.
constexpr int kTrackingButtonFocusIndex = 15;

// Holds a text key rather than finished text, so the mapping from status to headline needs no
// language; headline() does the localizing. The key views point at string literals and stay valid
// for the whole run.
struct StatusHeadline {
    std::string_view key;
    HeadlineKind kind;
};

// The headline of a tracker status. A status this build does not name
// reads as the tracker still getting ready, as an unknown status text does.
StatusHeadline status_headline(host::TrackingStatus status) {
    using host::TrackingStatus;
    // There is no default label: Identifying breaks out to the return below the switch, and so
    // does a value that matches no case. A status added to the enum therefore reads as Connecting
    // until it gets a case here.
    switch (status) {
        case TrackingStatus::Off:
        case TrackingStatus::Waiting:
        case TrackingStatus::IdentificationPaused:
        case TrackingStatus::ServiceUnavailable:
        case TrackingStatus::SignInRequired:
        case TrackingStatus::Tracking:
            // Six codes share this row, so ServiceUnavailable gives the same title and the same
            // detail line as Waiting. Code that must tell them apart has to look at the status
            // itself, not at the headline kind.
            return {"native.readyToTrack", HeadlineKind::Ready};
        case TrackingStatus::GameNotIdentified:
            return {"native.gameNotIdentified", HeadlineKind::NotIdentified};
        case TrackingStatus::Paused:
            return {"native.trackingPausedTitle", HeadlineKind::Paused};
        case TrackingStatus::StorageError:
            // The same key and kind that headline() returns when storage_ready is false, so the
            // card looks the same whichever of the two signals reports the storage trouble.
            return {"native.storageAttention", HeadlineKind::StorageAttention};
        case TrackingStatus::Identifying:
            break;
    }
    return {"native.trackerConnecting", HeadlineKind::Connecting};
}

// The status lines of the two device tiles, by status code.
constexpr std::array<std::string_view, 9> kHeartRateStatusKeys = {
    "desktop.heartRateIdle",         "desktop.heartRateScanning",     "desktop.heartRateConnecting",
    "desktop.heartRateWaiting",      "desktop.heartRateLive",         "desktop.heartRateStale",
    "desktop.heartRateReconnecting", "desktop.heartRateDisconnected", "desktop.heartRateError",
};
// Picked by the numeric value of the status, so the order must follow host::DeviceStatus and match
// the heart-rate table entry for entry. Code 4, for example, gives the Live text in both tables.
// Inserting a key in the middle would shift the texts after it.
constexpr std::array<std::string_view, 9> kWalkingPadStatusKeys = {
    "desktop.walkingPadIdle",         "desktop.walkingPadScanning",
    "desktop.walkingPadConnecting",   "desktop.walkingPadWaiting",
    "desktop.walkingPadLive",         "desktop.walkingPadStale",
    "desktop.walkingPadReconnecting", "desktop.walkingPadDisconnected",
    "desktop.walkingPadError",
};

// The pairs fill placeholders inside the text, such as the bpm number; plain texts leave them out.
// The language is read from the view on each call, so a changed preference shows with the next
// render.
std::string localized(const host::HostViewState& view, std::string_view key,
                      std::initializer_list<resources::Placeholder> pairs = {}) {
    return resources::localize(view.preferences.language, key, pairs).for_view();
}

// A code the host does not send reads as Idle rather than past the table.
std::string_view device_status_key(const std::array<std::string_view, 9>& keys,
                                   host::DeviceStatus status) {
    // The bound test runs on an unsigned value, so one comparison covers both ends. Code 8 gives
    // the last entry, while code 9 fails the test and gives keys[0].
    const auto code = static_cast<std::size_t>(status);
    return code < keys.size() ? keys[code] : keys[0];
}

// The command is put together when the button is built, not when it is pressed, so it carries the
// values of that render, such as the upload id of the session shown at the time.
ui::Element tracking_button(std::string id, std::string label,
                            const native_ui::CommandCallback& callback, host::UiCommand command,
                            bool busy, bool dark) {
    return native_ui::row_command_button(std::move(id), std::move(label), callback,
                                         std::move(command), ButtonVariant::Secondary, busy,
                                         kTrackingButtonFocusIndex, dark)
        .text_size(ui::px(12))
        .padding_x(ui::rems(0.75f));
}

// Paused and Connecting have none.
std::optional<ui::Element> detail_line(const host::HostViewState& view, HeadlineKind kind,
                                       bool dark) {
    // Each case that breaks out of the switch sets the key first, and the other cases return
    // directly. A new kind needs its own case, or an empty key would reach localized() below.
    std::string_view key;
    switch (kind) {
        case HeadlineKind::StorageAttention:
            // Returns its own element, with a separate id and error styling, instead of joining
            // the dim line that the remaining kinds share.
            return native_ui::status_text("tracker-error",
                                          localized(view, "native.trackerUnavailableBody"),
                                          native_ui::StatusKind::Error, dark);
        case HeadlineKind::Session:
            key = "native.phoneSessionSync";
            break;
        case HeadlineKind::Ready:
            key = "native.launchGameNext";
            break;
        case HeadlineKind::NotIdentified:
            key = "native.gameNotIdentifiedDetail";
            break;
        case HeadlineKind::Paused:
        case HeadlineKind::Connecting:
            return std::nullopt;
    }
    // Needed twice, as accessible label and as visible child. The label call stands earlier in the
    // chain and copies the text while it is whole; the move into the child has to stay last.
    std::string text = localized(view, key);
    return ui::div()
        .set_id("automatic-status-detail")
        .accessible_label(text)
        .margin_top(ui::rems(0.25f))
        .text_size(ui::px(11))
        .line_height(ui::px(16))
        .text_color(ui::theme_color(dark, "textDim"))
        .child(std::move(text));
}

// Builds the card in pieces and moves each into its parent, so additions to a piece must come
// before that move: the clock goes into the text column before the column enters the status row,
// and the buttons go into the row before the row enters the card.
ui::Element status_card(native_ui::NativeUi& root, bool dark) {
    const host::HostViewState& view = root.state();
    const Headline head = headline(view);
    // headline() gives the Session kind only when current_session holds a value. The code below
    // relies on this when it dereferences view.current_session without testing it again.
    const bool session = head.kind == HeadlineKind::Session;
    // A busy flag from before the first status report does not count.
    const bool busy = view.recognition_status && view.recognition_status->tracking_busy;

    ui::Element glyph = ui::div()
                            .set_id("tracking-brand-mark")
                            .font_family(std::string(resources::kIconFontFamily))
                            .text_size(ui::px(15))
                            .font_weight(400)
                            .text_color(ui::theme_color(dark, "tint"))
                            .child(std::string(resources::icon_glyph("now")));
    // The visible label is just a question mark, so the accessible label carries the meaning. Zero
    // padding leaves the full 24 px for the glyph, and the oversized radius turns the square into
    // a circle.
    ui::Element report = native_ui::text_button("home-game-recognition", "?", ButtonVariant::Quiet,
                                                false, kReportFocusIndex, dark)
                             .accessible_label(localized(view, "native.reportProblem"))
                             .size(ui::px(24))
                             .padding_x(ui::px(0))
                             .rounded(ui::px(9999))
                             .text_size(ui::px(13))
                             .font_weight(500)
                             .bg(ui::theme_color(dark, "transparent"))
                             .border_color(ui::theme_color(dark, "separator"))
                             .text_color(ui::theme_color(dark, "textDim"));
    ui::Element header =
        ui::div()
            .flex_row()
            .items_center()
            .gap(ui::rems(0.5f))
            .child(std::move(glyph))
            .child(ui::div()
                       .text_size(ui::px(11))
                       .font_weight(500)
                       .text_color(ui::theme_color(dark, "textDim"))
                       .child(localized(view, "native.localPlaytime")))
            .child(native_ui::on_press(std::move(report), root,
                                       [](native_ui::NativeUi& r) { r.open_report_from_home(); }));

    // A session's title is set larger, 18 px on a 24 px line, than the tracker's state, 15 px on a
    // 20 px line.
    ui::Element title = ui::div()
                            .set_id("automatic-status-label")
                            .accessible_label(head.text)
                            .font_weight(600)
                            .text_size(ui::px(session ? 18 : 15))
                            .line_height(ui::px(session ? 24 : 20))
                            .child(head.text);
    // A minimum width of zero lets the column become narrower than its text. Without it a long
    // session title would push against the button beside it instead of giving way.
    ui::Element text_column =
        ui::div().flex_1().min_w(ui::px(0)).flex_col().child(std::move(title));
    if (session) {
        text_column.child(ui::div()
                              .set_id("session-elapsed")
                              .margin_top(ui::rems(0.25f))
                              .text_size(ui::px(26))
                              .line_height(ui::px(32))
                              .font_weight(500)
                              .text_color(native_ui::tint_or_text(dark))
                              .child(ui::view(root.session_clock())));
    }
    // Wrapping lets the command button drop below the text when the panel is too narrow for both.
    ui::Element status_row = ui::div()
                                 .margin_top(ui::rems(0.5f))
                                 .flex_row()
                                 .flex_wrap()
                                 .items_center()
                                 .gap(ui::rems(0.5f))
                                 .child(std::move(text_column));
    // StopSession has to name an upload, so a session that has no upload id yet shows its title
    // and clock but no stop button.
    if (session && view.current_session->upload_id) {
        status_row.child(tracking_button(
            "stop-session", localized(view, "native.stopTracking"), root.on_command(),
            host::UiCommand::StopSession{*view.current_session->upload_id}, busy, dark));
    }
    if (head.kind == HeadlineKind::Paused) {
        status_row.child(
            tracking_button("resume-tracking", localized(view, "native.resumeTracking"),
                            root.on_command(), host::UiCommand::ResumeTracking{}, busy, dark));
    }

    ui::Element card = ui::div()
                           .set_id("game-status")
                           .role(ui::Role::Group)
                           .accessible_label(localized(view, "native.localPlaytime"))
                           .padding(ui::rems(0.75f))
                           .rounded(ui::rems(0.75f))
                           .border(1)
                           .border_color(ui::theme_color(dark, "separator"))
                           .bg(ui::theme_color(dark, "backgroundDim"))
                           .child(std::move(header))
                           .child(std::move(status_row));
    // Added last, which puts the detail line under the status row. For Paused and Connecting
    // nothing comes back and the card ends with the row.
    if (std::optional<ui::Element> detail = detail_line(view, head.kind, dark))
        card.child(std::move(*detail));
    return card;
}

// A device tile: its label and status line, and the reading while one is
// live.
ui::Element device_tile(const host::HostViewState& view, std::string_view id,
                        std::string_view label_key, std::string_view status_key,
                        std::string_view value_id, std::optional<std::string> value, bool dark) {
    const std::string label = localized(view, label_key);
    std::string status = localized(view, status_key);
    // The status line's id is derived from the tile's: home-heart-rate gives
    // home-heart-rate-status. Tile ids must therefore differ, or the inner ids would clash as
    // well.
    ui::Element text_column = ui::div()
                                  .flex_1()
                                  .min_w(ui::px(0))
                                  .child(ui::div()
                                             .text_size(ui::px(11))
                                             .font_weight(500)
                                             .text_color(ui::theme_color(dark, "textDim"))
                                             .child(label))
                                  .child(ui::div()
                                             .set_id(fmt::format("{}-status", id))
                                             .accessible_label(status)
                                             .margin_top(ui::rems(0.25f))
                                             .text_size(ui::px(13))
                                             .font_weight(500)
                                             .child(status));
    ui::Element tile = ui::div()
                           .set_id(std::string(id))
                           .role(ui::Role::Group)
                           .accessible_label(label)
                           .padding(ui::rems(0.75f))
                           .rounded(ui::rems(0.75f))
                           .border(1)
                           .border_color(ui::theme_color(dark, "separator"))
                           .bg(ui::theme_color(dark, "backgroundDim"))
                           .flex_row()
                           .items_center()
                           .justify_between()
                           .gap(ui::rems(0.75f))
                           .child(std::move(text_column));
    // Without a reading the tile holds just its text column, and value_id goes unused. The
    // accessible label is taken from the value before the value is moved into the child.
    if (value) {
        tile.child(ui::div()
                       .set_id(std::string(value_id))
                       .accessible_label(*value)
                       .flex_none()
                       .text_size(ui::px(22))
                       .font_weight(600)
                       .text_color(native_ui::tint_or_text(dark))
                       .child(std::move(*value)));
    }
    return tile;
}

}  // namespace

// The order of the tests is the order of precedence: a running session wins over everything else,
// then a missing status report, then the storage flag, and the status code counts last. A session
// with storage_ready false thus still shows its title.
Headline headline(const host::HostViewState& view) {
    if (view.current_session)
        return {HeadlineKind::Session, view.current_session->title};
    const std::optional<host::RecognitionStatusView>& status = view.recognition_status;
    if (!status)
        return {HeadlineKind::Connecting, localized(view, "native.trackerConnecting")};
    // Tested before the code, because the two can disagree: a Tracking code with storage_ready
    // false reads as storage attention, not as ready.
    if (!status->storage_ready)
        return {HeadlineKind::StorageAttention, localized(view, "native.storageAttention")};
    const StatusHeadline row = status_headline(status->code);
    return {row.kind, localized(view, row.key)};
}

ui::Element render_home(native_ui::NativeUi& root, ui::RenderContext& /*cx*/) {
    const host::HostViewState& view = root.state();
    const bool dark = root.field_dark();

    const host::HeartRateSection& heart = view.heart_rate;
    // Stays empty unless the sensor is live and has sent a number, so a number left over in a
    // Stale or Disconnected state is not shown as current. Live with 72 puts "72" into the bpm
    // placeholder.
    std::optional<std::string> bpm;
    if (heart.status == host::DeviceStatus::Live && heart.bpm)
        bpm = localized(view, "desktop.heartRateBpm", {{"bpm", fmt::format("{}", *heart.bpm)}});
    const host::WalkingPadSection& pad = view.walking_pad;
    // Follows the same rule as the heart rate. The test is for the presence of a count, not its
    // size, so a live pad at 0 steps shows the 0.
    std::optional<std::string> steps;
    if (pad.status == host::DeviceStatus::Live && pad.steps)
        steps = localized(view, "desktop.walkingPadStepCount",
                          {{"steps", fmt::format("{}", *pad.steps)}});

    return ui::div()
        .flex_col()
        .w_full()
        .gap(ui::rems(0.75f))
        .child(status_card(root, dark))
        .child(device_tile(view, "home-heart-rate", "desktop.heartRate",
                           device_status_key(kHeartRateStatusKeys, heart.status),
                           "home-heart-rate-bpm", std::move(bpm), dark))
        .child(device_tile(view, "home-walking-pad", "desktop.walkingPadSteps",
                           device_status_key(kWalkingPadStatusKeys, pad.status),
                           "home-walking-pad-steps", std::move(steps), dark));
}

}  // namespace home
