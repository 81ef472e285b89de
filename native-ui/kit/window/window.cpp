// The window's public face: opening it in its remembered (or default)
// place, and the controls, drawing, input and observers that forward to
// its host (window_host.hpp).
#include "native-ui/kit/window/window.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cmath>
#include <utility>

#include "native-ui/kit/tree/image.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/qt_convert.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window_host.hpp"

namespace ui {

// Capturing `root` by reference works because the builder is called once, before this call
// returns; the view is moved out of the parameter then.
base::Result<std::unique_ptr<Window>> Window::open(WindowOptions options,
                                                   std::shared_ptr<View> root,
                                                   const base::Clock& clock) {
    return open(
        std::move(options), [&root](Window&) { return std::move(root); }, clock);
}

base::Result<std::unique_ptr<Window>> Window::open(WindowOptions options, const RootBuilder& build,
                                                   const base::Clock& clock) {
    // The cast gives null both when no application exists and when it is one without widgets.
    // Checked before the host is made, since Qt widgets need a QApplication.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return base::fail("no application instance with widget support is running");
    }
    if (QGuiApplication::primaryScreen() == nullptr)
        return base::fail("no display is available");
    std::unique_ptr<Window> window(new Window);
    window->title_bar_ = options.title_bar;
    // The host starts without a root view because the builder takes the window itself as its
    // argument; set_root() supplies the view further down.
    window->host_ = std::make_unique<Host>(options, nullptr, clock);
    Host& host = *window->host_;
    // The window lives on the heap, so this pointer stays valid when the unique_ptr is handed to
    // the caller.
    host.surface.input().set_window(window.get());
    // This name belongs to the whole application, not to one window; an empty id leaves an earlier
    // one in place.
    if (!options.app_id.empty())
        QGuiApplication::setDesktopFileName(QString::fromStdString(options.app_id));
    host.setWindowTitle(QString::fromStdString(options.title));
    // Rounded up so the minimum is not below what was asked: a width of 200.2 becomes 201.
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
        // Sharing a single pixel with the available area of any display is enough to keep the
        // remembered place unchanged.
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
            // The minimum is applied last and wins over the display. A remembered 1600x1200 on a
            // 1280x800 area becomes 1280x800, but with a minimum width of 1400 it becomes
            // 1400x800. An empty remembered size grows to the minimum.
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
    // Set before the window is shown maximized or full screen, so Qt has a normal geometry to
    // restore to, the one placement() reads back.
    host.setGeometry(geometry);
    // Runs once the title, minimum size and geometry are in place, so the builder can read
    // content_size(). A null view ends the opening with an error, and the window is destroyed
    // without having been shown.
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
        // Records the state without showing the window, so a later show() brings it up maximized
        // or full screen.
        host.setWindowState(state == WindowState::Maximized ? Qt::WindowMaximized
                                                            : Qt::WindowFullScreen);
    }
    return window;
}

Window::~Window() = default;

// Qt widget sizes are logical pixels; multiplied by scale_factor() they give device pixels, so a
// width of 800 at 1.5 covers 1200.
Size Window::content_size() const {
    return {static_cast<float>(host_->width()), static_cast<float>(host_->height())};
}
float Window::scale_factor() const {
    return static_cast<float>(host_->devicePixelRatioF());
}

// A maximized or full-screen window reports the bounds it would restore to, not the ones it fills
// now, so reopening from this value keeps the windowed size. The current geometry stands in when
// Qt has no valid normal one.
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
        // Clears the maximized state too, so a window that was maximized before going full screen
        // comes back windowed.
        host_->showNormal();
    }
}
void Window::close() {
    // Qt sends a close event first, and that event can be refused, so the window may still be open
    // afterwards.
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
    // Rounded to the nearest pixel, halves away from zero: 800.5 becomes 801. Qt also holds the
    // result to the minimum size set in open().
    host_->resize(static_cast<int>(std::lround(size.width)),
                  static_cast<int>(std::lround(size.height)));
}
void Window::start_move() {
    host_->start_move();
}
void Window::start_resize(Edges<bool> edges) {
    // Edges combine as flags, so top and left together mean the top-left corner.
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
    // There is one slot, so a new filter replaces the previous one.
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
        // Asking for a plain redraw here would be folded into the frame already pending; this one
        // is held back until that frame has been painted.
        host_->surface.redraw_after_frame();
    } else {
        host_->surface.redraw();
    }
}
void Window::redraw_now() {
    // Must come before prepare(), which renders and lays out for the size and scale the surface
    // holds at that moment.
    host_->sync_viewport();
    // prepare() answers nothing when no pixel changed, and then there is nothing to paint.
    // repaint() paints a visible widget before it returns, where update() would wait for the event
    // loop.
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
    // The flag is only cleared here, not set, so one refusal stands whatever the other observers
    // answer: true, false, true still keeps the window open.
    return host_->should_close.add([observer = std::move(observer)](bool* allow) {
        if (!observer())
            *allow = false;
    });
}
Subscription Window::on_closed(std::function<void()> observer) {
    return host_->closed.add(std::move(observer));
}

// The window keeps ownership: the caller must not delete the widget, and the pointer dies with the
// window.
QWidget* Window::widget() {
    return host_.get();
}

bool set_application_icon(std::span<const std::uint8_t> png) {
    const QImage picture = read_png(png);
    // Data that cannot be read as a picture leaves the current icon as it was.
    if (picture.isNull())
        return false;
    // The application's icon stands for every window without one of its own.
    QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(picture)));
    return true;
}

}  // namespace ui
