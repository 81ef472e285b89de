/*
 * Runs the handlers behind the window's commands one at a time against a background host and
 * checks what each leaves in the view state, the settings store and the host's cells. A test seeds
 * its situation with edit(), become() or direct stores to the cells, runs one handler task to its
 * end through the fixture, and then reads a copy with stored(). For commands tied to an account,
 * the number passed last is the account generation they were queued under; the live generation
 * sits in a cell, and a difference between the two marks a command that arrived too late.
 */
#include "native-app/host/command_groups.hpp"

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "native-app/host/account/account_commands.hpp"
#include "native-app/host/account/report_commands.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-app/host/preferences/preference_commands.hpp"

namespace {
namespace command_groups_test {

using context_fixture::ContextFixture;

const host::ApplicationKey kKey{"Walk.exe", 100, 10};

// The correction was marked pending under one generation and is handled under a later one. It must
// not be saved for the new account, so the pending mark goes away and a notice takes its place.
TEST(CommandGroups, CorrectionQueuedUnderAnotherAccountAsksForAReview) {
    ContextFixture f;
    f.edit([](host::HostViewState& state) {
        host::RecognitionLoaded loaded;
        loaded.pending_correction = kKey;
        state.recognition = loaded;
    });
    // Signed out and in again after the window queued it.
    const std::uint64_t queued = f.cells().account_generation.load();
    // Two steps stand for one sign-out and one sign-in. The handler still receives `queued`, so
    // the two numbers differ by 2 when it runs.
    f.cells().account_generation.store(queued + 2);
    f.run(host::handle_correction_command(f.context(), host::UiCommand::CorrectRecognition{0, kKey},
                                          queued));
    const auto state = f.stored();
    // std::get throws if the handler replaced the loaded recognition with another alternative, so
    // this line also checks that the list stayed loaded.
    const auto& loaded = std::get<host::RecognitionLoaded>(state.recognition);
    EXPECT_FALSE(loaded.pending_correction);
    ASSERT_TRUE(loaded.correction_notice);
    EXPECT_EQ(loaded.correction_notice->message,
              "Account changed. Review the app again before saving this correction.");
}

TEST(CommandGroups, OpenAtLoginNeedsTheInstalledIdentity) {
    ContextFixture f;
    // The busy mark is what the window would have set when it sent the command. A refusal has to
    // clear it again, or the control would stay busy with no answer to come.
    f.edit([](host::HostViewState& state) { state.preferences.open_at_login_busy = true; });
    f.run(host::handle_preference_command(f.context(), host::UiCommand::SetOpenAtLogin{1}, 0));
    const auto state = f.stored();
    EXPECT_EQ(state.notice, std::optional<base::Text>(host::kStartupChangeRefused));
    EXPECT_FALSE(state.preferences.open_at_login_busy);
    EXPECT_FALSE(state.preferences.open_at_login);
}

// Each change has to arrive twice, in the view state that the window reads and in the store that
// outlives it.
TEST(CommandGroups, ThemeAndIntroductionReachTheSettingsTable) {
    ContextFixture f;
    f.run(host::handle_preference_command(f.context(),
                                          host::UiCommand::SetTheme{host::Theme::Dark, 4}, 0));
    EXPECT_EQ(f.stored().preferences.theme, host::Theme::Dark);
    EXPECT_EQ(f.stored().preferences.theme_sequence, 4u);
    auto store = *services::shared_handle(f.core.core);
    // The outer star unwraps the read's result and leaves an optional. Dark is stored as false
    // under the light key, while System below leaves no value there, so "not light" and "not
    // chosen" stay apart.
    EXPECT_EQ(*store->read_setting(local_store::setting_keys::kThemeLight), false);
    f.run(host::handle_preference_command(f.context(),
                                          host::UiCommand::SetTheme{host::Theme::System, 5}, 0));
    EXPECT_EQ(*store->read_setting(local_store::setting_keys::kThemeLight), std::nullopt);

    f.run(host::handle_preference_command(f.context(), host::UiCommand::CompleteOnboarding{}, 0));
    EXPECT_EQ(*store->read_setting(local_store::setting_keys::kOnboardingComplete), true);
    EXPECT_EQ(f.stored().preferences.onboarding,
              host::OnboardingState(host::OnboardingKnown{true}));
}

TEST(CommandGroups, ADroppedSignInReplyShowsTheServiceUnavailable) {
    ContextFixture f;
    f.become(context_fixture::account("signed_out", std::nullopt));
    // Stands for the window's mark of a request in flight, which carries the generation of the
    // command. Both are 1 here and so is the last argument below, which makes the command current.
    f.cells().pending_account_request.store(1);
    f.cells().account_generation.store(1);
    // The fixture's account task drops sign-in requests unanswered.
    f.run(host::handle_account_command(f.context(),
                                       host::UiCommand::SendEmailCode{" Walker@Example.COM "}, 1));
    EXPECT_EQ(f.stored().account.message,
              std::optional<base::Text>(host::kAccountServiceUnavailable));
    EXPECT_EQ(f.cells().pending_account_request.load(), 0u);

    // A command of an older generation requests nothing, yet releases its
    // own mark.
    f.cells().pending_account_request.store(1);
    // The command still says 1 while the live generation is 2, so it is stale. The mark is also 1
    // and therefore its own, and it must return to 0 or the window would wait for good.
    f.cells().account_generation.store(2);
    f.run(host::handle_account_command(f.context(), host::UiCommand::ReconnectAccount{}, 1));
    EXPECT_EQ(f.cells().pending_account_request.load(), 0u);
}

TEST(CommandGroups, OfflinePreviewAnswersEverySignInWithTheOfflineNotice) {
    // The false makes the fixture start both the core and the host offline.
    ContextFixture f(false);
    f.run(host::handle_account_command(
        f.context(), host::UiCommand::SignInWithProvider{oauth::Provider::riot}, 0));
    EXPECT_EQ(f.stored().account.message, std::optional<base::Text>(host::kOfflineNotice));
}

// The window marked report 7 as sending for account "walker-1".
void sending_report(ContextFixture& f, host::AccountPhase phase) {
    // The handlers tested below report their outcome by replacing this sending state, so a report
    // still in ReportSending after the run would mean that no answer was written.
    f.edit([phase](host::HostViewState& state) {
        state.report = host::ReportStatus{7, host::ReportSending{}};
        state.account.phase = phase;
        state.account.profile = host::AccountProfile{false, "walker-1", "Walker", "w@example.com"};
    });
}

TEST(CommandGroups, ReportOfASignedOutAccountIsRefused) {
    ContextFixture f;
    sending_report(f, host::AccountPhase::SignedOut);
    const std::uint64_t generation = f.cells().account_generation.load();
    f.run(host::handle_report_or_sharing_command(
        f.context(), host::UiCommand::SubmitFeedback{7, "The pad lost steps."}, generation));
    // Building a whole ReportStatus and taking its state wraps the expected failure in the same
    // type as the stored one. The outer parentheses keep the macro from splitting the braces at
    // their commas.
    EXPECT_EQ(
        f.stored().report.state,
        (host::ReportStatus{7, host::ReportFailed{std::string(host::kReportSignInAgain)}}.state));
}

TEST(CommandGroups, ReportDroppedByTheAccountTaskIsCanceled) {
    ContextFixture f;
    f.become(context_fixture::account("authenticated", "walker-1"));
    sending_report(f, host::AccountPhase::Authenticated);
    const std::uint64_t generation = f.cells().account_generation.load();
    // The worker has mapped this account already.
    f.context().cached_account = host::CachedAccount{"walker-1", std::nullopt, generation};
    // The fixture's account task takes the report and drops its reply.
    f.run(host::handle_report_or_sharing_command(
        f.context(), host::UiCommand::SubmitFeedback{7, "The pad lost steps."}, generation));
    EXPECT_EQ(
        f.stored().report.state,
        (host::ReportStatus{7, host::ReportFailed{std::string(host::kReportCanceled)}}.state));
}

TEST(CommandGroups, ReportOnAFullAccountChannelIsBusy) {
    // The second argument makes the account task deaf: it holds its channel open but reads
    // nothing, so requests pile up instead of being dropped unanswered.
    ContextFixture f(true, true);
    f.become(context_fixture::account("authenticated", "walker-1"));
    sending_report(f, host::AccountPhase::Authenticated);
    const std::uint64_t generation = f.cells().account_generation.load();
    f.context().cached_account = host::CachedAccount{"walker-1", std::nullopt, generation};
    // Queues filler until the channel refuses one. This must come before the handler runs, so that
    // its own request finds no room and fails at once, unlike the canceled case above, where the
    // request was taken.
    context_fixture::fill_account_channel(f.cells().services);
    f.run(host::handle_report_or_sharing_command(
        f.context(), host::UiCommand::SubmitFeedback{7, "The pad lost steps."}, generation));
    EXPECT_EQ(
        f.stored().report.state,
        (host::ReportStatus{7, host::ReportFailed{"Account service is busy. Retry later."}}.state));
}

TEST(CommandGroups, SharingChangesOnlyForTheBlockTheWindowShowed) {
    ContextFixture f;
    f.become(context_fixture::account("authenticated", "walker-1"));
    f.edit([](host::HostViewState& state) {
        state.account.phase = host::AccountPhase::Authenticated;
        state.account.profile = host::AccountProfile{false, "walker-1", "Walker", "w@example.com"};
        state.walking_pad.sharing_account = 4;
        state.walking_pad.sharing_enabled = false;
    });
    // Read after the account is set, so it is the generation in force while the cases run.
    const std::uint64_t now = f.cells().account_generation.load();
    // The first row matches the seeded state in generation, sharing block 4 and account, and asks
    // for a real change from off to on. Each later row differs from it in one value, so a wrong
    // result points to the check that failed.
    const struct {
        const char* name;
        std::uint64_t dispatch;
        std::uint64_t sharing;
        const char* account;
        bool enable;
        bool allowed;
    } cases[] = {
        {"turning on", now, 4, "walker-1", true, true},
        {"turning off what is off", now, 4, "walker-1", false, false},
        {"the block was reloaded", now, 5, "walker-1", true, false},
        {"another account", now, 4, "walker-2", true, false},
        {"the account changed", now + 1, 4, "walker-1", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            host::sharing_change_allowed(f.cells(), c.dispatch, c.sharing, c.account, c.enable),
            c.allowed)
            << c.name;
}

}  // namespace command_groups_test
}  // namespace
