// Between the kit's types and Qt's for the window host: rectangles, the
// pointer's shape, mouse buttons, modifiers and keystrokes, and the Qt
// screen of a display id. UI thread only (the screens belong to it).
#pragma once

#include <QKeyEvent>
#include <QRect>
#include <QRectF>
#include <QScreen>
#include <Qt>
#include <cstdint>
#include <optional>

#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/input/events.hpp"
#include "native-ui/kit/input/keystroke.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace ui::qt_convert {

QRect to_qrect(const Rect& r);

Rect from_qrect(const QRect& r);

Qt::CursorShape qt_cursor(Cursor c);

// One wheel notch scrolls this many lines of this many px when the device
// reports no pixel distance.
constexpr float kWheelLinePx = 20.0f;

Modifiers modifiers_of(Qt::KeyboardModifiers m);

std::optional<MouseButton> button_of(Qt::MouseButton b);

std::optional<MouseButton> held_button(Qt::MouseButtons held);

// The keystroke of a key press in the notation of the key map; nothing for
// a modifier key pressed alone.
std::optional<Keystroke> keystroke_of(const QKeyEvent& e);

QRectF to_qrectf(const Rect& r);

QScreen* screen_for_id(std::uint64_t id);

}  // namespace ui::qt_convert
