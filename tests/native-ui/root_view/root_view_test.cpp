// The root view's update rules: what a new snapshot does to the held record,
// the fields, the page, the dropdown, the pending theme and report, the
// introduction, and when nothing is redrawn; the refresh decision; the
// title-bar press; the window observers.
#include "native-ui/root_view/root_view.hpp"

#include <gtest/gtest.h>

#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/root_view/field_handlers.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"

namespace {
namespace root_view_test {

using namespace std::chrono_literals;
using native_ui::Page;
using root_view_fixture::RootViewTest;
using root_view_fixture::signed_in_view;

template <typename T>
bool holds(const host::UiCommand& command) {
    // Looks at which alternative the command's variant holds, not at its fields; a test that needs
    // those reads them with std::get.
    return std::holds_alternative<T>(command.value);
}

// Each case starts on the settings page with the theme dropdown open, both
// code fields filled and a report submitted (and maybe edited since).
TEST_F(RootViewTest, AccountAndReportRules) {
    struct Case {
        const char* name;
        // Edits a copy of the record the view already holds, so whatever a row leaves alone stays
        // equal to the held one. The second argument is the id of the report submitted in that
        // row.
        std::function<void(host::HostViewState&, std::uint64_t report_id)> change;
        std::optional<std::string> edited_report;
        Page page;
        bool selector_open;
        std::string report_text;
        bool report_pending;
        bool codes_kept;
    };
    const std::string report = "It crashed";
    // The first four rows touch the account block and lose both codes, even when just the busy
    // flag moved. The other five touch the report alone and keep the codes. The report text and
    // the pending report are lost to a changed account id, not to a changed phase: compare the
    // second row with the third.
    const std::vector<Case> cases = {
        {"busy only: the account block changed", [](auto& v, auto) { v.account.busy = true; },
         std::nullopt, Page::Settings, true, report, true, false},
        {"phase 1 to 0, same account",
         [](auto& v, auto) { v.account.phase = host::AccountPhase::SignedOut; }, std::nullopt,
         Page::Overview, false, report, true, false},
        {"another account", [](auto& v, auto) { v.account.profile->id = "acct-2"; }, std::nullopt,
         Page::Settings, false, "", false, false},
        {"signed out, profile gone",
         [](auto& v, auto) {
             // Without the profile there is no account id left to match, so the report goes too;
             // the row that changes the phase alone keeps it.
             v.account.profile.reset();
             v.account.phase = host::AccountPhase::SignedOut;
         },
         std::nullopt, Page::Overview, false, "", false, false},
        {"sent, field unchanged",
         [](auto& v, auto id) {
             // The id matches the pending report and the field still holds the submitted words, so
             // the answer clears both.
             v.report = {id, host::ReportSent{}};
         },
         std::nullopt, Page::Settings, true, "", false, true},
        {"sent, field edited since",
         [](auto& v, auto id) {
             // Same answer as the row above, but the field now reads "It crashed twice" against
             // the submitted "It crashed". The pending report ends and the newer words stay.
             v.report = {id, host::ReportSent{}};
         },
         "It crashed twice", Page::Settings, true, "It crashed twice", false, true},
        {"failed",
         [](auto& v, auto id) {
             // A failure ends the pending report and leaves the words in the field, ready to be
             // submitted again.
             v.report = {id, host::ReportFailed{"No."}};
         },
         std::nullopt, Page::Settings, true, report, false, true},
        {"sending",
         [](auto& v, auto id) {
             v.report = {id, host::ReportSending{}};
         },
         std::nullopt, Page::Settings, true, report, true, true},
        {"sent for another report",
         [](auto& v, auto id) {
             // Adding 1000 makes an id that cannot equal the pending one, so this answer is
             // ignored although it says sent.
             v.report = {id + 1000, host::ReportSent{}};
         },
         std::nullopt, Page::Settings, true, report, true, true},
    };
    for (const Case& c : cases) {
        native_ui::NativeUi& ui = make(signed_in_view());
        ui.set_page(Page::Settings);
        ui.set_open_selector(native_ui::OpenSelector{selector::SelectorKind::Theme, 1});
        ui.code_field().set_text("123456");
        ui.browser_code_field().set_text("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
        ui.report_field().set_text(report);
        // The submit comes after the text is in the field and before the optional edit, so the
        // pending report stands for the first words and the edit counts as newer.
        ui.submit_feedback();
        ASSERT_TRUE(ui.pending_report().has_value()) << c.name;
        const std::uint64_t id = ui.pending_report()->request_id;
        if (c.edited_report)
            ui.report_field().set_text(*c.edited_report);

        // Starting from the held record, not from a new signed_in_view(), makes the row's change
        // the one difference between the two snapshots.
        host::HostViewState next = ui.state();
        c.change(next, id);
        ui.apply_state(next);

        EXPECT_EQ(ui.page(), c.page) << c.name;
        EXPECT_EQ(ui.open_selector().has_value(), c.selector_open) << c.name;
        EXPECT_EQ(ui.report_field().text(), c.report_text) << c.name;
        EXPECT_EQ(ui.pending_report().has_value(), c.report_pending) << c.name;
        EXPECT_EQ(ui.code_field().text().empty(), !c.codes_kept) << c.name;
        EXPECT_EQ(ui.browser_code_field().text().empty(), !c.codes_kept) << c.name;
        EXPECT_EQ(ui.state(), next) << c.name;
    }
}

// Equal words are not enough to match an answer to a report. The field holds the submitted words
// again, yet the id belongs to a report that the account change already dropped, so the field must
// keep its text.
TEST_F(RootViewTest, ALateSentForTheOldAccountChangesNothing) {
    native_ui::NativeUi& ui = make(signed_in_view());
    ui.report_field().set_text("It crashed");
    ui.submit_feedback();
    const std::uint64_t id = ui.pending_report()->request_id;
    ui.set_focus_report_requested(true);

    ui.apply_state(signed_in_view("acct-2"));
    EXPECT_EQ(ui.report_field().text(), "");
    EXPECT_FALSE(ui.focus_report_requested());

    ui.report_field().set_text("It crashed");  // the new account types the same words
    host::HostViewState late = ui.state();
    late.report = {id, host::ReportSent{}};
    ui.apply_state(late);
    EXPECT_EQ(ui.report_field().text(), "It crashed");
    EXPECT_FALSE(ui.pending_report().has_value());
}

// The theme chosen in the view waits under sequence 7. A snapshot below 7 may not overwrite the
// choice; the snapshot that reaches 7 ends the wait and its own theme applies, even one that
// differs from the choice, here Light against Dark.
TEST_F(RootViewTest, APendingThemeHoldsUntilTheHostReachesItsSequence) {
    host::HostViewState view = signed_in_view();
    view.preferences.theme_sequence = 5;
    native_ui::NativeUi& ui = make(view);
    EXPECT_EQ(ui::appearance_override(), std::nullopt);  // System follows the system
    ui.set_pending_theme(native_ui::PendingTheme{7, host::Theme::Dark, true});

    host::HostViewState older = view;
    older.preferences.theme_sequence = 6;
    older.preferences.theme = host::Theme::System;
    older.preferences.explicit_dark = false;
    ui.apply_state(older);
    // The held record now differs from the snapshot: it says Dark and explicitly dark where the
    // snapshot says System and not dark.
    EXPECT_EQ(ui.state().preferences.theme, host::Theme::Dark);
    EXPECT_TRUE(ui.state().preferences.explicit_dark);
    EXPECT_TRUE(ui.pending_theme().has_value());
    EXPECT_EQ(ui::appearance_override(), std::optional<bool>(true));
    // The host's sequence is taken over even while its theme is withheld.
    EXPECT_EQ(ui.theme_sequence(), 6U);

    host::HostViewState reached = view;
    reached.preferences.theme_sequence = 7;
    reached.preferences.theme = host::Theme::Light;
    ui.apply_state(reached);
    EXPECT_EQ(ui.state().preferences.theme, host::Theme::Light);
    EXPECT_FALSE(ui.pending_theme().has_value());
    EXPECT_EQ(ui::appearance_override(), std::optional<bool>(false));
    EXPECT_EQ(ui.theme_sequence(), 7U);
}

// Follows one introduction through loading, open, saving, failed and saved. While
// page_after_introduction() has a value a save is under way, and a further press sends nothing.
TEST_F(RootViewTest, IntroductionOpensWaitsAndCloses) {
    host::HostViewState pending = signed_in_view();
    pending.preferences.onboarding = host::OnboardingPending{"Loading"};
    native_ui::NativeUi& ui = make(pending);
    EXPECT_FALSE(ui.introduction_open());

    host::HostViewState known = pending;
    known.preferences.onboarding = host::OnboardingKnown{false};
    ui.apply_state(known);
    EXPECT_TRUE(ui.introduction_open());
    EXPECT_FALSE(ui.clock_runs());

    // Continue on the settings page: the page waits for the host's save.
    ui.set_page(Page::Settings);
    ui.finish_introduction();
    ASSERT_EQ(sent().size(), 1U);
    EXPECT_TRUE(holds<host::UiCommand::CompleteOnboarding>(sent()[0]));
    EXPECT_EQ(ui.page_after_introduction(), Page::Settings);
    ui.finish_introduction();  // a second press while saving
    EXPECT_EQ(sent().size(), 1U);

    // The save failed: the introduction stays, nothing waits any more.
    host::HostViewState failed = known;
    failed.preferences.onboarding = host::OnboardingFailed{"Could not save."};
    ui.apply_state(failed);
    EXPECT_TRUE(ui.introduction_open());
    EXPECT_FALSE(ui.page_after_introduction().has_value());

    // Pressed again, and the same record arrives: only the waiting page
    // moved, which still redraws.
    ui.finish_introduction();
    const auto redraws = ui.redraws();
    // This snapshot equals the held record and would normally be dropped; releasing the waiting
    // page is what makes it redraw.
    ui.apply_state(failed);
    EXPECT_FALSE(ui.page_after_introduction().has_value());
    EXPECT_EQ(ui.redraws(), redraws + 1);

    // The application asks for the overview while a page waits; the save
    // then lands and the introduction closes onto that page.
    ui.finish_introduction();
    // The press had recorded Settings as the waiting page; this call moves both the current page
    // and the waiting one to the overview.
    ui.show_page(Page::Overview);
    EXPECT_EQ(ui.page(), Page::Overview);
    EXPECT_EQ(ui.page_after_introduction(), Page::Overview);
    // Moves the current page away, so that the overview seen after the save can only come from the
    // waiting page.
    ui.set_page(Page::Settings);
    host::HostViewState done = known;
    done.preferences.onboarding = host::OnboardingKnown{true};
    ui.apply_state(done);
    EXPECT_FALSE(ui.introduction_open());
    EXPECT_EQ(ui.page(), Page::Overview);
    EXPECT_TRUE(ui.clock_runs());

    // Known and not complete from the start opens it at once.
    EXPECT_TRUE(make(known).introduction_open());
}

TEST_F(RootViewTest, AnEqualSnapshotIsDroppedWithoutARedraw) {
    host::HostViewState view = signed_in_view();
    view.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(
        {{host::RankCrestArtwork{"GOLD"}, host::SharedImage("png")}});
    native_ui::NativeUi& ui = make(view);
    ui.code_field().set_text("123456");
    const auto redraws = ui.redraws();
    const auto changes = ui.state_changes();

    // Equal by content, not shared: still equal.
    host::HostViewState copy = view;
    // A second map with its own image of the same bytes; a comparison of pointers would call the
    // two records different.
    copy.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(
        {{host::RankCrestArtwork{"GOLD"}, host::SharedImage("png")}});
    ui.apply_state(copy);
    EXPECT_EQ(ui.redraws(), redraws);
    EXPECT_EQ(ui.state_changes(), changes);
    EXPECT_EQ(ui.code_field().text(), "123456");

    host::HostViewState changed = view;
    changed.notice = "Something failed.";
    ui.apply_state(changed);
    EXPECT_EQ(ui.redraws(), redraws + 1);
    EXPECT_EQ(ui.state_changes(), changes + 1);
    EXPECT_EQ(ui.code_field().text(), "123456");  // the account block did not change
}

// The account block drives the fields: a sent code fills the email field with its address and
// locks it, and busy disables the fields. The language sets their labels. This holds for the first
// record at construction and for a snapshot applied later.
TEST_F(RootViewTest, FieldsFollowTheAccountBlock) {
    host::HostViewState view = signed_in_view();
    view.account.phase = host::AccountPhase::CodeSent;
    view.account.code_sent_to = "ann@example.com";
    view.account.busy = true;
    view.preferences.language = resources::Language::Portuguese;
    native_ui::NativeUi& ui = make(view);
    EXPECT_EQ(ui.email_field().text(), "ann@example.com");
    EXPECT_TRUE(ui.email_field().read_only());
    EXPECT_TRUE(ui.email_field().disabled());
    EXPECT_TRUE(ui.code_field().disabled());
    EXPECT_TRUE(ui.browser_code_field().disabled());
    EXPECT_EQ(ui.email_field().label(),
              resources::localize(resources::Language::Portuguese, "native.email").for_view());

    host::HostViewState browser = view;
    browser.account.phase = host::AccountPhase::BrowserPending;
    // With the address gone and the phase changed, the email field is unlocked but not emptied.
    browser.account.code_sent_to.reset();
    browser.preferences.language = resources::Language::English;
    ui.apply_state(browser);
    EXPECT_FALSE(ui.email_field().read_only());
    EXPECT_TRUE(ui.email_field().disabled());
    EXPECT_FALSE(ui.browser_code_field().disabled());  // busy, but the browser code is awaited
    EXPECT_EQ(ui.email_field().text(), "ann@example.com");
    EXPECT_EQ(ui.report_field().label(),
              resources::localize(resources::Language::English, "native.reportProblemMessage")
                  .for_view());
}

// A refresh is due at once when the shown account is not the one last refreshed or no time is
// recorded. Otherwise the wait is 300 s with the overview loaded and 5 s without, and both limits
// count as reached on the exact second.
TEST(RefreshDue, Table) {
    const base::MonoTime t0{std::chrono::seconds(1000)};
    struct Case {
        const char* name;
        // In order: the account now shown, the account last refreshed, and the time of that
        // refresh.
        native_ui::RefreshBook book;
        bool loaded;
        std::chrono::seconds since;
        bool due;
    };
    const std::optional<std::string> a = "acct-1";
    const std::optional<std::string> b = "acct-2";
    const std::vector<Case> cases = {
        {"never refreshed", {a, std::nullopt, std::nullopt}, true, 0s, true},
        {"refreshed for no account", {a, std::nullopt, t0}, true, 0s, true},
        {"another account", {b, a, t0}, true, 0s, true},
        {"same account, at once", {a, a, t0}, true, 0s, false},
        {"same account, no time yet", {a, a, std::nullopt}, true, 0s, true},
        {"loaded, 299 s", {a, a, t0}, true, 299s, false},
        {"loaded, 300 s", {a, a, t0}, true, 300s, true},
        {"not loaded, 4 s", {a, a, t0}, false, 4s, false},
        {"not loaded, 5 s", {a, a, t0}, false, 5s, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(native_ui::refresh_due(c.book, c.loaded, t0 + c.since), c.due) << c.name;
}

// A section counts as loaded when it has an answer to show, and an empty result or a note is one.
// Loading, a failure and the sign-in message are not, and one such section is enough to make the
// whole overview not loaded.
TEST(OverviewLoaded, NeedsAllThreeSections) {
    host::HostViewState view;
    view.playtime = host::PlaytimeEmpty{"None."};
    view.workouts = host::WorkoutsNote{"Noted."};
    view.standings = host::StandingsNote{"Noted."};
    EXPECT_TRUE(native_ui::overview_loaded(view));
    view.standings = host::StandingsLoading{"…"};
    EXPECT_FALSE(native_ui::overview_loaded(view));
    view.standings = host::StandingsLoaded{};
    view.workouts = host::WorkoutsMessage{"Sign in."};
    EXPECT_FALSE(native_ui::overview_loaded(view));
    view.workouts = host::WorkoutsEmpty{"None."};
    view.playtime = host::PlaytimeFailed{"No."};
    EXPECT_FALSE(native_ui::overview_loaded(view));
}

// The view itself records the account and time of a refresh, and activating the window asks again
// through the same rule.
TEST_F(RootViewTest, RefreshSendsOnlyWhenDueAndRecordsIt) {
    native_ui::NativeUi& ui = make(signed_in_view());
    ui.refresh_overview_if_due(clock_.mono());
    EXPECT_TRUE(sent().empty());  // the overview shows no account yet

    ui.set_overview_account_key("acct-1");
    ui.refresh_overview_if_due(clock_.mono());
    ASSERT_EQ(sent().size(), 1U);
    ASSERT_TRUE(holds<host::UiCommand::Refresh>(sent()[0]));
    EXPECT_FALSE(std::get<host::UiCommand::Refresh>(sent()[0].value).manual);
    EXPECT_EQ(ui.refresh_book().refreshed_account_key, "acct-1");
    EXPECT_EQ(ui.refresh_book().refreshed_at, clock_.mono());

    // Nothing is loaded in the initial record: a retry after 5 s.
    clock_.advance(4s);
    ui.on_window_activation_change(true);
    EXPECT_EQ(sent().size(), 1U);
    // 4 s plus 1 s reaches the 5 s limit exactly.
    clock_.advance(1s);
    ui.on_window_activation_change(true);
    EXPECT_EQ(sent().size(), 2U);
}

// The view shares reset_counter() with whoever needs to cancel a press under way. It keeps the
// last count it saw in control_state().seen and drops the press when the two differ: here the
// press began at 0 and the release finds 1.
TEST_F(RootViewTest, APressIsDroppedWhenTheCancelCountMoves) {
    using titlebar::ControlKind;
    native_ui::NativeUi& ui = make(signed_in_view());
    const auto redraws = ui.redraws();
    EXPECT_FALSE(ui.press_window_control(ControlKind::Close, true, true));
    EXPECT_EQ(ui.redraws(), redraws + 1);
    ++*ui.reset_counter();  // the window lost activation meanwhile
    EXPECT_FALSE(ui.release_window_control(ControlKind::Close, true, true, true));
    EXPECT_FALSE(ui.control_state().pressed.has_value());
    // The new count is remembered, so the next press is not cancelled by the same interruption.
    EXPECT_EQ(ui.control_state().seen, 1U);

    // Without the interruption the same press and release is a click.
    EXPECT_FALSE(ui.press_window_control(ControlKind::Close, true, true));
    EXPECT_TRUE(ui.release_window_control(ControlKind::Close, true, true, true));
    // A hover that changes nothing does not redraw.
    const auto settled = ui.redraws();
    EXPECT_FALSE(ui.hover_window_control(ControlKind::Close, false, true));
    EXPECT_EQ(ui.redraws(), settled);
}

// A fixed theme hides the system's appearance, but the view still records it, so a change to the
// System theme shows the latest appearance at once.
TEST_F(RootViewTest, SystemAppearanceShowsOnlyUnderTheSystemTheme) {
    host::HostViewState view = signed_in_view();
    view.preferences.theme = host::Theme::Light;  // light
    native_ui::NativeUi& ui = make(view);
    EXPECT_EQ(ui::appearance_override(), std::optional<bool>(false));
    auto redraws = ui.redraws();
    appearance_->set(true);  // heard while the override holds
    EXPECT_TRUE(ui.system_dark());
    EXPECT_EQ(ui.redraws(), redraws);
    EXPECT_FALSE(ui.field_dark());

    view.preferences.theme = host::Theme::System;
    view.preferences.explicit_dark = false;
    ui.apply_state(view);
    EXPECT_EQ(ui::appearance_override(), std::nullopt);
    // Dark comes from the change heard earlier, under the Light override; no new event was sent.
    EXPECT_TRUE(ui.field_dark());
    ui.set_pending_theme(native_ui::PendingTheme{9, host::Theme::System, true});
    redraws = ui.redraws();
    appearance_->set(false);
    EXPECT_FALSE(ui.system_dark());
    EXPECT_FALSE(ui.state().preferences.explicit_dark);
    // The pending theme is corrected along with the record. Left at true, it would be written over
    // the next snapshot still below sequence 9.
    EXPECT_FALSE(ui.pending_theme()->dark);
    EXPECT_EQ(ui.redraws(), redraws + 1);
}

// The session clock runs while the window is visible and the overview is the current page; losing
// either one stops it.
TEST_F(RootViewTest, HidingStopsTheClockAndClosesTheDropdown) {
    host::HostViewState view = signed_in_view();
    view.current_session = host::CurrentSessionView{};
    view.current_session->clock = host::SessionClockAnchor{{10, 0}, clock_.mono()};
    native_ui::NativeUi& ui = make(view);
    ui.update_clock();
    EXPECT_TRUE(ui.session_clock()->running());

    ui.set_open_selector(native_ui::OpenSelector{selector::SelectorKind::Language, 0});
    // The argument is true for hidden, not for visible.
    ui.on_window_visibility_change(true);
    EXPECT_FALSE(ui.session_clock()->running());
    EXPECT_FALSE(ui.open_selector().has_value());

    ui.set_page(Page::Settings);
    ui.on_window_visibility_change(false);
    EXPECT_FALSE(ui.session_clock()->running());  // not on the overview
    // The page change restarts the clock by itself; no call to update_clock() is needed.
    ui.set_page(Page::Overview);
    EXPECT_TRUE(ui.session_clock()->running());
}

TEST_F(RootViewTest, WindowObserversReachTheRootUntilItGoes) {
    std::shared_ptr<native_ui::NativeUi> root;
    auto window = ui::Window::open({}, [&](ui::Window& w) {
        root = std::make_shared<native_ui::NativeUi>(signed_in_view(), recorder_, &w);
        return root;
    });
    ASSERT_TRUE(window.has_value()) << window.error();
    EXPECT_TRUE(root->window_shown());  // the first show was heard
    root->set_open_selector(native_ui::OpenSelector{selector::SelectorKind::Theme, 2});
    (*window)->widget()->hide();
    EXPECT_FALSE(root->window_shown());
    EXPECT_FALSE(root->open_selector().has_value());

    // The window outlives its root here: a late event reaches nothing.
    root.reset();
    (*window)->show();
    // Destroys the window explicitly, so its teardown runs while the test's pointer to the root is
    // already empty.
    window->reset();
}

}  // namespace root_view_test
}  // namespace
