/*
 * Checks how an account state is written into the stored view: phase, message, code address,
 * report and walking-pad sharing. A mapping is handed the account generation it was read under and
 * is refused when that is not the current one in the cells. Most tests build a ContextFixture,
 * give it an account state or pass one straight to the function, run the function and then compare
 * what is stored. The phase table alone needs no fixture.
 */
#include "native-app/host/account/account_panel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-app/host/context_fixture.hpp"
#include "native-app/host/dispatch.hpp"

namespace {
namespace account_panel_test {

using context_fixture::account;
using context_fixture::ContextFixture;
using host::HostViewState;
using host::PanelPhase;
using host::ReportStatus;

TEST(AccountPanelPhase, StatusesMapToPhaseAndBusyAndTheOfflinePreviewIsAlwaysOfflinePreview) {
    struct Case {
        auth::AccountStatus status;
        PanelPhase online;
    };
    using P = host::AccountPhase;
    using S = auth::AccountStatus;
    const std::vector<Case> cases{
        {S::Authenticated, {P::Authenticated, false}},
        {S::OauthPending, {P::BrowserPending, true}},
        {S::OtpSent, {P::CodeSent, false}},
        {S::Error, {P::Error, false}},
        {S::Offline, {P::Error, false}},
        {S::Restoring, {P::SignedOut, true}},
        {S::SignedOut, {P::SignedOut, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(auth::to_text(c.status));
        EXPECT_EQ(host::panel_phase(c.status, true), c.online);
        // Offline, the phase is replaced but the busy flag stays that of the online case:
        // Restoring gives OfflinePreview with busy true, SignedOut gives it with busy false.
        EXPECT_EQ(host::panel_phase(c.status, false),
                  (PanelPhase{P::OfflinePreview, c.online.busy}));
    }
}

// A report in each state, then a new identity mapped over "acct-1".
TEST(AccountPanelMapping, ARiotOnlyChangeKeepsAFinishedReportAndFailsOneBeingSent) {
    struct Case {
        const char* name;
        ReportStatus report;
        std::optional<std::string> next_id;
        std::optional<std::string> next_puuid;
        ReportStatus expected;
    };
    // Both start from request id 4, and the comparison includes the id, so a failed report must
    // still carry 4.
    const ReportStatus sent{4, host::ReportSent{}};
    const ReportStatus sending{4, host::ReportSending{}};
    const std::vector<Case> cases{
        {"riot linked, sent", sent, "acct-1", "puuid-1", sent},
        {"riot linked, sending",
         sending,
         "acct-1",
         "puuid-1",
         {4, host::ReportFailed{std::string(host::kReportAccountChanged)}}},
        {"another account, sent", sent, "acct-2", std::nullopt, ReportStatus{}},
        {"same identity, sending", sending, "acct-1", std::nullopt, sending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        auto& context = f.context();
        // Makes "acct-1" without a Riot link the known identity. The report is put in only
        // afterwards, so that this first mapping cannot alter it.
        ASSERT_TRUE(host::map_account_status(context, account("authenticated", "acct-1"),
                                             f.cells().account_generation.load()));
        f.edit([&](HostViewState& s) { s.report = c.report; });
        // Read after the first mapping, which may itself have moved the generation; an older
        // number would be refused as stale.
        const std::uint64_t before = f.cells().account_generation.load();
        ASSERT_TRUE(host::map_account_status(
            context, account("authenticated", c.next_id, c.next_puuid), before));
        const auto s = f.stored();
        EXPECT_EQ(s.report, c.expected);
        // A new link or another account id moves the generation by one; the last row, with the
        // same id and no link, leaves it alone.
        const bool changed = c.next_puuid || c.next_id != "acct-1";
        EXPECT_EQ(f.cells().account_generation.load(), before + (changed ? 1 : 0));
        // The cached account must carry the generation after the change, not the one the mapping
        // was called with.
        EXPECT_EQ(context.cached_account->generation, f.cells().account_generation.load());
        EXPECT_EQ(s.account.profile->riot_linked, c.next_puuid.has_value());
    }
}

TEST(AccountPanelMapping, AStaleGenerationOrAPoisonedStateWritesNothing) {
    ContextFixture f;
    const std::uint64_t generation = f.cells().account_generation.load();
    // A generation one ahead of the current is refused as well as an older one would be: the two
    // must be equal. The empty cache shows that nothing was kept from the attempt.
    EXPECT_FALSE(
        host::map_account_status(f.context(), account("authenticated", "a"), generation + 1));
    EXPECT_FALSE(f.context().cached_account);
    // The generation is right this time, so only the poisoned view state can make the mapping
    // fail.
    f.cells().view_state.poison_for_test();
    EXPECT_FALSE(host::map_account_status(f.context(), account("authenticated", "a"), generation));
}

TEST(AccountPanelCodeSent, TheAddressShowsOnlyAfterTheServiceSentTheCode) {
    ContextFixture f;
    auto& context = f.context();
    const std::uint64_t g = f.cells().account_generation.load();
    // The call itself brought no error, hence the empty result, but the state is not "otp_sent"
    // and so the address is not stored.
    EXPECT_EQ(host::apply_code_sent(context, account("signed_out", std::nullopt),
                                    std::string("p@example.com"), g),
              std::nullopt);
    EXPECT_FALSE(f.stored().account.code_sent_to);

    host::apply_code_sent(context, account("otp_sent", std::nullopt), std::string("p@example.com"),
                          g);
    EXPECT_EQ(f.stored().account.code_sent_to, "p@example.com");
    EXPECT_EQ(f.stored().account.phase, host::AccountPhase::CodeSent);

    EXPECT_EQ(host::apply_code_sent(context, base::fail(std::string("Too many codes.")),
                                    std::string("x@example.com"), g),
              "Too many codes.");
    EXPECT_EQ(f.stored().account.message, "Too many codes.");
    EXPECT_EQ(f.stored().account.code_sent_to, "p@example.com");

    // Any other status forgets the address.
    host::map_account_status(context, account("signed_out", std::nullopt), g);
    EXPECT_FALSE(f.stored().account.code_sent_to);
}

// A request's error is written only if the account state read again afterwards leaves the panel
// unchanged. Otherwise the newer phase, profile or message wins over it.
TEST(AccountPanelResult, AnErrorIsHiddenWhenTheReRead) {
    struct Case {
        const char* name;
        auth::AccountState state;  // what the re-read finds
        bool shown;
    };
    const std::vector<Case> cases{
        {"left the panel as it was", account("signed_out", std::nullopt), true},
        {"changed the phase", account("error", std::nullopt), false},
        {"brought a profile", account("authenticated", "acct-1"), false},
        {"brought its own message",
         [] {
             auto state = account("signed_out", std::nullopt);
             state.message = "Session expired.";
             return state;
         }(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        // Maps the signed-out state first, so that the panel has a starting point to be compared
        // with.
        f.become(account("signed_out", std::nullopt));
        f.run(host::apply_account_state(f.context()));
        // Changes the account without mapping it, so the difference is first noticed by the
        // re-read inside apply_account_result.
        f.become(c.state);
        // Taken after the change above, so that the request's number is the current generation and
        // its result is not stale.
        const std::uint64_t request = f.cells().account_generation.load();
        f.cells().pending_account_request.store(request);
        f.run(host::apply_account_result(f.context(), request, std::string("Code expired.")));
        // The pending mark is cleared whether or not the error is shown.
        EXPECT_EQ(f.cells().pending_account_request.load(), 0u);
        EXPECT_EQ(f.stored().account.message == "Code expired.", c.shown);
    }
}

TEST(AccountPanelResult, AnOlderRequestLeavesANewerOnesMarkAndThePanel) {
    ContextFixture f;
    // Request 9 is pending when the result of 8 arrives. The mark may be cleared only by its own
    // request, or a late answer would free the slot under the newer one.
    f.cells().pending_account_request.store(9);
    const auto before = f.stored();
    f.run(host::apply_account_result(f.context(), 8, std::string("late")));
    EXPECT_EQ(f.cells().pending_account_request.load(), 9u);
    EXPECT_EQ(f.stored(), before);
}

TEST(AccountPanelRestoring, TheNoticeShowsOnlyWhileStillRestoring) {
    ContextFixture f;
    f.become(account("restoring", std::nullopt));
    const std::uint64_t g = f.cells().account_generation.load();
    // With a generation that is not the current one the notice is not written, although the
    // account is still restoring.
    f.run(host::show_account_restoring(f.context(), "slow", g + 1));
    EXPECT_NE(f.stored().account.message, "slow");
    f.run(host::show_account_restoring(f.context(), "slow", g));
    EXPECT_EQ(f.stored().account.message, "slow");
    EXPECT_EQ(f.stored().account.phase, host::AccountPhase::Error);

    // Restoring has ended by the time the notice is due, so the call shows the account it finds in
    // place of the notice.
    f.become(account("authenticated", "acct-1"));
    f.run(host::show_account_restoring(f.context(), "slow again",
                                       f.cells().account_generation.load()));
    EXPECT_EQ(f.stored().account.phase, host::AccountPhase::Authenticated);  // mapped instead
}

// The sharing block is cached under the key in sharing_loaded. A load with the same key does
// nothing, so a change made in the store is seen only once that key is reset.
TEST(AccountPanelSharing, TheBlockIsReadOncePerKeyAndAFailedReadShowsTheErrorKey) {
    ContextFixture f;
    f.become(account("authenticated", "acct-1"));
    f.run(host::apply_account_state(f.context()));
    auto s = f.stored();
    // The local store's own id for the signed-in account, which is what the view holds as
    // sharing_account; it is not the "acct-1" text.
    const auto service = services::current_account(f.core.core);
    ASSERT_TRUE(service);
    EXPECT_EQ(s.walking_pad.sharing_account, *service);
    EXPECT_FALSE(s.walking_pad.sharing_enabled);

    // Writes to the store directly, past the panel, so the view still says false until it is read
    // again.
    ASSERT_TRUE(services::set_movement_sharing(f.core.core, "acct-1", *service, true));
    f.run(host::load_walking_pad_sharing(f.context(), true, *service));
    EXPECT_FALSE(f.stored().walking_pad.sharing_enabled);  // not read again
    f.context().sharing_loaded.reset();
    f.run(host::load_walking_pad_sharing(f.context(), true, *service));
    EXPECT_TRUE(f.stored().walking_pad.sharing_enabled);

    // From here on a read fails. The key is reset too, since otherwise the load would be skipped
    // and no error would appear.
    f.core.core->tracker.poison_for_test();  // the local store cannot be had
    f.context().sharing_loaded.reset();
    f.run(host::load_walking_pad_sharing(f.context(), true, *service));
    s = f.stored();
    EXPECT_EQ(s.walking_pad.sharing_message, host::kSharingReadErrorKey);
    // The switch was true just before, so a failed read must take back both the old value and its
    // account instead of leaving them on show.
    EXPECT_FALSE(s.walking_pad.sharing_enabled);
    EXPECT_FALSE(s.walking_pad.sharing_account);
}

TEST(AccountPanelReport, ANewSignInFailsAReportStillBeingSent) {
    ContextFixture f;
    f.edit([](HostViewState& s) { s.report = ReportStatus{2, host::ReportSending{}}; });
    const std::uint64_t before = f.cells().account_generation.load();
    // Returns the generation after the step, one above the old. The report keeps its id 2 and
    // turns from sending to failed.
    EXPECT_EQ(host::invalidate_pending_report(f.cells()), before + 1);
    EXPECT_EQ(f.stored().report,
              (ReportStatus{2, host::ReportFailed{std::string(host::kReportAccountChanged)}}));
}

}  // namespace account_panel_test
}  // namespace
