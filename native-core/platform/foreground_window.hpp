// The desktop's foreground window, as the window system tells it: the event
// source that the foreground-events thread waits on, and the probes that
// recognition, the describe check and the session tracker ask.
//
// Linux form (foreground_window_x11.cpp): X11 with the EWMH properties the
// window manager keeps on the root window (_NET_ACTIVE_WINDOW,
// _NET_CLIENT_LIST). A window's process is the one the X server recorded
// for the client that made it (the X-Resource extension); a client's own
// _NET_WM_PID counts only where the server knows no pid (a client over the
// network, a server without the extension). Either names its process only
// while it runs: one that has ended, collected by its parent or not, is
// named by no window. Override-redirect windows (menus, tooltips) and the window
// manager's own windows (frames) name no process. Only X11 windows are
// seen, XWayland's included; a native Wayland client's window is not.
//
// The event source owns its own X connection and is used by the one thread
// that opened it; the probes share a second connection behind a mutex and
// run on the blocking pool. Without a display the source cannot be opened
// and the probes answer with an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace platform {

// The foreground watch of one thread.
class ForegroundEventSource {
  public:
    virtual ~ForegroundEventSource() = default;

    // The process of the active window now; 0 when there is no active window
    // or it names no process.
    virtual std::uint32_t foreground_pid() = 0;

    enum class Wake : std::uint8_t {
        Changed,  // the active window may have changed
        Quit,     // `quit_fd` turned readable
        Failed,   // the connection to the window system broke
    };
    // Waits until the active window may have changed or `quit_fd` turns
    // readable.
    virtual Wake wait(int quit_fd) = 0;
};

// Opens a source, or gives the system's description of why it cannot.
using ForegroundSourceFactory =
    std::function<tl::expected<std::unique_ptr<ForegroundEventSource>, std::string>()>;

// The Linux form: a new X connection to the display of $DISPLAY.
tl::expected<std::unique_ptr<ForegroundEventSource>, std::string> open_foreground_event_source();

// The process of the active window now (0: none, or a window that names no
// process), or why the display cannot be asked.
tl::expected<std::uint32_t, std::string> probe_foreground_pid();

// The processes of the visible top-level windows, in the window manager's
// order (_NET_CLIENT_LIST when it keeps one, else the viewable children of
// the root window, a frame standing for the client inside it), each once;
// windows that name no process are skipped.
tl::expected<std::vector<std::uint32_t>, std::string> visible_window_pids();

}  // namespace platform
