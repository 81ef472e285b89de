// Where keyboard focus goes when an action replaces the control that held
// it, in the main window with keys and clicks sent as the desktop sends
// them: each control is reached with Tab, activated with Enter, the host
// answers, and focus must rest on a control that is drawn, on screen, and
// the one that now stands in the old one's place. Then the sign-in codes:
// after "Email me a code" (or a browser sign-in) by the pointer, the digits
// typed next land in the new code field.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "native-ui/element_probe.hpp"
#include "native-ui/focus_probe.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"

namespace {
namespace keyboard_focus_test {

using native_ui::Page;
using root_view_fixture::signed_in_view;

using focus_probe::FocusSeen;

class KeyboardFocusTest : public root_view_fixture::RootViewTest {
  protected:
    void SetUp() override {
        RootViewTest::SetUp();
        install_root_ui();
    }
    void TearDown() override {
        window_.reset();
        ui::clear_key_bindings();
        RootViewTest::TearDown();
    }

    // The main window's root view in a window of the default size.
    void open(host::HostViewState view, Page page) {
        window_.reset();
        sent().clear();
        auto opened = ui::Window::open({}, [&](ui::Window& w) {
            root_ = std::make_shared<native_ui::NativeUi>(std::move(view), recorder_, &w);
            return root_;
        });
        ASSERT_TRUE(opened.has_value()) << opened.error();
        window_ = std::move(*opened);
        root().set_page(page);
        settle();
    }
    ui::Surface& surface() { return window_->surface(); }
    void settle() {
        ASSERT_TRUE(test_support::wait_until([&] { return !surface().frame_pending(); }));
    }
    void key(int qt_key, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, qt_key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(window_->widget(), &press);
        QKeyEvent release(QEvent::KeyRelease, qt_key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(window_->widget(), &release);
        settle();
    }
    void type(const std::string& text) {
        // Qt's key codes of letters and digits are their upper-case ASCII.
        for (const char c : text)
            key(std::toupper(static_cast<unsigned char>(c)), QString(QChar(c)));
    }
    void click(std::string_view id) {
        const std::optional<ui::Rect> r = surface().bounds_of(id);
        ASSERT_TRUE(r.has_value()) << id;
        const QPointF at(r->x + r->width / 2, r->y + r->height / 2);
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            const Qt::MouseButtons held =
                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
            QMouseEvent e(type, at, window_->widget()->mapToGlobal(at), Qt::LeftButton, held,
                          Qt::NoModifier);
            QCoreApplication::sendEvent(window_->widget(), &e);
        }
        settle();
    }
    FocusSeen focused() {
        return focus_probe::focused(window_->input(), surface().layout(), window_->content_size());
    }
    // Tab until `id` holds focus.
    void tab_to(std::string_view id) {
        for (int i = 0; i < 60 && focused().key != id; ++i) key(Qt::Key_Tab);
        ASSERT_EQ(focused().key, id);
    }

    std::unique_ptr<ui::Window> window_;
};

host::HostViewState tracker(host::HostViewState view, host::TrackingStatus code, bool busy) {
    view.recognition_status = host::RecognitionStatusView{};
    view.recognition_status->storage_ready = true;
    view.recognition_status->code = code;
    view.recognition_status->tracking_busy = busy;
    return view;
}

// "Hades" tracked under upload id "upload-1".
host::HostViewState playing() {
    host::HostViewState view = tracker(signed_in_view(), host::TrackingStatus::Tracking, false);
    host::CurrentSessionView session;
    session.title = "Hades";
    session.app_name = "hades.exe";
    session.upload_id = "upload-1";
    view.current_session = session;
    return view;
}

host::HostViewState ended(host::HostViewState view, host::TrackingStatus code) {
    view.current_session.reset();
    return tracker(std::move(view), code, false);
}

TEST_F(KeyboardFocusTest, AControlAnActionReplacesHandsFocusToTheOneInItsPlace) {
    const host::HostViewState paused =
        tracker(signed_in_view(), host::TrackingStatus::Paused, false);
    const host::HostViewState stopping = tracker(playing(), host::TrackingStatus::Tracking, true);
    const host::HostViewState resuming = tracker(paused, host::TrackingStatus::Paused, true);

    host::HostViewState first_run = signed_in_view();
    first_run.preferences.onboarding = host::OnboardingKnown{false};
    host::HostViewState onboarded = first_run;
    onboarded.preferences.onboarding = host::OnboardingKnown{true};

    const host::HostViewState settings = signed_in_view();
    host::HostViewState hr_scanning = settings;
    hr_scanning.heart_rate.status = host::DeviceStatus::Scanning;
    host::HostViewState pad_scanning = settings;
    pad_scanning.walking_pad.status = host::DeviceStatus::Scanning;
    host::HostViewState hr_found = settings;
    hr_found.heart_rate.devices = {{"hr-1", "Polar H10"}};
    host::HostViewState hr_connecting = hr_found;
    hr_connecting.heart_rate.status = host::DeviceStatus::Connecting;
    host::HostViewState hr_connected = hr_found;
    hr_connected.heart_rate.status = host::DeviceStatus::Waiting;
    hr_connected.heart_rate.selected = hr_found.heart_rate.devices.front();

    struct Case {
        const char* name;
        host::HostViewState view;
        Page page;
        const char* control;                       // reached with Tab, activated with Enter
        std::vector<host::HostViewState> answers;  // what the host shows next, in turn
        const char* expected;
    };
    const std::vector<Case> cases = {
        // Stop and Resume share their focus index.
        {"stop tracking, tracking pauses",
         playing(),
         Page::Overview,
         "stop-session",
         {stopping, paused},
         "resume-tracking"},
        {"stop tracking, ready to track",
         playing(),
         Page::Overview,
         "stop-session",
         {stopping, ended(playing(), host::TrackingStatus::Waiting)},
         "home-game-recognition"},
        {"resume tracking",
         paused,
         Page::Overview,
         "resume-tracking",
         {resuming, ended(paused, host::TrackingStatus::Waiting)},
         "home-game-recognition"},
        {"continue on the first start",
         first_run,
         Page::Overview,
         "introduction-continue",
         {onboarded},
         "open-settings"},
        {"account settings", settings, Page::Overview, "open-settings", {}, "sign-out"},
        {"back to overview", settings, Page::Settings, "back-to-overview", {}, "open-settings"},
        {"scan for a heart-rate sensor",
         settings,
         Page::Settings,
         "scan-heart-rate",
         {hr_scanning},
         "stop-heart-rate-scan"},
        // The theme trigger shares the walking pad's index, after it.
        {"scan for a walking pad",
         settings,
         Page::Settings,
         "scan-walking-pad",
         {pad_scanning},
         "stop-walking-pad-scan"},
        {"connect a heart-rate sensor",
         hr_found,
         Page::Settings,
         "connect-heart-rate-0",
         {hr_connecting, hr_connected},
         "scan-walking-pad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.view, c.page);
        tab_to(c.control);
        key(Qt::Key_Return, "\r");
        // Enter acted: a command went to the host, or the page changed.
        EXPECT_TRUE(sent().size() == 1 || root().page() != c.page);
        for (const host::HostViewState& answer : c.answers) {
            root().apply_state(answer);
            settle();
        }
        ASSERT_EQ(surface().layout().find(c.control), nullptr) << "still drawn";
        const FocusSeen seen = focused();
        EXPECT_EQ(seen.key, c.expected);
        EXPECT_TRUE(seen.visible) << seen.key;
        // The next Tab goes on from there, not from the first control.
        const std::string from = seen.key;
        key(Qt::Key_Tab);
        EXPECT_NE(focused().key, from);
        EXPECT_FALSE(focused().key.empty());
    }
}

TEST_F(KeyboardFocusTest, TheCodeAskedForByThePointerIsTypedIntoItsField) {
    const host::HostViewState signed_out = root_view_fixture::signed_out_view();

    host::HostViewState sending = signed_out;
    sending.account.busy = true;
    host::HostViewState code_sent = signed_out;
    code_sent.account.phase = host::AccountPhase::CodeSent;
    code_sent.account.code_sent_to = "ann@example.com";
    host::HostViewState browser = signed_out;
    browser.account.phase = host::AccountPhase::BrowserPending;
    browser.account.busy = true;

    struct Case {
        const char* name;
        const char* press;  // clicked with the pointer
        std::vector<host::HostViewState> answers;
        std::string typed;
        const char* field;
        const char* submit;  // enabled by what was typed
    };
    const std::vector<Case> cases = {
        {"e-mailed code", "send-code", {sending, code_sent}, "123456", "code", "verify-code"},
        {"browser code",
         "google-sign-in",
         {browser},
         "abcdefghijklmnopqrstuvwxyz012345",
         "browser",
         "redeem-browser-code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(signed_out, Page::Overview);
        root().email_field().set_text("ann@example.com");
        settle();
        click(c.press);
        ASSERT_EQ(sent().size(), 1u);
        for (const host::HostViewState& answer : c.answers) {
            root().apply_state(answer);
            settle();
        }
        input::TextField& field =
            std::string_view(c.field) == "code" ? root().code_field() : root().browser_code_field();
        EXPECT_TRUE(window_->input().is_focused(field.focus_handle()));
        // It first showed below the fold: the page moved to show it.
        EXPECT_TRUE(focused().visible);
        EXPECT_GT(surface().layout().find("main-scroll")->scroll.y, 0);
        type(c.typed);
        EXPECT_EQ(field.text(), c.typed);
        const ui::LayoutNode* submit = surface().layout().find(c.submit);
        ASSERT_NE(submit, nullptr);
        EXPECT_TRUE(element_probe::clickable(*submit->element));
        // A later record of the same step leaves focus where the user put it.
        key(Qt::Key_Tab);
        const std::string moved = focused().key;
        host::HostViewState again = c.answers.back();
        again.account.message = "Still waiting.";
        root().apply_state(again);
        settle();
        EXPECT_EQ(focused().key, moved);
    }
}

}  // namespace keyboard_focus_test
}  // namespace
