/*
 * Turns Qt values into the kit's own and back, one value per call, keeping no state between calls.
 * Key events take the longest path: modifiers are read first, then the key code picks a key name,
 * and last the event's text gives what the key types, so a binding and the typed text can differ
 * for one press. Input with no counterpart in the kit comes back as an empty optional, and an
 * unknown display id as null, so callers have to test those results. The screen lookup asks the
 * running QGuiApplication, which must exist by then.
 */
#include "native-ui/kit/window/qt_convert.hpp"

#include <QGuiApplication>
#include <QString>
#include <cmath>

#include "native-ui/kit/window/window.hpp"

namespace ui::qt_convert {

// Rounds outwards so the integer rectangle covers the whole of `r`: x 0.5 with width 10 ends at
// 10.5, which gives left 0, right 11 and width 11. Rounding the width by itself would give 10 and
// lose the last partly covered column.
QRect to_qrect(const Rect& r) {
    const int left = static_cast<int>(std::floor(r.x)), top = static_cast<int>(std::floor(r.y));
    const int right = static_cast<int>(std::ceil(r.right())),
              bottom = static_cast<int>(std::ceil(r.bottom()));
    return QRect(left, top, right - left, bottom - top);
}

// Built from the width and height because QRect::right() is left + width - 1, one less than the
// edge that Rect::right() means.
Rect from_qrect(const QRect& r) {
    return {static_cast<float>(r.x()), static_cast<float>(r.y()), static_cast<float>(r.width()),
            static_cast<float>(r.height())};
}

Qt::CursorShape qt_cursor(Cursor c) {
    switch (c) {
        case Cursor::Default:
            return Qt::ArrowCursor;
        case Cursor::Pointer:
            return Qt::PointingHandCursor;
        case Cursor::Text:
            return Qt::IBeamCursor;
        case Cursor::Move:
            return Qt::SizeAllCursor;
        case Cursor::ResizeHorizontal:
            return Qt::SizeHorCursor;
        case Cursor::ResizeVertical:
            return Qt::SizeVerCursor;
        case Cursor::ResizeDiagonal:
            return Qt::SizeFDiagCursor;
        case Cursor::ResizeAntiDiagonal:
            return Qt::SizeBDiagCursor;
        case Cursor::NotAllowed:
            return Qt::ForbiddenCursor;
    }
    // Reached only by a value outside the enumerators, since the switch has no default.
    return Qt::ArrowCursor;
}

Modifiers modifiers_of(Qt::KeyboardModifiers m) {
    Modifiers out;
    out.control = m.testFlag(Qt::ControlModifier);
    out.alt = m.testFlag(Qt::AltModifier);
    out.shift = m.testFlag(Qt::ShiftModifier);
    out.platform = m.testFlag(Qt::MetaModifier);
    return out;
}

std::optional<MouseButton> button_of(Qt::MouseButton b) {
    switch (b) {
        case Qt::LeftButton:
            return MouseButton::Left;
        case Qt::RightButton:
            return MouseButton::Right;
        case Qt::MiddleButton:
            return MouseButton::Middle;
        case Qt::BackButton:
            return MouseButton::Back;
        case Qt::ForwardButton:
            return MouseButton::Forward;
        default:
            return std::nullopt;
    }
}

// With several buttons down the list order decides: left and middle held together answer Left.
std::optional<MouseButton> held_button(Qt::MouseButtons held) {
    for (Qt::MouseButton b :
         {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton}) {
        if (held.testFlag(b))
            return button_of(b);
    }
    return std::nullopt;
}

namespace {

// What a key types: a space for the space bar (whose event text some
// platforms leave empty), its printable text otherwise, nothing for keys
// that type nothing.
std::string typed_text(int key, const QString& text) {
    if (key == Qt::Key_Space)
        return std::string(1, ' ');
    // Control characters are not printable, so Ctrl+A, whose text may be the character 1, types
    // nothing, and neither do Enter and Tab.
    if (!text.isEmpty() && text.at(0).isPrint() && !text.at(0).isSpace())
        return text.toStdString();
    return {};
}

}  // namespace

std::optional<Keystroke> keystroke_of(const QKeyEvent& e) {
    Keystroke k;
    k.modifiers = modifiers_of(e.modifiers());
    const int key = e.key();
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            k.key = "enter";
            break;
        case Qt::Key_Space:
            k.key = "space";
            break;
        case Qt::Key_Tab:
            k.key = "tab";
            break;
        // Qt reports Shift+Tab as a key of its own. It becomes "tab" with shift set here, so one
        // binding form serves even if the event lacks the modifier.
        case Qt::Key_Backtab:
            k.key = "tab";
            k.modifiers.shift = true;
            break;
        case Qt::Key_Backspace:
            k.key = "backspace";
            break;
        case Qt::Key_Delete:
            k.key = "delete";
            break;
        case Qt::Key_Escape:
            k.key = "escape";
            break;
        case Qt::Key_Left:
            k.key = "left";
            break;
        case Qt::Key_Right:
            k.key = "right";
            break;
        case Qt::Key_Up:
            k.key = "up";
            break;
        case Qt::Key_Down:
            k.key = "down";
            break;
        case Qt::Key_Home:
            k.key = "home";
            break;
        case Qt::Key_End:
            k.key = "end";
            break;
        case Qt::Key_PageUp:
            k.key = "pageup";
            break;
        case Qt::Key_PageDown:
            k.key = "pagedown";
            break;
        case Qt::Key_Insert:
            k.key = "insert";
            break;
        default:
            // Qt's function key codes are consecutive, so F5 is Key_F1 + 4 and gives "f5".
            if (key >= Qt::Key_F1 && key <= Qt::Key_F24) {
                k.key = "f" + std::to_string(key - Qt::Key_F1 + 1);
            } else if (key > 0x20 && key < 0x7F) {
                // Latin-1 keys are their own character; letters in lower case.
                char c = static_cast<char>(key);
                // Qt gives letter keys their upper-case code whether or not Shift is down; Shift
                // survives in the modifiers alone.
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
                k.key = std::string(1, c);
            } else {
                // Other keys, such as letters of non-Latin layouts, are named by their lower-cased
                // text, provided is_key_name accepts it. A modifier pressed alone has no text and
                // ends here.
                const QString text = e.text();
                if (text.isEmpty() || !text.at(0).isPrint())
                    return std::nullopt;
                k.key = text.toLower().toStdString();
                if (!is_key_name(k.key))
                    return std::nullopt;
            }
    }
    // Taken from the event's text, not from `key`, so case is kept: Shift+A has key "a" and
    // key_char "A".
    k.key_char = typed_text(key, e.text());
    return k;
}

// Keeps the fractions that to_qrect rounds away.
QRectF to_qrectf(const Rect& r) {
    return QRectF(r.x, r.y, r.width, r.height);
}

// Ids are derived again from the screen names on each call, so a screen that was unplugged gives
// null. Of two screens with the same name the first is returned. Qt owns the result.
QScreen* screen_for_id(std::uint64_t id) {
    for (QScreen* s : QGuiApplication::screens()) {
        if (display_id_for_name(s->name().toStdString()) == id)
            return s;
    }
    return nullptr;
}

}  // namespace ui::qt_convert
