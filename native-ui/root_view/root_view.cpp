/*
 * Keeps the main window's state and merges host records into it. The constructor builds the text
 * fields, images, clock and subscriptions from the first record. After that, apply_state takes a
 * new record: it settles what the user started locally (a report, the introduction, a theme
 * choice), compares the result with view_, then updates the fields and replaces view_. User and
 * window events change the local state directly and send commands through on_command_. Changed
 * state needs a redraw to show, and a change to anything clock_runs reads needs update_clock as
 * well.
 */
#include "native-ui/root_view/root_view.hpp"

#include <algorithm>
#include <utility>

#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/kit/window/timer.hpp"
#include "native-ui/resources/resources.hpp"

namespace native_ui {
namespace {

bool onboarding_failed(const host::HostViewState& view) {
    return std::holds_alternative<host::OnboardingFailed>(view.preferences.onboarding);
}

// There are three answers: true, false, or nothing when the state is not known. Callers write ==
// false to mean "known to be unfinished", which an unknown state does not satisfy.
std::optional<bool> onboarding_complete(const host::HostViewState& view) {
    if (const auto* known = std::get_if<host::OnboardingKnown>(&view.preferences.onboarding))
        return known->complete;
    return std::nullopt;
}

bool theme_dark(host::Theme theme, bool system_dark) {
    return theme == host::Theme::System ? system_dark : theme == host::Theme::Dark;
}

// The sign-in steps that wait for the user to type a code.
bool code_step(host::AccountPhase phase) {
    return phase == host::AccountPhase::CodeSent || phase == host::AccountPhase::BrowserPending;
}

std::string label(const host::HostViewState& view, std::string_view key) {
    return resources::localize(view.preferences.language, key).for_view();
}

// Whether two records differ only in the session's elapsed time, which the
// session clock alone shows (and counts on by itself between records).
bool only_elapsed_differs(const host::HostViewState& held, host::HostViewState& next) {
    if (!held.current_session || !next.current_session)
        return false;
    host::CurrentSessionView& session = *next.current_session;
    // The held time and clock are lent to next for the comparison and then taken back out. With 60
    // held and 61 arriving, next is compared with 60 and leaves with 61.
    const std::uint64_t elapsed =
        std::exchange(session.elapsed_secs, held.current_session->elapsed_secs);
    std::optional<host::SessionClockAnchor> clock =
        std::exchange(session.clock, held.current_session->clock);
    const bool same = next == held;
    session.elapsed_secs = elapsed;
    session.clock = clock;
    return same;
}

}  // namespace

bool onboarding_pending(const host::HostViewState& view) {
    return std::holds_alternative<host::OnboardingPending>(view.preferences.onboarding);
}

void set_appearance(host::Theme theme) {
    ui::set_appearance_override(theme == host::Theme::System
                                    ? std::nullopt
                                    : std::optional<bool>(theme == host::Theme::Dark));
}

// Neither the profile nor the phase is enough alone. An Error phase that still carries a profile
// counts as signed in, so a failed account step does not by itself send the user back to the
// sign-in state.
bool signed_in(const host::HostViewState& view) {
    const host::AccountPhase phase = view.account.phase;
    return view.account.profile &&
           (phase == host::AccountPhase::Authenticated || phase == host::AccountPhase::Error ||
            phase == host::AccountPhase::OfflinePreview);
}

// Loaded means settled, not full: an empty result counts, and for workouts and standings a note
// does too. One part in any other state makes the whole unloaded, and refresh_due then also
// accepts the kUnloadedRefreshInterval wait.
bool overview_loaded(const host::HostViewState& view) {
    const bool playtime = std::holds_alternative<host::PlaytimeRows>(view.playtime) ||
                          std::holds_alternative<host::PlaytimeEmpty>(view.playtime);
    const bool workouts = std::holds_alternative<host::WorkoutsLoaded>(view.workouts) ||
                          std::holds_alternative<host::WorkoutsEmpty>(view.workouts) ||
                          std::holds_alternative<host::WorkoutsNote>(view.workouts);
    const bool standings = std::holds_alternative<host::StandingsLoaded>(view.standings) ||
                           std::holds_alternative<host::StandingsNote>(view.standings);
    return playtime && workouts && standings;
}

bool refresh_due(const RefreshBook& book, bool loaded, base::MonoTime now) {
    if (book.overview_account_key != book.refreshed_account_key)
        return true;
    if (!book.refreshed_at)
        return true;
    const auto since = now - *book.refreshed_at;
    return since >= kRefreshInterval || (!loaded && since >= kUnloadedRefreshInterval);
}

// The order of the steps matters: field_dark() needs both view_ and system_dark_, and the fields
// must exist before their events are subscribed to. The parameter view has been moved from, so the
// body reads view_ alone.
NativeUi::NativeUi(host::HostViewState view, CommandCallback on_command, ui::Window* window)
    : view_(std::move(view)), on_command_(std::move(on_command)), window_(window) {
    // 1. The appearance, and the fields' dark flag from it.
    set_appearance(view_.preferences.theme);
    system_dark_ = ui::system_dark();
    const bool dark = field_dark();

    // 2-6. The four fields, with their labels in the record's language.
    email_field_ =
        input::TextField::with_placeholder(kEmailPlaceholder, input::TextFieldKind::Email, dark);
    if (view_.account.code_sent_to)
        email_field_->set_text(*view_.account.code_sent_to);
    email_field_->set_label(label(view_, "native.email"));
    // The address is locked while a code is out, because the code is sent back together with the
    // address read from this field.
    email_field_->set_read_only(view_.account.phase == host::AccountPhase::CodeSent);
    email_field_->set_disabled(view_.account.busy);

    code_field_ = input::TextField::with_placeholder(kCodePlaceholder,
                                                     input::TextFieldKind::OneTimeCode, dark);
    code_field_->set_label(label(view_, "native.sixDigitCode"));
    code_field_->set_disabled(view_.account.busy);

    const std::string browser_code = label(view_, "native.browserCode");
    browser_code_field_ =
        input::TextField::create(browser_code, input::TextFieldKind::RecoveryCode, dark);
    browser_code_field_->set_label(browser_code);
    // Busy does not lock this field during BrowserPending, the one busy phase in which
    // redeem_browser_code accepts a code.
    browser_code_field_->set_disabled(view_.account.busy &&
                                      view_.account.phase != host::AccountPhase::BrowserPending);

    report_field_ = input::TextField::create(label(view_, "native.reportProblemPlaceholder"),
                                             input::TextFieldKind::Feedback, dark);
    report_field_->set_label(label(view_, "native.reportProblemMessage"));

    // 7. The anchors exist with the scroll handle; the cancel button's focus.
    cancel_sign_in_focus_.tab_stop(true).tab_index(kCancelSignInTabIndex);

    // 8. Field events, focus and the system appearance.
    subscriptions_.push_back(
        email_field_->on_submitted(ui::listener(*this, &NativeUi::on_email_field_event)));
    subscriptions_.push_back(
        code_field_->on_submitted(ui::listener(*this, &NativeUi::on_code_field_event)));
    subscriptions_.push_back(browser_code_field_->on_submitted(
        ui::listener(*this, &NativeUi::on_browser_code_field_event)));
    // An edit sends no command, but buttons whose state depends on the text have to be drawn
    // again.
    for (const auto* field : {&email_field_, &code_field_, &browser_code_field_, &report_field_}) {
        subscriptions_.push_back((*field)->on_changed(ui::listener(
            *this, [](NativeUi& root, const input::TextFieldChanged&) { root.redraw(); })));
    }
    if (window_ != nullptr) {
        subscriptions_.push_back(
            window_->input().on_focus(report_field_->focus_handle(),
                                      ui::listener(*this, &NativeUi::on_report_field_focused)));
        subscriptions_.push_back(window_->input().on_focus(
            cancel_sign_in_focus_, ui::listener(*this, &NativeUi::on_cancel_sign_in_focused)));
    }
    subscriptions_.push_back(ui::on_system_appearance_change(
        ui::listener(*this, &NativeUi::on_system_appearance_change)));

    // 9. The images, the idle clock and the selectors.
    images_ = build_images(view_, ImageCache{});
    session_clock_ = std::make_shared<session_clock::SessionClock>();
    selectors_ = selector::SelectorState::create();

    // 10. The window's activation and visibility.
    if (window_ != nullptr) {
        subscriptions_.push_back(window_->on_activation_change(
            ui::listener(*this, &NativeUi::on_window_activation_change)));
        subscriptions_.push_back(window_->on_visibility_change(
            ui::listener(*this, &NativeUi::on_window_visibility_change)));
        window_shown_ = window_->is_visible();
    }

    // 11. The rest of the initial values.
    theme_sequence_ = view_.preferences.theme_sequence;
    // The introduction opens at once only when the record says it is unfinished. If the answer is
    // still pending it stays closed, and apply_state opens it when the answer turns out to be
    // false.
    introduction_open_ = onboarding_complete(view_) == false;
    sign_in_focus_requested_ = code_step(view_.account.phase);
}

NativeUi::~NativeUi() = default;

void NativeUi::redraw() {
    ++redraws_;
    notify();
}

void NativeUi::close_selector() {
    open_selector_.reset();
}

bool NativeUi::field_dark() const {
    return theme_dark(view_.preferences.theme, system_dark_);
}

// The clock runs only if every one of these holds. Nothing here watches them, so code that changes
// one has to call update_clock afterwards.
bool NativeUi::clock_runs() const {
    return window_shown_ && page_ == Page::Overview && !introduction_open_ &&
           !onboarding_pending(view_) && signed_in(view_);
}

void NativeUi::apply_state(host::HostViewState next) {
    // held refers to view_, so it shows the old record only until view_ is replaced near the end;
    // whatever compares old with new has to come before that. The copies below keep local state
    // that the first steps may change, for the later decision on what to redraw.
    const host::HostViewState& held = view_;
    const bool introduction_before = introduction_open_;
    const std::optional<Page> waiting_before = page_after_introduction_;
    const bool report_pending_before = pending_report_.has_value();

    // 1. Account.
    bool report_reset = false;
    const bool held_profile = held.account.profile.has_value();
    const bool next_profile = next.account.profile.has_value();
    const bool same_account =
        held_profile && next_profile && held.account.profile->id == next.account.profile->id;
    const bool flipped = signed_in(held) != signed_in(next);
    // True when the account differs or the signed-in state flips. The same account going from
    // Authenticated to Error does neither, so page and report stay. Signing out with the profile
    // gone does both: the page returns to Overview and the report is cleared.
    if ((held_profile || next_profile) && !(same_account && !flipped)) {
        close_selector();
        if (flipped) {
            page_ = Page::Overview;
            scroll_.scroll_to_top();
        }
        if (!same_account) {
            // Another person's report must not linger, nor its answer land.
            clear_field(*report_field_);
            pending_report_.reset();
            focus_report_requested_ = false;
            report_reset = true;
        }
    }

    // 2. Report settlement.
    if (!report_reset && pending_report_ && next.report.request_id == pending_report_->request_id) {
        if (std::holds_alternative<host::ReportSent>(next.report.state)) {
            // Text edited since it was sent is the user's next report.
            if (report_field_->text() == pending_report_->text)
                clear_field(*report_field_);
            pending_report_.reset();
        } else if (std::holds_alternative<host::ReportFailed>(next.report.state)) {
            // A failed report keeps its text in the field, so the user can send it again, under a
            // new id.
            pending_report_.reset();
        }
    }

    // 3. Introduction.
    if (onboarding_pending(held) && onboarding_complete(next) == false && !introduction_open_)
        introduction_open_ = true;
    // A waiting page means that finish_introduction has asked the host to save the completion. On
    // failure just the wait ends: the introduction stays open and a new press can ask again.
    if (page_after_introduction_) {
        if (onboarding_failed(next)) {
            page_after_introduction_.reset();
        } else if (onboarding_complete(next) == true) {
            introduction_open_ = false;
            page_ = *std::exchange(page_after_introduction_, std::nullopt);
            scroll_.scroll_to_top();
        }
    }

    // 4. Theme.
    theme_sequence_ = std::max(theme_sequence_, next.preferences.theme_sequence);
    if (pending_theme_) {
        // With choice 8 pending, a record at 7 does not reflect it yet and gets the chosen theme
        // written over its own; a record at 8 or above ends the wait and its theme stands. This
        // has to precede the equality test, because view_ already holds the choice and an
        // overtaken record would otherwise look like a change.
        if (next.preferences.theme_sequence < pending_theme_->sequence) {
            next.preferences.theme = pending_theme_->choice;
            next.preferences.explicit_dark = pending_theme_->dark;
        } else {
            pending_theme_.reset();
        }
    }

    // 5. Equality.
    if (next == held) {
        if (introduction_open_ != introduction_before ||
            page_after_introduction_ != waiting_before) {
            update_clock();
            redraw();
        }
        return;
    }
    // The root would draw what it drew: redrawing the clock is the whole
    // change, and the frame renders and lays out the clock alone.
    const bool clock_alone =
        introduction_open_ == introduction_before && page_after_introduction_ == waiting_before &&
        pending_report_.has_value() == report_pending_before && only_elapsed_differs(held, next);

    // 6. Appearance.
    if (next.preferences.theme != held.preferences.theme)
        set_appearance(next.preferences.theme);

    // 7. Fields.
    const bool account_changed = next.account != held.account;
    // The request is made on a change of phase only, so later records in the same phase do not ask
    // for the focus again. Leaving the code steps withdraws it.
    if (next.account.phase != held.account.phase)
        sign_in_focus_requested_ = code_step(next.account.phase);
    sync_email_field(next);
    sync_code_field(next, account_changed);
    sync_browser_code_field(next, account_changed);
    sync_report_field(next);

    // 8-10. Images, the record, the clock.
    if (!derived_list_current(next))
        images_ = build_images(next, images_);
    // The image check above compares view_ with next, so it has to run before this move. From here
    // on held shows the new record, which is also what update_clock reads.
    view_ = std::move(next);
    ++state_changes_;
    update_clock();
    if (clock_alone) {
        ++redraws_;
        session_clock_->notify();
    } else {
        redraw();
    }
}

bool NativeUi::derived_list_current(const host::HostViewState& next) const {
    return images_current(view_, next);
}

// The text is overwritten only when the record names an address; otherwise what the user has typed
// survives the record.
void NativeUi::sync_email_field(const host::HostViewState& view) {
    if (view.account.code_sent_to)
        email_field_->set_text(*view.account.code_sent_to);
    email_field_->set_disabled(view.account.busy);
    email_field_->set_read_only(view.account.phase == host::AccountPhase::CodeSent);
    email_field_->set_label(label(view, "native.email"));
}

// account_changed compares the whole account panel and not just the phase, so a half-typed code
// can go even when the phase stays the same.
void NativeUi::sync_code_field(const host::HostViewState& view, bool account_changed) {
    code_field_->set_disabled(view.account.busy);
    code_field_->set_label(label(view, "native.sixDigitCode"));
    if (account_changed)
        clear_field(*code_field_);
}

void NativeUi::sync_browser_code_field(const host::HostViewState& view, bool account_changed) {
    browser_code_field_->set_disabled(view.account.busy &&
                                      view.account.phase != host::AccountPhase::BrowserPending);
    browser_code_field_->set_label(label(view, "native.browserCode"));
    browser_code_field_->set_placeholder(label(view, "native.browserCode"));
    if (account_changed)
        clear_field(*browser_code_field_);
}

void NativeUi::sync_report_field(const host::HostViewState& view) {
    report_field_->set_label(label(view, "native.reportProblemMessage"));
    report_field_->set_placeholder(label(view, "native.reportProblemPlaceholder"));
}

void NativeUi::clear_field(input::TextField& field) {
    field.clear();
}

void NativeUi::set_page(Page page) {
    const bool was_open = open_selector_.has_value();
    close_selector();
    if (page_ == page) {
        if (was_open)
            redraw();
        return;
    }
    page_ = page;
    update_clock();
    scroll_.scroll_to_top();
    redraw();
}

void NativeUi::show_page(Page page) {
    // While the completion is being saved, the waiting page is replaced too; otherwise apply_state
    // would take the user back to the earlier page once the host confirms.
    if (page_after_introduction_)
        page_after_introduction_ = page;
    set_page(page);
}

void NativeUi::finish_introduction() {
    if (page_after_introduction_)
        return;  // the completion is being saved; a second press waits for it
    if (onboarding_complete(view_) == true) {
        introduction_open_ = false;
        scroll_.scroll_to_top();
        // The page is set to itself, so set_page only closes an open list and returns early. That
        // is why the scrolling and the clock update are done here.
        set_page(page_);
        update_clock();
    } else {
        // The introduction stays open until apply_state sees the completion. The page is noted
        // before the dispatch, and while it is held a second press is ignored.
        page_after_introduction_ = page_;
        on_command_->dispatch(host::UiCommand::CompleteOnboarding{});
    }
    redraw();
}

void NativeUi::open_report_from_home() {
    set_page(Page::Settings);
    focus_report_requested_ = true;
    // set_page draws nothing when Settings is already shown with no list open, yet the focus
    // request still needs a redraw.
    redraw();
}

void NativeUi::on_system_appearance_change(bool dark) {
    if (dark == system_dark_)
        return;
    // This is recorded even under an explicit theme, because field_dark relies on it as soon as a
    // record switches to System.
    system_dark_ = dark;
    // Under an explicit theme the system's change shows nowhere.
    if (view_.preferences.theme != host::Theme::System)
        return;
    view_.preferences.explicit_dark = dark;
    // Without this, apply_state would write the old dark flag over the next record that is still
    // behind the pending choice.
    if (pending_theme_ && pending_theme_->choice == host::Theme::System)
        pending_theme_->dark = dark;
    redraw();
}

void NativeUi::on_window_visibility_change(bool hidden) {
    window_shown_ = !hidden;
    update_clock();
    if (hidden && open_selector_) {
        close_selector();
        redraw();
    }
}

void NativeUi::on_window_activation_change(bool active) {
    if (!active) {
        if (open_selector_) {
            // The kind has to be copied before close_selector empties open_selector_. The focus
            // goes through window_ because this handler receives no event context.
            const selector::SelectorKind kind = open_selector_->kind;
            close_selector();
            if (window_ != nullptr)
                window_->focus(selectors_.trigger_focus(kind));
            redraw();
        }
        return;
    }
    refresh_overview_if_due(ui::ui_clock().mono());
}

void NativeUi::refresh_overview_if_due(base::MonoTime now) {
    if (!refresh_.overview_account_key || !refresh_due(refresh_, overview_loaded(view_), now))
        return;
    // Time and account are noted before sending, so returning to the window before the interval
    // has passed sends no second refresh, even if this one brings nothing.
    refresh_.refreshed_at = now;
    refresh_.refreshed_account_key = refresh_.overview_account_key;
    on_command_->dispatch(host::UiCommand::Refresh{false});
}

void NativeUi::on_report_field_focused(const ui::FocusChange&) {
    report_anchor_.scroll_into_view();
    redraw();
    if (window_ != nullptr)
        window_->redraw_next_frame();
}

void NativeUi::on_cancel_sign_in_focused(const ui::FocusChange&) {
    sign_in_anchor_.scroll_into_view();
    redraw();
}

// Press, hover and release all work on the shared controls_ state. A changed step needs a redraw;
// the returned flag reports a click, which is left to the caller to act on.
bool NativeUi::press_window_control(titlebar::ControlKind control, bool primary, bool over) {
    const auto step =
        titlebar::press_window_control(controls_, reset_count(), control, primary, over);
    if (step.changed)
        redraw();
    return step.clicked;
}

bool NativeUi::hover_window_control(titlebar::ControlKind control, bool primary, bool over) {
    const auto step =
        titlebar::hover_window_control(controls_, reset_count(), control, primary, over);
    if (step.changed)
        redraw();
    return step.clicked;
}

bool NativeUi::release_window_control(titlebar::ControlKind control, bool primary, bool over,
                                      bool window_active) {
    const auto step = titlebar::release_window_control(controls_, reset_count(), control, primary,
                                                       over, window_active);
    if (step.changed)
        redraw();
    return step.clicked;
}

void NativeUi::update_clock() {
    session_clock_->set_session(view_.current_session, clock_runs());
}

void NativeUi::set_clock_size(std::optional<float> size) {
    session_clock_->set_digit_size(size);
}

// The fields hold their own dark flag, first given at creation from field_dark(), so a later
// change has to be passed to all four.
void NativeUi::set_field_dark(bool dark) {
    email_field_->set_dark(dark);
    code_field_->set_dark(dark);
    browser_code_field_->set_dark(dark);
    report_field_->set_dark(dark);
}

}  // namespace native_ui
