// The window host as the window manager sees it: the window's state, the
// drag areas and resize edges of a frameless window, interactive moves and
// resizes, zoom, and the window menu with its commands.
#include <QAction>
#include <QMenu>
#include <string>

#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/window/window_host.hpp"

namespace ui {
namespace {

// How far inside the edge of a frameless window a press starts a resize.
constexpr int kResizeBand = 6;

}  // namespace

// Full screen is tested first because Qt keeps the two as separate flags: a maximized window taken
// full screen can carry both, and then counts as FullScreen. Minimized is not a WindowState, so a
// minimized window reports the state it has underneath.
WindowState Window::Host::state() const {
    if (isFullScreen())
        return WindowState::FullScreen;
    if (isMaximized())
        return WindowState::Maximized;
    return WindowState::Windowed;
}

// Answers indices into the layout tree's `nodes` for a point in widget coordinates.
std::vector<int> Window::Host::hit(QPointF pos) const {
    return surface.layout().hit_test({static_cast<float>(pos.x()), static_cast<float>(pos.y())});
}

// Over a drag area, and not over an element there that takes the press
// itself: a button drawn in the title bar, or a drag area whose view
// moves the window on its own.
bool Window::Host::in_drag_area(QPointF pos) const {
    const LayoutTree& tree = surface.layout();
    bool inside = false;
    for (int n : hit(pos)) {
        // The order of the hits matters: `inside` stays set once a drag area is met, and handlers
        // count only from that element on, the drag area itself included. An element with a click
        // handler that comes before the first drag area in the list does not block the move.
        const Element& e = *tree.nodes[static_cast<std::size_t>(n)].element;
        inside = inside || e.drag_area;
        if (inside && e.handlers &&
            (!e.handlers->click.empty() || !e.handlers->mouse.empty() || e.handlers->focus ||
             e.handlers->focusable_by_id)) {
            return false;
        }
    }
    return inside;
}

// Empty when the system draws the frame or the window is maximized or full screen. In a window 420
// wide, x from 0 to 5 gives the left edge and x from 414 the right one; the two axes add up, so
// (3, 2) gives left and top, a corner.
Qt::Edges Window::Host::resize_edges(QPoint pos) const {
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

void Window::Host::start_move() {
    send({WindowEvent::MoveSizeLoop});
    // There is no window handle until the native window exists; the filter has then been told, but
    // nothing moves.
    if (QWindow* w = windowHandle())
        w->startSystemMove();
}

void Window::Host::start_resize(Qt::Edges edges) {
    // Returns before the send, so the filter hears of no resize when there is no edge to drag.
    if (!edges)
        return;
    send({WindowEvent::MoveSizeLoop});
    if (QWindow* w = windowHandle())
        w->startSystemResize(edges);
}

void Window::Host::context_menu(QPointF global, bool in_drag) {
    WindowMessage message{WindowEvent::ContextMenu,
                          {static_cast<float>(global.x()), static_cast<float>(global.y())},
                          false,
                          in_drag};
    // Outside a drag area the filter is only informed: `send` drops its answer, so no window menu
    // opens from here.
    if (!in_drag) {
        send(message);
        return;
    }
    // Without a filter the caption still offers the window menu.
    const FilterAnswer answer = filter ? filter(message) : FilterAnswer::ShowWindowMenu;
    if (answer == FilterAnswer::ShowWindowMenu) {
        // `show_menu` takes a point of the window and maps it back to the screen itself.
        const QPointF local = mapFromGlobal(global);
        show_menu({static_cast<float>(local.x()), static_cast<float>(local.y())});
    }
}

std::vector<WindowMenuItem> Window::Host::menu_items() const {
    // Full screen counts as maximized here, so it enables Restore and disables Move, Size and
    // Maximize. A plain windowed window gets the reverse: everything but Restore.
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

void Window::Host::show_menu(Point at) {
    send({WindowEvent::MenuLoop});
    QMenu menu(this);
    // Kept for the whole loop, since `label` points into it. Each command needs a case in the
    // switch, because the pointer is dereferenced right after.
    const WindowMenuLabels labels = menu_labels();
    for (const WindowMenuItem& item : menu_items()) {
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
        action->setData(static_cast<int>(item.command));
        if (item.command == WindowCommand::Minimize)
            menu.addSeparator();
    }
    // `exec` runs its own event loop until the menu closes, and answers null when it is dismissed
    // without a choice.
    if (QAction* chosen = menu.exec(mapToGlobal(QPointF(at.x, at.y).toPoint()))) {
        run_command(static_cast<WindowCommand>(chosen->data().toInt()));
    }
}

// Does not check whether the menu would have enabled the command; a caller that cares must ask
// `menu_items` first.
void Window::Host::run_command(WindowCommand command) {
    switch (command) {
        case WindowCommand::Restore:
            showNormal();
            break;
        case WindowCommand::Move:
            start_move();
            break;
        case WindowCommand::Size:
            // No edge was pressed when the command comes from the menu, so the bottom right corner
            // is the one that follows the pointer.
            start_resize(Qt::RightEdge | Qt::BottomEdge);
            break;
        case WindowCommand::Minimize:
            showMinimized();
            break;
        case WindowCommand::Maximize:
            showMaximized();
            break;
        case WindowCommand::Close:
            // Goes through `closeEvent`, where a should-close observer can still keep the window
            // open.
            close();
            break;
    }
}

// Looks at the maximized flag alone: a full-screen window without it becomes maximized, leaving
// full screen.
void Window::Host::owner_zoom() {
    if (isMaximized()) {
        showNormal();
    } else {
        showMaximized();
    }
}

WindowMenuLabels Window::Host::menu_labels() const {
    return labels_source ? labels_source() : WindowMenuLabels{};
}

}  // namespace ui
