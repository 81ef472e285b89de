// The real main window on an X server of its own: the UI starts up (fonts,
// bindings), the window opens frameless with the custom caption at
// 420 x 500, and the X server's own picture of the screen shows it drawn.
// The picture is kept in the build folder ("screenshots/main-window-x11.png").
// A process of its own: Qt must start on the xcb platform here.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "kit/color.hpp"
#include "lib/lib.hpp"
#include "native-ui/lib/root_view_fixture.hpp"
#include "support/paths.hpp"
#include "support/private_display.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace main_window_process_test {

TEST(MainWindowOnX11, OpensFramelessAt420By500AndIsDrawnOnTheServer) {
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
