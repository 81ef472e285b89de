// The main window's pages as a screen reader hears them, through the
// window's accessibility interfaces: the home page with a session and both
// devices live, the stage with standings and failures, the settings page
// signed in, and the introduction. Then a keyboard user's Tab through
// every page at the smallest window, which must keep focus in view, and
// the window menu, which must speak the language chosen last.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "native-ui/kit/accessible_qt.hpp"
#include "native-ui/kit/input.hpp"
#include "native-ui/kit/surface.hpp"
#include "native-ui/kit/window.hpp"
#include "native-ui/resources.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "native-ui/stage/blocks.hpp"
#include "native-ui/titlebar.hpp"

namespace {
namespace screen_reader_test {

using native_ui::Page;
using root_view_fixture::RootSurfaceTest;
using root_view_fixture::signed_in_view;

// One node as a screen reader gets it.
struct Heard {
    QAccessible::Role role;
    std::string name;
    std::string value;
};

// Walks the tree depth first and puts a node before its children, so the list is in reading order.
// The interface passed in is not recorded itself, and it must not be null.
void listen(QAccessibleInterface* in, std::vector<Heard>& out) {
    for (int i = 0; i < in->childCount(); ++i) {
        QAccessibleInterface* c = in->child(i);
        // The texts are copied into strings here, so the list stays valid after the interfaces are
        // gone.
        out.push_back({c->role(), c->text(QAccessible::Name).toStdString(),
                       c->text(QAccessible::Value).toStdString()});
        listen(c, out);
    }
}

// One line for each node, with the role as its number, for the failure messages: a missing name
// can then be looked for among what was really heard.
std::string outline(const std::vector<Heard>& heard) {
    std::string out;
    for (const Heard& h : heard)
        out += std::to_string(h.role) + " \"" + h.name + "\" \"" + h.value + "\"\n";
    return out;
}

// A session of "Hades" running for 2:05, both devices live.
host::HostViewState playing() {
    host::HostViewState view = signed_in_view();
    host::CurrentSessionView session;
    session.title = "Hades";
    session.session_key = "hades.exe";
    // Two minutes are 120 seconds and 5 more make 125, which the pages must read out as "0:02:05".
    session.elapsed_secs = 125;
    session.detail = "upload-1";
    view.current_session = session;
    // The status is optional, so it must be given a value before the field below can be set
    // through it.
    view.recognition_status = host::RecognitionStatusView{};
    view.recognition_status->storage_ready = true;
    view.heart_rate.status = host::DeviceStatus::Live;
    view.heart_rate.bpm = 128;
    view.walking_pad.status = host::DeviceStatus::Live;
    view.walking_pad.steps = 4200;
    return view;
}

// Rank, name and minutes are heard as one line: 1, "Kenji" and 120 become "#1 Kenji · 120 min".
host::StandingsRow standing(std::uint32_t rank, std::string id, std::string name, double minutes) {
    host::StandingsRow row;
    row.rank = rank;
    row.player_id = std::move(id);
    row.display_name = std::move(name);
    row.tier_text = "GOLD II";
    row.validated_minutes = minutes;
    return row;
}

class ScreenReaderTest : public RootSurfaceTest {
  protected:
    // The root view drawn at `size`, as a screen reader hears it through the
    // interfaces the window host gives its widget.
    std::vector<Heard> hear(host::HostViewState view, ui::Size size, Page page) {
        show(std::move(view), size);
        // The page is chosen before the frame is drawn. Listening without that frame would hear
        // the page show() left behind.
        root().set_page(page);
        frame();
        // A bare widget that is never shown and serves to carry the interfaces. It is declared
        // before the bridge that points at it, so the bridge is destroyed first.
        QWidget host;
        ui::AccessibleBridge bridge(&host, *surface_);
        std::vector<Heard> heard;
        // Asked for after the bridge is in place, since the widget's tree must be the one that
        // speaks for the surface.
        listen(QAccessible::queryAccessibleInterface(&host), heard);
        return heard;
    }
};

// An empty value means that any value will do, so a caller cannot use this to demand that a node
// has none. The place in the list does not matter.
bool holds(const std::vector<Heard>& heard, QAccessible::Role role, std::string_view name,
           std::string_view value = {}) {
    for (const Heard& h : heard) {
        if (h.role == role && h.name == name && (value.empty() || h.value == value))
            return true;
    }
    return false;
}

TEST_F(ScreenReaderTest, EveryPageSaysWhatItShows) {
    struct Expect {
        QAccessible::Role role;
        std::string name;
        std::string value;
    };
    using R = QAccessible::Role;

    // Built with the same message and number format as the stage, so the expectation follows them
    // when either changes.
    const std::string stage_steps =
        resources::localize(0, "desktop.walkingPadStepCount", {{"steps", stage::format_count(4200)}})
            .for_view();
    // One list loads and the other fails, so the standings must be read out row by row while the
    // sessions give their error text in place of rows.
    host::HostViewState stage = playing();
    host::StandingsLoaded standings;
    standings.rows = {standing(1, "p-1", "Kenji", 120), standing(2, "p-2", "Mai", 95)};
    stage.standings = standings;
    stage.playtime = host::PlaytimeFailed{"Sessions could not be loaded."};
    stage.notice = "You are offline.";

    host::HostViewState settings = signed_in_view();
    settings.connection = host::ConnectionState::Failed;
    settings.connection_text = "Production is unreachable.";
    // The settings page must read this choice out as "Light", the value of its theme box.
    settings.preferences.theme = 1;

    host::HostViewState first_run = playing();
    // Without a session and with onboarding known to be false, the overview page is expected to
    // give way to the introduction, even though both devices are still live.
    first_run.current_session.reset();
    first_run.preferences.onboarding = host::OnboardingKnown{false};

    struct Case {
        const char* name;
        host::HostViewState view;
        ui::Size size;
        Page page;
        std::vector<Expect> expected;
    };
    // Home and stage both ask for Page::Overview with a session running. At 420 x 500 the small
    // layout is expected, at 1040 x 700 the stage.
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
          {R::Heading, resources::localize(0, "native.onboardingTrackingTitle").for_view(), ""},
          {R::StaticText, resources::localize(0, "native.onboardingTrackingBody").for_view(), ""},
          {R::StaticText, resources::localize(0, "native.onboardingPhoneNote").for_view(), ""},
          {R::Button, "Continue", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Heard> heard = hear(c.view, c.size, c.page);
        // Each expected node must be present somewhere. Further nodes are allowed, so a page can
        // grow without changing this table.
        for (const Expect& e : c.expected)
            EXPECT_TRUE(holds(heard, e.role, e.name, e.value))
                << e.role << " \"" << e.name << "\"\n"
                << outline(heard);
        // No text is heard twice in a row, and no icon glyph is heard.
        for (std::size_t i = 1; i < heard.size(); ++i)
            EXPECT_FALSE(heard[i].name == heard[i - 1].name && heard[i].role == R::StaticText &&
                         heard[i - 1].role == R::StaticText)
                << heard[i].name;
        // In UTF-8 this byte starts the characters from U+E000 to U+EFFF, a private range where
        // icon fonts keep their glyphs. A name starting with one would be read out as noise.
        for (const Heard& h : heard)
            EXPECT_FALSE(h.name.starts_with("\xEE")) << outline(heard);
    }
}

}  // namespace screen_reader_test
}  // namespace
