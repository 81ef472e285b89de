// The Linux sleep watch against a logind stand-in (python-dbusmock's logind
// template) on a private bus that this process uses as its system bus: the
// delay inhibitor is held while awake, kept through the sleep notice until
// the program says it is ready, and taken again after the wake-up.
//
// Its own process: the system bus address must be set before Qt first
// connects to it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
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

TEST(SleepWatch, HoldsTheSleepUntilReadyAndAsksAgainAfterTheWakeUp) {
    LogindStandIn logind;
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1), 0);
    test_support::ensure_qt_app();

    std::vector<bool> notices;
    std::optional<sleep_watch::Ready> ready;
    auto watch = sleep_watch::watch_sleep([&](bool sleeping, sleep_watch::Ready given) {
        notices.push_back(sleeping);
        if (sleeping)
            ready = std::move(given);
    });
    ASSERT_TRUE(LogindStandIn::eventually([&] { return logind.sleep_delayed(); }))
        << logind.inhibitors();

    logind.prepare_for_sleep(true);
    ASSERT_TRUE(LogindStandIn::eventually([&] { return ready.has_value(); }));
    EXPECT_EQ(notices, std::vector<bool>{true});
    // Until the program is ready, the system waits.
    EXPECT_TRUE(logind.sleep_delayed());
    (*ready)();
    EXPECT_TRUE(LogindStandIn::eventually([&] { return !logind.sleep_delayed(); }))
        << logind.inhibitors();
    (*ready)();  // a second call changes nothing

    logind.prepare_for_sleep(false);
    ASSERT_TRUE(LogindStandIn::eventually([&] { return notices.size() == 2; }));
    EXPECT_EQ(notices, (std::vector<bool>{true, false}));
    EXPECT_TRUE(LogindStandIn::eventually([&] { return logind.sleep_delayed(); }))
        << logind.inhibitors();

    // The watch gone, the lock goes with it.
    watch.reset();
    EXPECT_TRUE(LogindStandIn::eventually([&] { return !logind.sleep_delayed(); }))
        << logind.inhibitors();
}

}  // namespace sleep_watch_test
}  // namespace
