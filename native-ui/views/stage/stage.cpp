/*
 * Builds the overview stage as an element tree: `render_stage` turns the window size into one set
 * of measures and passes them to the main column, then fills the rail with two cards. The hero is
 * decided in two steps, `hero_kind` reducing the tracker's state to one case and `hero_text`
 * mapping that case to text keys, so buttons and texts cannot disagree about what is happening.
 * Each rail card walks its loading state in a fixed order: rows first, then the caption for no
 * rows, then the state's own text, with a retry button where one applies.
 */
#include "native-ui/views/stage/stage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <variant>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/builders.hpp"
#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/views/stage/blocks.hpp"
#include "native-ui/views/stage/rows.hpp"
#include "native-ui/views/stage/week.hpp"
#include "native-ui/widgets/controls/commands.hpp"
#include "native-ui/widgets/controls/controls.hpp"

namespace stage {

namespace {

// Focus indices of the hero's controls.
constexpr int kReportFocusIndex = 20;
// The stop and resume buttons can share this index because one needs a Playing hero and the other
// a Paused one, so they are never in the tree together.
constexpr int kTrackingFocusIndex = 15;

// The device tiles' status texts, by the device status number.
constexpr std::array<std::string_view, 9> kHeartRateStatusKeys{
    "desktop.heartRateIdle",         "desktop.heartRateScanning",     "desktop.heartRateConnecting",
    "desktop.heartRateWaiting",      "desktop.heartRateLive",         "desktop.heartRateStale",
    "desktop.heartRateReconnecting", "desktop.heartRateDisconnected", "desktop.heartRateError"};
// Both tables must keep the same order as the status enum; a status added in the middle moves
// every later key in each of them.
constexpr std::array<std::string_view, 9> kWalkingPadStatusKeys{
    "desktop.walkingPadIdle",         "desktop.walkingPadScanning",
    "desktop.walkingPadConnecting",   "desktop.walkingPadWaiting",
    "desktop.walkingPadLive",         "desktop.walkingPadStale",
    "desktop.walkingPadReconnecting", "desktop.walkingPadDisconnected",
    "desktop.walkingPadError"};

// The enum's number is the table position, so number 4 reads the fifth key, the live one. A number
// of 9 or more reads the last key, the error text, rather than past the end.
std::string_view device_status_key(const std::array<std::string_view, 9>& keys,
                                   host::DeviceStatus status) {
    const auto index = static_cast<std::size_t>(status);
    return index < keys.size() ? keys[index] : keys.back();
}

// The views point at string literals from `hero_text`, so a `HeroText` can be copied and kept
// freely; putting a view of a temporary string in here would leave it dangling.
struct HeroText {
    std::string_view headline;  // a key, unless playing
    std::string_view caption;
    std::string_view dot;
    std::string_view detail;  // empty: none
};

// The switch has no default, so a compiler that checks enum switches can point out a kind that was
// added but not handled. Ready breaks out to the final return, which also serves a value outside
// the enum.
HeroText hero_text(HeroKind kind) {
    switch (kind) {
        case HeroKind::Playing:
            // The headline stays empty because `render_hero` puts the session's title there; an
            // empty key must not reach the localization lookup.
            return {"", "native.playingNow", "success", "native.phoneSessionSync"};
        case HeroKind::Connecting:
            return {"native.trackerConnecting", "native.localPlaytime", "tintInactive", ""};
        case HeroKind::Attention:
            return {"native.storageAttention", "native.localPlaytime", "error", ""};
        case HeroKind::NotIdentified:
            return {"native.gameNotIdentified", "native.localPlaytime", "warning",
                    "native.gameNotIdentifiedDetail"};
        case HeroKind::Paused:
            return {"native.trackingPausedTitle", "native.localPlaytime", "warning", ""};
        case HeroKind::Ready:
            break;
    }
    return {"native.readyToTrack", "native.localPlaytime", "tintInactive", "native.launchGameNext"};
}

// Standings the rail counts as loaded (the board, or a note in its place),
// as loaded without rows, and as never asked for.
bool standings_loaded(const host::StandingsState& standings) {
    return std::holds_alternative<host::StandingsLoaded>(standings) ||
           std::holds_alternative<host::StandingsNote>(standings);
}

// The text a loading, message or failure state carries; none for rows.
template <typename State>
std::string state_text(const State& state) {
    return std::visit(
        [](const auto& alternative) -> std::string {
            // The check is made at compile time for each alternative, so one without a `text`
            // member yields an empty string instead of failing to build. Where the member exists
            // it has to convert to a string, since the lambda's return type is fixed.
            if constexpr (requires { alternative.text; })
                return alternative.text;
            else
                return {};
        },
        state);
}

// Element trees read best laid out as trees.
// clang-format off
ui::Element hero_header(native_ui::NativeUi& root, const HeroText& text, bool dark,
                        resources::Language language) {
    // One listener is copied into the click, keyboard action and accessibility handlers below, so
    // all three ways of pressing open the report alike. The trailing parameter pack lets it ignore
    // whatever else it is called with.
    auto open_report = ui::listener(root, [](native_ui::NativeUi& r, auto&&...) {
        r.open_report_from_home();
    });
    ui::Element report = native_ui::text_button("home-game-recognition", "?",
                                                native_ui::ButtonVariant::Quiet, false,
                                                kReportFocusIndex, dark)
        .size(ui::px(22)).rounded(ui::px(9999)).padding_x(ui::px(0)).margin_left(ui::rems(0.25f))
        .text_size(ui::px(12)).font_weight(500).text_color(ui::theme_color(dark, "textDim"))
        .border_color(ui::theme_color(dark, "border"))
        .accessible_label(localized(language, "native.reportProblem"))
        .on_click([open_report](const ui::ClickEvent&, ui::EventContext&) { open_report(); })
        .on_action<walkora_native_ui::Activate>(
            [open_report](const walkora_native_ui::Activate&, ui::EventContext&) { open_report(); })
        .on_accessible_press([open_report](ui::EventContext&) { open_report(); });
    return ui::div().flex_row().items_center().gap(ui::rems(0.5f))
        .child(native_ui::pill(text.dot, dark))
        .child(ui::div().text_size(ui::px(12)).font_weight(500)
            .text_color(ui::theme_color(dark, "textDim")).child(localized(language, text.caption)))
        .child(std::move(report));
}

// The command is built when the button is rendered, not when it is pressed, so a press sends the
// values this render saw. `disabled` goes to the look and to the sending as well, and both have to
// get the same value.
ui::Element tracking_button(native_ui::NativeUi& root, std::string_view id, std::string label,
                            native_ui::ButtonVariant variant, bool disabled, bool short_layout,
                            host::UiCommand command, bool dark) {
    ui::Element button = native_ui::text_button(id, std::move(label), variant, disabled,
                                                kTrackingFocusIndex, dark)
        .h(ui::px(36)).padding_x(ui::rems(1)).margin_top(ui::px(short_layout ? 12 : 22))
        .self_align(ui::Align::Start);
    return native_ui::on_click_send(std::move(button), root.on_command(), std::move(command),
                                    disabled);
}

ui::Element render_hero(native_ui::NativeUi& root, const StageMetrics& metrics, bool dark) {
    const host::HostViewState& view = root.state();
    const resources::Language language = root.language();
    const HeroKind kind = hero_kind(view);
    const HeroText text = hero_text(kind);
    // `hero_kind` returns Playing only when there is a current session, and the unchecked uses of
    // `current_session` below rest on that. Another way to reach Playing would have to keep it
    // true.
    const bool playing = kind == HeroKind::Playing;

    // The icon stays null when nothing is playing or the session has none, and the null check in
    // the headline row then leaves the picture out.
    native_ui::UiImage icon;
    if (playing && view.current_session->icon)
        icon = root.images().icon(view.current_session->icon->bytes());
    ui::Element headline_row = ui::div().flex_row().items_center().gap(ui::rems(0.75f))
        .margin_top(ui::rems(0.75f))
        .add_children(ui::when(icon != nullptr, [&] {
            return ui::image(icon).size(ui::px(40)).rounded(ui::px(10)).flex_none();
        }))
        .child(ui::div().set_id("automatic-status-label").line_clamp(2).min_w(ui::px(0))
            .font_weight(600).text_size(ui::px(playing ? 30 : 48))
            .line_height(ui::px(playing ? 38 : 56))
            .child(playing ? view.current_session->title : localized(language, text.headline)));

    ui::Element hero = ui::div().set_id("game-status").flex_col().flex_1().justify_center()
        .padding_bottom(ui::rems(1)).accessible_label(localized(language, "native.localPlaytime"))
        .child(hero_header(root, text, dark, language))
        .child(std::move(headline_row))
        .add_children(ui::when(playing, [&] {
            // The running time is a view the root holds, only placed here, so this function
            // formats no time itself; the metrics fix its font size and line height.
            return ui::div().set_id("session-elapsed").margin_top(ui::rems(0.25f))
                .font_family("Bebas Neue").text_size(ui::px(metrics.clock_size))
                .line_height(ui::px(metrics.clock_line_height))
                .child(ui::view(root.session_clock()));
        }))
        .add_children(ui::when(!text.detail.empty(), [&] {
            return ui::div().set_id("automatic-status-detail").max_w(ui::px(520))
                .text_size(ui::px(14)).line_height(ui::px(21))
                .text_color(ui::theme_color(dark, "textDim")).child(localized(language, text.detail));
        }))
        .add_children(ui::when(kind == HeroKind::Attention, [&] {
            // Attention has two sources, storage that is not ready and the storage error code, and
            // both show this same text.
            return native_ui::status_text("tracker-error",
                                          localized(language, "native.trackerUnavailableBody"),
                                          native_ui::StatusKind::Error, dark)
                .max_w(ui::px(520));
        }));

    // Without a tracker status yet nothing can be in flight.
    const bool busy = view.recognition_status && view.recognition_status->tracking_busy;
    // A session without an upload id gets no stop button, because the stop command has to name the
    // upload it ends.
    if (playing && view.current_session->upload_id) {
        // The result of `child` is dropped, here and for the resume button, so the call has to
        // change `hero` in place.
        hero.child(tracking_button(root, "stop-session", localized(language, "native.stopTracking"),
                                   native_ui::ButtonVariant::Secondary, busy, metrics.short_layout,
                                   host::UiCommand::StopSession{*view.current_session->upload_id},
                                   dark));
    }
    if (kind == HeroKind::Paused) {
        hero.child(tracking_button(root, "resume-tracking",
                                   localized(language, "native.resumeTracking"),
                                   native_ui::ButtonVariant::Primary, busy, metrics.short_layout,
                                   host::UiCommand::ResumeTracking{}, dark));
    }

    const host::HeartRateSection& heart = view.heart_rate;
    const host::WalkingPadSection& pad = view.walking_pad;
    std::optional<std::string> heart_reading;
    // A number is shown only while the device is live. If the status turns stale with a last value
    // of 72 still held, the tile shows the stale text, not 72 as if it were current.
    if (heart.status == host::DeviceStatus::Live && heart.bpm)
        heart_reading = localized(language, "desktop.heartRateBpm",
                                  {{"bpm", std::to_string(*heart.bpm)}});
    std::optional<std::string> pad_reading;
    // The test is for a value being present, not for it being above zero, so a live pad that has
    // counted 0 steps still shows a reading.
    if (pad.status == host::DeviceStatus::Live && pad.steps)
        pad_reading = localized(language, "desktop.walkingPadStepCount",
                                {{"steps", format_count(*pad.steps)}});
    return std::move(hero)
        .child(ui::div().margin_top(ui::px(metrics.short_layout ? 12 : 22)).flex_row().flex_wrap()
            .gap(ui::rems(0.75f))
            .child(render_device_tile(dark, "home-heart-rate", localized(language, "desktop.heartRate"),
                localized(language, device_status_key(kHeartRateStatusKeys, heart.status)),
                std::move(heart_reading)))
            .child(render_device_tile(dark, "home-walking-pad",
                localized(language, "desktop.walkingPadSteps"),
                localized(language, device_status_key(kWalkingPadStatusKeys, pad.status)),
                std::move(pad_reading))));
}

// The own row is looked up in the whole board, not just in the rows shown, so a player ranked
// below the cut still appears. `top` and `own` point into the root's state and the lambdas capture
// them by reference, so the rows must be built before this function returns.
ui::Element render_standings(native_ui::NativeUi& root, bool dark) {
    const host::HostViewState& view = root.state();
    const resources::Language language = root.language();
    const std::string title = localized(language, "desktop.navStandings");
    ui::Element card = render_card(dark).set_id("stage-standings").flex_none()
        .accessible_label(title).child(render_section_header(title, std::nullopt, dark));

    const auto* loaded = std::get_if<host::StandingsLoaded>(&view.standings);
    if (loaded && !loaded->rows.empty()) {
        const bool steps_board = loaded->metric == leaderboard::StandingsMetric::steps;
        const std::span<const host::StandingsRow> rows(loaded->rows);
        // Asking a span for more elements than it holds is undefined, hence the minimum: a board
        // of 3 rows gives 3, one of 8 gives 5.
        const std::span<const host::StandingsRow> top = rows.first(std::min(rows.size(), kStandingsShown));
        // The signed-in player below the top five follows a divider; only
        // the first row marked as theirs counts.
        const auto own = std::find_if(rows.begin(), rows.end(),
                                      [](const host::StandingsRow& row) { return row.is_current_player; });
        // The end check must come first: with 8 rows and none marked, the distance is 8 and would
        // pass the second test, and `*own` would then read past the rows. An own row at index 4 is
        // already the fifth one shown; index 5 is the first to be repeated below the divider.
        const bool own_below = own != rows.end() &&
                               static_cast<std::size_t>(own - rows.begin()) >= kStandingsShown;
        return std::move(card).child(ui::div().set_id("stage-standings-list")
            .margin_top(ui::rems(0.5f)).flex_col()
            .add_children(ui::children(top, [&](const host::StandingsRow& row) {
                return render_standings_row(root, row, steps_board);
            }))
            .add_children(ui::when(own_below, [&] {
                return ui::div().margin_top(ui::rems(0.25f)).h(ui::px(1))
                    .bg(ui::theme_color(dark, "separator"));
            }))
            .add_children(ui::when(own_below, [&] {
                return render_standings_row(root, *own, steps_board).margin_top(ui::rems(0.25f));
            })));
    }
    // Only a board without rows or a note gets here, and both show the same caption without a
    // retry button.
    if (standings_loaded(view.standings))
        return std::move(card).child(render_caption(localized(language, "desktop.noStandingsBody"), dark));

    card.child(render_caption(state_text(view.standings), dark));
    // A `StandingsMessage` stands for standings that were never asked for, so there is nothing to
    // retry; the offline preview gets no button either. Any other state left at this point does.
    const bool not_requested = std::holds_alternative<host::StandingsMessage>(view.standings);
    if (!not_requested && view.account.phase != host::AccountPhase::OfflinePreview)
        card.child(render_retry_button(root, "stage-standings-retry", title));
    return card;
}

ui::Element render_sessions(native_ui::NativeUi& root, bool dark) {
    const host::HostViewState& view = root.state();
    const resources::Language language = root.language();
    const std::string title = localized(language, "native.recentSessions");
    ui::Element card = render_card(dark).set_id("stage-sessions").flex_none()
        .accessible_label(title).child(render_section_header(title, std::nullopt, dark));

    const auto* loaded = std::get_if<host::PlaytimeRows>(&view.playtime);
    if (loaded && !loaded->rows.empty()) {
        const std::span<const host::PlaytimeRow> rows(loaded->rows);
        // Nothing here sorts: the first four rows are shown in the order the state holds them, so
        // that order decides which sessions count as recent.
        return std::move(card).child(ui::div().set_id("stage-sessions-list")
            .margin_top(ui::rems(0.5f)).flex_col()
            .add_children(ui::children(rows.first(std::min(rows.size(), kSessionsShown)),
                [&](const host::PlaytimeRow& row) { return render_session_row(root, row); })));
    }
    // A loaded list without rows and the explicit empty state mean the same to the reader and
    // share one caption.
    if (loaded || std::holds_alternative<host::PlaytimeEmpty>(view.playtime))
        return std::move(card).child(render_caption(localized(language, "native.noGames"), dark));

    card.child(render_caption(state_text(view.playtime), dark));
    // Only a failure offers a retry; the other states that reach this point show their text alone.
    if (std::holds_alternative<host::PlaytimeFailed>(view.playtime))
        card.child(render_retry_button(root, "stage-sessions-retry", title));
    return card;
}
// clang-format on

}  // namespace

// A window of 1280 x 800 is neither short nor narrow, as both limits are exclusive, and gets 56 px
// padding. Its clock is the smaller of 144 and 151.04, so 144 px on a 141 px line.
StageMetrics stage_metrics(float width, float height) {
    StageMetrics metrics;
    metrics.short_layout = height < kShortBelowHeight;
    metrics.padding = width < kNarrowBelowWidth ? 36.0f : 56.0f;
    // Taking the smaller share keeps the clock within whichever side is tighter. At 1920 x 1200
    // the shares are 216 and 226.56, and the upper bound cuts the result to 208.
    metrics.clock_size = std::clamp(std::min(0.18f * height, 0.118f * width), 112.0f, 208.0f);
    metrics.clock_line_height = std::round(0.98f * metrics.clock_size);
    return metrics;
}

// The order of the checks is the priority. A running session wins over every tracker problem, and
// unready storage wins over the status code, so a paused tracker with unready storage shows
// Attention and no resume button.
HeroKind hero_kind(const host::HostViewState& view) {
    if (view.current_session)
        return HeroKind::Playing;
    if (!view.recognition_status)
        return HeroKind::Connecting;
    const host::RecognitionStatusView& status = *view.recognition_status;
    if (!status.storage_ready)
        return HeroKind::Attention;
    switch (status.code) {
        case host::TrackingStatus::Identifying:
            return HeroKind::Connecting;
        case host::TrackingStatus::GameNotIdentified:
            return HeroKind::NotIdentified;
        case host::TrackingStatus::Paused:
            return HeroKind::Paused;
        case host::TrackingStatus::StorageError:
            return HeroKind::Attention;
        // Every code not named above reads as Ready, so a new tracking status that needs its own
        // hero has to be added here, or it will look like an idle tracker.
        default:
            return HeroKind::Ready;
    }
}

// clang-format off
ui::Element render_device_tile(bool dark, std::string id, std::string title, std::string status,
                               std::optional<std::string> reading) {
    // The id is read here and moved away further down, so this element has to be built before the
    // tile.
    ui::Element value = ui::div().set_id(fmt::format("{}-status", id)).margin_top(ui::rems(0.25f))
        .truncate().line_height(ui::px(26));
    if (reading) {
        // The label is set before `child` takes the string; swapped, the label would be read from
        // a string already moved from. The status branch and the title below depend on the same
        // order.
        value.text_size(ui::px(20)).font_weight(600).accessible_label(*reading).child(std::move(*reading));
    } else {
        value.text_size(ui::px(13)).font_weight(500).text_color(ui::theme_color(dark, "textDim"))
            .accessible_label(status).child(std::move(status));
    }
    return ui::div().set_id(std::move(id)).accessible_label(title).w(ui::px(kDeviceTileWidth))
        .padding_y(ui::rems(0.75f)).padding_x(ui::rems(1)).rounded(ui::px(14)).border(1)
        .border_color(ui::theme_color(dark, "separator"))
        .bg(ui::theme_color(dark, "backgroundDim").alpha_scaled(0.72f))
        .child(ui::div().text_size(ui::px(11)).font_weight(500)
            .text_color(ui::theme_color(dark, "textDim")).child(std::move(title)))
        .child(std::move(value));
}

ui::Element render_stage(native_ui::NativeUi& root, float width, float height,
                         ui::RenderContext& /*cx*/) {
    const host::HostViewState& view = root.state();
    const bool dark = root.field_dark();
    const resources::Language language = root.language();
    const StageMetrics metrics = stage_metrics(width, height);
    // The flag is read once per render, so all four sections either slide in or stand still
    // together.
    const bool still = ui::reduced_motion();

    // The main column takes the width the rail leaves and may shrink below its content. At 1040 px
    // wide, three times 36 px of padding and gap plus the 372 px rail leave it 560 px. Each column
    // scrolls on its own.
    ui::Element main = ui::div().set_id("stage-main").flex_col().flex_1().min_w(ui::px(0)).h_full()
        .overflow_y_scroll()
        .add_children(ui::when(view.notice.has_value(), [&] {
            // The polite live region lets a screen reader announce a new notice without cutting
            // off what it is saying.
            return ui::div().set_id("global-notice").role(ui::Role::Status).live(ui::Live::Polite)
                .flex_none().text_size(ui::px(11)).line_height(ui::px(16))
                .text_color(ui::theme_color(dark, "textDim"))
                .accessible_label(*view.notice).child(*view.notice);
        }))
        .child(with_enter_animation(render_hero(root, metrics, dark), "stage-enter-hero", 0, still))
        .child(with_enter_animation(render_week(root, metrics.short_layout), "stage-enter-week", 2,
                                    still));
    // The order numbers run across the columns: hero 0, standings 1, then the week and the
    // sessions, which share 2.
    ui::Element rail = ui::div().set_id("stage-rail").flex_col().flex_none().w(ui::px(kRailWidth))
        .h_full().overflow_y_scroll().gap(ui::rems(1))
        .child(with_enter_animation(render_standings(root, dark), "stage-enter-standings", 1, still))
        .child(with_enter_animation(render_sessions(root, dark), "stage-enter-sessions", 2, still));

    // The outer row only centres the inner one, whose width is capped: in a 1920 px window the
    // 1520 px stage has 200 px free on each side.
    return ui::div().set_id("stage").flex_row().justify_center().flex_1().w_full().min_h(ui::px(0))
        .accessible_label(localized(language, "native.overview"))
        .child(ui::div().flex_row().size_full().max_w(ui::px(kMaxStageWidth))
            .padding_top(ui::rems(0.5f)).padding_bottom(ui::px(32)).padding_x(ui::px(metrics.padding))
            .gap(ui::px(metrics.padding))
            .child(std::move(main)).child(std::move(rail)));
}
// clang-format on

}  // namespace stage
