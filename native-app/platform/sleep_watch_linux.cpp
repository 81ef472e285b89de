#include <fcntl.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QObject>
#include <cstdint>
#include <mutex>

#include "native-app/platform/sleep_watch.hpp"
#include "native-core/base/files/fd.hpp"

namespace sleep_watch {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr int kInhibitTimeoutMs = 25'000;

// The delay inhibitor: held from start-up (and again after each wake-up)
// until the program is ready for the sleep that logind announced. Shared
// with the ready callbacks, which may outlive the watch.
struct Inhibitor {
    std::mutex mutex;
    base::UniqueFd held;
    // Raised by each sleep notice: an answer to an older request must not
    // hold the sleep that has begun since.
    std::uint64_t round = 0;

    void release() {
        std::lock_guard lock(mutex);
        held.reset();
    }
};

class LogindSleepWatch final : public QObject, public SleepWatch {
    Q_OBJECT

  public:
    explicit LogindSleepWatch(std::function<void(bool, Ready)> on_sleep)
        : on_sleep_(std::move(on_sleep)) {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected())
            return;
        bus.connect(kService, kPath, kManager, "PrepareForSleep", this,
                    SLOT(prepare_for_sleep(bool)));
        take_inhibitor();
    }

  public slots:
    void prepare_for_sleep(bool sleeping) {
        if (!sleeping) {
            take_inhibitor();
            on_sleep_(false, [] {});
            return;
        }
        {
            std::lock_guard lock(inhibitor_->mutex);
            ++inhibitor_->round;
        }
        on_sleep_(true, [weak = std::weak_ptr<Inhibitor>(inhibitor_)] {
            if (auto inhibitor = weak.lock())
                inhibitor->release();
        });
    }

  private:
    // Asks logind, without waiting, for a delay lock on sleep.
    void take_inhibitor() {
        std::uint64_t round = 0;
        {
            std::lock_guard lock(inhibitor_->mutex);
            round = inhibitor_->round;
        }
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kManager, "Inhibit");
        const QString who = QGuiApplication::applicationDisplayName();
        message << QStringLiteral("sleep") << who
                << QStringLiteral("Saving the running game session") << QStringLiteral("delay");
        auto* watcher = new QDBusPendingCallWatcher(
            QDBusConnection::systemBus().asyncCall(message, kInhibitTimeoutMs), this);
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, this,
            [this, round](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusMessage reply = finished->reply();
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                    return;
                const auto descriptor =
                    reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
                if (!descriptor.isValid())
                    return;
                // The message keeps its own descriptor; ours
                // is the lock until it is closed.
                base::UniqueFd held(::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
                std::lock_guard lock(inhibitor_->mutex);
                if (round == inhibitor_->round)
                    inhibitor_->held = std::move(held);
            });
    }

    std::function<void(bool, Ready)> on_sleep_;
    std::shared_ptr<Inhibitor> inhibitor_ = std::make_shared<Inhibitor>();
};

}  // namespace

std::unique_ptr<SleepWatch> watch_sleep(std::function<void(bool sleeping, Ready ready)> on_sleep) {
    return std::make_unique<LogindSleepWatch>(std::move(on_sleep));
}

}  // namespace sleep_watch

#include "sleep_watch_linux.moc"
