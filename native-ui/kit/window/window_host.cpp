// The window host's set-up, its frame loop and its painting: a frame asked
// for is laid out and painted when the event loop has handled what woke it
// and is about to sleep, so a change and its picture take one wake-up; a
// frame timer runs only while an animation does. Also the window's
// activation, visibility, bounds and close events, told to the observers.
#include "native-ui/kit/window/window_host.hpp"

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QPaintEvent>
#include <QPainter>
#include <utility>

#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/qt_convert.hpp"

namespace ui {
namespace {

// How long the pointer rests on an element before its tooltip shows.
constexpr int kTooltipDelayMs = 500;
// The animation frame interval while an animation runs.
constexpr int kAnimationFrameMs = 16;

}  // namespace

Window::Host::Host(const WindowOptions& options, std::shared_ptr<View> root,
                   const base::Clock& clock)
    : surface(std::move(root), clock),
      clock(clock),
      frameless(options.title_bar == TitleBarMode::Custom) {
    // First, so that the widget's accessible interface is ours from the start.
    accessible = std::make_unique<AccessibleBridge>(this, surface);
    setAttribute(Qt::WA_OpaquePaintEvent, options.background.a() == 255);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setMouseTracking(true);
    if (frameless)
        setWindowFlag(Qt::FramelessWindowHint, true);
    surface.set_clear_color(options.background);
    surface.set_frame_request([this] { schedule_frame(); });
    frame_timer.setSingleShot(true);
    frame_timer.setInterval(0);
    const auto run_pending_frame = [this] {
        if (frame_scheduled)
            run_frame();
    };
    QObject::connect(&frame_timer, &QTimer::timeout, this, run_pending_frame);
    if (auto* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                         run_pending_frame);
    }
    animation_timer.setSingleShot(true);
    animation_timer.setInterval(kAnimationFrameMs);
    QObject::connect(&animation_timer, &QTimer::timeout, this,
                     [this] { surface.animation_frame(); });
    tooltip_timer.setSingleShot(true);
    tooltip_timer.setInterval(kTooltipDelayMs);
    QObject::connect(&tooltip_timer, &QTimer::timeout, this, [this] {
        if (!tooltip_builder)
            return;
        surface.set_tooltip(tooltip_builder(), tooltip_at);
        tooltip_shown = true;
    });
    surface.set_dark(appearance_dark());
    appearance_subscription = ui::on_appearance_change([this](bool dark) {
        surface.set_dark(dark);
        appearance.notify(dark);
    });
    motion_subscription = ui::on_reduced_motion_change([this](bool) { surface.redraw(); });
    watch_displays();
}

void Window::Host::schedule_frame() {
    if (frame_scheduled)
        return;
    frame_scheduled = true;
    // A zero timer wakes nobody: it only keeps the loop from sleeping.
    frame_timer.start();
}

void Window::Host::run_frame() {
    frame_scheduled = false;
    frame_timer.stop();
    // A hidden window draws nothing; showing it redraws everything.
    if (!isVisible())
        return;
    sync_viewport();
    if (auto dirty = surface.prepare()) {
        // Painted now rather than on a later turn of the loop.
        in_frame = true;
        repaint(qt_convert::to_qrect(*dirty));
        in_frame = false;
    }
    after_layout();
}

// What follows a new layout: the pointer's shape, the input method's
// view of the focused field, and what screen readers hear.
void Window::Host::after_layout() {
    if (const std::optional<Point> p = surface.input().pointer(); p && pointer_inside)
        track_pointer(QPointF(p->x, p->y));
    const std::optional<FocusHandle> focus = surface.input().focused();
    const std::uint64_t focus_id = focus ? focus->id() : 0;
    if (focus_id != input_focus_id) {
        input_focus_id = focus_id;
        // A composition does not follow focus to another field, and the
        // input method learns whether the new focus takes text.
        QGuiApplication::inputMethod()->reset();
        if (hasFocus())
            QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
    }
    if (hasFocus() && surface.input().focused_input_handler() != nullptr)
        QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
    if (accessible)
        accessible->frame_done();
}

void Window::Host::sync_viewport() {
    surface.set_viewport({static_cast<float>(width()), static_cast<float>(height())},
                         static_cast<float>(devicePixelRatioF()));
}

void Window::Host::send(const WindowMessage& message) {
    if (filter)
        filter(message);
}

void Window::Host::paintEvent(QPaintEvent* event) {
    sync_viewport();
    if (auto dirty = surface.prepare()) {
        const QRect r = qt_convert::to_qrect(*dirty);
        if (!event->rect().contains(r))
            update(r);
    }
    {
        QPainter painter(this);
        surface.paint(painter, qt_convert::from_qrect(event->rect()));
    }
    surface.frame_done();
    if (surface.animating() && !animation_timer.isActive())
        animation_timer.start();
    if (!in_frame)
        after_layout();
}

void Window::Host::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    sync_viewport();
    bounds.notify();
}

void Window::Host::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    bounds.notify();
}

void Window::Host::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        const bool active = isActiveWindow();
        if (!active)
            send({WindowEvent::Deactivated});
        activation.notify(active);
    } else if (event->type() == QEvent::WindowStateChange) {
        bounds.notify();
    }
}

void Window::Host::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watch_window_screen();
    surface.redraw();
    visibility.notify(false);
}

void Window::Host::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    hide_tooltip();
    visibility.notify(true);
}

void Window::Host::closeEvent(QCloseEvent* event) {
    bool allow = true;
    should_close.notify(&allow);
    if (!allow) {
        event->ignore();
        return;
    }
    event->accept();
    closed.notify();
}

}  // namespace ui
