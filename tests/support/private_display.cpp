/*
 * Child processes provide an X server and, on request, a window manager and a tray host; a
 * separate X connection makes windows and inspects them. The server has to be up before a helper
 * is started, since the helpers find it through DISPLAY. Starting a helper is followed by polling
 * the display until the helper has announced itself or 30 seconds have passed. What the windows
 * and the window manager report is mostly read as properties through one shared function.
 */
#include "support/private_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {
namespace {

// Returns the child's process id, or -1 when it could not be started. `args` is taken by value
// because the argument array needs writable pointers, which stay valid until the call returns.
pid_t spawn(std::vector<std::string> args, int keep_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptors 0 to 2 are redirected. Others without close-on-exec pass to the child,
    // which is how Xvfb gets the pipe end whose number stands in its arguments.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    (void)keep_fd;
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Blocks until the child has exited, which also reaps it. Resetting `pid` makes a second call do
// nothing, and the check keeps -1 away from kill, where it would mean every process that may be
// signalled.
void end(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// The 32-bit items of a property; empty when it is absent.
std::vector<unsigned long> property(Display* display, ::Window window, const char* name,
                                    Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // The length is given in 32-bit units, so up to 4 MiB are read. A property of another type
    // than `type` comes back without items and thus counts as absent.
    if (::XGetWindowProperty(display, window, ::XInternAtom(display, name, False), 0, 1 << 20,
                             False, type, &actual, &format, &items, &remaining, &data) == Success &&
        format == 32 && data != nullptr) {
        // Xlib delivers 32-bit items as C longs, 8 bytes each on 64-bit Linux, so reading them as
        // 32-bit integers would give wrong values.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + items);
    }
    // Xlib may allocate the buffer even when the format is not the wanted one, so freeing it does
    // not depend on the check above.
    if (data != nullptr)
        ::XFree(data);
    return values;
}

// The list is a root property kept by the window manager; without one it is empty and the answer
// is false.
bool in_client_list(Display* display, ::Window window) {
    const auto clients =
        property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
    return std::find(clients.begin(), clients.end(), window) != clients.end();
}

// openbox announces itself on the root before it has finished starting, and
// drops the map requests of windows that ask meanwhile: such a window never
// shows. A probe window asks (again each half second) until the manager lists
// it among its clients; once it is gone again, a window the test maps is
// managed.
bool manages_new_windows(Display* display, std::chrono::steady_clock::time_point give_up) {
    const ::Window probe =
        ::XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    bool listed = false;
    while (!listed && std::chrono::steady_clock::now() < give_up) {
        ::XMapWindow(display, probe);
        ::XSync(display, False);
        const auto ask_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        // The assignment in the condition keeps the last answer for the outer loop. The list is
        // looked at about every 10 ms, and the window is mapped again only after half a second
        // without success.
        while (!(listed = in_client_list(display, probe)) &&
               std::chrono::steady_clock::now() < ask_again)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::XDestroyWindow(display, probe);
    ::XSync(display, False);
    // Waiting for the probe to leave the list keeps it out of the clients a test counts. If it was
    // never listed, the loop is skipped and the result is false.
    while (listed && std::chrono::steady_clock::now() < give_up) {
        if (!in_client_list(display, probe))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

PrivateDisplay::PrivateDisplay(const std::string& screen, bool network) {
    // Saved before anything can fail, because the destructor restores or unsets DISPLAY even when
    // no server was started.
    if (const char* old = std::getenv("DISPLAY"))
        saved_display_ = old;
    int pipe[2];
    if (::pipe(pipe) != 0)
        return;
    // Xvfb writes the number it chose to this descriptor once it listens.
    // Without -noreset it resets each time its last client leaves and
    // refuses the clients that connect meanwhile: a probe of the display
    // that ends while the window manager or the tray host is still
    // connecting would make their start fail.
    server_ = spawn({"Xvfb", "-displayfd", std::to_string(pipe[1]), "-noreset",
                     network ? "-listen" : "-nolisten", "tcp", "-screen", "0", screen},
                    pipe[1]);
    ::close(pipe[1]);
    std::string number;
    pollfd p{pipe[0], POLLIN, 0};
    // The parent has closed its write end, so a server that dies causes end of file here instead
    // of a long wait. The 30 seconds apply to each byte, not to the whole number. The digits 1 and
    // 2 and a newline give display ":12".
    while (server_ > 0 && ::poll(&p, 1, 30'000) == 1) {
        char c = 0;
        if (::read(pipe[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(pipe[0]);
    // Without a number the child is ended and `name_` stays empty, which is what ready() reports;
    // DISPLAY is left alone.
    if (number.empty()) {
        end(server_);
        return;
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
}

std::string PrivateDisplay::network_name() const {
    return "127.0.0.1" + name_;
}

// The clients end before the server they are connected to. DISPLAY belongs to the whole process,
// so objects that overlap must be destroyed in reverse order of their creation for the right value
// to come back.
PrivateDisplay::~PrivateDisplay() {
    end(tray_);
    end(manager_);
    end(server_);
    if (saved_display_)
        ::setenv("DISPLAY", saved_display_->c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

bool PrivateDisplay::start_window_manager() {
    // The child inherits DISPLAY as the constructor set it. If a later step fails, it keeps
    // running until the destructor ends it.
    manager_ = spawn({"openbox", "--sm-disable"});
    if (manager_ <= 0)
        return false;
    // A window manager announces itself on the root window.
    Display* display = ::XOpenDisplay(name_.c_str());
    if (display == nullptr)
        return false;
    bool managed = false;
    // One deadline covers both waits: if the announcement takes 20 seconds, 10 are left for the
    // probe window.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!managed && std::chrono::steady_clock::now() < give_up) {
        // The property holds the id of a single window, so exactly one item means that a manager
        // has announced itself.
        managed =
            property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)
                .size() == 1;
        if (!managed)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    managed = managed && manages_new_windows(display, give_up);
    ::XCloseDisplay(display);
    return managed;
}

bool PrivateDisplay::start_tray_host() {
    tray_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                   "--height", "24"});
    if (tray_ <= 0)
        return false;
    Display* display = ::XOpenDisplay(name_.c_str());
    if (display == nullptr)
        return false;
    // Each screen has its own tray selection; for screen 0 the name is _NET_SYSTEM_TRAY_S0. The
    // host counts as started once some window owns it.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom atom = ::XInternAtom(display, selection.c_str(), False);
    bool owned = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!owned && std::chrono::steady_clock::now() < give_up) {
        owned = ::XGetSelectionOwner(display, atom) != None;
        if (!owned)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::XCloseDisplay(display);
    return owned;
}

namespace {
Display* as_display(void* display) {
    return static_cast<Display*>(display);
}

// A window without the property matches no process, not even when `pid` is 0.
bool has_pid(Display* display, ::Window window, std::uint32_t pid) {
    const auto value = property(display, window, "_NET_WM_PID", XA_CARDINAL);
    return !value.empty() && value[0] == pid;
}

// Whether `window` or a window below it belongs to `pid`.
bool owns_below(Display* display, ::Window window, std::uint32_t pid) {
    if (has_pid(display, window, pid))
        return true;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // Zero means that the query failed, which is treated as nothing found. The array of children
    // belongs to the caller and is freed after the search.
    if (::XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return false;
    bool found = false;
    // Depth first, stopping at the first match, so the remaining subtrees cost no round trips to
    // the server.
    for (unsigned int i = 0; i < count && !found; ++i)
        found = owns_below(display, children[i], pid);
    if (children != nullptr)
        ::XFree(children);
    return found;
}

// The first window named `name` at or below `window`.
std::optional<::Window> named_below(Display* display, ::Window window, const char* name) {
    // The name is allocated by Xlib. It is compared and freed before the branch, so it is released
    // whether or not it matches.
    char* own = nullptr;
    if (::XFetchName(display, window, &own) != 0 && own != nullptr) {
        const bool match = std::string(own) == name;
        ::XFree(own);
        if (match)
            return window;
    }
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (::XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return std::nullopt;
    std::optional<::Window> found;
    // A window is tested before its children, and the children in stacking order from the bottom
    // up, so with several windows of that name the first in this order is returned.
    for (unsigned int i = 0; i < count && !found; ++i)
        found = named_below(display, children[i], name);
    if (children != nullptr)
        ::XFree(children);
    return found;
}
}  // namespace

std::optional<TestWindows::Window> TestWindows::client_of(std::uint32_t pid) {
    Display* display = as_display(display_);
    for (const unsigned long client :
         property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
        // With several windows of one process, the first in the manager's list is returned.
        if (has_pid(display, client, pid))
            return client;
    }
    return std::nullopt;
}

std::vector<TestWindows::Window> TestWindows::clients() {
    Display* display = as_display(display_);
    return property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
}

std::optional<TestWindows::Window> TestWindows::client_named(const std::string& title) {
    Display* display = as_display(display_);
    for (const unsigned long client : clients()) {
        char* name = nullptr;
        // The result is stored so that the name can be freed before returning. A client without a
        // name does not match, even for an empty title.
        const bool match =
            ::XFetchName(display, client, &name) != 0 && name != nullptr && title == name;
        if (name != nullptr)
            ::XFree(name);
        if (match)
            return client;
    }
    return std::nullopt;
}

TestWindows::Window TestWindows::active() {
    Display* display = as_display(display_);
    const auto value =
        property(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return value.empty() ? 0 : value[0];
}

// Removing a property that is not there is no error in X, so this can be called in any state.
void TestWindows::remove_root_property(const char* name) {
    Display* display = as_display(display_);
    ::XDeleteProperty(display, DefaultRootWindow(display), ::XInternAtom(display, name, False));
    ::XSync(display, False);
}

long TestWindows::wm_state(Window window) {
    Display* display = as_display(display_);
    // The property's type is an atom of the same name as the property. Its first item is the
    // state, and a window the manager has not handled lacks it and gives 0.
    const Atom type = ::XInternAtom(display, "WM_STATE", False);
    const auto value = property(display, window, "WM_STATE", type);
    return value.empty() ? 0 : static_cast<long>(value[0]);
}

// This sends a request to the window manager. The sync only makes sure the server has received it,
// so a caller has to wait until wm_state() gives 3.
void TestWindows::iconify(Window window) {
    Display* display = as_display(display_);
    ::XIconifyWindow(display, window, DefaultScreen(display));
    ::XSync(display, False);
}

bool TestWindows::has_icon(Window window) {
    return !property(as_display(display_), window, "_NET_WM_ICON", XA_CARDINAL).empty();
}

bool TestWindows::in_tray(std::uint32_t pid) {
    Display* display = as_display(display_);
    // The tray host's window is found by its name, and docked icons are windows below it, so the
    // process is looked for in that subtree only. Without a panel the answer is false.
    const auto panel = named_below(display, DefaultRootWindow(display), "panel");
    return panel && owns_below(display, *panel, pid);
}

// With an empty name Xlib reads DISPLAY at this moment, so a PrivateDisplay meant to be used must
// exist already. A failed connection leaves a null pointer, so ok() has to be checked before other
// calls.
TestWindows::TestWindows(const std::string& display_name)
    : display_(::XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str())) {}

TestWindows::~TestWindows() {
    if (display_ != nullptr)
        ::XCloseDisplay(as_display(display_));
}

TestWindows::Window TestWindows::make(std::optional<std::uint32_t> pid, bool map) {
    Display* display = as_display(display_);
    const ::Window window =
        ::XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
    if (pid) {
        // Xlib reads a 32-bit item from a C long, so the id is widened first; a pointer to the
        // 32-bit value would make it read past the end.
        const unsigned long value = *pid;
        ::XChangeProperty(display, window, ::XInternAtom(display, "_NET_WM_PID", False),
                          XA_CARDINAL, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&value), 1);
    }
    if (map)
        ::XMapWindow(display, window);
    ::XSync(display, False);
    return window;
}

TestWindows::Window TestWindows::make_override_redirect() {
    Display* display = as_display(display_);
    XSetWindowAttributes attributes{};
    // This flag tells the server to map the window without asking the window manager. Only
    // attributes named in the mask passed below are used.
    attributes.override_redirect = True;
    const ::Window window =
        ::XCreateWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    ::XMapWindow(display, window);
    ::XSync(display, False);
    return window;
}

// Writes the property directly and moves no focus; request_active() instead leaves the change to
// the window manager.
void TestWindows::set_active(Window window) {
    Display* display = as_display(display_);
    const unsigned long value = window;
    ::XChangeProperty(display, DefaultRootWindow(display),
                      ::XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    ::XSync(display, False);
}

void TestWindows::request_active(Window window) {
    Display* display = as_display(display_);
    // The message goes to the root window with the substructure masks, which is how it reaches the
    // window manager. Nothing is changed here, so without a manager the request has no effect.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = ::XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager
    event.xclient.data.l[1] = CurrentTime;
    ::XSendEvent(display, DefaultRootWindow(display), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
    ::XSync(display, False);
}

}  // namespace test_support
