// Paints the window's pages in each of the three languages offscreen and
// keeps the pictures in the build folder ("screenshots/"), for a person to
// look at; the test itself checks that every page was drawn and that no
// label fell back to its bracketed key.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <functional>
#include <set>
#include <string>

#include "native-ui/views/panel_fixture.hpp"
#include "native-ui/views/settings.hpp"
#include "native-ui/views/sign_in.hpp"
#include "support/paths.hpp"

namespace {
namespace screenshots_test {

using root_view_fixture::signed_in_view;

// A settings page with something in every section.
host::HostViewState busy_settings() {
    // Starts from the signed-in view and fills in an update, a failed connection, both devices and
    // a failed report, so that rows and messages which are otherwise absent get into the pictures.
    host::HostViewState view = signed_in_view();
    view.update_status = host::UpdateDownloading{"0.2.0", 42};
    view.preferences.open_at_login_available = true;
    view.preferences.open_at_login = true;
    view.connection = host::ConnectionState::Failed;
    view.connection_text = "Production is unreachable.";
    view.heart_rate.status = host::DeviceStatus::Live;
    view.heart_rate.selected = host::DeviceRow{"hr-1", "Polar H10"};
    // One device with a name and one without, to show both kinds of row.
    view.heart_rate.devices = {{"hr-1", "Polar H10"}, {"hr-2", std::nullopt}};
    view.walking_pad.status = host::DeviceStatus::Error;
    // A key and not a text: the page has to localize it, so a missing entry would show up in the
    // check for bracketed keys.
    view.walking_pad.message_key = "desktop.walkingPadMessageConnectFailed";
    view.walking_pad.devices = {{"pad-1", "KS-ST-A1P"}};
    view.walking_pad.sharing_supported = true;
    view.walking_pad.sharing_account = 3;
    view.walking_pad.pending_sessions = 2;
    view.report.state = host::ReportFailed{"timeout"};
    return view;
}

// Takes the profile out of the signed-in view and puts the account at the step where a code was
// sent. Tests that need another step change the phase on the result.
host::HostViewState signing_in() {
    host::HostViewState view = signed_in_view();
    view.account.profile.reset();
    view.account.phase = host::AccountPhase::CodeSent;
    view.account.riot_sign_in_available = true;
    view.account.google_sign_in_available = true;
    view.account.apple_sign_in_available = true;
    view.account.code_sent_to = "ann@example.com";
    return view;
}

// Tells a drawn page from a blank one: a single flat colour gives 1, an empty image 0. Every third
// pixel each way is enough for that; a 420 x 640 image is read at 140 x 214 points instead of at
// all of them.
int distinct_colours(const QImage& image) {
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    }
    return static_cast<int>(seen.size());
}

// Two ways to take pictures: shoot_window paints the root view with a page chosen, shoot paints
// one panel by itself and also checks its words.
class ScreenshotsTest : public panel_fixture::PanelTest {
  protected:
    // Saves one picture, with the language in its file name, so that the three languages do not
    // overwrite each other; a later run replaces the files.
    static void keep(const QImage& image, const std::string& name, resources::Language language) {
        const QString folder = QString::fromStdString(test_support::binary_dir() + "/screenshots");
        // Creates missing parent folders and is content when the folder is there already. A
        // failure here comes out at the save below.
        QDir().mkpath(folder);
        // Languages other than Portuguese and Vietnamese fall through to "en", so a new language
        // needs its own branch or it would overwrite the English picture.
        const char* code = language == resources::Language::Portuguese   ? "pt-BR"
                           : language == resources::Language::Vietnamese ? "vi"
                                                                         : "en";
        // For example "window-settings" in Portuguese gives "window-settings-pt-BR.png".
        const QString file = folder + "/" + QString::fromStdString(name) + "-" + code + ".png";
        EXPECT_TRUE(image.save(file, "PNG")) << file.toStdString();
    }

    // The whole window content: the root view on `page`, 420 x 640.
    void shoot_window(const std::string& name, host::HostViewState view, native_ui::Page page) {
        for (resources::Language language :
             {resources::Language::English, resources::Language::Portuguese,
              resources::Language::Vietnamese}) {
            SCOPED_TRACE(name + " " + std::to_string(static_cast<int>(language)));
            // The view was taken by value, so the language set here stays within this call.
            view.preferences.language = language;
            // The root view is made anew for each language, and the page has to be set on it
            // before it is painted.
            make(view);
            root().set_page(page);
            const QImage image = paint(root_, 640);
            EXPECT_GT(distinct_colours(image), 8);
            keep(image, name, language);
        }
    }

    // Uses the panel's build function twice per language: once for an element tree whose words are
    // checked, and once inside a host that is painted.
    void shoot(const std::string& name, host::HostViewState view, host::Theme theme,
               panel_fixture::PanelHost::Build panel) {
        for (resources::Language language :
             {resources::Language::English, resources::Language::Portuguese,
              resources::Language::Vietnamese}) {
            SCOPED_TRACE(name + " " + std::to_string(static_cast<int>(language)));
            view.preferences.language = language;
            view.preferences.theme = theme;
            const ui::Element tree = build(view, panel);
            // A label without a translation comes out as its key in brackets, such as
            // "[desktop.walkingPadMessageConnectFailed", so finding one of these prefixes anywhere
            // in the text means a missing entry.
            const std::string words = element_probe::text_of(tree);
            for (const char* prefix : {"[desktop.", "[native.", "[settings.", "[auth."}) {
                EXPECT_EQ(words.find(prefix), std::string::npos) << words;
            }
            // 2000 high where the window pictures are 640, so that a long page shows far more of
            // itself in one picture.
            const QImage image =
                paint(std::make_shared<panel_fixture::PanelHost>(root_, panel), 2000);
            // A page with text and controls has many shades, edges included; 8 or fewer means that
            // next to nothing was drawn.
            EXPECT_GT(distinct_colours(image), 8);
            const QString folder =
                QString::fromStdString(test_support::binary_dir() + "/screenshots");
            QDir().mkpath(folder);
            const char* code = language == resources::Language::Portuguese   ? "pt-BR"
                               : language == resources::Language::Vietnamese ? "vi"
                                                                             : "en";
            const QString file = folder + "/" + QString::fromStdString(name) + "-" + code + ".png";
            EXPECT_TRUE(image.save(file, "PNG")) << file.toStdString();
        }
    }
};

TEST_F(ScreenshotsTest, SettingsPageSignedIn) {
    shoot("settings", busy_settings(), host::Theme::Light, &native_ui::render_settings);
}

// The same view as the light test, under another name, so both sets of pictures are kept and can
// be laid side by side.
TEST_F(ScreenshotsTest, SettingsPageSignedInDark) {
    shoot("settings-dark", busy_settings(), host::Theme::Dark, &native_ui::render_settings);
}

TEST_F(ScreenshotsTest, SettingsPageWhileSigningIn) {
    shoot("settings-sign-in", signing_in(), host::Theme::Light, &native_ui::render_settings);
}

// Replaces the code-sent phase with the one that waits for the browser and adds e-mail sign-in, so
// all four ways to sign in are available.
TEST_F(ScreenshotsTest, SignInPanelOnTheOverview) {
    host::HostViewState view = signing_in();
    view.account.phase = host::AccountPhase::BrowserPending;
    view.account.email_sign_in_available = true;
    shoot("sign-in", view, host::Theme::Dark, &native_ui::render_sign_in);
}

TEST_F(ScreenshotsTest, WindowPages) {
    // Only the phase and the e-mail option differ from signing_in; the profile is already gone
    // there.
    host::HostViewState signed_out = signing_in();
    signed_out.account.phase = host::AccountPhase::SignedOut;
    signed_out.account.email_sign_in_available = true;
    shoot_window("window-overview-signed-out", signed_out, native_ui::Page::Overview);
    // The same view on both pages, so the two sets show one state from two sides. With the
    // signed-out page this test leaves nine pictures, three for each name.
    shoot_window("window-overview", busy_settings(), native_ui::Page::Overview);
    shoot_window("window-settings", busy_settings(), native_ui::Page::Settings);
}

}  // namespace screenshots_test
}  // namespace
