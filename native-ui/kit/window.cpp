/*
 * Implements the window on a Qt widget: Host turns Qt events into filter messages and observer
 * notifications, and most Window methods forward to it. A frame starts when the surface asks for
 * one; Host queues a single run, brings the viewport up to date, prepares the surface and hands
 * the dirty rectangle to Qt. The paint event prepares again, paints, reports the frame as done and
 * starts the animation timer if something still moves. Window::open needs a running QApplication
 * and a display, and restores a remembered placement by matching ids hashed from screen names.
 */
#include "kit/window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <utility>

#include "kit/appearance.hpp"
#include "kit/surface.hpp"
#include "kit/view.hpp"

namespace ui {
namespace {

// How far inside the edge of a frameless window a press starts a resize.
constexpr int kResizeBand = 6;
// How long the pointer rests on an element before its tooltip shows.
constexpr int kTooltipDelayMs = 500;
// The animation frame interval while an animation runs.
constexpr int kAnimationFrameMs = 16;

// Rounds outward, so a dirty area with fractional edges is covered in full. For x = 10.4 and width
// = 5.2 the right edge is 15.6, which gives left 10, right 16 and width 6; rounding x and width
// separately could lose the last column.
QRect to_qrect(const Rect& r) {
    const int left = static_cast<int>(std::floor(r.x)), top = static_cast<int>(std::floor(r.y));
    const int right = static_cast<int>(std::ceil(r.right())),
              bottom = static_cast<int>(std::ceil(r.bottom()));
    return QRect(left, top, right - left, bottom - top);
}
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
    return Qt::ArrowCursor;
}

// Returns null when no connected screen has a name with this id; the caller then chooses a display
// itself. Of two screens with equal names, the first in Qt's order is found.
QScreen* screen_for_id(std::uint64_t id) {
    for (QScreen* s : QGuiApplication::screens()) {
        if (display_id_for_name(s->name().toStdString()) == id)
            return s;
    }
    return nullptr;
}

}  // namespace

// FNV-1a in 64 bits: each byte is XORed in before the multiplication, and unsigned overflow wraps
// by design. The result depends on the name alone, so an id kept in a Placement still matches in a
// later run; changing the hash would orphan such ids.
std::uint64_t display_id_for_name(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The primary display is inserted at the front whatever its place in Qt's list; the others keep
// Qt's order behind it. The list is empty when there are no screens.
std::vector<DisplayInfo> displays() {
    std::vector<DisplayInfo> out;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* s : QGuiApplication::screens()) {
        DisplayInfo d;
        d.id = display_id_for_name(s->name().toStdString());
        d.bounds = from_qrect(s->geometry());
        d.available = from_qrect(s->availableGeometry());
        d.scale_factor = static_cast<float>(s->devicePixelRatio());
        d.primary = s == primary;
        if (d.primary) {
            out.insert(out.begin(), d);
        } else {
            out.push_back(d);
        }
    }
    return out;
}

// The widget behind a Window. It owns the surface and the observer lists, and its state is open to
// Window's methods, which work on it directly.
class Window::Host final : public QWidget {
  public:
    Host(const WindowOptions& options, std::shared_ptr<View> root, const base::Clock& clock)
        : surface(std::move(root), clock), frameless(options.title_bar == TitleBarMode::Custom) {
        // This attribute promises Qt that painting covers every pixel, so it is set only when the
        // background's alpha is 255.
        setAttribute(Qt::WA_OpaquePaintEvent, options.background.a() == 255);
        setAttribute(Qt::WA_NoSystemBackground, true);
        // Without tracking, Qt delivers move events only while a button is held, and neither the
        // hover cursor nor tooltips would work.
        setMouseTracking(true);
        if (frameless)
            setWindowFlag(Qt::FramelessWindowHint, true);
        surface.set_clear_color(options.background);
        surface.set_frame_request([this] { schedule_frame(); });
        // Single shot: the timer is started again from paintEvent, so the next animation step
        // waits until the last one has been painted and steps cannot pile up.
        animation_timer.setSingleShot(true);
        animation_timer.setInterval(kAnimationFrameMs);
        QObject::connect(&animation_timer, &QTimer::timeout, this,
                         [this] { surface.animation_frame(); });
        tooltip_timer.setSingleShot(true);
        tooltip_timer.setInterval(kTooltipDelayMs);
        QObject::connect(&tooltip_timer, &QTimer::timeout, this, [this] {
            if (!tooltip_builder)
                return;
            // The tooltip's content is built only when the delay has passed, so a pointer that
            // merely crosses an element builds nothing.
            surface.set_tooltip(tooltip_builder(), tooltip_at);
            tooltip_shown = true;
        });
        surface.set_dark(appearance_dark());
        // The surface is switched before the window's own observers run, so an observer that asks
        // dark() already gets the new value.
        appearance_subscription = ui::on_appearance_change([this](bool dark) {
            surface.set_dark(dark);
            appearance.notify(dark);
        });
    }

    // Merges any number of requests into one queued run_frame. The call goes through the event
    // loop, so the code that asked finishes first, and Qt drops it if the host is destroyed in the
    // meantime.
    void schedule_frame() {
        if (frame_scheduled)
            return;
        frame_scheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { run_frame(); }, Qt::QueuedConnection);
    }

    void run_frame() {
        // Cleared before the visibility check and before preparing. Left set on the early return,
        // it would block every later request; cleared after prepare, it would swallow a request
        // made while preparing.
        frame_scheduled = false;
        // A hidden window draws nothing; showing it redraws everything.
        if (!isVisible())
            return;
        sync_viewport();
        // update() only marks the area; Qt paints it later through paintEvent. With nothing dirty,
        // no paint is asked for.
        if (auto dirty = surface.prepare())
            update(to_qrect(*dirty));
    }

    // Called ahead of every prepare, not just on resize, because the device pixel ratio can change
    // while the logical size stays the same.
    void sync_viewport() {
        surface.set_viewport({static_cast<float>(width()), static_cast<float>(height())},
                             static_cast<float>(devicePixelRatioF()));
    }

    // For messages whose answer does not matter. Where the answer decides something, as in
    // context_menu, the filter is called directly.
    void send(const WindowMessage& message) {
        if (filter)
            filter(message);
    }

    // Full screen is tested first, so it wins if Qt reports both flags. Being minimized is not a
    // state here: a window that is only minimized counts as Windowed.
    WindowState state() const {
        if (isFullScreen())
            return WindowState::FullScreen;
        if (isMaximized())
            return WindowState::Maximized;
        return WindowState::Windowed;
    }

    std::vector<int> hit(QPointF pos) const {
        return surface.layout().hit_test(
            {static_cast<float>(pos.x()), static_cast<float>(pos.y())});
    }

    // One hit element with drag_area is enough, wherever it stands among the hits.
    bool in_drag_area(QPointF pos) const {
        const LayoutTree& tree = surface.layout();
        for (int n : hit(pos)) {
            if (tree.nodes[static_cast<std::size_t>(n)].element->drag_area)
                return true;
        }
        return false;
    }

    // Gives the edges a press at this point would resize, and none for a window with a system
    // frame or one that is maximized or full screen. At a width of 800, x from 0 to 5 is the left
    // band and 794 to 799 the right one; the point (3, 2) lies in two bands and yields left and
    // top together, a corner.
    Qt::Edges resize_edges(QPoint pos) const {
        Qt::Edges edges;
        if (!frameless || state() != WindowState::Windowed)
            return edges;
        if (pos.x() < kResizeBand)
            edges |= Qt::LeftEdge;
        if (pos.x() >= width() - kResizeBand)
            edges |= Qt::RightEdge;
        if (pos.y() < kResizeBand)
            edges |= Qt::TopEdge;
        if (pos.y() >= height() - kResizeBand)
            edges |= Qt::BottomEdge;
        return edges;
    }

    // The filter is told before the window system takes over the pointer. Without a native window
    // yet, the message is still sent but no move starts.
    void start_move() {
        send({WindowEvent::MoveSizeLoop});
        if (QWindow* w = windowHandle())
            w->startSystemMove();
    }

    // With no edges nothing happens, not even the message to the filter.
    void start_resize(Qt::Edges edges) {
        if (!edges)
            return;
        send({WindowEvent::MoveSizeLoop});
        if (QWindow* w = windowHandle())
            w->startSystemResize(edges);
    }

    // Takes the position in global coordinates. Outside a drag area the filter is only informed
    // and its answer is dropped; inside one the answer decides whether the window menu opens.
    void context_menu(QPointF global, bool in_drag) {
        WindowMessage message{WindowEvent::ContextMenu,
                              {static_cast<float>(global.x()), static_cast<float>(global.y())},
                              false,
                              in_drag};
        if (!in_drag) {
            send(message);
            return;
        }
        // Without a filter the caption still offers the window menu.
        const FilterAnswer answer = filter ? filter(message) : FilterAnswer::ShowWindowMenu;
        if (answer == FilterAnswer::ShowWindowMenu) {
            // show_menu expects window coordinates and maps them back to the screen itself.
            const QPointF local = mapFromGlobal(global);
            show_menu({static_cast<float>(local.x()), static_cast<float>(local.y())});
        }
    }

    // Full screen counts as maximized here. A maximized window that is not minimized therefore
    // offers Restore, Minimize and Close, with Move, Size and Maximize greyed out.
    std::vector<WindowMenuItem> menu_items() const {
        const bool maximized = isMaximized() || isFullScreen();
        const bool minimized = isMinimized();
        return {
            {WindowCommand::Restore, maximized || minimized},
            {WindowCommand::Move, !maximized},
            {WindowCommand::Size, !maximized && !minimized},
            {WindowCommand::Minimize, !minimized},
            {WindowCommand::Maximize, !maximized},
            {WindowCommand::Close, true},
        };
    }

    void show_menu(Point at) {
        send({WindowEvent::MenuLoop});
        QMenu menu(this);
        for (const WindowMenuItem& item : menu_items()) {
            // The pointer is dereferenced after the switch, so a command added to menu_items needs
            // a case here as well.
            const std::string* label = nullptr;
            switch (item.command) {
                case WindowCommand::Restore:
                    label = &labels.restore;
                    break;
                case WindowCommand::Move:
                    label = &labels.move;
                    break;
                case WindowCommand::Size:
                    label = &labels.size;
                    break;
                case WindowCommand::Minimize:
                    label = &labels.minimize;
                    break;
                case WindowCommand::Maximize:
                    label = &labels.maximize;
                    break;
                case WindowCommand::Close:
                    label = &labels.close;
                    break;
            }
            QAction* action = menu.addAction(QString::fromStdString(*label));
            action->setEnabled(item.enabled);
            // The command travels with the action as an integer and is cast back once the user has
            // chosen.
            action->setData(static_cast<int>(item.command));
            if (item.command == WindowCommand::Minimize)
                menu.addSeparator();
        }
        // exec runs its own event loop until the menu closes, so other events are handled
        // meanwhile. It returns null when the menu is dismissed, and then no command runs.
        if (QAction* chosen = menu.exec(mapToGlobal(QPointF(at.x, at.y).toPoint()))) {
            run_command(static_cast<WindowCommand>(chosen->data().toInt()));
        }
    }

    void run_command(WindowCommand command) {
        switch (command) {
            case WindowCommand::Restore:
                showNormal();
                break;
            case WindowCommand::Move:
                start_move();
                break;
            case WindowCommand::Size:
                // A menu command names no edge, so sizing works from the bottom right corner.
                start_resize(Qt::RightEdge | Qt::BottomEdge);
                break;
            case WindowCommand::Minimize:
                showMinimized();
                break;
            case WindowCommand::Maximize:
                showMaximized();
                break;
            case WindowCommand::Close:
                // Goes through closeEvent, where an observer can still refuse.
                close();
                break;
        }
    }

    // Cancels a tooltip that is waiting as well as one that shows. The surface is touched only if
    // one was shown, which matters because this runs on every pointer move over elements without a
    // tooltip. tooltip_id keeps its value; the cleared owner is what lets the same element start a
    // new delay.
    void hide_tooltip() {
        tooltip_timer.stop();
        tooltip_owner = nullptr;
        tooltip_builder = nullptr;
        if (tooltip_shown) {
            tooltip_shown = false;
            surface.set_tooltip(std::nullopt, {});
        }
    }

    // Chooses the cursor and the tooltip for the pointer's position. A resize band goes before any
    // element's cursor, but the elements under it can still supply a tooltip.
    void track_pointer(QPointF pos) {
        const Qt::Edges edges = resize_edges(pos.toPoint());
        Qt::CursorShape shape = Qt::ArrowCursor;
        // Corners are compared exactly and come first; the tests for a single axis below would
        // match them too and show a straight arrow.
        if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) {
            shape = Qt::SizeFDiagCursor;
        } else if (edges == (Qt::RightEdge | Qt::TopEdge) ||
                   edges == (Qt::LeftEdge | Qt::BottomEdge)) {
            shape = Qt::SizeBDiagCursor;
        } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
            shape = Qt::SizeHorCursor;
        } else if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
            shape = Qt::SizeVerCursor;
        }
        const Element* with_tooltip = nullptr;
        const LayoutTree& tree = surface.layout();
        const std::vector<int> path = hit(pos);
        bool cursor_found = !!edges;
        // Walks the hits from the last to the first. The first cursor and the first tooltip met on
        // the way win, and they may come from different elements.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const LayoutNode& nd = tree.nodes[static_cast<std::size_t>(*it)];
            if (!cursor_found && nd.style->cursor) {
                shape = qt_cursor(*nd.style->cursor);
                cursor_found = true;
            }
            if (with_tooltip == nullptr && nd.element->tooltip)
                with_tooltip = nd.element;
        }
        // Compared first so that a pointer moving within one element does not set the same cursor
        // again and again.
        if (cursor().shape() != shape)
            setCursor(shape);
        const void* owner = with_tooltip;
        if (with_tooltip != nullptr && !with_tooltip->id.empty())
            owner = &with_tooltip->id;
        if (with_tooltip == nullptr) {
            // Elements are told apart by id rather than by address, since a new render may replace
            // the objects. Moves over the same id leave the running timer alone, so the tooltip
            // appears where the pointer was when the delay began.
            hide_tooltip();
        } else if (tooltip_id != with_tooltip->id || tooltip_owner == nullptr) {
            hide_tooltip();
            tooltip_owner = owner;
            tooltip_id = with_tooltip->id;
            // The builder is copied because the element it comes from may be gone when the timer
            // fires.
            tooltip_builder = with_tooltip->tooltip;
            tooltip_at = {static_cast<float>(pos.x()), static_cast<float>(pos.y())};
            tooltip_timer.start();
        }
    }

    Surface surface;
    bool frameless;
    bool frame_scheduled = false;
    bool tooltip_shown = false;
    QTimer animation_timer;
    QTimer tooltip_timer;
    // Only whether this is null is ever asked; it is not dereferenced, so it may outlast the
    // element it points into.
    const void* tooltip_owner = nullptr;
    std::string tooltip_id;
    std::function<Element()> tooltip_builder;
    Point tooltip_at;
    WindowFilter filter;
    WindowMenuLabels labels;
    ObserverList<bool> activation;
    // Carries true when the window is hidden and false when it is shown.
    ObserverList<bool> visibility;
    ObserverList<> bounds;
    ObserverList<bool> appearance;
    // Observers share one flag through the pointer, which is valid only during the call.
    ObserverList<bool*> should_close;
    ObserverList<> closed;
    // Declared last so that it is destroyed first: an appearance change can no longer reach the
    // surface or the observer list once they start to go.
    Subscription appearance_subscription;

  protected:
    // Prepares again because Qt may ask for a paint on its own, and because views may have changed
    // since run_frame.
    void paintEvent(QPaintEvent* event) override {
        sync_viewport();
        if (auto dirty = surface.prepare()) {
            // Painting is clipped to the area Qt asked for. If the new dirty area reaches beyond
            // it, the whole of it is requested again for a following paint.
            const QRect r = to_qrect(*dirty);
            if (!event->rect().contains(r))
                update(r);
        }
        {
            // The inner block ends the painter before frame_done is called.
            QPainter painter(this);
            surface.paint(painter, from_qrect(event->rect()));
        }
        surface.frame_done();
        if (surface.animating() && !animation_timer.isActive())
            animation_timer.start();
    }

    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The surface learns the new size before the observers run, so they don't meet the old
        // viewport.
        sync_viewport();
        bounds.notify();
    }

    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        bounds.notify();
    }

    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::ActivationChange) {
            const bool active = isActiveWindow();
            // On losing activation the filter hears of it before the observers do; gaining it
            // sends no filter message.
            if (!active)
                send({WindowEvent::Deactivated});
            activation.notify(active);
        } else if (event->type() == QEvent::WindowStateChange) {
            // placement() includes the window state, so a change of state counts as a change of
            // bounds even when no move or resize comes with it.
            bounds.notify();
        }
    }

    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // Frames requested while hidden were dropped in run_frame, so the surface is asked for a
        // fresh one.
        surface.redraw();
        visibility.notify(false);
    }

    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        hide_tooltip();
        visibility.notify(true);
    }

    // Closing is allowed unless an observer clears the flag, so with no observers the window
    // closes. A refusal does not stop the remaining observers from being asked, and closed is
    // notified only after the close has been accepted.
    void closeEvent(QCloseEvent* event) override {
        bool allow = true;
        should_close.notify(&allow);
        if (!allow) {
            event->ignore();
            return;
        }
        event->accept();
        closed.notify();
    }

    bool event(QEvent* event) override {
        // The filter is only told; the event still takes its normal way through QWidget.
        if (event->type() == QEvent::UngrabMouse)
            send({WindowEvent::CancelMode});
        return QWidget::event(event);
    }

    void mousePressEvent(QMouseEvent* event) override {
        hide_tooltip();
        if (event->button() != Qt::LeftButton)
            return;
        // Resize bands are tested before drag areas, because a caption at the top of the window
        // overlaps the upper band and would otherwise make that edge impossible to grab.
        const Qt::Edges edges = resize_edges(event->position().toPoint());
        if (edges) {
            start_resize(edges);
        } else if (in_drag_area(event->position())) {
            start_move();
        }
    }

    void mouseDoubleClickEvent(QMouseEvent* event) override {
        // The resize bands are left out, so a double click on the upper edge of the caption does
        // not change the window's size.
        if (event->button() == Qt::LeftButton && in_drag_area(event->position()) &&
            !resize_edges(event->position().toPoint())) {
            owner_zoom();
        }
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        // Sent for every button, and ahead of any context menu message for the same release.
        send({WindowEvent::ButtonUp});
        if (event->button() == Qt::RightButton) {
            context_menu(event->globalPosition(), in_drag_area(event->position()));
        }
    }

    void mouseMoveEvent(QMouseEvent* event) override { track_pointer(event->position()); }

    void leaveEvent(QEvent* event) override {
        QWidget::leaveEvent(event);
        hide_tooltip();
        WindowMessage message{WindowEvent::PointerLeft};
        // The pointer may have left the widget and still be over the window's frame. Both values
        // are in screen coordinates, so they can be compared directly.
        message.pointer_in_window = frameGeometry().contains(QCursor::pos());
        send(message);
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        // Mouse right-clicks are handled on release; the menu key only
        // reaches the filter.
        if (event->reason() == QContextMenuEvent::Keyboard) {
            WindowMessage message{WindowEvent::ContextMenu};
            message.from_keyboard = true;
            send(message);
        }
    }

  public:
    // Maximizes unless already maximized; a minimized or full-screen window without the maximized
    // flag therefore becomes maximized too.
    void owner_zoom() {
        if (isMaximized()) {
            showNormal();
        } else {
            showMaximized();
        }
    }
};

// Fails with a message instead of a window when Qt cannot show widgets. The window is placed
// before it is shown, so it doesn't appear in one spot and jump to another.
base::Result<std::unique_ptr<Window>> Window::open(WindowOptions options,
                                                   std::shared_ptr<View> root,
                                                   const base::Clock& clock) {
    // The cast also rejects a plain QCoreApplication or QGuiApplication, since widgets need a
    // QApplication.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return base::fail("no application instance with widget support is running");
    }
    if (QGuiApplication::primaryScreen() == nullptr)
        return base::fail("no display is available");
    std::unique_ptr<Window> window(new Window);
    window->title_bar_ = options.title_bar;
    window->host_ = std::make_unique<Host>(options, std::move(root), clock);
    Host& host = *window->host_;
    if (!options.app_id.empty())
        QGuiApplication::setDesktopFileName(QString::fromStdString(options.app_id));
    host.setWindowTitle(QString::fromStdString(options.title));
    // Rounded up so the minimum is never smaller than asked for.
    host.setMinimumSize(static_cast<int>(std::ceil(options.min_size.width)),
                        static_cast<int>(std::ceil(options.min_size.height)));

    // Placement: the remembered one when it still lands on a display,
    // otherwise the default size centred on the primary display.
    QScreen* primary = QGuiApplication::primaryScreen();
    WindowState state = WindowState::Windowed;
    QRect geometry;
    if (options.placement) {
        const Placement& p = *options.placement;
        geometry = to_qrect(p.bounds);
        state = p.state;
        bool visible_somewhere = false;
        // Touching the usable area of one display is enough to keep the remembered position as it
        // is, even if most of the window lies outside.
        for (QScreen* s : QGuiApplication::screens())
            visible_somewhere |= s->availableGeometry().intersects(geometry);
        if (!visible_somewhere || geometry.isEmpty()) {
            // The display it was on is gone or moved: bring it back onto the
            // remembered display, else the primary one, keeping its size.
            QScreen* target = screen_for_id(p.display_id);
            if (target == nullptr)
                target = primary;
            const QRect area = target->availableGeometry();
            // The minimum is applied last and so wins over the display's size. A remembered 2500
            // by 900 on an area of 1920 by 1040 with a minimum of 400 by 300 becomes 1920 by 900.
            const QSize size =
                geometry.size().boundedTo(area.size()).expandedTo(host.minimumSize());
            geometry = QRect(QPoint(0, 0), size);
            geometry.moveCenter(area.center());
        }
    } else {
        const QRect area = primary->availableGeometry();
        QSize size(static_cast<int>(std::lround(options.size.width)),
                   static_cast<int>(std::lround(options.size.height)));
        size = size.boundedTo(area.size());
        geometry = QRect(QPoint(0, 0), size);
        // With an invalid area there is no centre to use, and the window stays at the origin.
        if (area.isValid())
            geometry.moveCenter(area.center());
    }
    // Set before the window is maximized or made full screen, so this is the geometry it returns
    // to when restored.
    host.setGeometry(geometry);
    if (options.show) {
        switch (state) {
            case WindowState::Windowed:
                host.show();
                break;
            case WindowState::Maximized:
                host.showMaximized();
                break;
            case WindowState::FullScreen:
                host.showFullScreen();
                break;
        }
        if (options.focus) {
            host.raise();
            host.activateWindow();
        }
    } else if (state != WindowState::Windowed) {
        // Qt remembers the state of a hidden window, and a later show() brings it up that way.
        host.setWindowState(state == WindowState::Maximized ? Qt::WindowMaximized
                                                            : Qt::WindowFullScreen);
    }
    return window;
}

// Defined here because destroying host_ needs the complete Host type.
Window::~Window() = default;

Size Window::content_size() const {
    return {static_cast<float>(host_->width()), static_cast<float>(host_->height())};
}
float Window::scale_factor() const {
    return static_cast<float>(host_->devicePixelRatioF());
}

Placement Window::placement() const {
    Placement p;
    if (const QScreen* s = host_->screen())
        p.display_id = display_id_for_name(s->name().toStdString());
    p.state = host_->state();
    // For a maximized or full-screen window the normal geometry is kept, so that restoring it
    // later gives the windowed size back. If Qt has no valid one, the current geometry stands in.
    const QRect normal =
        p.state == WindowState::Windowed ? host_->geometry() : host_->normalGeometry();
    p.bounds = from_qrect(normal.isValid() ? normal : host_->geometry());
    return p;
}

WindowState Window::state() const {
    return host_->state();
}
bool Window::is_active() const {
    return host_->isActiveWindow();
}
bool Window::is_visible() const {
    return host_->isVisible();
}
bool Window::is_minimized() const {
    return host_->isMinimized();
}

void Window::minimize() {
    host_->showMinimized();
}
void Window::zoom() {
    host_->owner_zoom();
}
void Window::set_fullscreen(bool fullscreen) {
    if (fullscreen) {
        host_->showFullScreen();
    } else {
        // Leaves the window in its normal state; it does not return to maximized.
        host_->showNormal();
    }
}
void Window::close() {
    host_->close();
}
void Window::show() {
    host_->show();
}
void Window::activate() {
    host_->raise();
    host_->activateWindow();
}
void Window::set_title(const std::string& title) {
    host_->setWindowTitle(QString::fromStdString(title));
}
void Window::start_move() {
    host_->start_move();
}
void Window::start_resize(Edges<bool> edges) {
    Qt::Edges q;
    if (edges.top)
        q |= Qt::TopEdge;
    if (edges.right)
        q |= Qt::RightEdge;
    if (edges.bottom)
        q |= Qt::BottomEdge;
    if (edges.left)
        q |= Qt::LeftEdge;
    host_->start_resize(q);
}
// A double-click on the caption maximizes or restores, the default of the
// Linux desktops.
void Window::title_bar_double_click() {
    host_->owner_zoom();
}
void Window::show_window_menu(Point window_point) {
    host_->show_menu(window_point);
}
std::vector<WindowMenuItem> Window::window_menu_items() const {
    return host_->menu_items();
}
void Window::set_window_menu_labels(WindowMenuLabels labels) {
    host_->labels = std::move(labels);
}
void Window::run_window_command(WindowCommand command) {
    host_->run_command(command);
}

// Replaces the filter installed before, so there is one at a time, and an empty one removes it.
// Installing cannot fail here.
bool Window::install_filter(WindowFilter filter) {
    host_->filter = std::move(filter);
    return true;
}

bool Window::dark() const {
    return host_->surface.dark();
}

Surface& Window::surface() {
    return host_->surface;
}
void Window::redraw() {
    host_->surface.redraw();
}
void Window::redraw_next_frame() {
    // With no frame on its way, the next frame is the one this asks for.
    if (host_->surface.frame_pending()) {
        host_->surface.redraw_after_frame();
    } else {
        host_->surface.redraw();
    }
}
// Paints before it returns: repaint calls paintEvent directly, where update would wait for the
// event loop. With nothing dirty, nothing is painted.
void Window::redraw_now() {
    host_->sync_viewport();
    if (auto dirty = host_->surface.prepare())
        host_->repaint(to_qrect(*dirty));
}

Subscription Window::on_activation_change(std::function<void(bool)> observer) {
    return host_->activation.add(std::move(observer));
}
Subscription Window::on_visibility_change(std::function<void(bool)> observer) {
    return host_->visibility.add(std::move(observer));
}
Subscription Window::on_bounds_change(std::function<void()> observer) {
    return host_->bounds.add(std::move(observer));
}
Subscription Window::on_appearance_change(std::function<void(bool)> observer) {
    return host_->appearance.add(std::move(observer));
}
// Turns the observer's answer into a veto. The flag is only ever cleared: if one observer answers
// false and the next true, it stays false and the window remains open.
Subscription Window::on_should_close(std::function<bool()> observer) {
    return host_->should_close.add([observer = std::move(observer)](bool* allow) {
        if (!observer())
            *allow = false;
    });
}
Subscription Window::on_closed(std::function<void()> observer) {
    return host_->closed.add(std::move(observer));
}

// The window keeps ownership; the pointer is valid only as long as the window lives, and callers
// must not delete it.
QWidget* Window::widget() {
    return host_.get();
}

}  // namespace ui
