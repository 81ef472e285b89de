// Qt's input to the window host turned into the Input's calls: keys, mouse
// presses with their click count, moves, the wheel, the input method's
// composition and queries, and text dropped on the window. What the
// elements leave alone goes on to the window's own behaviours (moves,
// resizes, zoom, the window menu). Also the pointer's shape and tooltips.
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <optional>

#include "native-ui/kit/input/clipboard.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/qt_convert.hpp"
#include "native-ui/kit/window/window_host.hpp"

namespace ui {

// Takes the events that must not run through QWidget's own handling; the rest go to
// QWidget::event, which dispatches them to the mouse, wheel and input method handlers below. Key
// presses return from here on both paths, so QWidget::event does not see them.
bool Window::Host::event(QEvent* event) {
    switch (event->type()) {
        // With the grab gone the release may not arrive, so the press is dropped first and the
        // window's behaviours are told after it. The event still goes on to QWidget.
        case QEvent::UngrabMouse:
            surface.input().cancel_press();
            send({WindowEvent::CancelMode});
            break;
        case QEvent::KeyPress: {
            // Tab and Shift+Tab are the elements' too: they never move
            // Qt's focus out of the window.
            auto* key = static_cast<QKeyEvent*>(event);
            // The elements get the key before Tab is looked at. Tab counts as handled even if they
            // leave it, because QWidget::event would otherwise use it to move the focus.
            const bool handled = key_press(key);
            const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
            if (handled || tab) {
                event->accept();
                return true;
            }
            // An ignored key event with a false result lets Qt offer the key further.
            event->ignore();
            return false;
        }
        case QEvent::InputMethodQuery: {
            auto* query = static_cast<QInputMethodQueryEvent*>(event);
            const Qt::InputMethodQueries queries = query->queries();
            // One event can ask several things at once, a bit for each, so the bits are answered
            // one by one. The value already in the event goes along as the argument; input_query
            // uses it when ImCursorPosition comes with a point.
            for (int bit = 0; bit < 32; ++bit) {
                const auto q = static_cast<Qt::InputMethodQuery>(1u << bit);
                if (queries.testFlag(q))
                    query->setValue(q, input_query(q, query->value(q)));
            }
            query->accept();
            return true;
        }
        default:
            break;
    }
    return QWidget::event(event);
}

// ----- the pointer's looks -----

void Window::Host::hide_tooltip() {
    // Stops a tooltip that is still waiting as well as one that shows. tooltip_id keeps its old
    // value, so the null owner is what tells track_pointer to start afresh over the same element.
    tooltip_timer.stop();
    tooltip_owner = nullptr;
    tooltip_builder = nullptr;
    // The surface is left alone when nothing shows, as this also runs on presses, keys and moves
    // that have no tooltip to remove.
    if (tooltip_shown) {
        tooltip_shown = false;
        surface.set_tooltip(std::nullopt, {});
    }
}

// Finds the cursor shape and the tooltip from one hit path. The path is walked from its end, so
// the last node that sets a cursor and the last that has a tooltip win, and these may be two
// different nodes.
void Window::Host::track_pointer(QPointF pos) {
    const Qt::Edges edges = resize_edges(pos.toPoint());
    Qt::CursorShape shape = Qt::ArrowCursor;
    // Corners come first and are compared whole: left and top together would also pass the
    // single-edge test below and get the horizontal shape.
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) {
        shape = Qt::SizeFDiagCursor;
    } else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) {
        shape = Qt::SizeBDiagCursor;
    } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
        shape = Qt::SizeHorCursor;
    } else if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
        shape = Qt::SizeVerCursor;
    }
    const Element* with_tooltip = nullptr;
    const LayoutTree& tree = surface.layout();
    const std::vector<int> path = hit(pos);
    // A resize edge under the pointer keeps its shape against the elements' cursors, while the
    // search for a tooltip goes on.
    bool cursor_found = !!edges;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const LayoutNode& nd = tree.nodes[static_cast<std::size_t>(*it)];
        if (!cursor_found && nd.style->cursor) {
            shape = qt_convert::qt_cursor(*nd.style->cursor);
            cursor_found = true;
        }
        if (with_tooltip == nullptr && nd.element->tooltip)
            with_tooltip = nd.element;
    }
    if (cursor().shape() != shape)
        setCursor(shape);
    const void* owner = with_tooltip;
    if (with_tooltip != nullptr && !with_tooltip->id.empty())
        owner = &with_tooltip->id;
    // The same id with an owner still set leaves a running wait or a shown tooltip alone, so small
    // moves within an element do not restart the timer, and tooltip_at stays where the wait began.
    if (with_tooltip == nullptr) {
        hide_tooltip();
    } else if (tooltip_id != with_tooltip->id || tooltip_owner == nullptr) {
        // Has to come before the fields are filled, since it clears the owner and the builder.
        hide_tooltip();
        tooltip_owner = owner;
        tooltip_id = with_tooltip->id;
        tooltip_builder = with_tooltip->tooltip;
        tooltip_at = {static_cast<float>(pos.x()), static_cast<float>(pos.y())};
        tooltip_timer.start();
    }
}

// ----- mouse, wheel and keys -----

int Window::Host::click_count(const QMouseEvent& event) {
    // Counts presses in a chain: a press continues it if the button is the same and the press
    // before it is near enough in time and place. The comparison is with the previous press, not
    // the first, so three quick clicks count 1, 2, 3, and a change of button starts again at 1.
    const base::MonoTime now = clock.mono();
    const QStyleHints* hints = QGuiApplication::styleHints();
    const auto interval = std::chrono::milliseconds(hints->mouseDoubleClickInterval());
    const QPointF d = event.position() - last_press.position;
    const bool again = last_press.count > 0 && last_press.button == event.button() &&
                       now - last_press.at <= interval &&
                       d.manhattanLength() <= hints->mouseDoubleClickDistance();
    // Stored for a press that starts a new chain too, because the next press is measured against
    // it and the release reports its count.
    last_press = {now, event.position(), event.button(), again ? last_press.count + 1 : 1};
    // When the platform's double-click raises this to 2, last_press is raised with it, so that a
    // quick third press counts 3.
    int count = last_press.count;
    // The platform saw a double-click even if our clock disagrees.
    if (event.type() == QEvent::MouseButtonDblClick && count < 2)
        count = last_press.count = 2;
    return count;
}

Point Window::Host::point_of(QPointF p) const {
    return {static_cast<float>(p.x()), static_cast<float>(p.y())};
}

// Offers the press to the elements first; what they do not prevent goes on to the window's resize,
// zoom or move, for the left button alone. The click is counted even if the button has no
// MouseButton, so such a press also breaks a chain.
void Window::Host::press(QMouseEvent* event) {
    hide_tooltip();
    const int count = click_count(*event);
    bool prevented = false;
    if (const std::optional<MouseButton> b = qt_convert::button_of(event->button())) {
        prevented = surface.input().mouse_down(
            {*b, point_of(event->position()), qt_convert::modifiers_of(event->modifiers()), count});
    }
    if (prevented || event->button() != Qt::LeftButton)
        return;
    // Edges are tested before the drag area, so where the two overlap the press resizes.
    const Qt::Edges edges = resize_edges(event->position().toPoint());
    if (edges) {
        // The elements have already been given this press; it is taken back before the resize so
        // that none of them stays pressed.
        surface.input().cancel_press();
        start_resize(edges);
    } else if (in_drag_area(event->position())) {
        // Exactly 2 zooms. A third quick press counts 3 and starts a move again.
        if (count == 2) {
            owner_zoom();
        } else {
            // The system takes the pointer for the move; no release follows.
            surface.input().cancel_press();
            start_move();
        }
    }
}

void Window::Host::mousePressEvent(QMouseEvent* event) {
    press(event);
}

// Qt delivers the second press of a double-click here. It takes the same path as a first press,
// and click_count tells the two apart by the event's type.
void Window::Host::mouseDoubleClickEvent(QMouseEvent* event) {
    press(event);
}

void Window::Host::mouseReleaseEvent(QMouseEvent* event) {
    bool prevented = false;
    // The release carries the click count of the last press, or 1 if no press has been counted.
    if (const std::optional<MouseButton> b = qt_convert::button_of(event->button())) {
        prevented = surface.input().mouse_up({*b, point_of(event->position()),
                                              qt_convert::modifiers_of(event->modifiers()),
                                              last_press.count > 0 ? last_press.count : 1});
    }
    // Sent for every button, whether or not an element prevented the release. The window menu
    // comes after it, and only for a right button that the elements left alone.
    send({WindowEvent::ButtonUp});
    if (!prevented && event->button() == Qt::RightButton)
        context_menu(event->globalPosition(), in_drag_area(event->position()));
}

void Window::Host::mouseMoveEvent(QMouseEvent* event) {
    // Set by moves and cleared again in leaveEvent.
    pointer_inside = true;
    surface.input().mouse_move({point_of(event->position()),
                                qt_convert::held_button(event->buttons()),
                                qt_convert::modifiers_of(event->modifiers())});
    track_pointer(event->position());
}

void Window::Host::wheelEvent(QWheelEvent* event) {
    // A pixel delta is already a distance and is used as it is; the angle is the fallback for
    // devices that give none.
    QPointF delta = event->pixelDelta();
    if (delta.isNull()) {
        // Qt gives 120 angle units for one notch of a common wheel. With 3 lines set in the
        // system, an angle of 240 gives 240 / 120 * 3, or 6 times kWheelLinePx.
        const float lines = static_cast<float>(QGuiApplication::styleHints()->wheelScrollLines());
        delta = QPointF(event->angleDelta()) / 120.0 * lines * qt_convert::kWheelLinePx;
    }
    const bool taken = surface.input().scroll_wheel({point_of(event->position()), point_of(delta),
                                                     qt_convert::modifiers_of(event->modifiers())});
    // A wheel event that no element took stays ignored, so Qt can pass it to a parent widget.
    event->setAccepted(taken);
}

bool Window::Host::key_press(QKeyEvent* event) {
    // Any key press hides the tooltip, including one that has no Keystroke and is then reported as
    // unhandled.
    hide_tooltip();
    const std::optional<Keystroke> k = qt_convert::keystroke_of(*event);
    if (!k)
        return false;
    return surface.input().key_down({*k, event->isAutoRepeat()});
}

// ----- input method -----

std::size_t Window::Host::caret_of(const Utf16Selection& s) {
    // The range runs from start to end and reversed tells which of them moves: 2 to 5 has its
    // caret at 5, or at 2 when reversed.
    return s.reversed ? s.range.start : s.range.end;
}

// The end opposite the caret: 2 for a range of 2 to 5, or 5 when reversed.
std::size_t Window::Host::anchor_of(const Utf16Selection& s) {
    return s.reversed ? s.range.end : s.range.start;
}

// Applies one event in the order Qt defines: the replacement and the committed text first, then
// the new composition. A single event may carry both. Without a focused element that accepts text
// the event is ignored and nothing changes.
void Window::Host::inputMethodEvent(QInputMethodEvent* event) {
    InputHandler* handler = surface.input().focused_input_handler();
    if (handler == nullptr || !handler->accepts_text_input()) {
        event->ignore();
        return;
    }
    // Read before anything is replaced, since the position for the replacement and the test for an
    // abandoned composition both depend on the state before this event.
    const std::optional<Utf16Range> marked = handler->marked_range_utf16();
    const QString commit = event->commitString();
    const QString preedit = event->preeditString();
    std::optional<Utf16Range> range;
    if (event->replacementLength() > 0) {
        // Qt counts the replacement from the caret of the text without
        // the composition, which starts where the marked text does.
        std::size_t base = 0;
        if (marked) {
            base = std::min(marked->start, marked->end);
        } else if (const auto sel = handler->selected_range_utf16()) {
            base = caret_of(*sel);
        }
        // With marked text from 10, a replacementStart of -2 and a length of 2, the range is 8 to
        // 10. A start that would fall below zero becomes 0, which also keeps the cast to an
        // unsigned type from wrapping.
        const qsizetype start =
            std::max<qsizetype>(0, static_cast<qsizetype>(base) + event->replacementStart());
        range = Utf16Range{static_cast<std::size_t>(start),
                           static_cast<std::size_t>(start + event->replacementLength())};
    }
    // A range with an empty commit string still goes through: that is how an input method deletes
    // text without inserting any.
    if (!commit.isEmpty() || range) {
        handler->replace_text_from_input(range, commit.toStdString());
    } else if (preedit.isEmpty() && marked) {
        // The composition was abandoned: its text goes.
        handler->replace_and_mark_text(std::nullopt, "", std::nullopt);
    }
    if (!preedit.isEmpty()) {
        std::optional<Utf16Range> selection;
        // The Cursor attribute counts from the start of the composition and becomes an empty
        // selection there. Without one the handler is given no selection.
        for (const QInputMethodEvent::Attribute& a : event->attributes()) {
            if (a.type == QInputMethodEvent::Cursor) {
                const auto at = static_cast<std::size_t>(std::max(0, a.start));
                selection = Utf16Range{at, at};
            }
        }
        handler->replace_and_mark_text(std::nullopt, preedit.toStdString(), selection);
    } else {
        // The Selection attribute is followed only when no composition is set in this event.
        for (const QInputMethodEvent::Attribute& a : event->attributes()) {
            if (a.type == QInputMethodEvent::Selection) {
                // The length may be negative: start 5 with length -3 gives 2 to 5. Both ends are
                // held at 0 or above and put in order before the call.
                const auto from = static_cast<std::size_t>(std::max(0, a.start));
                const auto to = static_cast<std::size_t>(std::max(0, a.start + a.length));
                handler->select_range_utf16({std::min(from, to), std::max(from, to)});
            }
        }
    }
    event->accept();
}

// Answers for both event() and inputMethodQuery(). Positions are in UTF-16 units, as in QString,
// so they pass between Qt and the handler without conversion.
QVariant Window::Host::input_query(Qt::InputMethodQuery query, const QVariant& argument) const {
    // Filled in by focused_input_handler, then used as the clip rectangle and as the fallback when
    // a position has no rectangle of its own.
    Rect bounds;
    InputHandler* handler = surface.input().focused_input_handler(&bounds);
    // Saying that input is not enabled lets the platform keep its input method away while no text
    // element has the focus.
    if (handler == nullptr)
        return query == Qt::ImEnabled ? QVariant(false) : QWidget::inputMethodQuery(query);
    const std::optional<Utf16Selection> sel = handler->selected_range_utf16();
    // Without a selection the caret and the anchor both stand at 0.
    const std::size_t caret = sel ? caret_of(*sel) : 0;
    const std::size_t anchor = sel ? anchor_of(*sel) : 0;
    auto text = [&](std::size_t from, std::size_t to) {
        const std::optional<Utf16Text> t = handler->text_for_range({from, to});
        return t ? QString::fromStdString(t->text) : QString();
    };
    // An empty range asks for the place of the caret at that position.
    auto rect_at = [&](std::size_t at) {
        const std::optional<Rect> r = handler->bounds_for_range({at, at}, bounds);
        return qt_convert::to_qrectf(r ? *r : bounds);
    };
    const std::size_t length = handler->text_length_utf16().value_or(0);
    const InputPurpose purpose = handler->input_purpose();
    // A secret's characters never reach the input method, which may
    // keep or learn what it is shown.
    const bool secret = purpose == InputPurpose::Secret;
    switch (query) {
        case Qt::ImEnabled:
            return handler->accepts_text_input();
        case Qt::ImCursorRectangle:
            return rect_at(caret);
        case Qt::ImAnchorRectangle:
            return rect_at(anchor);
        case Qt::ImInputItemClipRectangle:
            return qt_convert::to_qrectf(bounds);
        case Qt::ImCursorPosition:
            // With a point as its argument this query asks which position lies there, and an
            // invalid value says none does. Without a point it asks for the caret.
            if (argument.typeId() == QMetaType::QPointF) {
                const QPointF p = argument.toPointF();
                const std::optional<std::size_t> at = handler->utf16_index_at_point(
                    {static_cast<float>(p.x()), static_cast<float>(p.y())});
                return at ? QVariant(static_cast<qlonglong>(*at)) : QVariant();
            }
            return static_cast<qlonglong>(caret);
        // Equal to the cursor position, because the surrounding text below is the whole text from
        // 0 and not a block of it.
        case Qt::ImAbsolutePosition:
            return static_cast<qlonglong>(caret);
        case Qt::ImAnchorPosition:
            return static_cast<qlonglong>(anchor);
        case Qt::ImSurroundingText:
            return secret ? QVariant() : text(0, length);
        case Qt::ImCurrentSelection:
            if (secret)
                return {};
            return sel ? text(sel->range.start, sel->range.end) : QString();
        case Qt::ImTextBeforeCursor:
            return secret ? QVariant() : text(0, caret);
        case Qt::ImTextAfterCursor:
            return secret ? QVariant() : text(caret, length);
        // The hints let an on-screen keyboard choose its layout; for a secret they also ask it not
        // to predict or store what is typed.
        case Qt::ImHints:
            switch (purpose) {
                case InputPurpose::Email:
                    return static_cast<int>(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
                case InputPurpose::Secret:
                    return static_cast<int>(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                            Qt::ImhNoPredictiveText);
                case InputPurpose::Text:
                    break;
            }
            return static_cast<int>(Qt::ImhNone);
        default:
            return QWidget::inputMethodQuery(query);
    }
}

// Qt's direct way of asking carries no argument, so ImCursorPosition gives the caret here.
QVariant Window::Host::inputMethodQuery(Qt::InputMethodQuery query) const {
    return input_query(query, {});
}

// ----- drops, leaving, the menu key -----

void Window::Host::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers a drop only if the drag was accepted on entering, so this decides whether
    // dropEvent can run at all.
    InputHandler* handler = surface.input().focused_input_handler();
    if (event->mimeData()->hasText() && handler != nullptr && handler->accepts_text_input())
        event->acceptProposedAction();
}

void Window::Host::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasText())
        return;
    // The drop takes the path of a clipboard item and does not use the drop's position. It is
    // accepted only if the text was taken.
    if (surface.input().insert_clipboard_item(
            ClipboardItem::plain_text(event->mimeData()->text().toStdString()))) {
        event->acceptProposedAction();
    }
}

void Window::Host::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    pointer_inside = false;
    surface.input().pointer_left();
    hide_tooltip();
    WindowMessage message{WindowEvent::PointerLeft};
    // Leaving the widget does not prove that the pointer left the window, so its present screen
    // position is tested against the frame, title bar included.
    message.pointer_in_window = frameGeometry().contains(QCursor::pos());
    send(message);
}

void Window::Host::contextMenuEvent(QContextMenuEvent* event) {
    // Mouse right-clicks are handled on release; the menu key only
    // reaches the filter.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        WindowMessage message{WindowEvent::ContextMenu};
        message.from_keyboard = true;
        send(message);
    }
}

}  // namespace ui
