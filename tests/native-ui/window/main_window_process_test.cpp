// The real main window on an X server of its own: the UI starts up (fonts,
// bindings), the window opens frameless with the custom caption at
// 420 x 500, and the X server's own picture of the screen shows it drawn.
// The picture is kept in the build folder ("screenshots/main-window-x11.png").
// A process of its own: Qt must start on the xcb platform here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "native-ui/kit/tree/color.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "native-ui/window/main_window.hpp"
#include "support/paths.hpp"
#include "support/private_display.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace main_window_process_test {

// Qt's X11 platform reads keymap names with strndup past their end
// (libxkbcommon), which the sanitizer's strict string checks would stop.
// The sanitizer reads its options once, at start: the test process starts
// itself again, with the same arguments, without those checks.
void restart_without_strict_string_checks() {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string strict = "strict_string_checks=1";
    std::string relaxed = options != nullptr ? options : "";
    const auto at = relaxed.find(strict);
    if (at == std::string::npos)
        return;
    relaxed.replace(at, strict.size(), "strict_string_checks=0");
    ::setenv("ASAN_OPTIONS", relaxed.c_str(), 1);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = line.find('\0', start);
        args.push_back(line.substr(start, end - start));
        start = end == std::string::npos ? line.size() : end + 1;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    FAIL() << "could not start the test again";
}

TEST(MainWindowOnX11, OpensFramelessAt420By500AndIsDrawnOnTheServer) {
    restart_without_strict_string_checks();
    test_support::PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    ASSERT_TRUE(display.start_window_manager());
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("XAUTHORITY");  // the private server asks for none
    test_support::ensure_qt_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    native_ui::init();
    native_ui::MainWindowOptions options;
    options.state = root_view_fixture::signed_in_view();
    options.on_command = std::make_shared<root_view_fixture::Recorder>();
    options.app_id = "com.walkora.desktop";
    options.title = "Walkora";
    auto opened = native_ui::open_main_window(std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    native_ui::MainWindow* window = opened->get();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->root->title_bar_mode(), ui::TitleBarMode::Custom);
    EXPECT_TRUE(window->window->widget()->windowFlags().testFlag(Qt::FramelessWindowHint));
    ASSERT_TRUE(test_support::wait_until([&] { return window->window->is_visible(); }));
    EXPECT_EQ(window->window->content_size(), (ui::Size{420, 500}));
    window->root->show_page(native_ui::Page::Settings);

    // Let the window manager place it and the first frames reach the server.
    const ui::Rgba background = ui::theme_color(window->root->dark(), "background");
    const QColor expected(background.r(), background.g(), background.b());
    QImage shot;
    QRect frame;
    const bool drawn = test_support::wait_until(
        [&] {
            frame = window->window->widget()->frameGeometry();
            shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            const QPoint inside(frame.left() + 2, frame.bottom() - 2);
            return shot.rect().contains(inside) && QColor(shot.pixel(inside)) == expected;
        },
        10000);
    const QString folder = QString::fromStdString(test_support::binary_dir() + "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(shot.save(folder + "/main-window-x11.png", "PNG"));
    EXPECT_TRUE(drawn) << "the window's background never showed on the server";
    // Outside the window the server shows its own root, not the window.
    EXPECT_NE(QColor(shot.pixel(frame.left() > 5 ? 2 : shot.width() - 2, shot.height() - 2)),
              expected);
    native_ui::destroy_all_windows();
}

}  // namespace main_window_process_test
}  // namespace
