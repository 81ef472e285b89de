// The yardstick of the tracking benchmark: the least a Qt program does to
// show a session clock, a label in a 420 x 500 window that a 1 s timer
// moves. With WALKORA_PAINT_TRACE set it writes "paint-trace <px>" for each
// repaint, as the companion does.
#include <QApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

class Clock final : public QLabel {
    void paintEvent(QPaintEvent* event) override {
        if (qEnvironmentVariableIsSet("WALKORA_PAINT_TRACE"))
            std::fprintf(stderr, "paint-trace %d\n",
                         event->rect().width() * event->rect().height());
        QLabel::paintEvent(event);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Label clock"));
    Clock clock;
    QFont font = clock.font();
    font.setPixelSize(32);
    clock.setFont(font);
    (new QVBoxLayout(&window))->addWidget(&clock, 0, Qt::AlignCenter);
    int seconds = 5025;
    auto show = [&] {
        clock.setText(
            QString::asprintf("%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60));
    };
    show();
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++seconds;
        show();
    });
    timer.start(1000);
    window.resize(420, 500);
    window.show();
    return QApplication::exec();
}
