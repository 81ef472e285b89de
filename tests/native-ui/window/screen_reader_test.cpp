// The main window's pages as a screen reader hears them, through the
// window's accessibility interfaces: the home page with a session and both
// devices live, the stage with standings and failures, the settings page
// signed in, and the introduction. Then a keyboard user's Tab through
// every page at the smallest window, which must keep focus in view, and
// the window menu, which must speak the language chosen last.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleTextInterface>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-ui/focus_probe.hpp"
#include "native-ui/kit/window/accessible_qt.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "native-ui/views/stage/blocks.hpp"
#include "native-ui/widgets/titlebar.hpp"

namespace {
namespace screen_reader_test {

using native_ui::Page;
using root_view_fixture::RootSurfaceTest;
using root_view_fixture::signed_in_view;

// One node as a screen reader gets it.
struct Heard {
    // An unscoped Qt enum, which outline prints as its number: StaticText comes out as 41.
    QAccessible::Role role;
    std::string name;
    // Empty when the node gives no Value text, as a plain label may; holds treats an empty
    // expected value as "not checked".
    std::string value;
};

// Walks the tree depth first and adds each node before its own children, so the list is in reading
// order and neighbours in it can be compared. The node passed in is not added itself. Each child
// is used at once, so child(i) must not be null for an index below childCount.
void listen(QAccessibleInterface* in, std::vector<Heard>& out) {
    for (int i = 0; i < in->childCount(); ++i) {
        QAccessibleInterface* c = in->child(i);
        out.push_back({c->role(), c->text(QAccessible::Name).toStdString(),
                       c->text(QAccessible::Value).toStdString()});
        listen(c, out);
    }
}

// Gives one line per node for failure messages: a static text "Hades" without a value becomes 41
// "Hades" "". The names are not escaped, so this is for reading and not for comparing.
std::string outline(const std::vector<Heard>& heard) {
    std::string out;
    for (const Heard& h : heard)
        out += std::to_string(h.role) + " \"" + h.name + "\" \"" + h.value + "\"\n";
    return out;
}

// A session of "Hades" running for 2:05, both devices live.
host::HostViewState playing() {
    // Starts from the signed-in view, so the account and the preferences come from the fixture and
    // the lines below add what is live.
    host::HostViewState view = signed_in_view();
    host::CurrentSessionView session;
    session.title = "Hades";
    session.app_name = "hades.exe";
    // 125 seconds is 2 minutes and 5 seconds, which the pages must say as "0:02:05".
    session.elapsed_secs = 125;
    session.upload_id = "upload-1";
    view.current_session = session;
    // The status has to hold a value before the next line reaches into it with an arrow.
    view.recognition_status = host::RecognitionStatusView{};
    view.recognition_status->storage_ready = true;
    view.heart_rate.status = host::DeviceStatus::Live;
    view.heart_rate.bpm = 128;
    view.walking_pad.status = host::DeviceStatus::Live;
    // The home page is expected to say this as "4200 steps", while the stage case builds its words
    // through stage::format_count.
    view.walking_pad.steps = 4200;
    return view;
}

// Makes one row of the standings; the tier is the same in each row and fields not set here keep
// their defaults. Rank 1, "Kenji" and 120 minutes must be heard as "#1 Kenji · 120 min", a name
// without the tier.
host::StandingsRow standing(std::uint32_t rank, std::string id, std::string name, double minutes) {
    host::StandingsRow row;
    row.rank = rank;
    row.player_id = std::move(id);
    row.display_name = std::move(name);
    row.tier_text = "GOLD II";
    row.validated_minutes = minutes;
    return row;
}

// Adds the listening step to the surface fixture. Each call to hear shows a view of its own, so
// the cases of a test can share one fixture.
class ScreenReaderTest : public RootSurfaceTest {
  protected:
    // The root view drawn at `size`, as a screen reader hears it through the
    // interfaces the window host gives its widget.
    std::vector<Heard> hear(host::HostViewState view, ui::Size size, Page page) {
        // The view is shown first, then the page chosen, then a frame drawn, so that the tree read
        // below is the one of the chosen page and not of the page before it.
        show(std::move(view), size);
        root().set_page(page);
        frame();
        // The widget is not shown; it serves as the object whose accessibility interface is asked
        // for.
        QWidget host;
        // The bridge ties the widget to the drawn surface and must be there before the interface
        // is queried below. Declared after the widget, it is also destroyed before it.
        ui::AccessibleBridge bridge(&host, *surface_);
        std::vector<Heard> heard;
        listen(QAccessible::queryAccessibleInterface(&host), heard);
        // The nodes hold copied strings, so the list stays valid when the bridge and the widget go
        // away here.
        return heard;
    }
};

// Looks for a node with exactly this role and name. An empty value matches whatever the node says:
// {StaticText, "Hades", ""} passes with or without a value, while {ComboBox, "Theme", "Light"}
// needs the value "Light" too.
bool holds(const std::vector<Heard>& heard, QAccessible::Role role, std::string_view name,
           std::string_view value = {}) {
    for (const Heard& h : heard) {
        if (h.role == role && h.name == name && (value.empty() || h.value == value))
            return true;
    }
    return false;
}

// Each case lists some nodes that must be heard, in no set order; further nodes are allowed. The
// two checks after that look at the whole list, so they also cover nodes the table does not name.
TEST_F(ScreenReaderTest, EveryPageSaysWhatItShows) {
    struct Expect {
        QAccessible::Role role;
        std::string name;
        std::string value;
    };
    using R = QAccessible::Role;

    // Built with the same localize and format_count calls the test can reach, so the expectation
    // follows the wording and the digit grouping instead of fixing them here.
    const std::string stage_steps =
        resources::localize(resources::Language::English, "desktop.walkingPadStepCount",
                            {{"steps", stage::format_count(4200)}})
            .for_view();
    // The live session and devices stay, and each added part has its own expected node: two rows
    // under "Standings", the failure message beside "Recent sessions", and the notice as a status
    // bar.
    host::HostViewState stage = playing();
    host::StandingsLoaded standings;
    standings.rows = {standing(1, "p-1", "Kenji", 120), standing(2, "p-2", "Mai", 95)};
    stage.standings = standings;
    stage.playtime = host::PlaytimeFailed{"Sessions could not be loaded."};
    stage.notice = "You are offline.";

    // The failed connection must be heard as an alert, and the light theme as the value of the
    // "Theme" combo box.
    host::HostViewState settings = signed_in_view();
    settings.connection = host::ConnectionState::Failed;
    settings.connection_text = "Production is unreachable.";
    settings.preferences.theme = host::Theme::Light;

    host::HostViewState first_run = playing();
    // Without a session and with onboarding known to be not done, the Overview page is expected to
    // give the introduction instead of the home page.
    first_run.current_session.reset();
    first_run.preferences.onboarding = host::OnboardingKnown{false};

    struct Case {
        const char* name;
        host::HostViewState view;
        ui::Size size;
        Page page;
        std::vector<Expect> expected;
    };
    // Three of the cases ask for Page::Overview: what they must say differs by the view and by the
    // size, 420 x 500 for the small window and 1040 x 700 for the stage.
    const std::vector<Case> cases = {
        {"home",
         playing(),
         {420, 500},
         Page::Overview,
         {{R::Grouping, "Local playtime", ""},
          {R::StaticText, "Hades", ""},
          {R::StaticText, "0:02:05", "0:02:05"},
          {R::Button, "Stop tracking", ""},
          {R::Grouping, "Heart rate", ""},
          {R::StaticText, "128 BPM", ""},
          {R::Grouping, "WalkingPad steps", ""},
          {R::StaticText, "4200 steps", ""}}},
        {"stage",
         stage,
         {1040, 700},
         Page::Overview,
         {{R::Grouping, "Overview", ""},
          {R::StatusBar, "You are offline.", ""},
          {R::StaticText, "Hades", ""},
          {R::StaticText, "0:02:05", "0:02:05"},
          {R::StaticText, "128 BPM", ""},
          {R::StaticText, stage_steps, ""},
          {R::Grouping, "Standings", ""},
          {R::StaticText, "#1 Kenji · 120 min", ""},
          {R::StaticText, "#2 Mai · 95 min", ""},
          {R::Grouping, "Recent sessions", ""},
          {R::StaticText, "Sessions could not be loaded.", ""}}},
        {"settings",
         settings,
         {420, 500},
         Page::Settings,
         {{R::StaticText, "ann@example.com", ""},
          {R::ComboBox, "Theme", "Light"},
          {R::ComboBox, "Language", "English"},
          {R::AlertMessage, "Production is unreachable.", ""},
          {R::StaticText, "0 of 2000 characters", ""},
          {R::StaticText, "Walkora v0.1.11", ""}}},
        {"introduction",
         first_run,
         {420, 500},
         Page::Overview,
         {{R::Grouping, "Welcome to Walkora", ""},
          {R::Heading,
           resources::localize(resources::Language::English, "native.onboardingTrackingTitle")
               .for_view(),
           ""},
          {R::StaticText,
           resources::localize(resources::Language::English, "native.onboardingTrackingBody")
               .for_view(),
           ""},
          {R::StaticText,
           resources::localize(resources::Language::English, "native.onboardingPhoneNote")
               .for_view(),
           ""},
          {R::Button, "Continue", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Heard> heard = hear(c.view, c.size, c.page);
        for (const Expect& e : c.expected)
            EXPECT_TRUE(holds(heard, e.role, e.name, e.value))
                << e.role << " \"" << e.name << "\"\n"
                << outline(heard);
        // No text is heard twice in a row, and no icon glyph is heard.
        for (std::size_t i = 1; i < heard.size(); ++i)
            EXPECT_FALSE(heard[i].name == heard[i - 1].name && heard[i].role == R::StaticText &&
                         heard[i - 1].role == R::StaticText)
                << heard[i].name;
        // 0xEE is the UTF-8 lead byte of U+E000 to U+EFFF, so a name that starts with it begins
        // with a private-use character and not with a word.
        for (const Heard& h : heard) EXPECT_FALSE(h.name.starts_with("\xEE")) << outline(heard);
    }
}

using focus_probe::FocusSeen;

// Helpers for tests that press keys: press, then settle, then read the focus, since the surface is
// read as it stands.
class KeyboardTest : public RootSurfaceTest {
  protected:
    FocusSeen focused() const {
        return focus_probe::focused(surface_->input(), surface_->layout(), surface_->viewport());
    }
    // Draws while the surface asks for another frame, which may be none at all. The limit of five
    // keeps a page that asks for frames without end from hanging the test.
    void settle() {
        for (int i = 0; i < 5 && surface_->frame_pending(); ++i) frame();
    }
};

// Tabs from the top until the first key comes round again, then goes back with Shift+Tab. At 420 x
// 500 the pages must scroll to keep a focused control visible.
TEST_F(KeyboardTest, TabThroughEveryPageKeepsFocusInView) {
    const host::HostViewState signed_out = root_view_fixture::signed_out_view();

    host::HostViewState settings = signed_in_view();
    settings.preferences.open_at_login_available = true;
    // The second device has no name, so its row is walked as well as a named one.
    settings.heart_rate.devices = {{"hr-1", "Polar H10"}, {"hr-2", std::nullopt}};
    settings.walking_pad.devices = {{"pad-1", "KS-ST-A1P"}};
    settings.connection = host::ConnectionState::Failed;
    settings.connection_text = "Production is unreachable.";

    // The first run, then both error lines above the button.
    host::HostViewState first_run = signed_in_view();
    first_run.preferences.onboarding = host::OnboardingKnown{false};
    // Copied from the first run before the errors are put in, so the two views differ in just the
    // failed save and the tracking status.
    host::HostViewState save_failed = first_run;
    save_failed.preferences.onboarding = host::OnboardingFailed{"disk full"};
    save_failed.recognition_status = host::RecognitionStatusView{};
    save_failed.recognition_status->storage_ready = true;
    save_failed.recognition_status->code = host::TrackingStatus::StorageError;

    struct Case {
        const char* name;
        host::HostViewState view;
        Page page;
        // The key of a control that Tab has to arrive at; without it a walk round a few controls
        // at the top would pass.
        const char* must_reach;
        // A second state applied over the first before the walk, for errors that arise while the
        // introduction is already up.
        std::optional<host::HostViewState> then;
    };
    const std::vector<Case> cases = {
        {"home", playing(), Page::Overview, "stop-session", std::nullopt},
        {"sign-in", signed_out, Page::Overview, "apple-sign-in", std::nullopt},
        {"settings", settings, Page::Settings, "check-connection", std::nullopt},
        {"introduction", first_run, Page::Overview, "introduction-continue", std::nullopt},
        {"introduction with errors", first_run, Page::Overview, "introduction-continue",
         save_failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.view, {420, 500});
        root().set_page(c.page);
        if (c.then)
            root().apply_state(*c.then);
        frame();
        // Makes sure that both error lines are on the page; otherwise this walk would be the same
        // as the case before it.
        if (c.then) {
            ASSERT_TRUE(has("introduction-save-error"));
            ASSERT_TRUE(has("introduction-tracking-error"));
        }
        std::vector<std::string> reached;
        // With stops a, b, c the fourth press gives a again and ends the loop, leaving a, b, c in
        // reached. The limit of 40 ends a walk whose focus does not come back to its first stop.
        for (int i = 0; i < 40; ++i) {
            press("tab");
            settle();
            const FocusSeen seen = focused();
            // An empty key means that nothing has the focus, and going on would only repeat the
            // failure, so this ends the test.
            ASSERT_FALSE(seen.key.empty());
            EXPECT_TRUE(seen.visible)
                << seen.key << " at " << seen.bounds.y << " to " << seen.bounds.bottom();
            if (!reached.empty() && seen.key == reached.front())
                break;
            reached.push_back(seen.key);
        }
        // Joined just for the message below, to show which stops were reached and in what order.
        std::string order;
        for (const std::string& key : reached) order += key + " ";
        EXPECT_NE(std::find(reached.begin(), reached.end(), c.must_reach), reached.end())
            << c.must_reach << " not in " << order;
        // Shift+Tab goes back up the page the same way.
        for (std::size_t i = 0; i < reached.size(); ++i) {
            // The forward walk ends on its first stop again, so as many presses as there are stops
            // lead once round backwards. What is checked is that the focus is in view, not which
            // key has it.
            press("shift-tab");
            settle();
            EXPECT_TRUE(focused().visible) << focused().key;
        }
    }
}

// Searches depth first, the given node included, and returns the first match or null. Unlike
// listen it hands out the live interface, so the caller can read its state again after later
// frames.
QAccessibleInterface* find(QAccessibleInterface* in, QAccessible::Role role, const QString& name) {
    if (in->role() == role && in->text(QAccessible::Name) == name)
        return in;
    for (int i = 0; i < in->childCount(); ++i) {
        if (QAccessibleInterface* hit = find(in->child(i), role, name))
            return hit;
    }
    return nullptr;
}

// The theme selector by keyboard: the trigger says the choice in force, and
// in the open list the option the arrow keys are on is the selected and
// focused one, while the choice stays until it is made.
TEST_F(KeyboardTest, TheThemeSelectorSaysItsChoiceAndTheOptionTheUserIsOn) {
    host::HostViewState settings = signed_in_view();
    settings.preferences.theme = host::Theme::Light;
    show(settings, {420, 500});
    root().set_page(Page::Settings);
    frame();
    QWidget host;
    // Kept for the whole test: the interfaces below belong to it, and theme is compared by pointer
    // after several frames, so the trigger must keep one and the same interface.
    ui::AccessibleBridge bridge(&host, *surface_);
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&host);
    using R = QAccessible::Role;

    QAccessibleInterface* theme = find(window, R::ComboBox, "Theme");
    ASSERT_NE(theme, nullptr);
    ASSERT_NE(theme->textInterface(), nullptr);
    // The offsets 0 and -1 stand for the whole text, which for the trigger is the choice in force.
    EXPECT_EQ(theme->textInterface()->text(0, -1), QStringLiteral("Light"));
    EXPECT_TRUE(theme->state().collapsed);

    // Focus is given through the accessibility action, as a screen reader would do it, and the
    // frame after it lets the page take that in before Enter is pressed.
    theme->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    frame();
    EXPECT_EQ(window->focusChild(), theme);
    press("enter");
    settle();
    EXPECT_TRUE(theme->state().expanded);
    // With the list open the focus is reported on an option and no longer on the trigger. The
    // first one is "Light", the choice in force.
    QAccessibleInterface* on = window->focusChild();
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->role(), R::ListItem);
    EXPECT_EQ(on->text(QAccessible::Name), QStringLiteral("Light"));
    EXPECT_TRUE(on->state().selected);
    EXPECT_TRUE(on->state().focused);

    press("down");
    settle();
    on = window->focusChild();
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->text(QAccessible::Name), QStringLiteral("Dark"));
    EXPECT_TRUE(on->state().selected);
    // The selected state has to leave the old option, so that one option at a time is announced as
    // selected.
    EXPECT_FALSE(find(window, R::ListItem, "Light")->state().selected);
    // Moving to "Dark" is not yet a choice: the trigger goes on saying "Light".
    EXPECT_EQ(theme->textInterface()->text(0, -1), QStringLiteral("Light"));

    press("escape");
    settle();
    EXPECT_EQ(window->focusChild(), theme);
    // Looked up afresh instead of through the pointer above, because the options leave the tree
    // when the list closes.
    EXPECT_EQ(find(window, R::ListItem, "Dark"), nullptr);
}

}  // namespace screen_reader_test
}  // namespace
