// The Qt widget behind a Window: the one top-level widget that shows the
// root view through its Surface. The Window's functions forward to it; Qt
// calls its event handlers. Internal to the window; UI thread only.
//
// Its work is spread over four files by concern:
//   window_host.cpp      set-up, the frame loop (frames on request, the
//                        animation timer), painting, and the window's
//                        activation, visibility, bounds and close events
//   window_controls.cpp  what the window manager sees: the state, drag
//                        areas, resize edges, moves, resizes, zoom and the
//                        window menu
//   window_input.cpp     Qt's keys, pointer, wheel, input method and drops
//                        turned into the Input's calls; cursor and tooltips
//   displays.cpp         following the window's display and telling its
//                        changes once a burst
#pragma once

#include <QPointF>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/input/input_handler.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/subscription.hpp"
#include "native-ui/kit/window/accessible_qt.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window.hpp"

class QCloseEvent;
class QContextMenuEvent;
class QDragEnterEvent;
class QDropEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;
class QWheelEvent;

namespace ui {

class Window::Host final : public QWidget {
  public:
    Host(const WindowOptions& options, std::shared_ptr<View> root, const base::Clock& clock);

    // ----- display changes (displays.cpp) -----
    void watch_displays();
    void watch_window_screen();
    void follow_screen(QScreen* now);
    void queue_display_notice();

    // ----- frames (window_host.cpp) -----
    void schedule_frame();
    void run_frame();
    void after_layout();
    void sync_viewport();
    void send(const WindowMessage& message);

    // ----- the window manager's side (window_controls.cpp) -----
    WindowState state() const;
    std::vector<int> hit(QPointF pos) const;
    bool in_drag_area(QPointF pos) const;
    Qt::Edges resize_edges(QPoint pos) const;
    void start_move();
    void start_resize(Qt::Edges edges);
    void context_menu(QPointF global, bool in_drag);
    std::vector<WindowMenuItem> menu_items() const;
    void show_menu(Point at);
    void run_command(WindowCommand command);
    void owner_zoom();
    WindowMenuLabels menu_labels() const;

    // ----- pointer looks (window_input.cpp) -----
    void hide_tooltip();
    void track_pointer(QPointF pos);

    Surface surface;
    const base::Clock& clock;
    bool frameless;
    bool frame_scheduled = false;
    bool in_frame = false;  // painting from run_frame, which lays out after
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
    // Runs a frame asked for when the event loop did not get to it before
    // going to sleep (its turn came without waiting, as in a test's loop).
    QTimer frame_timer;
    QTimer animation_timer;
    QTimer tooltip_timer;
    const void* tooltip_owner = nullptr;
    std::string tooltip_id;
    std::function<Element()> tooltip_builder;
    Point tooltip_at;
    WindowFilter filter;
    std::function<WindowMenuLabels()> labels_source;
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
    // ----- painting and the window's life (window_host.cpp) -----
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // ----- input (window_input.cpp) -----
    bool event(QEvent* event) override;
    int click_count(const QMouseEvent& event);
    Point point_of(QPointF p) const;
    void press(QMouseEvent* event);
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool key_press(QKeyEvent* event);
    static std::size_t caret_of(const Utf16Selection& s);
    static std::size_t anchor_of(const Utf16Selection& s);
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant input_query(Qt::InputMethodQuery query, const QVariant& argument) const;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace ui
