// `NativeUi`: the root view of the main window. It holds the latest copy of
// the host's view state, the command callback, the four text fields (e-mail
// address, six-digit code, browser code, problem report), the session
// clock, the image cache, and what only the window needs: the shown page,
// the open dropdown, a theme choice the host has not confirmed yet, a
// report the host has not settled yet, the refresh bookkeeping, the scroll
// anchors and the title-bar press.
//
// The application pushes every snapshot into `apply_state`; a snapshot
// equal to the held one changes nothing and redraws nothing. Otherwise the
// update rules run in order:
//   1. account: another signed-in account, or a flip of signed-in-ness,
//      closes the dropdown; a flip returns to the overview; another account
//      clears the report field and forgets the pending report;
//   2. report: Sent for the pending id clears the field only when it still
//      holds exactly the text sent; Sent or Failed ends the pending report;
//   3. introduction: opens when the onboarding becomes known and not
//      complete; a page waiting for the completion is shown once the host
//      records it complete, and given up when the save failed;
//   4. theme: a pending theme choice overrides records of a lower sequence
//      and ends when the host's sequence reaches it;
//   5. equal records stop here; then the appearance, the fields, the image
//      cache, the record and the clock are brought up to date, and the view
//      redraws (only the clock, when nothing but the session's elapsed time
//      moved: the rest would draw the same).
//
// The text fields, the clock and the anchors live exactly as long as the
// root view; the root view lives no longer than the window it was built
// for (it is that window's root). Window observers and field events reach
// it through ui::listener, so a late call after it went does nothing.
// UI thread only; `control_cancel_count` is the one value another context
// (the caption filter) advances.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/host/view_state.hpp"
#include "native-core/base/clock.hpp"
#include "native-ui/input/text_field.hpp"
#include "native-ui/kit/input/events.hpp"
#include "native-ui/kit/input/focus.hpp"
#include "native-ui/kit/tree/scroll.hpp"
#include "native-ui/kit/tree/subscription.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/widgets/clock.hpp"
#include "native-ui/widgets/controls/commands.hpp"
#include "native-ui/widgets/controls/images.hpp"
#include "native-ui/widgets/selector.hpp"
#include "native-ui/widgets/titlebar.hpp"
#include "native-ui/widgets/update_icon.hpp"

namespace native_ui {

enum class Page : std::uint8_t { Overview = 0, Settings = 1 };

// The sample address the e-mail field shows while empty.
inline constexpr std::string_view kEmailPlaceholder = "name@example.com";
inline constexpr std::string_view kCodePlaceholder = "000000";
inline constexpr int kCancelSignInTabIndex = 69;

// An automatic overview refresh is due this long after the last one, or
// after the shorter wait while the overview has not loaded.
inline constexpr std::chrono::seconds kRefreshInterval{300};
inline constexpr std::chrono::seconds kUnloadedRefreshInterval{5};

// Signed in, for the window: a profile, in phase Authenticated, Error (also
// offline with a saved session) or OfflinePreview.
bool signed_in(const host::HostViewState& view);

// The onboarding state has not been read yet.
bool onboarding_pending(const host::HostViewState& view);
// The application's appearance for a theme choice: System follows the
// system, Light and Dark force theirs.
void set_appearance(host::Theme theme);

// Playtime has rows or none, workouts are loaded, empty or noted, and the
// standings are loaded or noted.
bool overview_loaded(const host::HostViewState& view);

// What the automatic refresh decides from.
struct RefreshBook {
    std::optional<std::string> overview_account_key;   // the account the overview shows
    std::optional<std::string> refreshed_account_key;  // the account at the last refresh
    std::optional<base::MonoTime> refreshed_at;        // the last refresh
};
// Whether an automatic refresh is due: another account than the last
// refresh's, no refresh yet, 300 s since the last one, or 5 s while the
// overview has not loaded.
bool refresh_due(const RefreshBook& book, bool loaded, base::MonoTime now);

// The text a report field held when it was sent, and the report's id.
struct PendingReport {
    std::string text;
    std::uint64_t request_id = 0;
};

// A theme picked in the window that the host has not confirmed yet.
struct PendingTheme {
    std::uint64_t sequence = 0;
    host::Theme choice = host::Theme::System;
    bool dark = false;
};

// The open dropdown and its highlighted option (0 to 2).
struct OpenSelector {
    selector::SelectorKind kind = selector::SelectorKind::Theme;
    std::uint8_t highlighted = 0;
};

class NativeUi final : public titlebar::TitleBarOwner, public selector::SelectorOwner {
  public:
    // Builds the root view for `window` (nothing: a surface drawn without
    // one, whose observers are never installed and which counts as shown).
    NativeUi(host::HostViewState view, CommandCallback on_command, ui::Window* window);
    ~NativeUi() override;

    // The whole window (render.cpp): the introduction alone while it is
    // open; otherwise the header, then the stage in a large window on the
    // overview of a signed-in account or else the scrolling column, then the
    // open option list. Also keeps the clock, the fields' appearance, a
    // pending report-field focus and the stage's automatic refresh in step.
    ui::Element render(ui::RenderContext& cx) override;

    // ----- updates -----
    void apply_state(host::HostViewState next);
    // Whether the image cache still serves `next`.
    bool derived_list_current(const host::HostViewState& next) const;

    // ----- pages -----
    void set_page(Page page);
    // The application's request: also replaces a page waiting for the
    // introduction to complete.
    void show_page(Page page);
    // The introduction's continue button.
    void finish_introduction();
    // The home screen's recognition link: the settings page, focused on
    // the report field.
    void open_report_from_home();

    // ----- observers (installed by the constructor) -----
    void on_system_appearance_change(bool dark);
    void on_window_visibility_change(bool hidden);
    void on_window_activation_change(bool active);
    void on_report_field_focused(const ui::FocusChange& change);
    void on_cancel_sign_in_focused(const ui::FocusChange& change);

    // Sends an automatic refresh when one is due and the overview shows an
    // account; the root render and window activation ask.
    void refresh_overview_if_due(base::MonoTime now);

    // ----- field handlers (field_handlers.cpp) -----
    void send_email_code();
    void on_email_field_event(const input::TextFieldSubmitted& event);
    void verify_code_from_fields();
    void on_code_field_event(const input::TextFieldSubmitted& event);
    bool verify_email_code(std::string_view email, std::string_view code);
    void redeem_browser_code(std::string_view text);
    void on_browser_code_field_event(const input::TextFieldSubmitted& event);
    void cancel_sign_in();
    void submit_feedback();

    // ----- keyboard focus and the selectors (focus.cpp) -----
    // Closes an open list into its trigger, then moves to the next
    // (previous) tab stop.
    void focus_next(ui::EventContext& cx);
    void focus_previous(ui::EventContext& cx);
    // Closes the open list (a press outside it), hands the focus it held
    // back to its trigger, and redraws; nothing while none is open.
    void close_option_list(ui::EventContext& cx);
    // The keys of the open list; nothing while no list is open.
    void open_selector_key_down(const ui::KeyDownEvent& event, ui::EventContext& cx);
    // The option rows of the open list of `kind`, one per label in order.
    std::vector<ui::Element> collect_selector_options(std::span<const std::string> labels,
                                                      selector::SelectorKind kind,
                                                      std::uint8_t current,
                                                      std::uint8_t highlighted, bool dark);
    // selector::SelectorOwner
    selector::SelectorState& selector_state() override { return selectors_; }
    std::optional<selector::SelectorKind> open_kind() const override;
    void toggle_selector(selector::SelectorKind kind, ui::EventContext& cx) override;
    void selector_key_down(selector::SelectorKind kind, const ui::KeyDownEvent& event,
                           ui::EventContext& cx) override;
    void choose_selector_option(selector::SelectorKind kind, std::size_t index,
                                ui::EventContext& cx) override;

    // ----- title-bar press steps; each answers whether it was a click -----
    bool press_window_control(titlebar::ControlKind control, bool primary, bool over);
    bool hover_window_control(titlebar::ControlKind control, bool primary, bool over);
    bool release_window_control(titlebar::ControlKind control, bool primary, bool over,
                                bool window_active);

    // ----- child-view steps -----
    void update_clock();
    void set_clock_size(std::optional<float> size);
    void set_field_dark(bool dark);

    // ----- what the panels and the render read -----
    const host::HostViewState& state() const { return view_; }
    const CommandCallback& on_command() const { return on_command_; }
    Page page() const { return page_; }
    bool window_shown() const { return window_shown_; }
    bool system_dark() const { return system_dark_; }
    bool introduction_open() const { return introduction_open_; }
    std::optional<Page> page_after_introduction() const { return page_after_introduction_; }
    const std::optional<PendingReport>& pending_report() const { return pending_report_; }
    const std::optional<PendingTheme>& pending_theme() const { return pending_theme_; }
    void set_pending_theme(std::optional<PendingTheme> pending) { pending_theme_ = pending; }
    std::uint64_t theme_sequence() const { return theme_sequence_; }
    void set_theme_sequence(std::uint64_t sequence) { theme_sequence_ = sequence; }
    const std::optional<OpenSelector>& open_selector() const { return open_selector_; }
    void set_open_selector(std::optional<OpenSelector> open) { open_selector_ = open; }
    selector::SelectorState& selectors() { return selectors_; }
    bool focus_report_requested() const { return focus_report_requested_; }
    void set_focus_report_requested(bool requested) { focus_report_requested_ = requested; }
    // The sign-in step that came up last (the e-mailed code, or the
    // browser's code) has not been shown yet: the panel that first shows
    // its field gives it focus, so that what the user types goes there.
    bool sign_in_focus_requested() const { return sign_in_focus_requested_; }
    void set_sign_in_focus_requested(bool requested) { sign_in_focus_requested_ = requested; }
    bool overview_loaded_seen() const { return overview_loaded_seen_; }
    void set_overview_loaded_seen(bool seen) { overview_loaded_seen_ = seen; }
    const RefreshBook& refresh_book() const { return refresh_; }
    // The root render records which account the overview shows.
    void set_overview_account_key(std::optional<std::string> key) {
        refresh_.overview_account_key = std::move(key);
    }
    // The field dark flag: the theme's, or the system's under theme System.
    bool field_dark() const;
    // Whether the session clock runs: shown, on the overview, no
    // introduction, the onboarding known, and signed in.
    bool clock_runs() const;

    input::TextField& email_field() { return *email_field_; }
    input::TextField& code_field() { return *code_field_; }
    input::TextField& browser_code_field() { return *browser_code_field_; }
    input::TextField& report_field() { return *report_field_; }
    const std::shared_ptr<session_clock::SessionClock>& session_clock() const {
        return session_clock_;
    }
    const ui::ScrollHandle& scroll() const { return scroll_; }
    const ui::ScrollAnchor& report_anchor() const { return report_anchor_; }
    const ui::ScrollAnchor& sign_in_anchor() const { return sign_in_anchor_; }
    const ui::FocusHandle& cancel_sign_in_focus() const { return cancel_sign_in_focus_; }
    const ImageCache& images() const { return images_; }

    // The title-bar mode in force: System when the custom caption could not
    // be installed on the window.
    ui::TitleBarMode title_bar_mode() const { return title_bar_mode_; }
    void set_title_bar_mode(ui::TitleBarMode mode) { title_bar_mode_ = mode; }
    // How many times the root view asked to be drawn again (a snapshot that
    // moves only the session's elapsed time redraws just the clock).
    std::uint64_t redraws() const { return redraws_; }
    // How many snapshots replaced the held record.
    std::uint64_t state_changes() const { return state_changes_; }

    // titlebar::TitleBarOwner
    titlebar::ControlState& control_state() override { return controls_; }
    std::uint64_t reset_count() const override { return control_cancel_count_->load(); }
    bool dark() const override { return dark_; }
    resources::Language language() const override { return view_.preferences.language; }
    const std::shared_ptr<titlebar::ResetCounter>& reset_counter() const {
        return control_cancel_count_;
    }

  private:
    void redraw();
    void close_selector();
    // The current choice of a selector: the theme or the language.
    std::uint8_t selector_choice(selector::SelectorKind kind) const;
    void open_list(selector::SelectorKind kind, ui::EventContext& cx);
    void close_list_into_trigger(selector::SelectorKind kind, ui::EventContext& cx);
    void move_focus(bool forward, ui::EventContext& cx);
    void choose_theme(host::Theme choice);
    void sync_email_field(const host::HostViewState& view);
    void sync_code_field(const host::HostViewState& view, bool account_changed);
    void sync_browser_code_field(const host::HostViewState& view, bool account_changed);
    void sync_report_field(const host::HostViewState& view);
    void clear_field(input::TextField& field);

    host::HostViewState view_;
    CommandCallback on_command_;
    ui::Window* window_ = nullptr;
    std::vector<ui::Subscription> subscriptions_;
    std::optional<PendingReport> pending_report_;
    RefreshBook refresh_;
    ui::FocusHandle cancel_sign_in_focus_;
    selector::SelectorState selectors_;
    std::optional<OpenSelector> open_selector_;
    std::optional<PendingTheme> pending_theme_;
    titlebar::ControlState controls_;
    std::shared_ptr<input::TextField> email_field_;
    std::shared_ptr<input::TextField> code_field_;
    std::shared_ptr<input::TextField> browser_code_field_;
    std::shared_ptr<input::TextField> report_field_;
    std::shared_ptr<session_clock::SessionClock> session_clock_;
    ui::ScrollHandle scroll_;
    ui::ScrollAnchor report_anchor_{scroll_};
    ui::ScrollAnchor sign_in_anchor_{scroll_};
    std::shared_ptr<titlebar::ResetCounter> control_cancel_count_ =
        std::make_shared<titlebar::ResetCounter>(0);
    ImageCache images_;
    // What the update button's tooltip reads; it goes with the root view.
    std::shared_ptr<const update_icon::UpdateSource> update_source_;
    std::uint64_t theme_sequence_ = 0;
    Page page_ = Page::Overview;
    bool window_shown_ = true;
    bool system_dark_ = false;
    bool introduction_open_ = false;
    bool focus_report_requested_ = false;
    bool sign_in_focus_requested_ = false;
    bool overview_loaded_seen_ = false;
    std::optional<Page> page_after_introduction_;
    ui::TitleBarMode title_bar_mode_ = ui::TitleBarMode::Custom;
    bool dark_ = false;  // the appearance of the last render
    std::uint64_t redraws_ = 0;
    std::uint64_t state_changes_ = 0;
};

}  // namespace native_ui
