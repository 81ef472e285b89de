/*
 * Prepares artifact folders, grabs the display's root window into a PNG, and sends window requests
 * for a process to the window manager. The calls keep no state between them: each picture or
 * maximise request opens its own connection and closes it again. A window is first looked up by
 * process id through TestWindows and only then addressed. True from these window calls means that
 * the request went out, not that the window manager has acted on it, so a caller must wait for the
 * effect itself.
 */
#include "e2e/screen.hpp"

#include <fstream>
#include <system_error>

#include "native-core/base/png.hpp"
#include "support/paths.hpp"
#include "support/private_display.hpp"

// Xlib last: its macros (Status, Bool) would rename words of the headers
// above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2e {

std::filesystem::path artifact_folder(const std::string& name) {
    const std::filesystem::path folder =
        std::filesystem::path(test_support::binary_dir()) / "artifacts" / "e2e" / name;
    // Passing an error code picks the overloads that don't throw a filesystem error. The path is
    // returned either way.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

bool save_screenshot(const std::filesystem::path& file) {
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const ::Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    ::XGetWindowAttributes(display, root, &attributes);
    XImage* image = ::XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    base::RgbaPixels pixels;
    if (image != nullptr) {
        pixels.size = {static_cast<std::uint32_t>(attributes.width),
                       static_cast<std::uint32_t>(attributes.height)};
        pixels.rgba.reserve(pixels.size.width * pixels.size.height * 4);
        // A 24-bit TrueColor screen: red, green and blue in the masks'
        // usual places.
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                // The casts keep the low eight bits, so a pixel of 0x336699 gives 0x33, 0x66 and
                // 0x99, in the R, G, B order of the buffer.
                pixels.rgba.push_back(static_cast<std::uint8_t>(pixel >> 16));
                pixels.rgba.push_back(static_cast<std::uint8_t>(pixel >> 8));
                pixels.rgba.push_back(static_cast<std::uint8_t>(pixel));
                // The three colour bytes leave no alpha, so each pixel is made opaque here.
                pixels.rgba.push_back(0xff);
            }
        XDestroyImage(image);
    }
    ::XCloseDisplay(display);
    const auto png = base::encode_png(pixels);
    if (!png)
        return false;
    // A failed open leaves the stream in a failed state and the write then does nothing, so the
    // test at the end covers the open too.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
    return static_cast<bool>(out);
}

bool activate_window_of(int pid) {
    test_support::TestWindows windows;
    if (!windows.ok())
        return false;
    const auto window = windows.client_of(static_cast<std::uint32_t>(pid));
    if (!window)
        return false;
    windows.request_active(*window);
    return true;
}

bool maximize_window_of(int pid) {
    // Declared outside the block so that the id outlives the TestWindows object. An X window id
    // belongs to the server, not to one connection, and is still good on the display opened below.
    std::optional<test_support::TestWindows::Window> window;
    {
        test_support::TestWindows windows;
        if (!windows.ok())
            return false;
        window = windows.client_of(static_cast<std::uint32_t>(pid));
    }
    if (!window)
        return false;
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    // The state of a managed window is changed by asking the window manager: a client message
    // naming the window goes to the root window, with the substructure masks that window managers
    // select. The zero initialisation also clears the data fields not set below.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = ::XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // add
    // One message carries two properties, so height and width are maximised by a single request.
    event.xclient.data.l[1] =
        static_cast<long>(::XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] =
        static_cast<long>(::XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 2;  // from a pager
    ::XSendEvent(display, DefaultRootWindow(display), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
    ::XFlush(display);
    ::XCloseDisplay(display);
    return true;
}

}  // namespace e2e
