#include "native-ui/kit/window/window.hpp"

#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyleHints>
#include <QTimer>
#include <QUuid>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <utility>

#include "native-ui/kit/input/clipboard.hpp"
#include "native-ui/kit/input/input_handler.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/tree/image.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/accessible_qt.hpp"
#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/qt_convert.hpp"
#include "native-ui/kit/window/surface.hpp"

namespace ui {
namespace {

// How far inside the edge of a frameless window a press starts a resize.
constexpr int kResizeBand = 6;
// How long the pointer rests on an element before its tooltip shows.
constexpr int kTooltipDelayMs = 500;
// The animation frame interval while an animation runs.
constexpr int kAnimationFrameMs = 16;

}  // namespace

class Window::Host final : public QWidget {
  public:
    Host(const WindowOptions& options, std::shared_ptr<View> root, const base::Clock& clock)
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

    // ----- display changes -----

    // The displays as a whole: one added, removed or made the primary one
    // matters only when it is the window's own.
    void watch_displays() {
        primary_screen = QGuiApplication::primaryScreen();
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        QObject::connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* added) {
            if (added == screen())
                queue_display_notice();
        });
        QObject::connect(app, &QGuiApplication::screenRemoved, this, [this](QScreen* removed) {
            if (removed == watched_screen || removed == screen())
                queue_display_notice();
        });
        QObject::connect(
            app, &QGuiApplication::primaryScreenChanged, this, [this](QScreen* primary) {
                const bool concerns = primary == screen() || primary_screen == screen();
                primary_screen = primary;
                if (concerns)
                    queue_display_notice();
            });
        follow_screen(screen());
    }

    // The platform window exists once the widget is shown; from then on its
    // moves between displays are followed.
    void watch_window_screen() {
        QWindow* handle = windowHandle();
        if (handle == nullptr || handle == watched_window)
            return;
        watched_window = handle;
        QObject::connect(handle, &QWindow::screenChanged, this, [this](QScreen* now) {
            follow_screen(now);
            queue_display_notice();
        });
        follow_screen(handle->screen());
    }

    // Listens to the bounds and the work area of the window's display only.
    void follow_screen(QScreen* now) {
        if (now == watched_screen && !screen_connections.empty())
            return;
        for (const QMetaObject::Connection& c : screen_connections) QObject::disconnect(c);
        screen_connections.clear();
        watched_screen = now;
        if (now == nullptr)
            return;
        screen_connections.push_back(QObject::connect(now, &QScreen::geometryChanged, this,
                                                      [this] { queue_display_notice(); }));
        screen_connections.push_back(QObject::connect(now, &QScreen::availableGeometryChanged, this,
                                                      [this] { queue_display_notice(); }));
    }

    // Told on the next turn of the event loop, once for a burst: by then the
    // framework has moved the window off a display that went away.
    void queue_display_notice() {
        if (display_notice_queued)
            return;
        display_notice_queued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                display_notice_queued = false;
                display.notify();
            },
            Qt::QueuedConnection);
    }

    void schedule_frame() {
        if (frame_scheduled)
            return;
        frame_scheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { run_frame(); }, Qt::QueuedConnection);
    }

    void run_frame() {
        frame_scheduled = false;
        // A hidden window draws nothing; showing it redraws everything.
        if (!isVisible())
            return;
        sync_viewport();
        if (auto dirty = surface.prepare())
            update(qt_convert::to_qrect(*dirty));
        after_layout();
    }

    // What follows a new layout: the pointer's shape, the input method's
    // view of the focused field, and what screen readers hear.
    void after_layout() {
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

    void sync_viewport() {
        surface.set_viewport({static_cast<float>(width()), static_cast<float>(height())},
                             static_cast<float>(devicePixelRatioF()));
    }

    void send(const WindowMessage& message) {
        if (filter)
            filter(message);
    }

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

    // Over a drag area, and not over an element there that takes the press
    // itself: a button drawn in the title bar, or a drag area whose view
    // moves the window on its own.
    bool in_drag_area(QPointF pos) const {
        const LayoutTree& tree = surface.layout();
        bool inside = false;
        for (int n : hit(pos)) {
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

    void start_move() {
        send({WindowEvent::MoveSizeLoop});
        if (QWindow* w = windowHandle())
            w->startSystemMove();
    }

    void start_resize(Qt::Edges edges) {
        if (!edges)
            return;
        send({WindowEvent::MoveSizeLoop});
        if (QWindow* w = windowHandle())
            w->startSystemResize(edges);
    }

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
            const QPointF local = mapFromGlobal(global);
            show_menu({static_cast<float>(local.x()), static_cast<float>(local.y())});
        }
    }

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
                start_resize(Qt::RightEdge | Qt::BottomEdge);
                break;
            case WindowCommand::Minimize:
                showMinimized();
                break;
            case WindowCommand::Maximize:
                showMaximized();
                break;
            case WindowCommand::Close:
                close();
                break;
        }
    }

    void hide_tooltip() {
        tooltip_timer.stop();
        tooltip_owner = nullptr;
        tooltip_builder = nullptr;
        if (tooltip_shown) {
            tooltip_shown = false;
            surface.set_tooltip(std::nullopt, {});
        }
    }

    void track_pointer(QPointF pos) {
        const Qt::Edges edges = resize_edges(pos.toPoint());
        Qt::CursorShape shape = Qt::ArrowCursor;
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
        if (with_tooltip == nullptr) {
            hide_tooltip();
        } else if (tooltip_id != with_tooltip->id || tooltip_owner == nullptr) {
            hide_tooltip();
            tooltip_owner = owner;
            tooltip_id = with_tooltip->id;
            tooltip_builder = with_tooltip->tooltip;
            tooltip_at = {static_cast<float>(pos.x()), static_cast<float>(pos.y())};
            tooltip_timer.start();
        }
    }

    Surface surface;
    const base::Clock& clock;
    bool frameless;
    bool frame_scheduled = false;
    bool pointer_inside = false;
    std::uint64_t input_focus_id = 0;
    // The last left press, for counting the clicks of a double-click.
    struct Press {
        base::MonoTime at;
        QPointF position;
        Qt::MouseButton button = Qt::NoButton;
        int count = 0;
    };
    Press last_press;
    std::unique_ptr<AccessibleBridge> accessible;
    bool tooltip_shown = false;
    QTimer animation_timer;
    QTimer tooltip_timer;
    const void* tooltip_owner = nullptr;
    std::string tooltip_id;
    std::function<Element()> tooltip_builder;
    Point tooltip_at;
    WindowFilter filter;
    std::function<WindowMenuLabels()> labels_source;
    WindowMenuLabels menu_labels() const {
        return labels_source ? labels_source() : WindowMenuLabels{};
    }
    ObserverList<bool> activation;
    ObserverList<bool> visibility;
    ObserverList<> bounds;
    ObserverList<> display;
    bool display_notice_queued = false;
    QPointer<QWindow> watched_window;
    QPointer<QScreen> watched_screen;
    QPointer<QScreen> primary_screen;
    std::vector<QMetaObject::Connection> screen_connections;
    ObserverList<bool> appearance;
    ObserverList<bool*> should_close;
    ObserverList<> closed;
    Subscription appearance_subscription;
    Subscription motion_subscription;

  protected:
    void paintEvent(QPaintEvent* event) override {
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
        after_layout();
    }

    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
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
            if (!active)
                send({WindowEvent::Deactivated});
            activation.notify(active);
        } else if (event->type() == QEvent::WindowStateChange) {
            bounds.notify();
        }
    }

    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        watch_window_screen();
        surface.redraw();
        visibility.notify(false);
    }

    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        hide_tooltip();
        visibility.notify(true);
    }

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
        switch (event->type()) {
            case QEvent::UngrabMouse:
                surface.input().cancel_press();
                send({WindowEvent::CancelMode});
                break;
            case QEvent::KeyPress: {
                // Tab and Shift+Tab are the elements' too: they never move
                // Qt's focus out of the window.
                auto* key = static_cast<QKeyEvent*>(event);
                const bool handled = key_press(key);
                const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
                if (handled || tab) {
                    event->accept();
                    return true;
                }
                event->ignore();
                return false;
            }
            case QEvent::InputMethodQuery: {
                auto* query = static_cast<QInputMethodQueryEvent*>(event);
                const Qt::InputMethodQueries queries = query->queries();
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

    int click_count(const QMouseEvent& event) {
        const base::MonoTime now = clock.mono();
        const QStyleHints* hints = QGuiApplication::styleHints();
        const auto interval = std::chrono::milliseconds(hints->mouseDoubleClickInterval());
        const QPointF d = event.position() - last_press.position;
        const bool again = last_press.count > 0 && last_press.button == event.button() &&
                           now - last_press.at <= interval &&
                           d.manhattanLength() <= hints->mouseDoubleClickDistance();
        last_press = {now, event.position(), event.button(), again ? last_press.count + 1 : 1};
        int count = last_press.count;
        // The platform saw a double-click even if our clock disagrees.
        if (event.type() == QEvent::MouseButtonDblClick && count < 2)
            count = last_press.count = 2;
        return count;
    }

    Point point_of(QPointF p) const {
        return {static_cast<float>(p.x()), static_cast<float>(p.y())};
    }

    void press(QMouseEvent* event) {
        hide_tooltip();
        const int count = click_count(*event);
        bool prevented = false;
        if (const std::optional<MouseButton> b = qt_convert::button_of(event->button())) {
            prevented =
                surface.input().mouse_down({*b, point_of(event->position()),
                                            qt_convert::modifiers_of(event->modifiers()), count});
        }
        if (prevented || event->button() != Qt::LeftButton)
            return;
        const Qt::Edges edges = resize_edges(event->position().toPoint());
        if (edges) {
            surface.input().cancel_press();
            start_resize(edges);
        } else if (in_drag_area(event->position())) {
            if (count == 2) {
                owner_zoom();
            } else {
                // The system takes the pointer for the move; no release follows.
                surface.input().cancel_press();
                start_move();
            }
        }
    }

    void mousePressEvent(QMouseEvent* event) override { press(event); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { press(event); }

    void mouseReleaseEvent(QMouseEvent* event) override {
        bool prevented = false;
        if (const std::optional<MouseButton> b = qt_convert::button_of(event->button())) {
            prevented = surface.input().mouse_up({*b, point_of(event->position()),
                                                  qt_convert::modifiers_of(event->modifiers()),
                                                  last_press.count > 0 ? last_press.count : 1});
        }
        send({WindowEvent::ButtonUp});
        if (!prevented && event->button() == Qt::RightButton)
            context_menu(event->globalPosition(), in_drag_area(event->position()));
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        pointer_inside = true;
        surface.input().mouse_move({point_of(event->position()),
                                    qt_convert::held_button(event->buttons()),
                                    qt_convert::modifiers_of(event->modifiers())});
        track_pointer(event->position());
    }

    void wheelEvent(QWheelEvent* event) override {
        QPointF delta = event->pixelDelta();
        if (delta.isNull()) {
            const float lines =
                static_cast<float>(QGuiApplication::styleHints()->wheelScrollLines());
            delta = QPointF(event->angleDelta()) / 120.0 * lines * qt_convert::kWheelLinePx;
        }
        const bool taken =
            surface.input().scroll_wheel({point_of(event->position()), point_of(delta),
                                          qt_convert::modifiers_of(event->modifiers())});
        event->setAccepted(taken);
    }

    bool key_press(QKeyEvent* event) {
        hide_tooltip();
        const std::optional<Keystroke> k = qt_convert::keystroke_of(*event);
        if (!k)
            return false;
        return surface.input().key_down({*k, event->isAutoRepeat()});
    }

    // ----- input method -----

    static std::size_t caret_of(const Utf16Selection& s) {
        return s.reversed ? s.range.start : s.range.end;
    }
    static std::size_t anchor_of(const Utf16Selection& s) {
        return s.reversed ? s.range.end : s.range.start;
    }

    void inputMethodEvent(QInputMethodEvent* event) override {
        InputHandler* handler = surface.input().focused_input_handler();
        if (handler == nullptr || !handler->accepts_text_input()) {
            event->ignore();
            return;
        }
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
            const qsizetype start =
                std::max<qsizetype>(0, static_cast<qsizetype>(base) + event->replacementStart());
            range = Utf16Range{static_cast<std::size_t>(start),
                               static_cast<std::size_t>(start + event->replacementLength())};
        }
        if (!commit.isEmpty() || range) {
            handler->replace_text_from_input(range, commit.toStdString());
        } else if (preedit.isEmpty() && marked) {
            // The composition was abandoned: its text goes.
            handler->replace_and_mark_text(std::nullopt, "", std::nullopt);
        }
        if (!preedit.isEmpty()) {
            std::optional<Utf16Range> selection;
            for (const QInputMethodEvent::Attribute& a : event->attributes()) {
                if (a.type == QInputMethodEvent::Cursor) {
                    const auto at = static_cast<std::size_t>(std::max(0, a.start));
                    selection = Utf16Range{at, at};
                }
            }
            handler->replace_and_mark_text(std::nullopt, preedit.toStdString(), selection);
        } else {
            for (const QInputMethodEvent::Attribute& a : event->attributes()) {
                if (a.type == QInputMethodEvent::Selection) {
                    const auto from = static_cast<std::size_t>(std::max(0, a.start));
                    const auto to = static_cast<std::size_t>(std::max(0, a.start + a.length));
                    handler->select_range_utf16({std::min(from, to), std::max(from, to)});
                }
            }
        }
        event->accept();
    }

    QVariant input_query(Qt::InputMethodQuery query, const QVariant& argument) const {
        Rect bounds;
        InputHandler* handler = surface.input().focused_input_handler(&bounds);
        if (handler == nullptr)
            return query == Qt::ImEnabled ? QVariant(false) : QWidget::inputMethodQuery(query);
        const std::optional<Utf16Selection> sel = handler->selected_range_utf16();
        const std::size_t caret = sel ? caret_of(*sel) : 0;
        const std::size_t anchor = sel ? anchor_of(*sel) : 0;
        auto text = [&](std::size_t from, std::size_t to) {
            const std::optional<Utf16Text> t = handler->text_for_range({from, to});
            return t ? QString::fromStdString(t->text) : QString();
        };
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
                if (argument.typeId() == QMetaType::QPointF) {
                    const QPointF p = argument.toPointF();
                    const std::optional<std::size_t> at = handler->utf16_index_at_point(
                        {static_cast<float>(p.x()), static_cast<float>(p.y())});
                    return at ? QVariant(static_cast<qlonglong>(*at)) : QVariant();
                }
                return static_cast<qlonglong>(caret);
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
            case Qt::ImHints:
                switch (purpose) {
                    case InputPurpose::Email:
                        return static_cast<int>(Qt::ImhEmailCharactersOnly |
                                                Qt::ImhNoAutoUppercase);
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

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override {
        return input_query(query, {});
    }

    void dragEnterEvent(QDragEnterEvent* event) override {
        InputHandler* handler = surface.input().focused_input_handler();
        if (event->mimeData()->hasText() && handler != nullptr && handler->accepts_text_input())
            event->acceptProposedAction();
    }

    void dropEvent(QDropEvent* event) override {
        if (!event->mimeData()->hasText())
            return;
        if (surface.input().insert_clipboard_item(
                ClipboardItem::plain_text(event->mimeData()->text().toStdString()))) {
            event->acceptProposedAction();
        }
    }

    void leaveEvent(QEvent* event) override {
        QWidget::leaveEvent(event);
        pointer_inside = false;
        surface.input().pointer_left();
        hide_tooltip();
        WindowMessage message{WindowEvent::PointerLeft};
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
    void owner_zoom() {
        if (isMaximized()) {
            showNormal();
        } else {
            showMaximized();
        }
    }
};

base::Result<std::unique_ptr<Window>> Window::open(WindowOptions options,
                                                   std::shared_ptr<View> root,
                                                   const base::Clock& clock) {
    return open(
        std::move(options), [&root](Window&) { return std::move(root); }, clock);
}

base::Result<std::unique_ptr<Window>> Window::open(WindowOptions options, const RootBuilder& build,
                                                   const base::Clock& clock) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return base::fail("no application instance with widget support is running");
    }
    if (QGuiApplication::primaryScreen() == nullptr)
        return base::fail("no display is available");
    std::unique_ptr<Window> window(new Window);
    window->title_bar_ = options.title_bar;
    window->host_ = std::make_unique<Host>(options, nullptr, clock);
    Host& host = *window->host_;
    host.surface.input().set_window(window.get());
    if (!options.app_id.empty())
        QGuiApplication::setDesktopFileName(QString::fromStdString(options.app_id));
    host.setWindowTitle(QString::fromStdString(options.title));
    host.setMinimumSize(static_cast<int>(std::ceil(options.min_size.width)),
                        static_cast<int>(std::ceil(options.min_size.height)));

    // Placement: the remembered one when it still lands on a display,
    // otherwise the default size centred on the primary display.
    QScreen* primary = QGuiApplication::primaryScreen();
    WindowState state = WindowState::Windowed;
    QRect geometry;
    if (options.placement) {
        const Placement& p = *options.placement;
        geometry = qt_convert::to_qrect(p.bounds);
        state = p.state;
        bool visible_somewhere = false;
        for (QScreen* s : QGuiApplication::screens())
            visible_somewhere |= s->availableGeometry().intersects(geometry);
        if (!visible_somewhere || geometry.isEmpty()) {
            // The display it was on is gone or moved: bring it back onto the
            // remembered display, else the primary one, keeping its size.
            QScreen* target = qt_convert::screen_for_id(p.display_id);
            if (target == nullptr)
                target = primary;
            const QRect area = target->availableGeometry();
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
        if (area.isValid())
            geometry.moveCenter(area.center());
    }
    host.setGeometry(geometry);
    std::shared_ptr<View> root = build(*window);
    if (!root)
        return base::fail("the window has no root view");
    host.surface.set_root(std::move(root));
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
        host.setWindowState(state == WindowState::Maximized ? Qt::WindowMaximized
                                                            : Qt::WindowFullScreen);
    }
    return window;
}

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
    const QRect normal =
        p.state == WindowState::Windowed ? host_->geometry() : host_->normalGeometry();
    p.bounds = qt_convert::from_qrect(normal.isValid() ? normal : host_->geometry());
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
    // Raising and activating leave a minimised window minimised: it comes
    // back first, in the state it had before (a maximised one stays so).
    if (host_->isMinimized())
        host_->setWindowState(host_->windowState() & ~Qt::WindowMinimized);
    host_->raise();
    host_->activateWindow();
}
void Window::set_title(const std::string& title) {
    host_->setWindowTitle(QString::fromStdString(title));
}
void Window::resize(Size size) {
    host_->resize(static_cast<int>(std::lround(size.width)),
                  static_cast<int>(std::lround(size.height)));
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
void Window::set_window_menu_labels(std::function<WindowMenuLabels()> source) {
    host_->labels_source = std::move(source);
}
WindowMenuLabels Window::window_menu_labels() const {
    return host_->menu_labels();
}
void Window::run_window_command(WindowCommand command) {
    host_->run_command(command);
}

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
void Window::redraw_now() {
    host_->sync_viewport();
    if (auto dirty = host_->surface.prepare())
        host_->repaint(qt_convert::to_qrect(*dirty));
    host_->after_layout();
}

Input& Window::input() {
    return host_->surface.input();
}
void Window::focus(const FocusHandle& handle) {
    input().focus(handle);
}
std::optional<FocusHandle> Window::focused() const {
    return host_->surface.input().focused();
}
void Window::focus_next() {
    input().focus_next();
}
void Window::focus_previous() {
    input().focus_previous();
}
bool Window::dispatch_action(const Action& action) {
    return input().dispatch_action(action);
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
Subscription Window::on_display_change(std::function<void()> observer) {
    return host_->display.add(std::move(observer));
}
Subscription Window::on_appearance_change(std::function<void(bool)> observer) {
    return host_->appearance.add(std::move(observer));
}
Subscription Window::on_should_close(std::function<bool()> observer) {
    return host_->should_close.add([observer = std::move(observer)](bool* allow) {
        if (!observer())
            *allow = false;
    });
}
Subscription Window::on_closed(std::function<void()> observer) {
    return host_->closed.add(std::move(observer));
}

QWidget* Window::widget() {
    return host_.get();
}

bool set_application_icon(std::span<const std::uint8_t> png) {
    const QImage picture = read_png(png);
    if (picture.isNull())
        return false;
    // The application's icon stands for every window without one of its own.
    QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(picture)));
    return true;
}

}  // namespace ui
