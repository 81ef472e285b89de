/*
 * Builds three parts of the settings: the preferences card, the problem report card and the
 * version line. The first half holds plain functions that turn host state into text keys, color
 * tokens, counts and yes or no answers without touching any element. The second half draws from
 * those answers. Changes leave through the root view's command callback, the selectors or a call
 * on the root, and the new values show once the state has changed and the cards are rendered
 * again.
 */
#include "native-ui/views/preferences.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <variant>

#include "native-core/base/text.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/field_handlers.hpp"
#include "native-ui/root_view/focus.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/views/settings.hpp"
#include "native-ui/widgets/controls/controls.hpp"
#include "native-ui/widgets/selector.hpp"

namespace native_ui {

// Caps the host's number so that neither the text nor the bar can pass full: 130 becomes 100, and
// 42 stays 42. The template argument is spelled out because the literal is an int and the two
// types would not match.
std::uint8_t download_percent(std::uint8_t progress) {
    return std::min<std::uint8_t>(progress, 100);
}

// Gives a text key and the color token for the dot beside it. The account phase matters only for
// connections that leave the switch, so a Connected, Checking or Failed state looks the same in
// every phase.
ConnectionLook connection_look(host::ConnectionState connection, host::AccountPhase phase) {
    switch (connection) {
        case host::ConnectionState::Connected:
            return {"native.connectionConnected", "success"};
        case host::ConnectionState::Checking:
            return {"native.connectionChecking", "textDim"};
        case host::ConnectionState::Failed:
            return {"native.connectionError", "error"};
        case host::ConnectionState::OfflinePreview:
            break;
    }
    // An OfflinePreview connection is called offline only when the account is in its own offline
    // preview phase; with another phase it reads as unknown. Both use the dim color, so neither
    // looks like a success or an error.
    return {phase == host::AccountPhase::OfflinePreview ? "native.connectionOffline"
                                                        : "native.connectionUnknown",
            "textDim"};
}

bool english_fallback_note(resources::Language language) {
    return resources::english_fallback_needed(language, kWindowKeyPrefixes);
}

// Counts UTF-16 units, not bytes or visible characters. An é written as one code point takes two
// bytes in UTF-8 but counts 1, and an emoji outside the basic plane takes four bytes and counts 2.
// The counter and the limit both use this number and must go on doing so, or the button would
// disagree with the figure shown.
std::size_t report_count(std::string_view text) {
    return base::utf16_length(text);
}

// Two sources say that a report is under way: the root view's own pending report and the host's
// status. Either is enough, which covers the time when one of them has not caught up with the
// other.
bool report_in_flight(const host::ReportStatus& report, bool pending_report) {
    return pending_report || std::holds_alternative<host::ReportSending>(report.state);
}

// Trimming applies only to the test for emptiness. A text of three spaces cannot be sent, but
// spaces around real words still count toward the limit. A text of exactly kMaxReportUnits is
// accepted. The account must be signed in and not busy with something else.
bool report_submit_enabled(const host::HostViewState& view, bool pending_report,
                           std::string_view text) {
    return !report_in_flight(view.report, pending_report) &&
           !base::trim_white_space(text).empty() &&
           view.account.phase == host::AccountPhase::Authenticated && !view.account.busy &&
           report_count(text) <= kMaxReportUnits;
}

// The in-flight test comes first, so the outcome of an earlier report is hidden while a new one is
// on its way. A failure also carries the host's reason for the message; an idle report gives no
// line at all.
std::optional<ReportLine> report_line(const host::ReportStatus& report, bool pending_report) {
    if (report_in_flight(report, pending_report))
        return ReportLine{"native.reportProblemSending", std::nullopt, false};
    if (std::holds_alternative<host::ReportSent>(report.state))
        return ReportLine{"native.reportProblemSent", std::nullopt, false};
    if (const auto* failed = std::get_if<host::ReportFailed>(&report.state))
        return ReportLine{"native.reportProblemFailed", failed->text, true};
    return std::nullopt;
}

// The version is joined directly to the letter before it, so 1.2.0 ends the line as v1.2.0. A sink
// that knows no version gives no line rather than one with a gap.
std::optional<std::string> version_line(const host::CommandSink& sink) {
    const std::optional<std::string> version = sink.version();
    if (!version)
        return std::nullopt;
    return "Walkora v" + *version;
}

namespace {

constexpr int kOpenAtLoginFocus = 77;
constexpr int kCheckConnectionFocus = 78;
constexpr int kSubmitFeedbackFocus = 81;
// Lies in the private use range of Unicode, so it has a meaning only in a font that defines it.
// The check button has to set the icon font family for it to show.
constexpr char32_t kCheckGlyph = 0xF518;

std::string preference_text(resources::Language language, std::string_view key) {
    return resources::localize(language, key).for_view();
}

ui::Element dim_text(std::string text, float size, bool dark) {
    return ui::div()
        .text_size(ui::px(size))
        .text_color(ui::theme_color(dark, "textDim"))
        .child(std::move(text));
}

// The clamped percent feeds the visible text, the accessible value and progress, and the width of
// the fill, so they cannot drift apart. A reported 130 shows 100% and a full bar.
ui::Element download_block(const host::UpdateDownloading& download, resources::Language language,
                           bool dark) {
    const std::uint8_t percent = download_percent(download.progress);
    const std::string percent_text = fmt::format("{}%", percent);
    const resources::Placeholder version{"version", download.version};
    return ui::div()
        .set_id("update-download")
        .flex_col()
        .gap(ui::rems(0.5f))
        .padding_y(ui::rems(0.5f))
        .child(ui::div()
                   .flex_row()
                   .justify_between()
                   .gap(ui::rems(0.5f))
                   .child(ui::div()
                              .text_size(ui::px(13))
                              .child(resources::localize(language, "native.updateDownloading",
                                                         {version})
                                         .for_view()))
                   .child(dim_text(percent_text, 12, dark)))
        .child(ui::div()
                   .set_id("update-download-progress")
                   .role(ui::Role::ProgressBar)
                   .accessible_progress(static_cast<float>(percent))
                   .accessible_value(percent_text)
                   .w_full()
                   .h(ui::px(4))
                   .rounded(ui::px(9999))
                   .overflow_hidden()
                   .bg(ui::theme_color(dark, "border"))
                   .child(ui::div()
                              .set_id("update-download-fill")
                              .h_full()
                              .w(ui::pct(static_cast<float>(percent)))
                              .rounded(ui::px(9999))
                              .bg(ui::theme_color(dark, "tint"))));
}

// Here selected is a position in keys, not a preference value. With three keys and selected 1 the
// second option is marked; a position past the end marks none.
std::vector<selector::SelectorOption> options_of(resources::Language language,
                                                 std::initializer_list<std::string_view> keys,
                                                 std::uint8_t selected) {
    std::vector<selector::SelectorOption> out;
    std::uint8_t index = 0;
    for (std::string_view key : keys) {
        out.push_back({preference_text(language, key), index == selected});
        ++index;
    }
    return out;
}

// The theme and language rows: the triggers of the two dropdowns.
void selector_rows(ui::Element& section, NativeUi& root, bool dark) {
    const host::Preferences& prefs = root.state().preferences;
    const resources::Language language = prefs.language;
    const auto text = [language](std::string_view key) { return preference_text(language, key); };
    // option_row gives the position of the current theme in kThemeOptions, and options_of applies
    // it to the keys listed here. The two lists must keep the same order, or the wrong name would
    // be marked as chosen.
    const auto theme_options =
        options_of(language, {"native.system", "desktop.light", "desktop.dark"},
                   selector::option_row(selector::kThemeOptions, prefs.theme));
    section.child(settings_row(text("desktop.theme"),
                               selector::render_selectors(root, selector::SelectorKind::Theme,
                                                          text("desktop.theme"), theme_options)));
    section.child(separator(dark));
    // The same pairing as for the theme: these keys must stay in the order of kLanguageOptions,
    // and a new language has to be added in both places.
    const auto language_options = options_of(
        language,
        {"settings.languageEnglish", "settings.languagePortuguese", "settings.languageVietnamese"},
        selector::option_row(selector::kLanguageOptions, language));
    section.child(settings_row(
        text("settings.languageSectionTitle"),
        selector::render_selectors(root, selector::SelectorKind::Language,
                                   text("settings.languageSectionTitle"), language_options)));
}

}  // namespace

// Optional blocks bring their own separator: the download adds one after itself, the login row one
// before itself. Leaving either out therefore produces no doubled line and none at the top of the
// card.
ui::Element render_preferences(NativeUi& root, bool dark) {
    const host::HostViewState& view = root.state();
    const host::Preferences& prefs = view.preferences;
    const resources::Language language = prefs.language;
    const auto text = [language](std::string_view key) { return preference_text(language, key); };

    ui::Element section = card(dark)
                              .set_id("preferences")
                              .role(ui::Role::Group)
                              .accessible_label(text("native.preferences"))
                              .flex_col();

    if (view.update_status) {
        // Other update states give a null pointer here and add nothing to the card, neither block
        // nor separator.
        if (const auto* download = std::get_if<host::UpdateDownloading>(&*view.update_status)) {
            section.child(download_block(*download, language, dark));
            section.child(separator(dark));
        }
    }

    selector_rows(section, root, dark);

    if (prefs.open_at_login_available) {
        section.child(separator(dark));
        const std::string label = text("desktop.openAtLogin");
        // The command asks for the opposite of the value on display, fixed when the row is built:
        // a toggle shown as on sends false. The busy flag goes to the toggle along with it.
        section.child(settings_row(
            label,
            toggle_row("open-at-login", label, prefs.open_at_login, prefs.open_at_login_busy,
                       root.on_command(), host::UiCommand::SetOpenAtLogin{!prefs.open_at_login},
                       kOpenAtLoginFocus, dark)));
        if (prefs.open_at_login_busy) {
            section.child(dim_text(text("desktop.savingPreference"), 11, dark)
                              .set_id("open-at-login-note")
                              .padding_bottom(ui::rems(0.5f)));
        }
    }

    section.child(separator(dark));
    const ConnectionLook look = connection_look(view.connection, view.account.phase);
    ui::Element check =
        text_button("check-connection", ui::glyph_text(kCheckGlyph), ButtonVariant::Quiet,
                    view.connection == host::ConnectionState::Checking, kCheckConnectionFocus, dark)
            .size(ui::px(28))
            .padding_x(ui::px(0))
            .font_family(std::string(resources::kIconFontFamily))
            .text_size(ui::px(18))
            .font_weight(400)
            .accessible_label(text("native.check"));
    // The Checking test is passed twice, to the button for its look and here for its click. The
    // two must change together, or a button could look idle and ignore presses, or the other way
    // round.
    check = on_click_send(std::move(check), root.on_command(), host::UiCommand::CheckConnection{},
                          view.connection == host::ConnectionState::Checking);
    section.child(
        settings_row(text("desktop.connection"), ui::div()
                                                     .set_id("connection-status")
                                                     .flex_row()
                                                     .items_center()
                                                     .gap(ui::rems(0.5f))
                                                     .child(pill(look.dot_token, dark))
                                                     .child(dim_text(text(look.text_key), 12, dark))
                                                     .child(std::move(check))));
    // The error line shows the host's own text as it came, without localizing it, below the row
    // that already carries the translated state.
    if (view.connection == host::ConnectionState::Failed) {
        section.child(
            status_text("connection-error", view.connection_text, StatusKind::Error, dark));
    }
    if (english_fallback_note(language))
        section.child(body_text(text("native.englishFallback"), dark));
    return section;
}

// Combines three sources: the text in the root's field, the root's pending report and the host's
// report status. The submit button and the status line are given the same pending value, so they
// agree within one render.
ui::Element render_report(NativeUi& root, bool dark) {
    const host::HostViewState& view = root.state();
    const resources::Language language = view.preferences.language;
    const auto text = [language](std::string_view key) { return preference_text(language, key); };
    const bool pending = root.pending_report().has_value();
    const std::string_view field_text = root.report_field().text();
    const std::size_t count = report_count(field_text);
    const std::string count_text = std::to_string(count);
    const bool enabled = report_submit_enabled(view, pending, field_text);

    ui::Element section = card(dark)
                              .set_id("report-problem")
                              .role(ui::Role::Group)
                              .accessible_label(text("native.reportProblem"))
                              .flex_col()
                              .scroll_anchor(root.report_anchor());
    section.child(section_heading(text("native.reportProblem")));
    section.child(body_text(text("native.reportProblemHint"), dark));
    // The field is an object of its own that the root hands out, embedded as a shared view rather
    // than rebuilt, so the typed text lasts from one render to the next. shared_from_this()
    // requires that a shared pointer already owns the field.
    section.child(ui::view(root.report_field().shared_from_this()));
    const resources::Placeholder counted{"count", count_text};
    // The figure is not capped at the limit: a text that is too long shows its real count, so the
    // user can see how much to cut while the button stays off. The accessible label replaces the
    // bare numbers with a sentence.
    section.child(
        dim_text(fmt::format("{} / {}", count, kMaxReportUnits), 11, dark)
            .set_id("feedback-character-count")
            .accessible_label(
                resources::localize(language, "native.reportProblemCount", {counted}).for_view()));
    ui::Element submit = text_button("submit-feedback", text("native.reportProblemSubmit"),
                                     ButtonVariant::Primary, !enabled, kSubmitFeedbackFocus, dark);
    // The handler follows the same flag as the button's look, so a disabled button has no press
    // action. The flag is judged at render time, so it reflects the text as of the last render.
    if (enabled)
        submit = on_press(std::move(submit), root, [](NativeUi& r) { r.submit_feedback(); });
    section.child(ui::div().flex_row().margin_top(ui::rems(0.5f)).child(std::move(submit)));
    if (const auto line = report_line(view.report, pending)) {
        std::string message;
        // Only a failed report carries a reason, and only its text is given the reason
        // placeholder. The sending and sent messages are localized by key alone.
        if (line->reason) {
            const resources::Placeholder reason{"reason", *line->reason};
            message = resources::localize(language, line->key, {reason}).for_view();
        } else {
            message = text(line->key);
        }
        section.child(status_text("feedback-status", std::move(message),
                                  line->error ? StatusKind::Error : StatusKind::Information, dark));
    }
    return section;
}

// Returns a list with either one element or none, so a caller can append the result without a
// special case for a missing version.
std::vector<ui::Element> render_version_line(NativeUi& root, bool dark) {
    std::vector<ui::Element> out;
    // The command callback can be unset, and it is dereferenced just below to ask for the version,
    // so this test has to come first.
    if (!root.on_command())
        return out;
    if (auto line = version_line(*root.on_command())) {
        out.push_back(ui::div()
                          .set_id("app-version")
                          .w_full()
                          .padding_y(ui::rems(0.5f))
                          .text_size(ui::px(12))
                          .line_height(ui::px(18))
                          .text_color(ui::theme_color(dark, "textDim"))
                          .child(std::move(*line)));
    }
    return out;
}

}  // namespace native_ui
