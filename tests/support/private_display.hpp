// A virtual X display of one test's own: an Xvfb server on a free display
// number, so that what the test does to the root window (or a window manager
// it starts) cannot disturb tests that share the suite's display. DISPLAY
// names it while the object lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class PrivateDisplay {
  public:
    // `screen` is Xvfb's screen: width x height x depth. With `network`, the
    // server also listens on TCP, where its clients' processes are unknown
    // to it.
    explicit PrivateDisplay(const std::string& screen = "800x600x24", bool network = false);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // False when Xvfb could not be started.
    bool ready() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    // The display's name over TCP on this machine (a display opened with
    // `network`).
    std::string network_name() const;

    // Starts openbox on this display and waits until it manages the windows
    // mapped from then on.
    bool start_window_manager();
    // Starts the trayer tray host and waits until it owns the tray selection.
    bool start_tray_host();

  private:
    pid_t server_ = -1;
    pid_t manager_ = -1;
    pid_t tray_ = -1;
    std::string name_;
    std::optional<std::string> saved_display_;
};

// Top-level windows on the display of $DISPLAY (or of `display_name`), made
// through a connection of the test's own.
class TestWindows {
  public:
    using Window = unsigned long;

    explicit TestWindows(const std::string& display_name = {});
    ~TestWindows();
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    bool ok() const { return display_ != nullptr; }
    // A 100 x 100 window, with _NET_WM_PID when `pid` is given.
    Window make(std::optional<std::uint32_t> pid, bool map = true);
    // A mapped window that no window manager manages, as menus and tooltips
    // are.
    Window make_override_redirect();
    // The root's _NET_ACTIVE_WINDOW; 0 when none.
    Window active();
    // Sets the root's _NET_ACTIVE_WINDOW, as a window manager does.
    void set_active(Window window);
    // Asks the window manager to activate `window`, as a pager does.
    void request_active(Window window);

    // The managed window (in the window manager's client list) of `pid`.
    std::optional<Window> client_of(std::uint32_t pid);
    // The managed windows, in the window manager's order.
    std::vector<Window> clients();
    // The managed window titled `title`.
    std::optional<Window> client_named(const std::string& title);
    // Removes a property of the root window, as a window manager that
    // never kept it would have.
    void remove_root_property(const char* name);
    // The ICCCM state: 1 normal, 3 iconic, 0 none.
    long wm_state(Window window);
    // Asks the window manager to minimise `window`, as its button does.
    void iconify(Window window);
    // Whether `window` carries a picture for title bars (_NET_WM_ICON).
    bool has_icon(Window window);
    // Whether a window of `pid` sits inside the tray host's panel.
    bool in_tray(std::uint32_t pid);

  private:
    void* display_;
};

}  // namespace test_support
