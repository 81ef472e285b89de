// The Linux sleep watch against a logind stand-in (python-dbusmock's logind
// template) on a private bus that this process uses as its system bus: the
// delay inhibitor is held while awake, kept through the sleep notice until
// the program says it is ready, and taken again after the wake-up; what
// comes late for its round (a save that ends after the wake-up, logind's
// answer after the next sleep began) leaves the next sleep as it should be.
//
// Its own process: the system bus address must be set before Qt first
// connects to it, so all tests share one stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native-app/platform/sleep_watch.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace sleep_watch_test {

using namespace std::chrono_literals;

// Each wait ends with its event; a loaded machine can take tens of seconds
// to start python, so only a failure waits this long.
constexpr auto kBound = 60s;

class LogindStandIn {
  public:
    LogindStandIn() {
        address_ = "unix:path=" + (folder_ / "bus").string();
        bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                              "--nopidfile", "--address=" + address_});
        if (!eventually([&] {
                return call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.ListNames", {})
                           .exit_code == 0;
            }))
            throw std::runtime_error("the private bus did not come up");
        logind_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system",
                                                 "-t", "logind"},
                        std::map<std::string, std::optional<std::string>>{
                            {"DBUS_SYSTEM_BUS_ADDRESS", address_}});
        if (!eventually([&] {
                return call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", {"org.freedesktop.login1"})
                           .output.find("true") != std::string::npos;
            }))
            throw std::runtime_error("the logind stand-in did not come up");
    }

    const std::string& address() const { return address_; }

    // The inhibitors logind holds, as gdbus prints them.
    std::string inhibitors() {
        return call("org.freedesktop.login1", "/org/freedesktop/login1",
                    "org.freedesktop.login1.Manager.ListInhibitors", {})
            .output;
    }
    bool sleep_delayed() {
        const std::string listed = inhibitors();
        return listed.find("'sleep'") != std::string::npos &&
               listed.find("'delay'") != std::string::npos;
    }
    // Whether an inhibitor taken under the application name `who` is held.
    bool holds(const std::string& who) {
        return inhibitors().find("'" + who + "'") != std::string::npos;
    }
    void prepare_for_sleep(bool sleeping) {
        const auto sent = call("org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Mock.EmitSignal",
                               {"org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                sleeping ? "[<true>]" : "[<false>]"});
        ASSERT_EQ(sent.exit_code, 0) << sent.output;
    }

    // Runs Qt's events until `done` holds, for at most the bound.
    static bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (QCoreApplication::instance() != nullptr)
                QCoreApplication::processEvents();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

  private:
    test_support::ProcessResult call(const std::string& destination, const std::string& path,
                                     const std::string& method,
                                     const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"/usr/bin/gdbus", "call",      "--address",     address_,
                                      "--dest",         destination, "--object-path", path,
                                      "--method",       method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test_support::run_process(argv);
    }

    test_support::TempDir folder_;
    std::string address_;
    std::optional<test_support::ChildProcess> bus_;
    std::optional<test_support::ChildProcess> logind_;
};

// The notices a watch gave, and the ready call of each sleep.
struct Notices {
    std::vector<bool> sleeping;
    std::vector<sleep_watch::Ready> readies;
    // Ready as soon as told: the save had nothing to do.
    bool ready_at_once = false;

    std::unique_ptr<sleep_watch::SleepWatch> watch() {
        return sleep_watch::watch_sleep([this](bool asleep, sleep_watch::Ready ready) {
            sleeping.push_back(asleep);
            if (!asleep)
                return;
            if (ready_at_once)
                ready();
            readies.push_back(std::move(ready));
        });
    }
};

// The inhibitors a watch asks for from now on carry this name.
void name_next_inhibitor(const char* who) {
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(who));
}

class SleepWatch : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        logind_ = new LogindStandIn();
        ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind_->address().c_str(), 1), 0);
        test_support::ensure_qt_app();
    }
    static void TearDownTestSuite() {
        delete logind_;
        logind_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(logind_, nullptr);
        // Whatever an earlier test held is gone with its watch.
        ASSERT_TRUE(LogindStandIn::eventually([&] { return !logind().sleep_delayed(); }))
            << logind().inhibitors();
    }
    static LogindStandIn& logind() { return *logind_; }

    static LogindStandIn* logind_;
};

LogindStandIn* SleepWatch::logind_ = nullptr;

TEST_F(SleepWatch, HoldsTheSleepUntilReadyAndAsksAgainAfterTheWakeUp) {
    Notices notices;
    auto watch = notices.watch();
    ASSERT_TRUE(LogindStandIn::eventually([&] { return logind().sleep_delayed(); }))
        << logind().inhibitors();

    logind().prepare_for_sleep(true);
    ASSERT_TRUE(LogindStandIn::eventually([&] { return notices.readies.size() == 1; }));
    EXPECT_EQ(notices.sleeping, std::vector<bool>{true});
    // Until the program is ready, the system waits.
    EXPECT_TRUE(logind().sleep_delayed());
    notices.readies[0]();
    EXPECT_TRUE(LogindStandIn::eventually([&] { return !logind().sleep_delayed(); }))
        << logind().inhibitors();
    notices.readies[0]();  // a second call changes nothing

    logind().prepare_for_sleep(false);
    ASSERT_TRUE(LogindStandIn::eventually([&] { return notices.sleeping.size() == 2; }));
    EXPECT_EQ(notices.sleeping, (std::vector<bool>{true, false}));
    EXPECT_TRUE(LogindStandIn::eventually([&] { return logind().sleep_delayed(); }))
        << logind().inhibitors();

    // The watch gone, the lock goes with it.
    watch.reset();
    EXPECT_TRUE(LogindStandIn::eventually([&] { return !logind().sleep_delayed(); }))
        << logind().inhibitors();
}

// A sleep aborted at once, or a save held up by another writer: the save of
// the first sleep ends only after the wake-up took the lock again, and lets
// go of nothing the next sleep needs.
TEST_F(SleepWatch, AReadyAfterTheWakeUpKeepsTheNextSleepWaiting) {
    Notices notices;
    name_next_inhibitor("before the sleep");
    auto watch = notices.watch();
    ASSERT_TRUE(LogindStandIn::eventually([&] { return logind().holds("before the sleep"); }))
        << logind().inhibitors();
    logind().prepare_for_sleep(true);
    ASSERT_TRUE(LogindStandIn::eventually([&] { return notices.readies.size() == 1; }));

    name_next_inhibitor("after the wake-up");
    logind().prepare_for_sleep(false);
    // The new lock replaces the one the unfinished save still held.
    ASSERT_TRUE(LogindStandIn::eventually([&] {
        return logind().holds("after the wake-up") && !logind().holds("before the sleep");
    })) << logind().inhibitors();

    notices.readies[0]();  // the first sleep's save ends now
    logind().prepare_for_sleep(true);
    ASSERT_TRUE(LogindStandIn::eventually([&] { return notices.readies.size() == 2; }));
    EXPECT_TRUE(logind().holds("after the wake-up")) << logind().inhibitors();
    notices.readies[1]();
    EXPECT_TRUE(LogindStandIn::eventually([&] { return !logind().sleep_delayed(); }))
        << logind().inhibitors();
}

// The wake-up and the next sleep come together: logind's answer to the lock
// asked for at the wake-up reaches the program only after the sleep notice
// (both notices are queued before the request is sent), and after the
// program was ready for that sleep. The answer holds nothing.
TEST_F(SleepWatch, AnAnswerAfterTheNextSleepBeganHoldsNothing) {
    Notices notices;
    notices.ready_at_once = true;
    auto watch = notices.watch();
    ASSERT_TRUE(LogindStandIn::eventually([&] { return logind().sleep_delayed(); }))
        << logind().inhibitors();
    logind().prepare_for_sleep(true);
    ASSERT_TRUE(LogindStandIn::eventually([&] { return !logind().sleep_delayed(); }))
        << logind().inhibitors();

    logind().prepare_for_sleep(false);
    logind().prepare_for_sleep(true);
    ASSERT_TRUE(LogindStandIn::eventually([&] { return notices.readies.size() == 2; }));
    // A call on the program's own connection comes back after logind's
    // answer to the earlier request; the events then handle that answer.
    const QDBusMessage behind = QDBusConnection::systemBus().call(
        QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListInhibitors"));
    ASSERT_EQ(behind.type(), QDBusMessage::ReplyMessage);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(logind().sleep_delayed()) << logind().inhibitors();
    EXPECT_EQ(notices.sleeping, (std::vector<bool>{true, false, true}));
}

}  // namespace sleep_watch_test
}  // namespace
