// Buttons made into command senders: a click and Enter on the focused
// button each send one fresh copy; a disabled button sends nothing.
#include "native-ui/widgets/controls/commands.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include "native-ui/kit/input/action.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace commands_test {

using root_view_fixture::Recorder;

// Drives two command buttons in an open window with Qt mouse and key events and checks which
// commands reach a shared recorder. The view passes its callback to both buttons, one disabled and
// one enabled, and the test finds them by element id for clicks and by focus handle for keys. Key
// bindings must be in place before Enter is tried, and the window must have laid out its first
// frame before a click can be aimed.
class Buttons final : public ui::View {
  public:
    explicit Buttons(native_ui::CommandCallback callback) : callback_(std::move(callback)) {}
    ui::Element render(ui::RenderContext&) override {
        // The callback is passed as an lvalue, so the member stays usable for the second button
        // and for later renders.
        const auto button = [&](const char* id, const ui::FocusHandle& focus, bool disabled) {
            auto element = ui::div().set_id(id).h(ui::px(32)).track_focus(focus);
            return native_ui::on_click_send(std::move(element), callback_,
                                            host::UiCommand::SendEmailCode{"ann@example.com"},
                                            disabled);
        };
        return ui::div()
            .set_id("root")
            .size_full()
            .flex_col()
            .child(button("off", off_focus, true))
            .child(button("send", send_focus, false));
    }

    // The handles are members rather than locals of render, so they stay the same across renders
    // and the test can pass them to window.focus.
    ui::FocusHandle off_focus = ui::FocusHandle().tab_stop(true).tab_index(1);
    ui::FocusHandle send_focus = ui::FocusHandle().tab_stop(true).tab_index(2);

  private:
    native_ui::CommandCallback callback_;
};

TEST(OnClickSend, ClickAndEnterSendCopiesDisabledSendsNothing) {
    test_support::ensure_qt_app();
    native_ui::register_root_actions();
    // Clearing comes before binding so that bindings left by an earlier test cannot add to the
    // ones used here.
    ui::clear_key_bindings();
    ui::bind_keys(native_ui::root_key_bindings());
    auto recorder = std::make_shared<Recorder>();
    auto view = std::make_shared<Buttons>(recorder);
    auto opened = ui::Window::open({}, view);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto& window = **opened;
    // The click helper dereferences bounds_of without a check, so the test waits until the button
    // has bounds.
    ASSERT_TRUE(
        test_support::wait_until([&] { return window.surface().bounds_of("send").has_value(); }));

    const auto click = [&](std::string_view id) {
        const ui::Rect r = *window.surface().bounds_of(id);
        const QPointF at(r.x + r.width / 2, r.y + r.height / 2);
        for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            // In a Qt mouse event the last button argument is the state after the event: the left
            // button is down after a press, and none is after a release.
            QMouseEvent e(type, at, window.widget()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
            // sendEvent delivers before it returns, so the event can live on the stack and the
            // recorder can be read straight after a click.
            QCoreApplication::sendEvent(window.widget(), &e);
        }
    };
    const auto enter = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        QCoreApplication::sendEvent(window.widget(), &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r");
        QCoreApplication::sendEvent(window.widget(), &release);
    };

    click("off");
    EXPECT_TRUE(recorder->sent.empty());
    // Two clicks catch a handler that gives away its stored command on the first: both copies must
    // still hold the email.
    click("send");
    click("send");
    ASSERT_EQ(recorder->sent.size(), 2U);
    for (const auto& command : recorder->sent)
        EXPECT_EQ(std::get<host::UiCommand::SendEmailCode>(command.value).email, "ann@example.com");

    // Enter on the focused button sends once; on the disabled one, nothing.
    const auto settle = [&] {
        ASSERT_TRUE(test_support::wait_until([&] { return !window.surface().frame_pending(); }));
    };
    recorder->sent.clear();
    window.focus(view->send_focus);
    settle();
    enter();
    EXPECT_EQ(recorder->sent.size(), 1U);
    window.focus(view->off_focus);
    settle();
    // The list is not cleared after the first Enter, so a send from the disabled button would
    // raise the count to 2.
    enter();
    EXPECT_EQ(recorder->sent.size(), 1U);

    // Disabled: the element carries no handlers at all.
    auto off = native_ui::on_click_send(ui::div(), recorder, host::UiCommand::CancelSignIn{}, true);
    EXPECT_TRUE(off.behaviour().click.empty());
    EXPECT_TRUE(off.behaviour().actions.empty());
    auto on = native_ui::on_click_send(ui::div(), recorder, host::UiCommand::CancelSignIn{}, false);
    EXPECT_EQ(on.behaviour().click.size(), 1U);
    EXPECT_EQ(on.behaviour().actions.size(), 1U);
    EXPECT_EQ(on.behaviour().actions[0].phase, ui::DispatchPhase::Bubble);

    // This releases the window, so the reference taken from it above must not be used from here
    // on.
    opened->reset();
    ui::clear_key_bindings();
}

}  // namespace commands_test
}  // namespace
