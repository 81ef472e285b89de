// Starts a program and times it to the moment the X server maps its first
// top-level window of at least 200 x 200 pixels (a tray icon's window is
// smaller), as told by MapNotify, then asks that window to close (the
// window manager's close button) so the program idles hidden. Prints one
// line: "<pid> <milliseconds from exec to MapNotify> <the monotonic clock's
// milliseconds at exec>" (the program's own step times are read on that
// clock), and leaves the program running. Ends with status 1 when no such window maps within 30 s.
//   map-watch PROGRAM [ARGUMENTS...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long window_pid(Display* display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
        pid = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr)
        XFree(data);
    return pid;
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;  // a window that vanished between event and query
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: map-watch PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "map-watch: no display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const Window root = DefaultRootWindow(display);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const double started = now_ms();
    const pid_t child = fork();
    if (child == 0) {
        close(ConnectionNumber(display));
        // The program outlives this watch: it must not hold its output open.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    const int fd = ConnectionNumber(display);
    for (;;) {
        while (XPending(display) == 0) {
            if (now_ms() - started > 30000 || waitpid(child, nullptr, WNOHANG) == child) {
                std::fprintf(stderr, "map-watch: no window mapped\n");
                return 1;
            }
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(fd, &ready);
            timeval wait{0, 20000};
            select(fd + 1, &ready, nullptr, nullptr, &wait);
        }
        XEvent event;
        XNextEvent(display, &event);
        Window window = None;
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            // A window manager reparents a client before mapping it, so its
            // map is reported to the window itself, not to the root.
            XSelectInput(display, event.xcreatewindow.window, StructureNotifyMask);
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, event.xcreatewindow.window, &attributes) != 0 &&
                attributes.map_state != IsUnmapped)
                window = event.xcreatewindow.window;
        } else if (event.type == MapNotify) {
            window = event.xmap.window;
        }
        if (window == None)
            continue;
        const double mapped = now_ms();
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) == 0 ||
            attributes.override_redirect || attributes.width < 200 || attributes.height < 200 ||
            window_pid(display, window, pid_atom) != child)
            continue;
        std::printf("%d %.2f %.3f\n", static_cast<int>(child), mapped - started, started);
        std::fflush(stdout);
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = window;
        close.xclient.message_type = protocols;
        close.xclient.format = 32;
        close.xclient.data.l[0] = static_cast<long>(delete_window);
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &close);
        XSync(display, False);
        return 0;
    }
}
