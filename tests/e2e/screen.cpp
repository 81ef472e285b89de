#include "e2e/screen.hpp"

// Qt before Xlib, whose macros (Status, CursorShape) would break Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <QImage>
#include <QString>
#include <system_error>

#include "support/paths.hpp"

namespace e2e {

std::filesystem::path artifact_folder(const std::string& name) {
    const std::filesystem::path folder =
        std::filesystem::path(test_support::binary_dir()) / "artifacts" / "e2e" / name;
    std::error_code ignored;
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
    bool saved = false;
    if (image != nullptr) {
        QImage picture(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                picture.setPixel(x, y, static_cast<QRgb>(0xff000000UL | (pixel & 0xffffffUL)));
            }
        saved = picture.save(QString::fromStdString(file.string()), "PNG");
        XDestroyImage(image);
    }
    ::XCloseDisplay(display);
    return saved;
}

}  // namespace e2e
