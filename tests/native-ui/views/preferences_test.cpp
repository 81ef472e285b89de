// The preferences, report and version blocks as built on the settings
// page: the download row, the separators, the open-at-login row, the
// connection row and its check button, the report counter, submit button
// and status, and the version line.
#include "native-ui/views/preferences.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native-ui/views/panel_fixture.hpp"
#include "native-ui/views/settings.hpp"

namespace {
namespace preferences_test {

using element_probe::clickable;
using element_probe::find;
using element_probe::get;
using element_probe::label_of;
using element_probe::tab_index_of;
using element_probe::text_of;
using root_view_fixture::signed_in_view;

// Adapts the block to the plain function pointer that PanelHost::Build asks for. The render
// context goes unused because the block is built from the root view and its theme alone.
ui::Element preferences(native_ui::NativeUi& root, ui::RenderContext&) {
    return native_ui::render_preferences(root, root.field_dark());
}
ui::Element report(native_ui::NativeUi& root, ui::RenderContext&) {
    return native_ui::render_report(root, root.field_dark());
}

// The rules drawn between rows: full-width boxes 1 px high.
int separators(const ui::Element& card) {
    int count = 0;
    for (const ui::Element& child : card.children) {
        count += child.style.height == ui::px(1) && child.style.width == ui::pct(100);
    }
    return count;
}

class PreferencesTest : public panel_fixture::PanelTest {};

TEST_F(PreferencesTest, DownloadProgressIsCappedAndOnlyShownWhileDownloading) {
    host::HostViewState view = signed_in_view();
    // 250 is out of range on purpose: the text, the fill and the accessible progress must each
    // show the capped value.
    view.update_status = host::UpdateDownloading{"0.2.0", 250};
    const ui::Element card = build(view, &preferences);
    const ui::Element& row = get(card, "update-download");
    EXPECT_NE(text_of(row).find("100%"), std::string::npos);
    EXPECT_NE(text_of(row).find("0.2.0"), std::string::npos);
    EXPECT_EQ(get(card, "update-download-fill").style.width, ui::pct(100));
    const ui::Element& bar = get(card, "update-download-progress");
    ASSERT_TRUE(bar.handlers && bar.handlers->accessibility);
    // Assistive technology reads this number instead of the fill's width, so it needs the cap as
    // well.
    EXPECT_EQ(bar.handlers->accessibility->progress, 100.0f);
    // Kept for comparison: once the download row goes, exactly one separator must go with it, or a
    // doubled line would remain between its neighbours.
    const int with_download = separators(card);

    view.update_status = host::UpdateReady{"0.2.0", false};
    const ui::Element ready = build(view, &preferences);
    EXPECT_EQ(find(ready, "update-download"), nullptr);
    EXPECT_EQ(separators(ready), with_download - 1);
}

TEST_F(PreferencesTest, OpenAtLoginRowOnlyOnceAvailable) {
    host::HostViewState view = signed_in_view();
    const ui::Element hidden = build(view, &preferences);
    EXPECT_EQ(find(hidden, "open-at-login"), nullptr);
    // Counting relative to this card keeps the test independent of how many other rows the card
    // has.
    const int without = separators(hidden);

    view.preferences.open_at_login_available = true;
    const ui::Element shown = build(view, &preferences);
    EXPECT_EQ(separators(shown), without + 1);
    EXPECT_EQ(tab_index_of(get(shown, "open-at-login")), 77);
    EXPECT_EQ(find(shown, "open-at-login-note"), nullptr);
    // The click lands on the root view that the last build made, so the recorder holds this one
    // command.
    click(&preferences, "open-at-login");
    ASSERT_EQ(sent().size(), 1u);
    // The command carries the wanted state, on, rather than a bare request to flip it.
    EXPECT_TRUE(std::get<host::UiCommand::SetOpenAtLogin>(sent()[0].value).enabled);

    view.preferences.open_at_login = true;
    // With the setting on and its change still busy, the row stays visible but takes no clicks,
    // and the note appears.
    view.preferences.open_at_login_busy = true;
    const ui::Element busy = build(view, &preferences);
    EXPECT_FALSE(clickable(get(busy, "open-at-login")));
    EXPECT_NE(find(busy, "open-at-login-note"), nullptr);
}

TEST_F(PreferencesTest, ConnectionRowAndItsCheckButton) {
    host::HostViewState view = signed_in_view();
    struct Case {
        host::ConnectionState connection;
        host::AccountPhase phase;
        const char* key;
    };
    const Case cases[] = {
        {host::ConnectionState::Connected, host::AccountPhase::Authenticated,
         "native.connectionConnected"},
        {host::ConnectionState::OfflinePreview, host::AccountPhase::OfflinePreview,
         "native.connectionOffline"},
        {host::ConnectionState::OfflinePreview, host::AccountPhase::Authenticated,
         "native.connectionUnknown"},
    };
    for (const Case& c : cases) {
        // Both fields are set in each round because the text depends on the pair. build takes the
        // view by value, so the same one can be edited and passed again.
        view.connection = c.connection;
        view.account.phase = c.phase;
        const ui::Element card = build(view, &preferences);
        EXPECT_NE(text_of(get(card, "connection-status"))
                      .find(resources::localize(resources::Language::English, c.key).for_view()),
                  std::string::npos)
            << c.key;
    }

    // The loop's last case left the phase at Authenticated, so only the connection has to change
    // for the checks below.
    view.connection = host::ConnectionState::Connected;
    const ui::Element card = build(view, &preferences);
    const ui::Element& check = get(card, "check-connection");
    // The button shows nothing but an icon glyph, which needs the icon family to draw and says
    // nothing to a screen reader. Its name therefore comes from the label.
    EXPECT_EQ(text_of(check), ui::glyph_text(0xF518));
    EXPECT_EQ(check.style.text.family, "Ionicons");
    EXPECT_EQ(label_of(check), "Check");
    EXPECT_EQ(tab_index_of(check), 78);
    EXPECT_EQ(find(card, "connection-error"), nullptr);

    // While a check runs the button is still there but cannot start another.
    view.connection = host::ConnectionState::Checking;
    EXPECT_FALSE(clickable(get(build(view, &preferences), "check-connection")));

    view.connection = host::ConnectionState::Failed;
    view.connection_text = "Production is unreachable.";
    const ui::Element failed = build(view, &preferences);
    // The position is exact: the glyph takes index 0 and the host's own text starts at 1, with
    // nothing in between.
    EXPECT_EQ(text_of(get(failed, "connection-error")).find("Production is unreachable."),
              1u);  // after the "!" glyph
}

// The steps share one root view, since the typed text and the pending report live there. They use
// rebuild for that reason; build would make a fresh root view and lose both.
TEST_F(PreferencesTest, ReportCounterSubmitAndStatus) {
    host::HostViewState view = signed_in_view();
    make(view);
    const auto form = [&] { return rebuild(&report); };

    // Three blanks show the two rules side by side: the counter says 3, yet the button stays off
    // because nothing but blanks was typed.
    root().report_field().set_text("   ");
    ui::Element f = form();
    EXPECT_EQ(text_of(get(f, "feedback-character-count")), "3 / 2000");
    EXPECT_NE(label_of(get(f, "feedback-character-count")).find('3'), std::string::npos);
    EXPECT_FALSE(clickable(get(f, "submit-feedback")));
    EXPECT_EQ(find(f, "feedback-status"), nullptr);

    root().report_field().set_text("The timer stopped.");
    f = form();
    EXPECT_TRUE(clickable(get(f, "submit-feedback")));
    EXPECT_EQ(tab_index_of(get(f, "submit-feedback")), 81);

    // Sent: in flight until the host settles it, though the record is idle.
    click(&report, "submit-feedback");
    ASSERT_EQ(sent().size(), 1u);
    // The click ran on a surface of its own but changed the shared root view, so the next form
    // sees the pending report.
    ASSERT_TRUE(root().pending_report());
    f = form();
    EXPECT_FALSE(clickable(get(f, "submit-feedback")));
    EXPECT_NE(text_of(get(f, "feedback-status")).find("Sending"), std::string::npos);

    // A failure is an error with its reason.
    host::HostViewState failed = view;
    // The failure has to carry the id of the report just sent, which ties the host's answer to
    // this submission. It is read before apply_state, while the report is still pending.
    failed.report = {root().pending_report()->request_id, host::ReportFailed{"Server said no."}};
    root().apply_state(failed);
    f = form();
    const ui::Element& status = get(f, "feedback-status");
    ASSERT_TRUE(status.handlers && status.handlers->accessibility);
    // The alert role lets assistive technology announce a failure at once, unlike a plain status.
    EXPECT_EQ(status.handlers->accessibility->role, ui::Role::Alert);
    EXPECT_NE(text_of(status).find("Server said no."), std::string::npos);
    // The reason must replace the placeholder in the localized text, not merely stand next to it.
    EXPECT_EQ(text_of(status).find("{{reason}}"), std::string::npos);
}

// The named namespace around it keeps this class apart from its namesake in the rules tests, even
// if both files are compiled as one unit.
class NoVersion final : public host::CommandSink {
  public:
    void dispatch(host::UiCommand) override {}
    std::optional<std::string> version() const override { return std::nullopt; }
};

TEST_F(PreferencesTest, VersionLineEndsThePageWhenThereIsAVersion) {
    const ui::Element page = build(signed_in_view(), &native_ui::render_settings);
    ASSERT_FALSE(page.children.empty());
    // Checks the position too: the version line is the page's last child.
    EXPECT_EQ(page.children.back().id, "app-version");
    EXPECT_EQ(text_of(page.children.back()), "Walkora v0.1.11");

    // The root view is put in place by hand to give it a sink without a version, as the usual
    // recorder has one. Calling build after this would replace it, so the page comes from rebuild.
    root_ = std::make_shared<native_ui::NativeUi>(signed_in_view(), std::make_shared<NoVersion>(),
                                                  nullptr);
    EXPECT_EQ(find(rebuild(&native_ui::render_settings), "app-version"), nullptr);
}

}  // namespace preferences_test
}  // namespace
