// The view-state writers on a live host whose worker stands idle: when they
// wake the window, the generation guard, a poisoned lock, and the rules of
// the notice's tracking diagnostics, the sign-in methods, corrections and
// artwork.
#include "native-app/host/overview/overview_writers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native-app/host/account/account_writers.hpp"
#include "native-app/host/writers_fixture.hpp"

namespace {
namespace overview_writers_test {

using host::HostViewState;
using host_fixture::HostFixture;
using writers_fixture::Writers;

// A wake-up is asked for when a write changes the view state, and reading wakes() resets the
// count. Each expected number therefore covers the writes since the last reading.
TEST_F(Writers, WakeOnlyOnChangeCoalesceAndRefuseStaleOrPoisoned) {
    host::show_standings_loading(f.cells());
    EXPECT_EQ(f.wakes(), 1);
    host::show_standings_loading(f.cells());  // already says so
    EXPECT_EQ(f.wakes(), 0);

    host::show_standings_error(f.cells(), "Standings unavailable.");
    host::show_connection_failed(f.cells(), "Down.");
    EXPECT_EQ(f.wakes(), 1);  // one pending wake-up covers both
    EXPECT_EQ(f.stored().standings,
              host::StandingsState(host::StandingsFailed{"Standings unavailable."}));
    EXPECT_EQ(f.stored().connection_text, "Down.");

    const std::uint64_t current = generation();
    // Taken before the generation moves, so the comparison below shows that the refused writers
    // left no part of their data behind.
    const HostViewState before = f.stored();
    // Stands for an account change while a request was under way. Results that still carry the old
    // number are now stale.
    f.cells().account_generation.store(current + 1);
    host::WorkoutRow row;
    row.id = "w-1";
    // A stale result is refused with false, which tells the caller that its rows were not shown.
    // Without the guard, one account's workouts could appear under another.
    EXPECT_FALSE(host::apply_workouts_page(f.cells(), current, std::nullopt, {row}, false));
    EXPECT_FALSE(host::store_standings_rows(f.cells(), current, host::StandingsLoaded{}));
    EXPECT_FALSE(host::account_request_current(f.cells(), current));
    EXPECT_EQ(f.stored(), before);
    EXPECT_EQ(f.wakes(), 0);

    // Current, but unchanged: applied without a wake-up.
    EXPECT_TRUE(host::account_request_current(f.cells(), current + 1));
    EXPECT_TRUE(host::apply_workouts_page(f.cells(), current + 1, 9, {row}, false));
    EXPECT_EQ(f.wakes(), 1);
    EXPECT_EQ(f.stored().workouts,
              host::WorkoutsState(host::WorkoutsLoaded{{row}, std::optional<std::uint64_t>(9)}));

    // With the lock poisoned, writers must neither throw nor wake the window. Those that return a
    // result report false, even for the current generation.
    f.cells().view_state.poison_for_test();
    host::show_connection_offline(f.cells());
    EXPECT_FALSE(host::show_workouts_error(f.cells(), current + 1, "No."));
    EXPECT_FALSE(
        host::check_recognition_command(f.cells(), host::ApplicationKey{"Game.exe", 1, 2}));
    EXPECT_EQ(f.wakes(), 0);
}

TEST_F(Writers, WorkoutsPagesWithoutRowsSayEmptyForTheFirstAndOlderPages) {
    // The last argument tells an older page from the first one and so picks the sentence. The 4 is
    // dropped, since an empty state has no place for it.
    EXPECT_TRUE(host::apply_workouts_page(f.cells(), generation(), 4, {}, false));
    EXPECT_EQ(f.stored().workouts,
              host::WorkoutsState(host::WorkoutsEmpty{"No validated workouts yet."}));
    EXPECT_TRUE(host::apply_workouts_page(f.cells(), generation(), std::nullopt, {}, true));
    EXPECT_EQ(f.stored().workouts,
              host::WorkoutsState(host::WorkoutsEmpty{"No older validated workouts."}));
    // The week is regrouped at the host clock's now: seven days.
    EXPECT_EQ(f.stored().playtime_days.size(), 7u);
}

TEST_F(Writers, TrackingDiagnosticsInTheNotice) {
    const std::string not_queued =
        "The tracking control was not queued. Wait for the native host and retry.";
    // One row follows a notice through two steps: the text at the start, the text after a control
    // could not be queued, and the text once a new control begins.
    struct Case {
        std::optional<std::string> notice;
        std::optional<std::string> after_not_queued;
        std::optional<std::string> after_begin;
    };
    // The notice can hold an unrelated message and a tracking diagnostic with a blank line between
    // them. In the last row everything from "Tracking control: " on is cut, leaving "Busy.", and
    // the new diagnostic is added behind it. Where nothing but a diagnostic was there, beginning a
    // control leaves no notice at all, not an empty string.
    const std::vector<Case> cases = {
        {std::nullopt, "Tracking control: " + not_queued, std::nullopt},
        {"Desktop preferences could not be read.",
         "Desktop preferences could not be read.\n\nTracking control: " + not_queued,
         "Desktop preferences could not be read."},
        // An old diagnostic is replaced, never stacked.
        {"Tracking control: old", "Tracking control: " + not_queued, std::nullopt},
        {"Busy.\n\nTracking control: old", "Busy.\n\nTracking control: " + not_queued, "Busy."},
    };
    for (const Case& c : cases) {
        set([&](HostViewState& s) {
            s.notice = c.notice;
            s.recognition_status = host::RecognitionStatusView{};
            // Starts as busy so that the failed control has to clear it. If it stayed set, the
            // window would show a control that never ends.
            s.recognition_status->tracking_busy = true;
        });
        host::tracking_control_not_queued(f.cells());
        const HostViewState failed = f.stored();
        EXPECT_EQ(failed.notice, c.after_not_queued) << c.notice.value_or("(none)");
        EXPECT_FALSE(failed.recognition_status->tracking_busy);
        // The detail holds the bare sentence; the prefix belongs to the notice, where it separates
        // the diagnostic from other text.
        EXPECT_EQ(failed.recognition_status->detail, not_queued);

        // Runs on the state the failure left behind, so it has to remove the diagnostic just
        // written and keep the unrelated part.
        host::begin_tracking_control(f.cells());
        const HostViewState begun = f.stored();
        EXPECT_EQ(begun.notice, c.after_begin) << c.notice.value_or("(none)");
        EXPECT_TRUE(begun.recognition_status->tracking_busy);
        EXPECT_FALSE(begun.recognition_status->detail);
    }

    // Without a tracking control only the notice changes.
    set([](HostViewState& s) {
        s.notice.reset();
        s.recognition_status.reset();
    });
    // There is no status that could be marked as busy, so the call changes nothing and does not
    // wake the window.
    host::tracking_control_busy(f.cells());
    EXPECT_EQ(f.wakes(), 0);
    host::tracking_control_not_queued(f.cells());
    // The writer does not create a status to hold the detail, so the notice is the one place that
    // shows the failure.
    EXPECT_FALSE(f.stored().recognition_status);
    EXPECT_EQ(f.stored().notice, "Tracking control: " + not_queued);
}

TEST(WriterSignInMethods, TheConfigurationAndTheCoreDecideEachMethod) {
    // The base configuration allows everything, and each case then takes away one thing, so a
    // missing method can be traced to that one change.
    backend::AppConfig config;
    config.email_otp_enabled = true;
    config.riot_oauth_sign_in_enabled = true;
    config.desktop_auth = backend::DesktopAuth{1, true, true, true, true};
    config.desktop_movement_steps = backend::DesktopMovementStepsCapability{1};

    struct Case {
        const char* name;
        std::function<void(backend::AppConfig&)> change;
        // Whether the core can receive browser callbacks. Google, Riot and Apple sign-in need
        // them, while e-mail does not.
        bool browser;
        std::array<bool, 4> methods;  // e-mail, Google, Riot, Apple
        bool sharing;
    };
    // Empty braces for the methods mean four times false. With section version 2, or without the
    // section, even e-mail is off although its global switch is still on: a method needs a section
    // of version 1 as well as its switch. The steps capability is judged separately and does not
    // affect sign-in.
    const std::vector<Case> cases = {
        {"all", [](auto&) {}, true, {true, true, true, true}, true},
        {"no callbacks: e-mail only", [](auto&) {}, false, {true, false, false, false}, true},
        {"section version 2", [](auto& c) { c.desktop_auth->version = 2; }, true, {}, true},
        {"no section", [](auto& c) { c.desktop_auth.reset(); }, true, {}, true},
        {"e-mail switched off globally",
         [](auto& c) { c.email_otp_enabled = false; },
         true,
         {false, true, true, true},
         true},
        {"Riot switched off globally",
         [](auto& c) { c.riot_oauth_sign_in_enabled = false; },
         true,
         {true, true, false, true},
         true},
        {"steps version 2",
         [](auto& c) { c.desktop_movement_steps->version = 2; },
         true,
         {true, true, true, true},
         false},
    };
    for (const Case& c : cases) {
        // A copy for each case, so a change does not carry over into the next one.
        backend::AppConfig changed = config;
        c.change(changed);
        HostViewState state = HostViewState::initial(true);
        // Set beforehand so that its removal can be seen. When sharing is not supported, the
        // message must stay, since it is still true.
        state.walking_pad.sharing_message = std::string(host::kSharingUnavailableKey);
        host::apply_connection_ready(state, changed, c.browser);
        const host::AccountPanel& a = state.account;
        EXPECT_EQ((std::array<bool, 4>{a.email_sign_in_available, a.google_sign_in_available,
                                       a.riot_sign_in_available, a.apple_sign_in_available}),
                  c.methods)
            << c.name;
        EXPECT_EQ(state.connection, host::ConnectionState::Connected);
        EXPECT_EQ(state.connection_text, "Production connected");
        EXPECT_EQ(state.walking_pad.sharing_supported, c.sharing) << c.name;
        // The "unavailable" message goes once the service offers sharing.
        EXPECT_EQ(state.walking_pad.sharing_message.has_value(), !c.sharing) << c.name;
    }
}

TEST_F(Writers, CorrectionsOneAtATimeWhileListed) {
    const host::ApplicationKey game{"Game.exe", 10, 20};
    const host::ApplicationKey other{"Other.exe", 11, 21};
    EXPECT_FALSE(host::check_recognition_command(f.cells(), game));  // not listed yet

    host::RecognitionLoaded listed;
    // An earlier notice about another app, there to show that a new correction clears it whichever
    // app it was about.
    listed.correction_notice = host::CorrectionNotice{other, "Earlier."};
    set([&](HostViewState& s) { s.recognition = listed; });
    // Despite its name this call also writes: it marks the app as pending, which changes the state
    // and wakes the window.
    EXPECT_TRUE(host::check_recognition_command(f.cells(), game));
    EXPECT_EQ(f.wakes(), 1);
    const HostViewState before = f.stored();
    // One pending correction blocks a second, even for another app. The refusal leaves the pending
    // one as it is.
    EXPECT_FALSE(host::check_recognition_command(f.cells(), other));
    EXPECT_EQ(f.stored(), before);
    EXPECT_EQ(f.wakes(), 0);
    const auto& pending = std::get<host::RecognitionLoaded>(before.recognition);
    EXPECT_EQ(pending.pending_correction, game);
    EXPECT_FALSE(pending.correction_notice);

    // A refusal for another account's queue time, and only for this key.
    host::refuse_stale_correction(f.cells(), 1, 1, game);
    // The first call has equal generations, so the correction is not stale. In this one they
    // differ, but the pending correction is for game and not for other. Both must do nothing, or a
    // late refusal could cancel the wrong correction.
    host::refuse_stale_correction(f.cells(), 1, 2, other);
    EXPECT_EQ(f.wakes(), 0);
    // Now the generations differ and the key matches. The pending mark is removed, so a new
    // correction can be made, and the notice tells the user why this one was not saved.
    host::refuse_stale_correction(f.cells(), 1, 2, game);
    const HostViewState after = f.stored();
    const auto& refused = std::get<host::RecognitionLoaded>(after.recognition);
    EXPECT_FALSE(refused.pending_correction);
    EXPECT_EQ(refused.correction_notice,
              (host::CorrectionNotice{
                  game, "Account changed. Review the app again before saving this correction."}));
}

TEST_F(Writers, AnArtworkBatchReplacesAStoredPictureAndSkipsFailures) {
    const host::ArtworkKey crest = host::RankCrestArtwork{"GOLD"};
    const host::ArtworkKey portrait = host::CompanionArtwork{"c-1", "Pengu"};
    host::apply_artwork_batch(f.cells(), {{crest, host::SharedImage("old")}});
    // The batch has a new picture for a stored key and a failed load for a new one. The first
    // replaces the old bytes, and the second is skipped without an empty entry.
    host::apply_artwork_batch(f.cells(),
                              {{crest, host::SharedImage("new")}, {portrait, std::nullopt}});
    const auto& stored = f.stored().standings_artwork.get();
    // One entry shows both rules: the crest was replaced, not added twice, and the failed portrait
    // left nothing behind.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(crest).bytes(), "new");
    f.wakes();
    // A batch made up of failures changes nothing, so there is no reason to wake the window.
    host::apply_artwork_batch(f.cells(), {{portrait, std::nullopt}});
    EXPECT_EQ(f.wakes(), 0);
}

}  // namespace overview_writers_test
}  // namespace
