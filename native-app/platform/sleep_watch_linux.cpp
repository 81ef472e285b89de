#include <QDBusConnection>
#include <QObject>

#include "native-app/platform/sleep_watch.hpp"

namespace sleep_watch {
namespace {

class LogindSleepWatch final : public QObject, public SleepWatch {
    Q_OBJECT

  public:
    explicit LogindSleepWatch(std::function<void(bool)> on_sleep) : on_sleep_(std::move(on_sleep)) {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (bus.isConnected())
            bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                        SLOT(prepare_for_sleep(bool)));
    }

  public slots:
    void prepare_for_sleep(bool sleeping) { on_sleep_(sleeping); }

  private:
    std::function<void(bool)> on_sleep_;
};

}  // namespace

std::unique_ptr<SleepWatch> watch_sleep(std::function<void(bool sleeping)> on_sleep) {
    return std::make_unique<LogindSleepWatch>(std::move(on_sleep));
}

}  // namespace sleep_watch

#include "sleep_watch_linux.moc"
