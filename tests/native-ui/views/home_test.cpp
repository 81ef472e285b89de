// The home panel: the headline, detail line and buttons for each tracker
// state, the buttons' commands and busy state, the report button, the two
// device tiles, and when the root shows the panel instead of the stage.
#include "native-ui/views/home.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"

namespace {
namespace home_test {

using root_view_fixture::signed_in_view;

// The text an element shows: its text runs in tree order.
std::string text_of(const ui::Element& element) {
    // A text element gives its own text and its children are not visited. For other kinds the
    // children's texts are joined with nothing between them, so two lines in one element run
    // together.
    if (element.kind == ui::Element::Kind::Text)
        return element.text;
    std::string text;
    for (const ui::Element& child : element.children) text += text_of(child);
    return text;
}

// Mind the order: the struct takes ready before busy, while this helper takes busy before ready.
// So status(code, false, false) means not busy and not ready, which the table below uses for the
// unavailable tracker.
host::RecognitionStatusView status(host::TrackingStatus code, bool busy = false,
                                   bool ready = true) {
    return host::RecognitionStatusView{ready, busy, code, std::nullopt};
}

host::CurrentSessionView session(std::optional<std::string> key) {
    host::CurrentSessionView s;
    s.app_name = "app:1";
    s.title = "Stardew Valley";
    // A session without a key is still shown as a session, but it offers no stop button.
    s.upload_id = std::move(key);
    return s;
}

class HomeTest : public root_view_fixture::RootSurfaceTest {
  protected:
    std::string text(std::string_view id) const { return text_of(element(id)); }
};

// A running session wins over the tracker status: it gives the headline, the sync hint and, with a
// key, the stop button, even when the status is Paused. Without a session the status decides, and
// several codes share the ready text because they have no message of their own here.
TEST_F(HomeTest, HeadlineDetailAndButtonsByTrackerState) {
    struct Case {
        const char* name;
        std::optional<host::RecognitionStatusView> status;
        std::optional<host::CurrentSessionView> session;
        std::string headline;
        std::optional<std::string> detail;  // the plain detail line
        bool error;                         // the storage error line instead
        bool stop;
        bool resume;
    };
    const std::string ready = "Ready to track";
    const std::string ready_detail = "Open a game. Your playtime starts automatically.";
    const std::string connecting = "Getting the game tracker ready";
    const std::string attention = "Tracking needs attention";
    const std::string sync = "Open your phone after playing to sync steps.";
    // Codes 10 and 255 lie past the last known state and must give the connecting headline. The
    // row "status not available" keeps the Tracking code but is not ready, and that alone turns
    // the ready text into the error line.
    const std::vector<Case> cases = {
        {"no status yet", std::nullopt, std::nullopt, connecting, std::nullopt, false, false,
         false},
        {"0 off", status(host::TrackingStatus::Off), std::nullopt, ready, ready_detail, false,
         false, false},
        {"1 waiting", status(host::TrackingStatus::Waiting), std::nullopt, ready, ready_detail,
         false, false, false},
        {"2 identifying", status(host::TrackingStatus::Identifying), std::nullopt, connecting,
         std::nullopt, false, false, false},
        {"3 identification paused", status(host::TrackingStatus::IdentificationPaused),
         std::nullopt, ready, ready_detail, false, false, false},
        {"4 service unavailable", status(host::TrackingStatus::ServiceUnavailable), std::nullopt,
         ready, ready_detail, false, false, false},
        {"5 not identified", status(host::TrackingStatus::GameNotIdentified), std::nullopt,
         "Game not identified", "Tracking starts automatically when a game is recognized.", false,
         false, false},
        {"6 sign-in required", status(host::TrackingStatus::SignInRequired), std::nullopt, ready,
         ready_detail, false, false, false},
        {"7 tracking", status(host::TrackingStatus::Tracking), std::nullopt, ready, ready_detail,
         false, false, false},
        {"8 paused", status(host::TrackingStatus::Paused), std::nullopt, "Tracking is paused",
         std::nullopt, false, false, true},
        {"9 storage error", status(host::TrackingStatus::StorageError), std::nullopt, attention,
         std::nullopt, true, false, false},
        {"status not available", status(host::TrackingStatus::Tracking, false, false), std::nullopt,
         attention, std::nullopt, true, false, false},
        {"10 out of range", status(static_cast<host::TrackingStatus>(10)), std::nullopt, connecting,
         std::nullopt, false, false, false},
        {"255 out of range", status(static_cast<host::TrackingStatus>(255)), std::nullopt,
         connecting, std::nullopt, false, false, false},
        {"session", status(host::TrackingStatus::Tracking), session("upload-1"), "Stardew Valley",
         sync, false, true, false},
        {"session without key", std::nullopt, session(std::nullopt), "Stardew Valley", sync, false,
         false, false},
        {"session while paused", status(host::TrackingStatus::Paused), session("upload-1"),
         "Stardew Valley", sync, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::HostViewState view = signed_in_view();
        view.recognition_status = c.status;
        view.current_session = c.session;
        show(view);
        EXPECT_EQ(text("automatic-status-label"), c.headline);
        // The spoken label has to match the visible headline, or a screen reader would announce
        // another state than the one on screen.
        EXPECT_EQ(element("automatic-status-label").handlers->accessibility->label, c.headline);
        const bool in_session = c.session.has_value();
        EXPECT_EQ(has("session-elapsed"), in_session);
        EXPECT_EQ(node("automatic-status-label")->bounds.height, in_session ? 24.0f : 20.0f);
        // A failed ASSERT ends the whole test, not just the row, because the text read below needs
        // the element to be there.
        ASSERT_EQ(has("automatic-status-detail"), c.detail.has_value());
        if (c.detail) {
            EXPECT_EQ(text("automatic-status-detail"), *c.detail);
        }
        ASSERT_EQ(has("tracker-error"), c.error);
        if (c.error) {
            EXPECT_NE(
                text("tracker-error").find("Check that Walkora can save files on this computer."),
                std::string::npos);
            EXPECT_EQ(element("tracker-error").handlers->accessibility->role, ui::Role::Alert);
        }
        EXPECT_EQ(has("stop-session"), c.stop);
        EXPECT_EQ(has("resume-tracking"), c.resume);
    }
}

// Each button is clicked at its centre, once enabled and once busy. Busy leaves the button visible
// but dimmed to half, out of the tab order at index -1, and without effect.
TEST_F(HomeTest, TrackingButtonsSendTheirCommandsUnlessBusy) {
    struct Case {
        const char* name;
        host::RecognitionStatusView status;
        std::optional<host::CurrentSessionView> session;
        const char* button;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"stop", status(host::TrackingStatus::Tracking), session("upload-1"), "stop-session",
         "Stop tracking"},
        {"resume", status(host::TrackingStatus::Paused), std::nullopt, "resume-tracking",
         "Resume tracking"},
    };
    for (const Case& c : cases) {
        for (const bool busy : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (busy ? " busy" : ""));
            host::HostViewState view = signed_in_view();
            view.recognition_status = c.status;
            // Set after the copy from the row, so each row runs with both busy values.
            view.recognition_status->tracking_busy = busy;
            view.current_session = c.session;
            show(view);
            // Drops anything sent while the view was being shown, so the checks below cover the
            // click alone.
            sent().clear();
            const ui::Element& button = element(c.button);
            EXPECT_EQ(text(c.button), c.label);
            EXPECT_EQ(button.handlers->tab_index, busy ? -1 : 15);
            EXPECT_EQ(button.style.opacity, busy ? 0.5f : 1.0f);
            click_at(centre(c.button));
            if (busy) {
                EXPECT_TRUE(sent().empty());
                continue;
            }
            ASSERT_EQ(sent().size(), 1u);
            // The row with a session is the stop row, so the session also picks which command is
            // expected.
            if (c.session) {
                const auto* stop = std::get_if<host::UiCommand::StopSession>(&sent()[0].value);
                ASSERT_NE(stop, nullptr);
                // The command carries the session's own upload id, the one put into the record
                // above.
                EXPECT_EQ(stop->upload_id, "upload-1");
            } else {
                EXPECT_TRUE(
                    std::holds_alternative<host::UiCommand::ResumeTracking>(sent()[0].value));
            }
        }
    }
}

// The button works inside the view: it changes to the settings page and puts the focus in the
// report field, and the host hears nothing. Click and Enter must give the same result.
TEST_F(HomeTest, ReportButtonOpensTheReportFieldWithoutACommand) {
    for (const char* how : {"click", "enter"}) {
        SCOPED_TRACE(how);
        // The first round ends on the settings page, so the second needs the home panel shown
        // anew.
        show(signed_in_view());
        const ui::Element& report = element("home-game-recognition");
        EXPECT_EQ(report.handlers->tab_index, 20);
        EXPECT_EQ(report.handlers->accessibility->label, "Report a problem");
        EXPECT_EQ(node("home-game-recognition")->bounds.width, 24.0f);
        // Compares the characters; == on two plain char pointers would compare addresses.
        if (std::string_view(how) == "click") {
            click_at(centre("home-game-recognition"));
        } else {
            // Tab passes the header's settings button (4), then reaches it.
            surface_->input().blur();
            // The first press lands on tab index 4 and the second on 20. A tracking button, at
            // index 15, would sit between them and make two presses too few.
            press("tab");
            press("tab");
            press("enter");
        }
        EXPECT_EQ(root().page(), native_ui::Page::Settings);
        EXPECT_EQ(surface_->input().focused(), root().report_field().focus_handle());
        EXPECT_TRUE(sent().empty());
    }
}

// A value shows when its device is Live and a reading is present. Both are needed: live without a
// reading shows no value, and the stale readings 80 and 12 are hidden. Zero is a reading, so a
// live pad at 0 shows "0 steps".
TEST_F(HomeTest, DeviceTilesShowAReadingOnlyWhileLive) {
    struct Case {
        const char* name;
        host::DeviceStatus heart;
        std::optional<std::uint16_t> bpm;
        host::DeviceStatus pad;
        std::optional<std::uint64_t> steps;
        const char* heart_status;
        const char* pad_status;
        std::optional<std::string> heart_value;
        std::optional<std::string> pad_value;
    };
    using S = host::DeviceStatus;
    // The unknown codes 9 and 200 must read like Idle and hide the readings 70 and 5 that come
    // with them. The step count is written without digit grouping, as in "1234567 steps".
    const std::vector<Case> cases = {
        {"idle", S::Idle, std::nullopt, S::Idle, std::nullopt, "No sensor selected",
         "No WalkingPad selected", std::nullopt, std::nullopt},
        {"live", S::Live, 72, S::Live, 1234567, "Current reading", "Measured since connection",
         "72 BPM", "1234567 steps"},
        {"live without readings", S::Live, std::nullopt, S::Live, std::nullopt, "Current reading",
         "Measured since connection", std::nullopt, std::nullopt},
        {"live pad at zero", S::Waiting, std::nullopt, S::Live, 0,
         "Waiting for a heart-rate reading", "Measured since connection", std::nullopt, "0 steps"},
        {"stale with readings", S::Stale, 80, S::Stale, 12, "No current reading",
         "No current step reading", std::nullopt, std::nullopt},
        {"errors", S::Error, std::nullopt, S::Error, std::nullopt, "Sensor needs attention",
         "WalkingPad needs attention", std::nullopt, std::nullopt},
        {"unknown codes", S{9}, 70, S{200}, 5, "No sensor selected", "No WalkingPad selected",
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::HostViewState view = signed_in_view();
        view.heart_rate.status = c.heart;
        view.heart_rate.bpm = c.bpm;
        view.walking_pad.status = c.pad;
        view.walking_pad.steps = c.steps;
        show(view);
        EXPECT_EQ(text("home-heart-rate-status"), c.heart_status);
        EXPECT_EQ(text("home-walking-pad-status"), c.pad_status);
        ASSERT_EQ(has("home-heart-rate-bpm"), c.heart_value.has_value());
        ASSERT_EQ(has("home-walking-pad-steps"), c.pad_value.has_value());
        if (c.heart_value) {
            EXPECT_EQ(text("home-heart-rate-bpm"), *c.heart_value);
            EXPECT_EQ(element("home-heart-rate-bpm").handlers->accessibility->label,
                      *c.heart_value);
        }
        if (c.pad_value) {
            EXPECT_EQ(text("home-walking-pad-steps"), *c.pad_value);
        }
    }
}

TEST_F(HomeTest, EveryTextResolvesInEveryLanguage) {
    host::HostViewState view = signed_in_view();
    // This status and the two live readings below bring up the error line and both values, so that
    // their texts are checked in the three languages as well.
    view.recognition_status = status(host::TrackingStatus::StorageError);
    view.heart_rate.status = host::DeviceStatus::Live;
    view.heart_rate.bpm = 60;
    view.walking_pad.status = host::DeviceStatus::Live;
    view.walking_pad.steps = 3;
    for (const resources::Language language :
         {resources::Language::English, resources::Language::Portuguese,
          resources::Language::Vietnamese}) {
        SCOPED_TRACE(static_cast<int>(language));
        view.preferences.language = language;
        show(view);
        // A key missing from every table would show as "[key]".
        const std::string shown =
            text("game-status") + text("home-heart-rate") + text("home-walking-pad");
        EXPECT_EQ(shown.find('['), std::string::npos) << shown;
        // Braces left in the text would mean a placeholder that was not filled in with its value.
        EXPECT_EQ(shown.find("{{"), std::string::npos) << shown;
    }
}

// The stage needs at least 1040 by 700. One unit less on either side, 1039 wide or 699 high, gives
// the home panel even though the other side is large enough.
TEST_F(HomeTest, ShownBelowTheStageSize) {
    struct Case {
        ui::Size size;
        bool home;
    };
    for (const Case& c :
         std::vector<Case>{{{1039, 800}, true}, {{1200, 699}, true}, {{1040, 700}, false}}) {
        // Packs both sides into one number for the failure message: 1039 by 800 gives 10390800.
        SCOPED_TRACE(c.size.width * 10000 + c.size.height);
        show(signed_in_view(), c.size);
        // The stage reuses the status and tile ids; its brand mark and its
        // cards tell the two apart.
        EXPECT_EQ(has("tracking-brand-mark"), c.home);
        EXPECT_EQ(has("stage-standings"), !c.home);
        EXPECT_EQ(has("main-scroll"), c.home) << "the stage replaces the column";
    }
}

}  // namespace home_test
}  // namespace
