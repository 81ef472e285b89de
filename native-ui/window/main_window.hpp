// The UI's start-up and the list of open main windows.
//
// `init` prepares the UI once at launch (the embedded fonts, the theme, the
// actions and key bindings). `open_main_window` opens a window whose root
// view is a `NativeUi` (root_view.hpp) built, with the window at hand, from
// a view-state snapshot; the window belongs to the list of open windows
// until it closes, and callers keep only a `WindowHandle`, which finds
// nothing once the window is gone.
//
// UI thread only. No locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/host/view_state.hpp"
#include "native-core/base/result.hpp"
#include "native-ui/kit/tree/subscription.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/widgets/controls/commands.hpp"

namespace native_ui {

inline constexpr std::string_view kFontsMustRegister = "canonical bundled fonts must register";
inline constexpr std::string_view kCouldNotOpenPrefix = "Could not open Walkora: ";
inline constexpr ui::Size kMainWindowSize{420, 500};

// Registers the embedded fonts (a refusal stops the program: the build is
// broken), the theme lookup, the root view's and the text fields' actions,
// and their key bindings in two batches: the four that apply everywhere
// with the fields' first ones, then the fields' others; and the embedded
// application icon of every window. Once, at launch.
void init();

// One open main window: the kit's window and its root view.
struct MainWindow {
    std::unique_ptr<ui::Window> window;
    std::shared_ptr<NativeUi> root;
    std::vector<ui::Subscription> subscriptions;  // observers of this window
    // Closed: its handles find nothing, and it leaves the list at the next
    // turn of the UI thread.
    bool closed = false;
};

// Finds an open main window; nothing ("window not found") once it closed.
class WindowHandle {
  public:
    WindowHandle() = default;
    explicit WindowHandle(std::weak_ptr<MainWindow> window) : window_(std::move(window)) {}
    MainWindow* get() const;
    bool operator==(const WindowHandle& other) const { return get() == other.get(); }

  private:
    std::weak_ptr<MainWindow> window_;
};

struct MainWindowOptions {
    host::HostViewState state;
    CommandCallback on_command;
    std::string app_id;
    std::string title;
    ui::TitleBarMode title_bar = ui::TitleBarMode::Custom;
    std::optional<ui::Placement> placement;  // none: centred at 420 x 500
    // Installs the custom caption's filter; the program's is
    // titlebar::install_window_subclass. False keeps the system title bar.
    std::function<bool(ui::Window&, NativeUi&)> install_caption;
};

// Opens and shows a main window, 420 x 500 at least. With the custom title
// bar it installs the caption filter and falls back to reporting System in
// the root view when the filter is refused. The error is "Could not open
// Walkora: " and the framework's reason.
base::Result<WindowHandle> open_main_window(MainWindowOptions options);

// Closes `handle`'s window at once (no should-close observer asked); it
// leaves the list at the next turn of the UI thread.
void close_window(const WindowHandle& handle);
// Asks every open main window to close.
void close_all_windows();
std::size_t open_window_count();
// Whether a window has closed and the observer below has not yet been told.
bool close_pending();
// Drops every window at once, without closing events: the end of the run,
// after the event loop, before the application goes.
void destroy_all_windows();

// Called after a window has closed and left the list, on a later turn of
// the UI thread, with the number of windows still open. One observer; a
// new one replaces the old.
void set_window_closed_observer(std::function<void(std::size_t open)> observer);

}  // namespace native_ui
