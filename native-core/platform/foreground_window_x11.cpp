// Xlib's header defines macros such as Status, Bool and None, so it is
// included in this file alone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "native-core/platform/foreground_window.hpp"
#include "native-core/platform/process_list.hpp"

namespace platform {
namespace {

// Xlib ends the process on a protocol error unless a handler is set; a
// window that closes between two requests (BadWindow) is ordinary here.
int ignore_protocol_error(Display*, XErrorEvent*) {
    return 0;
}

// A lost connection (the X server ended) must not end the process either:
// Xlib's default prints a line and exits. The connection's own exit handler
// below marks it lost instead, and the caller drops it.
int ignore_connection_loss(Display*) {
    return 0;
}

void mark_lost(Display*, void* lost) {
    static_cast<std::atomic<bool>*>(lost)->store(true);
}

void prepare_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::XInitThreads();
        ::XSetErrorHandler(ignore_protocol_error);
        ::XSetIOErrorHandler(ignore_connection_loss);
    });
}

std::string display_name() {
    const char* name = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    return name != nullptr ? name : "";
}

std::string cannot_open() {
    return "cannot open display \"" + display_name() + "\"";
}

// One read of a window property, up to `length` 32-bit items; the server's
// copy of the value is freed with the read.
struct PropertyRead {
    PropertyRead(Display* display, Window window, Atom property, long length, Atom type) {
        status = ::XGetWindowProperty(display, window, property, 0, length, False, type,
                                      &actual_type, &actual_format, &items, &remaining, &data);
    }
    ~PropertyRead() {
        if (data != nullptr)
            ::XFree(data);
    }
    PropertyRead(const PropertyRead&) = delete;
    PropertyRead& operator=(const PropertyRead&) = delete;

    // Whether the value is a list of 32-bit items of `type` (Xlib hands
    // them back as longs).
    bool holds_items(Atom type) const {
        return status == Success && data != nullptr && actual_type == type && actual_format == 32;
    }

    int status = 0;
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
};

// One X connection with the atoms it asks about.
class Connection {
  public:
    static std::unique_ptr<Connection> open() {
        prepare_xlib();
        Display* display = ::XOpenDisplay(nullptr);
        if (display == nullptr)
            return nullptr;
        return std::unique_ptr<Connection>(new Connection(display));
    }
    ~Connection() { ::XCloseDisplay(display_); }

    // The X server went away; nothing more can be asked on this connection.
    bool lost() const { return lost_.load(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    Window root() const { return root_; }
    Atom active_window_atom() const { return active_window_; }

    // One 32-bit item of a window property, when the window has it in that
    // type. Xlib hands 32-bit items back as longs.
    std::optional<unsigned long> property_item(Window window, Atom property, Atom type) const {
        const PropertyRead read(display_, window, property, 1, type);
        if (!read.holds_items(type) || read.items != 1)
            return std::nullopt;
        return *reinterpret_cast<const unsigned long*>(read.data);
    }

    // The process of `window` when it is a client's top-level window; 0 for
    // none, for an override-redirect window (a menu, a tooltip) and for a
    // window of the window manager's own (a frame).
    std::uint32_t pid_of(Window window) const {
        const auto client = client_window(window, manager_running());
        return client ? process_of(*client) : 0;
    }

    std::uint32_t foreground_pid() const {
        const auto active = property_item(root_, active_window_, XA_WINDOW);
        return active ? pid_of(static_cast<Window>(*active)) : 0;
    }

    std::vector<std::uint32_t> visible_pids() const {
        const bool managed = manager_running();
        std::vector<Window> windows;
        if (!client_list(windows))
            viewable_children(windows);
        std::vector<std::uint32_t> pids;
        std::unordered_set<std::uint32_t> seen;
        for (const Window window : windows) {
            const auto client = client_window(window, managed);
            const std::uint32_t pid = client ? process_of(*client) : 0;
            if (pid != 0 && seen.insert(pid).second)
                pids.push_back(pid);
        }
        return pids;
    }

  private:
    explicit Connection(Display* display)
        : display_(display),
          root_(DefaultRootWindow(display)),
          active_window_(::XInternAtom(display, "_NET_ACTIVE_WINDOW", False)),
          wm_pid_(::XInternAtom(display, "_NET_WM_PID", False)),
          wm_state_(::XInternAtom(display, "WM_STATE", False)),
          client_list_(::XInternAtom(display, "_NET_CLIENT_LIST", False)) {
        ::XSetIOErrorExitHandler(display_, mark_lost, &lost_);
        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        client_ids_ = ::XResQueryExtension(display_, &event_base, &error_base) != False &&
                      ::XResQueryVersion(display_, &major, &minor) != 0 &&
                      (major > 1 || (major == 1 && minor >= 2));
    }

    // A window manager is running when someone redirects the root window's
    // children: it alone may.
    bool manager_running() const {
        XWindowAttributes attributes{};
        return ::XGetWindowAttributes(display_, root_, &attributes) != 0 &&
               (attributes.all_event_masks & SubstructureRedirectMask) != 0;
    }

    bool has_wm_state(Window window) const {
        const PropertyRead read(display_, window, wm_state_, 0, AnyPropertyType);
        return read.status == Success && read.actual_type != 0;
    }

    // The client window that `window` stands for. A window manager marks
    // every window it manages with WM_STATE; a window without it, while a
    // manager runs, is the manager's own unless a managed window sits inside
    // it (a frame around its client).
    std::optional<Window> client_window(Window window, bool managed) const {
        if (window == 0)
            return std::nullopt;
        XWindowAttributes attributes{};
        if (::XGetWindowAttributes(display_, window, &attributes) == 0 ||
            attributes.override_redirect != 0)
            return std::nullopt;
        if (!managed || has_wm_state(window))
            return window;
        return managed_descendant(window);
    }

    // The first window under `frame`, breadth first, that carries WM_STATE.
    // Frames nest a few levels deep at most.
    std::optional<Window> managed_descendant(Window frame) const {
        constexpr int kDepth = 4;
        std::deque<std::pair<Window, int>> queue{{frame, 0}};
        while (!queue.empty()) {
            const auto [window, depth] = queue.front();
            queue.pop_front();
            Window root_return = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (::XQueryTree(display_, window, &root_return, &parent, &children, &count) == 0)
                continue;
            std::optional<Window> found;
            for (unsigned int i = 0; i < count && !found; ++i) {
                if (has_wm_state(children[i]))
                    found = children[i];
                else if (depth + 1 < kDepth)
                    queue.emplace_back(children[i], depth + 1);
            }
            if (children != nullptr)
                ::XFree(children);
            if (found)
                return found;
        }
        return std::nullopt;
    }

    // The process that made `window`, as the X server recorded it when the
    // client connected. The server knows no pid for a client over the
    // network, or lacks the extension that tells it; only then is the
    // client's own _NET_WM_PID taken, and only while that process runs
    // here (the client may name a process of another machine or pid
    // namespace, or one long gone).
    std::uint32_t process_of(Window window) const {
        if (const auto pid = server_pid(window))
            return alive(*pid) ? *pid : 0;
        const auto claimed = property_item(window, wm_pid_, XA_CARDINAL);
        if (!claimed || *claimed == 0 || *claimed > UINT32_MAX)
            return 0;
        const auto pid = static_cast<std::uint32_t>(*claimed);
        return alive(pid) ? pid : 0;
    }

    std::optional<std::uint32_t> server_pid(Window window) const {
        if (!client_ids_)
            return std::nullopt;
        XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* ids = nullptr;
        if (::XResQueryClientIds(display_, 1, &spec, &count, &ids) != Success)
            return std::nullopt;
        std::optional<std::uint32_t> pid;
        for (long i = 0; i < count && !pid; ++i) {
            const pid_t value = ::XResGetClientPid(&ids[i]);
            if (value > 0)
                pid = static_cast<std::uint32_t>(value);
        }
        ::XResClientIdsDestroy(count, ids);
        return pid;
    }

    // A process that has ended but is not yet reaped is no window's owner,
    // as it is no running process for the process list.
    static bool alive(std::uint32_t pid) { return system_process_source().status(pid).has_value(); }

    bool client_list(std::vector<Window>& windows) const {
        const PropertyRead read(display_, root_, client_list_, 4096, XA_WINDOW);
        if (!read.holds_items(XA_WINDOW))
            return false;
        const auto* list = reinterpret_cast<const unsigned long*>(read.data);
        windows.assign(list, list + read.items);
        return true;
    }

    void viewable_children(std::vector<Window>& windows) const {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (::XQueryTree(display_, root_, &root_return, &parent, &children, &count) == 0)
            return;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (::XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable) {
                windows.push_back(children[i]);
            }
        }
        if (children != nullptr)
            ::XFree(children);
    }

    Display* display_;
    Window root_;
    Atom active_window_;
    Atom wm_pid_;
    Atom wm_state_;
    Atom client_list_;
    bool client_ids_ = false;  // the server tells each client's pid
    std::atomic<bool> lost_{false};
};

class X11EventSource final : public ForegroundEventSource {
  public:
    explicit X11EventSource(std::unique_ptr<Connection> connection)
        : connection_(std::move(connection)) {
        ::XSelectInput(connection_->display(), connection_->root(), PropertyChangeMask);
        ::XFlush(connection_->display());
    }

    std::uint32_t foreground_pid() override { return connection_->foreground_pid(); }

    Wake wait(int quit_fd) override {
        Display* display = connection_->display();
        for (;;) {
            while (!connection_->lost() && ::XPending(display) > 0) {
                XEvent event{};
                ::XNextEvent(display, &event);
                if (event.type == PropertyNotify &&
                    event.xproperty.atom == connection_->active_window_atom()) {
                    return Wake::Changed;
                }
            }
            if (connection_->lost())
                return Wake::Failed;
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {quit_fd, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return Wake::Failed;
            }
            if (fds[1].revents != 0)
                return Wake::Quit;
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return Wake::Failed;
        }
    }

  private:
    std::unique_ptr<Connection> connection_;
};

// The probes' shared connection, opened on first use and again after a
// failed attempt (a display may come later).
std::mutex g_probe_mutex;
std::unique_ptr<Connection> g_probe;

Connection* probe_connection() {
    if (g_probe && g_probe->lost())
        g_probe.reset();
    if (!g_probe)
        g_probe = Connection::open();
    return g_probe.get();
}

}  // namespace

tl::expected<std::unique_ptr<ForegroundEventSource>, std::string> open_foreground_event_source() {
    auto connection = Connection::open();
    if (!connection)
        return tl::unexpected(cannot_open());
    return std::make_unique<X11EventSource>(std::move(connection));
}

// Runs `ask` on the probes' connection; a connection found lost (the X
// server restarted since it was last used) is replaced once.
template <class F>
auto ask_probe(F ask) -> tl::expected<decltype(ask(std::declval<Connection&>())), std::string> {
    const std::lock_guard lock(g_probe_mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection* connection = probe_connection();
        if (connection == nullptr)
            break;
        auto answer = ask(*connection);
        if (!connection->lost())
            return answer;
    }
    return tl::unexpected(cannot_open());
}

tl::expected<std::uint32_t, std::string> probe_foreground_pid() {
    return ask_probe([](Connection& connection) { return connection.foreground_pid(); });
}

tl::expected<std::vector<std::uint32_t>, std::string> visible_window_pids() {
    return ask_probe([](Connection& connection) { return connection.visible_pids(); });
}

}  // namespace platform
