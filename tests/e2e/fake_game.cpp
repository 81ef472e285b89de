// A stand-in game, for the end-to-end tests and for scripts/run: one
// top-level window that takes the input focus when clicked and asks to be
// the active one once it shows, open until the process is told to end. An
// ELF file names neither a product nor a publisher, so the companion can
// only know it as a game by its file name.
//   walkora-fake-game [--no-pid | --pid PID] [--orphan] [TITLE]
// By default the window carries this process's id as _NET_WM_PID, as most
// toolkits write it; --no-pid leaves it out (as many older programs do),
// --pid writes another (as a program in a pid namespace of its own does).
// --orphan hands the window to a child process once it shows and ends the
// process that opened the display: the X server still names the first.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

int main(int argc, char** argv) {
    bool write_pid = true;
    std::optional<long> claimed_pid;
    bool orphan = false;
    const char* title = "Trail Runner";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--no-pid") {
            write_pid = false;
        } else if (argument == "--pid" && i + 1 < argc) {
            claimed_pid = std::atol(argv[++i]);
        } else if (argument == "--orphan") {
            orphan = true;
        } else {
            title = argv[i];
        }
    }

    // The display going is the end of the game, not an error to print.
    ::XSetIOErrorHandler([](Display*) -> int { ::_exit(0); });
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr)
        return 2;
    const ::Window root = DefaultRootWindow(display);
    const ::Window window = ::XCreateSimpleWindow(display, root, 40, 40, 320, 240, 0, 0, 0x2d6a4f);
    ::XStoreName(display, window, title);
    XClassHint hint{const_cast<char*>("trail-runner"), const_cast<char*>("TrailRunner")};
    ::XSetClassHint(display, window, &hint);
    // Takes the keyboard focus, so that a window manager activates it on a
    // click.
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = True;
    hints.initial_state = NormalState;
    ::XSetWMHints(display, window, &hints);
    if (write_pid) {
        const long pid = claimed_pid.value_or(::getpid());
        ::XChangeProperty(display, window, ::XInternAtom(display, "_NET_WM_PID", False),
                          XA_CARDINAL, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&pid), 1);
    }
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
    // The child keeps the connection (and so the window); it ends with the
    // display.
    if (orphan && ::fork() != 0)
        ::_exit(0);
    // Until SIGTERM ends the process or the display goes.
    for (;;) {
        XEvent event;
        ::XNextEvent(display, &event);
    }
}
