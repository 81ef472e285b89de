#include "support/ui/qt_app.hpp"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "native-ui/kit/text/text.hpp"

// Fontconfig keeps its caches until it is told to free them. A process that
// starts Qt here frees them at exit (below); this suppression covers any
// other that does not. Matching a suppression costs the leak check a
// symbolization of every such block, a large share of a short test process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace test_support {
namespace {

std::vector<std::uint8_t>& font_bytes(const char* path) {
    static std::deque<std::vector<std::uint8_t>> files;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("missing pinned test font ") + path);
    // One read of the whole file: a byte-by-byte copy costs every test
    // process that starts Qt a noticeable share of its start-up.
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t>& bytes = files.emplace_back(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw std::runtime_error(std::string("unreadable pinned test font ") + path);
    return bytes;
}

}  // namespace

void ensure_qt_app() {
    if (QCoreApplication::instance() != nullptr)
        return;
    static int argc = 1;
    static char name[] = "walkora-ui-test";
    static char* argv[] = {name, nullptr};
    // Registered before Qt makes its statics, so it runs after they are
    // gone and before the leak check: nothing of fontconfig is left to it.
    std::atexit([] { FcFini(); });
    // Never destroyed: Qt's font caches must outlive every static that
    // holds a font, and the process ends right after the tests.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    static const bool registered = [] {
        std::vector<std::span<const std::uint8_t>> files;
        for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                 "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}) {
            const auto& bytes = font_bytes(path);
            files.emplace_back(bytes.data(), bytes.size());
        }
        return ui::register_fonts(files);
    }();
    if (!registered)
        throw std::runtime_error("pinned test font refused");
    ui::set_system_ui_font(kPinnedFontFamily);
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace test_support
