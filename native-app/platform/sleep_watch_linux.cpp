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
    // Raised by each sleep and wake-up notice. What belongs to an older
    // round no longer counts: an answer to an older request must not hold
    // the sleep that has begun since, and a save that ends after the
    // wake-up must not let go of the lock taken for the next sleep.
    std::uint64_t round = 0;

    std::uint64_t begin_round() {
        std::lock_guard lock(mutex);
        return ++round;
    }
    // The answer to the request of `asked_in`; dropped (and so closed) when
    // a notice came since.
    void keep(std::uint64_t asked_in, base::UniqueFd answer) {
        std::lock_guard lock(mutex);
        if (asked_in == round)
            held = std::move(answer);
    }
    // The program is ready for the sleep of `sleep_round`. Once a later
    // notice came, the lock held is the next sleep's: it stays.
    void release(std::uint64_t sleep_round) {
        std::lock_guard lock(mutex);
        if (sleep_round == round)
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
        take_inhibitor(inhibitor_->begin_round());
    }

  public slots:
    void prepare_for_sleep(bool sleeping) {
        const std::uint64_t round = inhibitor_->begin_round();
        if (!sleeping) {
            take_inhibitor(round);
            on_sleep_(false, [] {});
            return;
        }
        on_sleep_(true, [weak = std::weak_ptr<Inhibitor>(inhibitor_), round] {
            if (auto inhibitor = weak.lock())
                inhibitor->release(round);
        });
    }

  private:
    // Asks logind, without waiting, for a delay lock on sleep; the answer
    // counts only while `round` lasts.
    void take_inhibitor(std::uint64_t round) {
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
                inhibitor_->keep(round, base::UniqueFd(::fcntl(descriptor.fileDescriptor(),
                                                               F_DUPFD_CLOEXEC, 0)));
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
