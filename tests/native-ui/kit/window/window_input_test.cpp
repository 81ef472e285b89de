// Input through the window host under the offscreen platform, with
// synthesized Qt events: Tab and Shift+Tab, Enter and Space on a button and
// in a text field, input-method composition and queries, the pointer's
// looks, shape and click count, the wheel, the clipboard, and the drag
// area giving way to a button drawn inside it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include "native-ui/kit/input/clipboard.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/platform/clipboard.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window.hpp"
#include "support/ui/actions.hpp"
#include "support/ui/input_handler.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace window_input_test {

using namespace std::chrono_literals;
using ui::px;
using walkora_native_ui::Activate;
using walkora_native_ui::FocusNext;
using walkora_native_ui::FocusPrevious;
using walkora_text_input::InputCopy;
using walkora_text_input::InputPaste;
using walkora_text_input::InputSubmit;

// A sign-in form like the window's: a title bar with a drag area holding a
// help button, an e-mail field, and two buttons in tab order.
// clang-format off
class SignIn final : public ui::View {
public:
    // Tab order comes from the indices: the field's handle carries 1 and the two buttons carry 2
    // and 3. The help button is neither focusable nor a tab stop, so Tab passes it by. The focus
    // actions are handled on the root, so they work whichever element inside it has the focus.
    ui::Element render(ui::RenderContext&) override {
        ++renders;
        return ui::div().set_id("root").size_full().flex_col().key_context("WalkoraNativeUi")
            .on_action<FocusNext>([](const FocusNext&, ui::EventContext& cx) { cx.focus_next(); })
            .on_action<FocusPrevious>([](const FocusPrevious&, ui::EventContext& cx) { cx.focus_previous(); })
            .child(ui::div().set_id("window-drag-area").h(px(40)).flex_row().window_drag_area()
                .child(ui::div().set_id("help").size(px(28)).on_click(
                    [this](const ui::ClickEvent& e, ui::EventContext& cx) {
                        clicks.push_back("help " + std::to_string(e.click_count()));
                        // Asked from inside the tree being dispatched: it
                        // comes once the listener has returned.
                        cx.window()->redraw_now();
                    })))
            .child(ui::div().set_id("email-field").h(px(42)).key_context("WalkoraTextInput")
                .track_focus(field).handle_input(field, handler).cursor(ui::Cursor::Text)
                .on_action<InputSubmit>([this](const InputSubmit&, ui::EventContext&) { ++submits; })
                .on_action<InputCopy>([this](const InputCopy&, ui::EventContext& cx) {
                    // Copies the handler's whole text, not a selection.
                    cx.write_to_clipboard(ui::ClipboardItem::plain_text(handler->text())); })
                .on_action<InputPaste>([this](const InputPaste&, ui::EventContext& cx) {
                    // An empty clipboard, or an item without text, leaves the field as it was. No
                    // range is given, so the text goes in at the caret.
                    if (auto item = cx.read_from_clipboard(); item && item->text())
                        handler->replace_text_from_input(std::nullopt, *item->text()); }))
            .child(button("send-code", 2))
            .child(button("cancel", 3))
            .child(ui::div().set_id("list").h(px(60)).overflow_y_scroll().flex_col()
                .child(ui::div().h(px(200)).flex_none()));
    }

    // A pointer click and the Activate action record the same name, so a test reads one list
    // whichever way the button was pressed. The hover and active looks both set the opacity, which
    // lets a test tell from that one number which look is applied.
    ui::Element button(std::string id, int index) {
        // Copied before the id is moved into the element; both listeners below capture this copy.
        const std::string name = id;
        return ui::div().set_id(std::move(id)).h(px(32)).focusable().tab_stop(true).tab_index(index)
            .bg(ui::kWhite)
            .hover([](ui::Style& s) { s.cursor = ui::Cursor::Pointer; s.opacity = 0.88f; })
            .active([](ui::Style& s) { s.opacity = 0.76f; })
            .on_click([this, name](const ui::ClickEvent&, ui::EventContext&) { clicks.push_back(name); })
            .on_action<Activate>([this, name](const Activate&, ui::EventContext&) { clicks.push_back(name); });
    }

    // Kept in the view rather than made in render, so every new tree tracks the same handle and
    // the focus survives a redraw.
    ui::FocusHandle field = ui::FocusHandle().tab_stop(true).tab_index(1);
    std::shared_ptr<test_support::RecordingInputHandler> handler =
        std::make_shared<test_support::RecordingInputHandler>();
    std::vector<std::string> clicks;
    int submits = 0;
    int renders = 0;
};
// clang-format on

class WindowInputTest : public ::testing::Test {
  protected:
    // Returns only once "cancel" has bounds, that is after a first layout, because centre()
    // dereferences the bounds it looks up. A failed assertion here ends the set-up, and GoogleTest
    // then skips the test body but still runs TearDown.
    void SetUp() override {
        test_support::ensure_qt_app();
        ui::clear_key_bindings();
        // Enter is bound twice: to Activate everywhere and to InputSubmit inside the text field's
        // key context, where the narrower binding has to win. Space has only the general binding,
        // yet must still type a blank in the field, which has no listener for Activate.
        ui::bind_keys({{"tab", FocusNext{}},
                       {"shift-tab", FocusPrevious{}},
                       {"enter", Activate{}},
                       {"space", Activate{}},
                       {"enter", InputSubmit{}, "WalkoraTextInput"},
                       {"ctrl-c", InputCopy{}, "WalkoraTextInput"},
                       {"ctrl-v", InputPaste{}, "WalkoraTextInput"}});
        ui::set_clipboard(ui::platform::make_memory_clipboard());
        auto opened = ui::Window::open({}, view_, clock_);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        window_ = std::move(*opened);
        ASSERT_TRUE(test_support::wait_until(
            [&] { return window_->surface().bounds_of("cancel").has_value(); }));
    }
    // The window goes first, while the bindings and the clipboard it may use are still in place.
    // Both are shared by the whole process, so they are cleared for the next test.
    void TearDown() override {
        window_.reset();
        ui::clear_key_bindings();
        ui::set_clipboard(nullptr);
    }

    QWidget* widget() { return window_->widget(); }
    // Waits until no frame is pending, so that layout and styles read afterwards reflect the input
    // just sent. The assertion returns from this helper only; a test that calls it carries on
    // after a failure.
    void settle() {
        ASSERT_TRUE(test_support::wait_until([&] { return !window_->surface().frame_pending(); }));
    }
    // Sends a press and its release, then settles. sendEvent delivers before it returns and does
    // not take ownership, so the events can live on the stack. The text is what a field types, so
    // a key that should produce a character needs it as well as its code.
    void key(int qt_key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, qt_key, mods, text);
        QCoreApplication::sendEvent(widget(), &press);
        QKeyEvent release(QEvent::KeyRelease, qt_key, mods, text);
        QCoreApplication::sendEvent(widget(), &release);
        settle();
    }
    // Unlike key(), this does not settle, so a test can send several pointer events with no wait
    // between them and must settle itself before it reads a style.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        // Qt reports the buttons held after the event: a press or double-click includes its own
        // button, a release no longer does. A move holds none here, so it is a hover and not a
        // drag.
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease || type == QEvent::MouseMove
                ? Qt::NoButton
                : Qt::MouseButtons(button);
        QMouseEvent e(type, at, widget()->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(widget(), &e);
    }
    // The id must already be laid out, as the bounds are dereferenced unchecked.
    QPointF centre(std::string_view id) {
        const ui::Rect r = *window_->surface().bounds_of(id);
        return {r.x + r.width / 2, r.y + r.height / 2};
    }
    // Finds the laid-out node whose focus handle equals the window's focused one and returns its
    // key, such as "email-field". The result is empty when nothing is focused or no node carries
    // the handle.
    std::string focused() {
        const auto f = window_->focused();
        const ui::LayoutTree& t = window_->surface().layout();
        for (std::size_t i = 0; f && i < t.nodes.size(); ++i) {
            if (const auto h = window_->input().focus_handle_of(static_cast<int>(i)); h && *h == *f)
                return t.nodes[i].key;
        }
        return "";
    }

    // Members are destroyed in reverse order, so the clock and the view outlive the window that
    // was opened with them.
    base::FakeClock clock_;
    std::shared_ptr<SignIn> view_ = std::make_shared<SignIn>();
    std::unique_ptr<ui::Window> window_;
};

TEST_F(WindowInputTest, TabShiftTabEnterAndSpace) {
    // Four presses for three stops: the last one shows that Tab wraps from "cancel" to the field.
    for (const char* expected : {"email-field", "send-code", "cancel", "email-field"}) {
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), expected);
    }
    // Qt delivers Shift+Tab as Key_Backtab, which has to match the "shift-tab" binding. Going back
    // from the field wraps to "cancel".
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "cancel");
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "send-code");
    // Each key is pressed and released but must click once, so the two keys give two entries. The
    // focus is outside the field's key context, so Enter submits nothing.
    key(Qt::Key_Return, Qt::NoModifier, "\r");
    key(Qt::Key_Space, Qt::NoModifier, " ");
    EXPECT_EQ(view_->clicks, (std::vector<std::string>{"send-code", "send-code"}));
    EXPECT_EQ(view_->submits, 0);
}

TEST_F(WindowInputTest, TheTextFieldSubmitsTypesAndComposes) {
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), "email-field");
    key(Qt::Key_Return, Qt::NoModifier, "\r");
    EXPECT_EQ(view_->submits, 1);
    EXPECT_TRUE(view_->clicks.empty());
    // These two characters are the handler's first two calls, which is why the composition below
    // is read from calls[2] on.
    key(Qt::Key_A, Qt::NoModifier, "a");
    key(Qt::Key_Space, Qt::NoModifier, " ");
    EXPECT_EQ(view_->handler->text(), "a ");

    // An input method composes "việt" and commits it.
    {
        // The attribute puts the caret at offset 2 of the composed text; its length of 1 only
        // makes the caret visible. The handler therefore sees the empty range 2..2, both times.
        QList<QInputMethodEvent::Attribute> attrs{{QInputMethodEvent::Cursor, 2, 1}};
        QInputMethodEvent compose(QStringLiteral("vi"), attrs);
        QCoreApplication::sendEvent(widget(), &compose);
        // Each composition event carries the whole composed text, so "việ" replaces "vi" instead
        // of following it.
        QInputMethodEvent more(QStringLiteral("việ"), attrs);
        QCoreApplication::sendEvent(widget(), &more);
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("việt"));
        QCoreApplication::sendEvent(widget(), &commit);
    }
    EXPECT_EQ(view_->handler->text(), "a việt");
    EXPECT_EQ(view_->handler->calls[2], "mark(-,vi,2..2)");
    EXPECT_EQ(view_->handler->calls[3], "mark(-,việ,2..2)");
    EXPECT_EQ(view_->handler->calls[4], "replace(-,việt)");
    EXPECT_FALSE(view_->handler->marked.has_value());

    // An abandoned composition takes its text away again.
    {
        QInputMethodEvent compose(QStringLiteral("x"), {});
        QCoreApplication::sendEvent(widget(), &compose);
        // An event with neither composed nor committed text ends the composition.
        QInputMethodEvent cancel;
        QCoreApplication::sendEvent(widget(), &cancel);
    }
    EXPECT_EQ(view_->handler->text(), "a việt");

    // What the input method asks about the field.
    QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImSurroundingText | Qt::ImCursorPosition |
                                 Qt::ImCursorRectangle);
    QCoreApplication::sendEvent(widget(), &query);
    EXPECT_TRUE(query.value(Qt::ImEnabled).toBool());
    EXPECT_EQ(query.value(Qt::ImSurroundingText).toString(), QStringLiteral("a việt"));
    // Qt counts UTF-16 units, so "a việt" puts the caret at 6; its UTF-8 form is 8 bytes, as "ệ"
    // takes three.
    EXPECT_EQ(query.value(Qt::ImCursorPosition).toInt(), 6);
    const ui::Rect field = *window_->surface().bounds_of("email-field");
    // The caret's rectangle has no width and starts six characters of 8 px, 48 px in all, from the
    // field's left edge.
    EXPECT_EQ(query.value(Qt::ImCursorRectangle).toRectF(),
              QRectF(field.x + 6 * 8, field.y, 0, field.height));

    // Copy and paste go through the clipboard.
    key(Qt::Key_C, Qt::ControlModifier, "\x03");
    EXPECT_EQ(ui::read_from_clipboard()->text(), "a việt");
    // The key event carries a control character as its text, which must not be typed: only the
    // pasted copy is added.
    key(Qt::Key_V, Qt::ControlModifier, "\x16");
    EXPECT_EQ(view_->handler->text(), "a việta việt");

    // A text dropped on the window goes to the focused field.
    {
        // The drag events keep a pointer to this data, so it must outlive both.
        QMimeData data;
        data.setText(QStringLiteral("!"));
        QDragEnterEvent enter(centre("email-field").toPoint(), Qt::CopyAction, &data,
                              Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(widget(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(centre("email-field"), Qt::CopyAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
        QCoreApplication::sendEvent(widget(), &drop);
        EXPECT_TRUE(drop.isAccepted());
    }
    // A drop reaches the handler as a clipboard item, not as typed text.
    EXPECT_EQ(view_->handler->calls.back(), "clipboard(!)");
    EXPECT_EQ(view_->handler->text(), "a việta việt!");

    // Away from the field the input method is off.
    key(Qt::Key_Tab);
    QInputMethodQueryEvent off(Qt::ImEnabled);
    QCoreApplication::sendEvent(widget(), &off);
    EXPECT_FALSE(off.value(Qt::ImEnabled).toBool());
}

TEST_F(WindowInputTest, PointerLooksShapesClicksAndTheWheel) {
    const QPointF send = centre("send-code");
    mouse(QEvent::MouseMove, send);
    settle();
    EXPECT_EQ(widget()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window_->surface().layout().find("send-code")->style->opacity, 0.88f);
    mouse(QEvent::MouseButtonPress, send);
    settle();
    // The pointer is still over the button, so the pressed look must win over the hover look.
    EXPECT_EQ(window_->surface().layout().find("send-code")->style->opacity, 0.76f);
    // A fresh tree keeps the look.
    window_->redraw();
    settle();
    EXPECT_EQ(window_->surface().layout().find("send-code")->style->opacity, 0.76f);
    mouse(QEvent::MouseButtonRelease, send);
    settle();
    EXPECT_EQ(view_->clicks, (std::vector<std::string>{"send-code"}));
    EXPECT_EQ(focused(), "send-code");
    EXPECT_EQ(window_->surface().layout().find("send-code")->style->opacity, 0.88f);

    mouse(QEvent::MouseMove, centre("email-field"));
    settle();
    EXPECT_EQ(widget()->cursor().shape(), Qt::IBeamCursor);

    // A double-click on the help button inside the drag area is the
    // button's, not a maximize of the window.
    view_->clicks.clear();
    const QPointF help = centre("help");
    // Qt's order for a double-click: the second press arrives as a DblClick event in place of a
    // press. The fake clock stands still meanwhile, so the clicks count as one series.
    mouse(QEvent::MouseButtonPress, help);
    mouse(QEvent::MouseButtonRelease, help);
    mouse(QEvent::MouseButtonDblClick, help);
    mouse(QEvent::MouseButtonRelease, help);
    settle();
    EXPECT_EQ(view_->clicks, (std::vector<std::string>{"help 1", "help 2"}));
    EXPECT_EQ(window_->state(), ui::WindowState::Windowed);
    // The help listener called redraw_now during dispatch; an ordinary redraw must still render
    // afterwards.
    const int renders = view_->renders;
    window_->redraw();
    settle();
    EXPECT_GT(view_->renders, renders);
    // Later presses count from one again.
    clock_.advance(2s);
    mouse(QEvent::MouseButtonPress, help);
    mouse(QEvent::MouseButtonRelease, help);
    EXPECT_EQ(view_->clicks.back(), "help 1");

    const QPointF list = centre("list");
    // The pixel delta of -30 decides the distance, not the angle delta of -120, and a downward
    // turn raises the offset to 30. The list is 60 px high with 200 px of content, so it could
    // scroll 140 and nothing is clamped.
    QWheelEvent wheel(list, widget()->mapToGlobal(list), QPoint(0, -30), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget(), &wheel);
    settle();
    EXPECT_EQ(window_->surface().layout().find("list")->scroll.y, 30);
}

}  // namespace window_input_test
}  // namespace
