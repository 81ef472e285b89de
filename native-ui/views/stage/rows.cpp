/*
 * Turns one standings entry or one play session into a row of fixed height, with a spoken summary
 * as its accessible label. Both renderers first work out the texts, then use the same strings for
 * the visible parts and for the label, so what is heard matches what is seen. Numbers from the
 * host are limited to the range of their target type before they are converted. Optional parts,
 * such as the crest, the unit and the step count, are left out when there is nothing to show.
 */
#include "native-ui/views/stage/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/builders.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/views/stage/blocks.hpp"
#include "native-ui/widgets/controls/portrait.hpp"
#include "native-ui/widgets/controls/title_initial.hpp"

namespace stage {

namespace {

// The first three places get medal colours. Any other rank, including 0, falls back to the dimmed
// text colour.
std::string_view rank_color_token(std::uint32_t rank) {
    switch (rank) {
        case 1:
            return "medalGold";
        case 2:
            return "medalSilver";
        case 3:
            return "medalBronze";
        default:
            return "textDim";
    }
}

// Whole validated minutes for display. The service's number is outside
// input: NaN and negatives show as 0, and a value past the 64-bit range is
// held at its end rather than converted (which would be undefined).
std::uint64_t whole_minutes(double minutes) {
    // Written as a negated comparison on purpose: every comparison with NaN is false, so this
    // catches NaN as well as zero and negatives, which `minutes <= 0` would not.
    if (!(minutes > 0))
        return 0;
    // Rounds to the nearest whole minute, halves upward for these positive values: 89.5 becomes 90
    // and 0.4 becomes 0.
    const double rounded = std::round(minutes);
    // Compared with 2^64 and not with the largest 64-bit value, because a double holds 2^64
    // exactly but cannot hold 2^64 - 1. Infinity ends up here too.
    if (rounded >= 18446744073709551616.0)  // 2^64
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// The sync-state text of a session's steps: never shared, shared in part,
// or all synced.
std::string_view steps_sync_key(const host::SessionSteps& steps) {
    // Tested first, so steps marked both local and pending read as local. Only steps with neither
    // mark count as synced.
    if (steps.local_only)
        return "desktop.walkingPadHistoryLocal";
    if (steps.pending)
        return "desktop.walkingPadHistoryPending";
    return "desktop.walkingPadHistorySynced";
}

}  // namespace

StandingValue standing_value(const host::StandingsRow& row, bool steps_board,
                             resources::Language language) {
    // The steps board returns an empty unit, which render_standings_row takes as the sign to leave
    // the unit element out.
    if (steps_board)
        return {format_count(row.total_steps), {}};
    return {format_count(whole_minutes(row.validated_minutes)),
            localized(language, "native.minutesUnit")};
}

// Element trees read best laid out as trees.
// clang-format off
ui::Element render_standings_row(const native_ui::NativeUi& view, const host::StandingsRow& row,
                                 bool steps_board) {
    const bool dark = view.field_dark();
    const resources::Language language = view.language();
    StandingValue value = standing_value(row, steps_board, language);
    // The marker is added to the name itself, so the visible row and the accessible label both say
    // which entry is the current player's.
    const std::string name = row.is_current_player
        ? fmt::format("{} · {}", row.display_name, localized(language, "native.you"))
        : row.display_name;
    const std::string rank = std::to_string(row.rank);
    const native_ui::ImageCache& images = view.images();
    // May be null for a tier without an image; the row then shows the tier text alone, without a
    // gap for the crest.
    const native_ui::UiImage crest = images.crest(row.tier);

    ui::Element subline = ui::div().flex_row().items_center().gap(ui::rems(0.25f))
        .add_children(ui::when(crest != nullptr, [&] {
            return ui::image(crest).size(ui::px(14)).flex_none();
        }))
        .child(ui::div().min_w(ui::px(0)).truncate().text_size(ui::px(11)).line_height(ui::px(15))
            .text_color(ui::theme_color(dark, "textDim")).child(row.tier_text));

    ui::Element amount = ui::div().flex_none().flex_row().items_end().gap(ui::rems(0.25f))
        .child(ui::div().text_size(ui::px(14)).line_height(ui::px(18)).font_weight(600)
            .child(value.value));
    // Added only when there is text, since an empty child would still take up the row's gap beside
    // the number.
    if (!value.unit.empty()) {
        amount.child(ui::div().text_size(ui::px(11)).line_height(ui::px(17))
            .text_color(ui::theme_color(dark, "textDim")).child(value.unit));
    }

    // Read as one line: the label says what the row's texts and portrait show.
    ui::Element element = ui::div().set_id(fmt::format("stage-standing-{}", row.player_id))
        .role(ui::Role::Label).accessible_label(fmt::format("#{} {} · {} {}", rank, name, value.value, value.unit))
        .h(ui::px(50)).padding_x(ui::rems(0.5f)).rounded(ui::px(12)).flex_row().items_center()
        .gap(ui::px(10))
        .child(ui::div().w(ui::px(22)).flex_none().text_align(ui::TextAlign::Center)
            .font_family("Bebas Neue").text_size(ui::px(20)).line_height(ui::px(24))
            .text_color(ui::theme_color(dark, rank_color_token(row.rank))).child(rank))
        .child(native_ui::companion_portrait(
            fmt::format("stage-{}", row.player_id), row.display_name, std::nullopt,
            images.companion(row.companion_content_id, row.companion_species), language, dark))
        .child(ui::div().flex_1().min_w(ui::px(0))
            .child(ui::div().truncate().text_size(ui::px(13)).line_height(ui::px(18))
                .font_weight(500).child(name))
            .child(std::move(subline)))
        .child(std::move(amount));
    // The tint is the only styling that depends on the player, so it goes on last, over an
    // otherwise finished row, at a tenth of its alpha.
    if (row.is_current_player)
        element.bg(ui::theme_color(dark, "tint").alpha_scaled(0.10f));
    return element;
}
// clang-format on

std::optional<std::string> session_steps_text(const host::HostViewState& view,
                                              const std::string& session_key) {
    const auto& history = view.walking_pad.session_steps.get();
    const auto found = history.find(session_key);
    // No entry means no steps were recorded under this key, which is different from an entry of 0:
    // the first yields no text at all, the second a text with a count of 0.
    if (found == history.end())
        return std::nullopt;
    const resources::Language language = view.preferences.language;
    const host::SessionSteps& steps = found->second;
    // Built in two stages: first the phrase for the count, then the sentence about syncing with
    // that phrase put in. Exactly 1 has a text of its own without a placeholder; 0 uses the plural
    // one.
    const std::string count = steps.steps == 1
                                  ? localized(language, "challenges.ledgerStepA11yOne")
                                  : localized(language, "challenges.ledgerStepsA11y",
                                              {{"count", std::to_string(steps.steps)}});
    return localized(language, steps_sync_key(steps), {{"steps", count}});
}

// clang-format off
ui::Element render_session_row(const native_ui::NativeUi& view, const host::PlaytimeRow& row) {
    const bool dark = view.field_dark();
    const resources::Language language = view.language();
    const std::string subline =
        fmt::format("{} · {}", parse_date_parts(row.date, language), row.time_range);
    // Whole minutes, cut off and not rounded: 5399 seconds give 89 minutes. The limit is applied
    // while the value still has 64 bits, because narrowing first would wrap a huge value round to
    // a small one.
    const auto minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        row.elapsed_secs / 60, std::numeric_limits<std::uint32_t>::max()));
    const std::string duration = format_duration(minutes, language);
    // Looked up by the row's key in the view's state. An empty result drops both the steps line
    // and its part of the label, so the two stay in step.
    const std::optional<std::string> steps = session_steps_text(view.state(), row.key);
    // Joined in the order the row shows its parts, with the steps added at the end when there are
    // any.
    std::string label = fmt::format("{} · {} · {}", row.title, subline, duration);
    if (steps)
        label += fmt::format(" · {}", *steps);

    // Null in two cases, when the row has no icon and when the cache returns no image for its
    // bytes. Both fall through to the title's initial below, so the box is not left blank.
    const native_ui::UiImage icon = row.icon ? view.images().icon(row.icon->bytes()) : nullptr;
    ui::Element icon_box = ui::div().size(ui::px(30)).flex_none().rounded(ui::px(8))
        .overflow_hidden().flex_row().items_center().justify_center()
        .bg(ui::theme_color(dark, "surfaceOverlay")).text_size(ui::px(12)).font_weight(600)
        .text_color(ui::theme_color(dark, "textDim"));
    if (icon)
        icon_box.child(ui::image(icon).size_full());
    else
        icon_box.child(native_ui::title_initial(row.title));

    // A role of its own, or screen readers never hear the row's summary.
    return ui::div().set_id(fmt::format("stage-session-{}", row.key))
        .role(ui::Role::Label).accessible_label(std::move(label))
        .h(ui::px(46)).flex_row().items_center().gap(ui::px(10))
        .child(std::move(icon_box))
        .child(ui::div().flex_1().min_w(ui::px(0))
            .child(ui::div().truncate().text_size(ui::px(13)).line_height(ui::px(18))
                .font_weight(500).child(row.title))
            .child(ui::div().truncate().text_size(ui::px(11)).line_height(ui::px(15))
                .text_color(ui::theme_color(dark, "textDim")).child(subline)))
        .child(ui::div().flex_none().flex_col().items_end().text_right().text_size(ui::px(13))
            .text_color(ui::theme_color(dark, "textDim"))
            .child(ui::div().child(duration))
            .add_children(ui::when(steps.has_value(), [&] {
                // The lambda dereferences `steps`, so it depends on the has_value condition passed
                // beside it; keep the two together when changing this.
                return ui::div().text_size(ui::px(11)).child(*steps);
            })));
}
// clang-format on

}  // namespace stage
