// The account panel's writers on a live host whose worker stands idle:
// the problem report and the walking-pad sharing change.
#include "native-app/host/account/account_writers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/writers_fixture.hpp"

namespace {
namespace account_writers_test {

using host::HostViewState;
using host_fixture::HostFixture;
using writers_fixture::Writers;

// An outcome is stored only if its id matches the report and that report is still being sent. True
// does not mean that something was written: the mismatched and the repeated call return it too.
TEST_F(Writers, AReportEndsOnlyForTheRequestBeingSent) {
    set([](HostViewState& s) {
        s.report.request_id = 4;
        s.report.state = host::ReportSending{};
    });
    // Id 3 does not match the 4 being sent, so the report stays as it is and nobody is woken.
    EXPECT_TRUE(host::finish_report(f.cells(), generation(), "Failed.", 3));
    EXPECT_EQ(f.wakes(), 0);
    // No error text means that the report was sent.
    EXPECT_TRUE(host::finish_report(f.cells(), generation(), std::nullopt, 4));
    EXPECT_EQ(f.stored().report.state, decltype(host::ReportStatus::state)(host::ReportSent{}));
    EXPECT_TRUE(host::finish_report(f.cells(), generation(), "Failed.", 4));  // already ended
    EXPECT_EQ(f.stored().report.state, decltype(host::ReportStatus::state)(host::ReportSent{}));
}

TEST_F(Writers, SharingChangeIsMarkedOnlyForTheShownAccountAndGeneration) {
    set([](HostViewState& s) {
        s.account.profile = host::AccountProfile{.id = "acct-1"};
        s.walking_pad.sharing_account = 6;
        s.walking_pad.sharing_message = "desktop.walkingPadSharingSaveError";
    });
    // The service id and the account id must both match the view: 5 fails against 6, then "acct-2"
    // against "acct-1".
    EXPECT_FALSE(host::mark_sharing_pending(f.cells(), 5, "acct-1"));
    EXPECT_FALSE(host::mark_sharing_pending(f.cells(), 6, "acct-2"));
    EXPECT_TRUE(host::mark_sharing_pending(f.cells(), 6, "acct-1"));
    EXPECT_FALSE(host::mark_sharing_pending(f.cells(), 6, "acct-1"));  // one at a time
    // Neither the refused marks nor the accepted one wakes the host.
    EXPECT_EQ(f.wakes(), 0);
    EXPECT_TRUE(f.stored().walking_pad.sharing_change_pending);
    // The accepted mark also removes the message of an earlier failed save.
    EXPECT_FALSE(f.stored().walking_pad.sharing_message);
    // Ending the change clears the pending flag even on failure, which makes room for another
    // attempt, and stores the error key as the message.
    EXPECT_TRUE(host::finish_sharing_change(f.cells(), generation(),
                                            std::string(host::kSharingUnavailableKey)));
    EXPECT_FALSE(f.stored().walking_pad.sharing_change_pending);
    EXPECT_EQ(f.stored().walking_pad.sharing_message, host::kSharingUnavailableKey);
}

}  // namespace account_writers_test
}  // namespace
