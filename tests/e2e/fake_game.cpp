// A stand-in game for the end-to-end tests: one top-level window that asks
// to be the active one, carrying this process's id, open until the process
// is told to end. An ELF file names neither a product nor a publisher, so
// the companion can only know it as a game by its file name.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr)
        return 2;
    const ::Window root = DefaultRootWindow(display);
    const ::Window window = ::XCreateSimpleWindow(display, root, 40, 40, 320, 240, 0, 0, 0x2d6a4f);
    const char* title = argc > 1 ? argv[1] : "Trail Runner";
    ::XStoreName(display, window, title);
    XClassHint hint{const_cast<char*>("trail-runner"), const_cast<char*>("TrailRunner")};
    ::XSetClassHint(display, window, &hint);
    const long pid = ::getpid();
    ::XChangeProperty(display, window, ::XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL,
                      32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    ::XSelectInput(display, window, StructureNotifyMask);
    ::XMapWindow(display, window);
    // Once mapped, asks the window manager for the foreground, as a game
    // that just started does.
    for (;;) {
        XEvent event;
        ::XNextEvent(display, &event);
        if (event.type == MapNotify)
            break;
    }
    XEvent activate{};
    activate.xclient.type = ClientMessage;
    activate.xclient.window = window;
    activate.xclient.message_type = ::XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    activate.xclient.format = 32;
    activate.xclient.data.l[0] = 2;  // from a pager: honoured without a user time
    activate.xclient.data.l[1] = CurrentTime;
    ::XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &activate);
    ::XFlush(display);
    // Until SIGTERM ends the process or the display goes.
    for (;;) {
        XEvent event;
        ::XNextEvent(display, &event);
    }
}
