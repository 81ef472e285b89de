// The rules of the preferences and report blocks: the capped download
// percent, the connection row, the report counter and submit rule, the
// report status line and the version line.
#include <gtest/gtest.h>

#include <string>

#include "native-ui/root_view/root_view.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "native-ui/views/preferences.hpp"

namespace {
namespace preferences_rules_test {

using host::ConnectionState;
using root_view_fixture::signed_in_view;

// The percent passes through unchanged up to 100 and is held there beyond it: 57 stays 57, while
// 250 becomes 100. The panel's text, bar width and accessible progress rely on this cap.
TEST(PreferencesRules, DownloadPercentIsCappedAtOneHundred) {
    EXPECT_EQ(native_ui::download_percent(0), 0);
    EXPECT_EQ(native_ui::download_percent(57), 57);
    EXPECT_EQ(native_ui::download_percent(100), 100);
    EXPECT_EQ(native_ui::download_percent(250), 100);
}

// The row's look depends on the connection and the account phase together. OfflinePreview as a
// connection reads as offline only when the phase is OfflinePreview too; with SignedOut or
// Authenticated it falls back to the unknown text. Three different texts share the dim dot, so the
// dot alone does not identify the state.
TEST(PreferencesRules, ConnectionRowKeysAndDots) {
    struct Case {
        ConnectionState connection;
        host::AccountPhase phase;
        std::string_view key;
        std::string_view dot;
    };
    const Case cases[] = {
        {ConnectionState::Connected, host::AccountPhase::Authenticated,
         "native.connectionConnected", "success"},
        {ConnectionState::Checking, host::AccountPhase::Authenticated, "native.connectionChecking",
         "textDim"},
        {ConnectionState::Failed, host::AccountPhase::Authenticated, "native.connectionError",
         "error"},
        {ConnectionState::OfflinePreview, host::AccountPhase::OfflinePreview,
         "native.connectionOffline", "textDim"},
        {ConnectionState::OfflinePreview, host::AccountPhase::SignedOut, "native.connectionUnknown",
         "textDim"},
        {ConnectionState::OfflinePreview, host::AccountPhase::Authenticated,
         "native.connectionUnknown", "textDim"},
    };
    for (const Case& c : cases) {
        const auto look = native_ui::connection_look(c.connection, c.phase);
        EXPECT_EQ(look.text_key, c.key) << static_cast<int>(c.connection) << "/" << int(c.phase);
        EXPECT_EQ(look.dot_token, c.dot) << static_cast<int>(c.connection);
    }
}

// Blanks count, so the text is not trimmed first. "ça va" is six bytes in UTF-8 but five units,
// and an emoji of four bytes is a surrogate pair, hence two.
TEST(PreferencesRules, ReportCounterCountsUtf16UnitsOfTheWholeText) {
    EXPECT_EQ(native_ui::report_count(""), 0u);
    EXPECT_EQ(native_ui::report_count("   "), 3u);
    EXPECT_EQ(native_ui::report_count("ça va"), 5u);
    EXPECT_EQ(native_ui::report_count("\xF0\x9F\x98\x80"), 2u);  // one emoji, two units
}

TEST(PreferencesRules, SubmitRule) {
    const host::HostViewState ready = signed_in_view();
    const std::string limit(2000, 'a');
    const std::string over(2001, 'a');
    std::string emoji_limit;  // 1000 emoji: 2000 units
    // Emoji tell the possible measures apart. A thousand of them take 4000 bytes and must still
    // pass, so bytes are not the measure; 1001 of them are far fewer than 2000 characters and must
    // be refused, so characters are not either.
    for (int i = 0; i < 1000; ++i) emoji_limit += "\xF0\x9F\x98\x80";
    const std::string emoji_over = emoji_limit + "\xF0\x9F\x98\x80";  // 1001 characters, 2002 units

    struct Case {
        const char* name;
        host::HostViewState view;
        bool pending;
        std::string text;
        bool enabled;
    };
    // Each variant changes one field of the ready view, so a different answer can be put down to
    // that field.
    host::HostViewState sending = ready;
    sending.report.state = host::ReportSending{};
    host::HostViewState busy = ready;
    busy.account.busy = true;
    host::HostViewState error_phase = ready;
    error_phase.account.phase = host::AccountPhase::Error;
    host::HostViewState failed = ready;
    failed.report.state = host::ReportFailed{"timeout"};
    // Submitting needs a text that is not blank, at most 2000 units, an authenticated account that
    // is not busy, and no report under way. The blank case includes U+3000, the ideographic space,
    // so trimming ASCII blanks alone would not do. A pending report blocks even while the record
    // is idle, whereas an earlier failure leaves the way open for another try.
    const Case cases[] = {
        {"some text", ready, false, "it froze", true},
        {"2000 units", ready, false, limit, true},
        {"2001 characters", ready, false, over, false},
        {"1000 emoji", ready, false, emoji_limit, true},
        {"1001 emoji count 2002 units", ready, false, emoji_over, false},
        {"blanks only", ready, false, " \t\u3000 ", false},
        {"empty", ready, false, "", false},
        {"sending", sending, false, "it froze", false},
        {"pending while idle", ready, true, "it froze", false},
        {"busy", busy, false, "it froze", false},
        {"not phase 1", error_phase, false, "it froze", false},
        {"after a failure", failed, false, "it froze", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_ui::report_submit_enabled(c.view, c.pending, c.text), c.enabled) << c.name;
    }
}

TEST(PreferencesRules, ReportStatusLine) {
    host::ReportStatus report;
    // With an idle record and nothing pending there is no line at all, rather than an empty one.
    EXPECT_FALSE(native_ui::report_line(report, false));

    // The pending flag alone brings up the sending line, because the record is still in its
    // initial state here.
    const auto pending = native_ui::report_line(report, true);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->key, "native.reportProblemSending");
    EXPECT_FALSE(pending->error);

    report.state = host::ReportSent{};
    EXPECT_EQ(native_ui::report_line(report, false)->key, "native.reportProblemSent");

    report.state = host::ReportFailed{"The service is down."};
    const auto failed = native_ui::report_line(report, false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->key, "native.reportProblemFailed");
    // The reason travels beside the key, so the caller has to put it into the localized text.
    EXPECT_EQ(failed->reason, "The service is down.");
    EXPECT_TRUE(failed->error);
}

// A sink that reports no version and drops commands, for the case where the version line must be
// left out.
class NoVersion final : public host::CommandSink {
  public:
    void dispatch(host::UiCommand) override {}
    std::optional<std::string> version() const override { return std::nullopt; }
};

TEST(PreferencesRules, VersionLineNamesTheProgramAndItsVersion) {
    EXPECT_EQ(native_ui::version_line(root_view_fixture::Recorder{}), "Walkora v0.1.11");
    EXPECT_EQ(native_ui::version_line(NoVersion{}), std::nullopt);
}

}  // namespace preferences_rules_test
}  // namespace
