// The yardstick of the start-up benchmark: the least a Qt 6 program does to
// show one 420 x 500 window. Closing the window hides it and the program
// stays, as the companion does with a tray, so its idle memory compares.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.resize(420, 500);
    window.show();
    return QApplication::exec();
}
