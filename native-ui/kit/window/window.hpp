// The window host: one top-level Qt window that shows a root view through a
// Surface. It places the window (display, state, restore bounds), draws it
// frameless for the application-drawn title bar (still resizable from its
// edges) or with the system's decorations, moves it from drag areas, offers
// the window menu on a right-click there, reports activation, visibility,
// bounds, display and appearance changes, and runs the frame loop: frames on request,
// and a frame timer only while an animation runs. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"
#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/input/focus.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/subscription.hpp"
#include "native-ui/kit/window/timer.hpp"

class QWidget;

namespace ui {

class Action;
class Input;
class Surface;
class View;

enum class WindowState : std::uint8_t { Windowed = 0, Maximized = 1, FullScreen = 2 };

// 1: the application draws the title bar; 2: the system's title bar.
enum class TitleBarMode : std::uint8_t { Custom = 1, System = 2 };

struct Placement {
    std::uint64_t display_id = 0;
    WindowState state = WindowState::Windowed;
    Rect bounds;  // the windowed (restore) bounds, logical px, desktop coordinates
    friend bool operator==(const Placement&, const Placement&) = default;
};

struct DisplayInfo {
    std::uint64_t id = 0;  // the platform id: stable for a connector name across runs
    // Stable for one monitor on one connector: hyphenated lower-case UUID
    // text (see display_identity).
    std::string identity;
    Rect bounds;
    Rect available;  // without panels and docks
    float scale_factor = 1;
    bool primary = false;
};

// The displays, primary first.
std::vector<DisplayInfo> displays();

// The picture of every window, shown by the desktop's title bars and task
// switchers: a PNG file's bytes. False (nothing changes) when it does not
// decode.
bool set_application_icon(std::span<const std::uint8_t> png);

struct WindowOptions {
    std::string app_id;
    std::string title;
    TitleBarMode title_bar = TitleBarMode::Custom;
    // Without one: windowed, `size`, centred on the primary display (shrunk
    // to fit it; at 0, 0 when no display is known).
    std::optional<Placement> placement;
    Size size{420, 500};
    Size min_size{420, 500};
    bool focus = true;
    bool show = true;
    Rgba background = kWhite;  // shown where nothing is painted
};

// What the title-bar filter hears of the window's caption behaviour; it
// stands where a window subclass would on other systems.
enum class WindowEvent : std::uint8_t {
    Deactivated,   // the window lost activation
    CancelMode,    // the pointer grab was taken away
    ContextMenu,   // a right-click released (or the menu key pressed)
    ButtonUp,      // a mouse button was released over the window
    MenuLoop,      // the window menu opens
    MoveSizeLoop,  // an interactive move or resize starts
    PointerLeft,   // the pointer left the window's client area
};

struct WindowMessage {
    WindowEvent kind = WindowEvent::Deactivated;
    Point screen_point;              // ContextMenu: where, in screen coordinates
    bool from_keyboard = false;      // ContextMenu from the keyboard
    bool in_drag_area = false;       // ContextMenu over a drag area (the caption)
    bool pointer_in_window = false;  // PointerLeft: the pointer is still over the window
};

enum class FilterAnswer : std::uint8_t { Pass, ShowWindowMenu };
using WindowFilter = std::function<FilterAnswer(const WindowMessage&)>;

enum class WindowCommand : std::uint8_t { Restore, Move, Size, Minimize, Maximize, Close };

struct WindowMenuItem {
    WindowCommand command;
    bool enabled = false;
};

struct WindowMenuLabels {
    std::string restore = "Restore";
    std::string move = "Move";
    std::string size = "Size";
    std::string minimize = "Minimize";
    std::string maximize = "Maximize";
    std::string close = "Close";
};

class Window {
  public:
    // Opens a window showing `root`, rendering with `clock` (by default the
    // UI scheduler's, see timer.hpp). Fails with the platform's reason when no
    // window can be made (no application, no display).
    static base::Result<std::unique_ptr<Window>> open(WindowOptions options,
                                                      std::shared_ptr<View> root,
                                                      const base::Clock& clock = ui_clock());
    // Makes the root view with the window at hand, placed but not yet shown,
    // so that the view observes activation, visibility and focus from the
    // start; the window then shows as `options` say. A builder that answers
    // no view fails the open.
    using RootBuilder = std::function<std::shared_ptr<View>(Window& window)>;
    static base::Result<std::unique_ptr<Window>> open(WindowOptions options,
                                                      const RootBuilder& build,
                                                      const base::Clock& clock = ui_clock());
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Geometry and state.
    Size content_size() const;
    float scale_factor() const;
    Placement placement() const;
    WindowState state() const;
    bool is_active() const;
    bool is_visible() const;
    bool is_minimized() const;
    TitleBarMode title_bar() const { return title_bar_; }

    // Window controls.
    void minimize();
    // Maximizes, or restores a maximized window.
    void zoom();
    void set_fullscreen(bool fullscreen);
    // Asks the window to close; should-close observers may refuse.
    void close();
    void show();
    void activate();
    void set_title(const std::string& title);
    // Resizes the window's (windowed) bounds, keeping its position.
    void resize(Size size);
    // Starts an interactive move (from a press in a drag area).
    void start_move();
    // Starts an interactive resize from the given edges (Edges<bool> flags).
    void start_resize(Edges<bool> edges);
    // What a double-click on the title bar does here: maximize or restore.
    void title_bar_double_click();
    // Opens the window menu at a point of the window.
    void show_window_menu(Point window_point);
    std::vector<WindowMenuItem> window_menu_items() const;
    // The menu's words are asked for each time it opens, so they follow a
    // change of language; without a source they are the English defaults.
    void set_window_menu_labels(std::function<WindowMenuLabels()> source);
    WindowMenuLabels window_menu_labels() const;
    void run_window_command(WindowCommand command);

    // Installs the caption filter; answers whether it was installed (always
    // on a frameless window, which keeps the custom title bar).
    bool install_filter(WindowFilter filter);

    // The appearance this window draws in (see appearance.hpp).
    bool dark() const;

    // Drawing.
    Surface& surface();
    // Renders the root view again as soon as possible.
    void redraw();
    // Renders the root view once more after the next frame is painted.
    void redraw_next_frame();
    // Renders and paints what is pending now, before returning.
    void redraw_now();

    // Focus, keys, pointer and scrolling (see input.hpp). Key presses,
    // pointer events, wheel turns and input-method text reach the elements
    // before the window's own behaviours (moves, title-bar double-clicks,
    // the window menu), which a listener can prevent.
    Input& input();
    void focus(const FocusHandle& handle);
    std::optional<FocusHandle> focused() const;
    void focus_next();
    void focus_previous();
    // Dispatches to the focused element, as a key binding would.
    bool dispatch_action(const Action& action);

    // Observers; each stays registered while its Subscription lives. An
    // observer must not destroy the window it observes; defer that to a
    // queued call.
    Subscription on_activation_change(std::function<void(bool active)> observer);
    Subscription on_visibility_change(std::function<void(bool hidden)> observer);
    Subscription on_bounds_change(std::function<void()> observer);
    // The window's display changed: the window moved to another display,
    // its display's bounds or work area changed, or its display was added,
    // removed or made (or unmade) the primary one. A burst of such changes
    // (a monitor unplugged, a resolution switched) is told once, on the next
    // turn of the event loop, when the window already stands on its new
    // display.
    Subscription on_display_change(std::function<void()> observer);
    Subscription on_appearance_change(std::function<void(bool dark)> observer);
    // Asked before the window closes; false keeps it open.
    Subscription on_should_close(std::function<bool()> observer);
    Subscription on_closed(std::function<void()> observer);

    // The Qt widget, for the application layer (tray, dialogs).
    QWidget* widget();

    class Host;

  private:
    Window() = default;
    std::unique_ptr<Host> host_;
    TitleBarMode title_bar_ = TitleBarMode::Custom;
};

// A display's id: FNV-1a (64 bits) of its connector name.
std::uint64_t display_id_for_name(std::string_view name);

// A display's identity: the name-based (SHA-1) UUID of its connector name and
// its monitor's serial number, so that another monitor on the same connector
// counts as another display. Platforms that name neither (the offscreen
// one, some Wayland compositors) give every display the same identity, so
// a single display is still remembered.
std::string display_identity(std::string_view name, std::string_view serial);

}  // namespace ui
