// The system appearance from the desktop portal: the color-scheme values,
// and the real session-bus path against a stand-in portal on a private bus.
#include "native-ui/kit/platform/appearance.hpp"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <cstdlib>

#include "native-ui/kit/window/appearance.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace appearance_test {

TEST(ColorScheme, OnlyPreferDarkIsDark) {
    struct Case {
        std::uint32_t value;
        bool dark;
    };
    // Just the value 1 means dark; 0, 2 and a number outside the known values such as 7 all read
    // as light.
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {7, false}};
    for (const Case& c : cases)
        EXPECT_EQ(ui::platform::color_scheme_is_dark(c.value), c.dark) << c.value;
}

// Answers Read("org.freedesktop.appearance", "color-scheme") the way the
// portal does: the value inside two variants.
class StandInPortal final : public QDBusVirtualObject {
  public:
    // Returning false tells QtDBus that the message was not handled, so the caller gets an error
    // reply. Only the member name is checked, so a Read with other arguments gets the same answer.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QLatin1String("Read"))
            return false;
        QDBusMessage reply = message.createReply(
            QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(scheme))))));
        connection.send(reply);
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
    // Starts at 1, dark, so the first answer differs from the light default and the tests can see
    // it arrive.
    uint scheme = 1;
};

class PortalTest : public ::testing::Test {
  protected:
    // The order matters: the daemon must print its address before the environment can name it, and
    // the portal must be on the bus before a test creates a source that asks it.
    void SetUp() override {
        // With --nofork the daemon stays the direct child of this QProcess, so kill in TearDown
        // reaches it. The address goes to descriptor 1, standard output, where readLine picks it
        // up.
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000))
            GTEST_SKIP() << "dbus-daemon is not available";
        ASSERT_TRUE(daemon_.waitForReadyRead(5000));
        const QByteArray address = daemon_.readLine().trimmed();
        // Before the application exists, so its session bus is this one.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
        test_support::ensure_qt_app();
        // The portal gets a named connection of its own, apart from the application's session bus,
        // so its traffic crosses the daemon as it would between two programs.
        portal_bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString(address), "portal"));
        ASSERT_TRUE(portal_bus_->isConnected());
        ASSERT_TRUE(
            portal_bus_->registerVirtualObject("/org/freedesktop/portal/desktop", &portal_));
        // The name is claimed after the object is registered, so whoever finds the service also
        // finds the object that answers.
        ASSERT_TRUE(portal_bus_->registerService("org.freedesktop.portal.Desktop"));
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp skipped or failed, so the connection may never
        // have been made.
        if (portal_bus_)
            QDBusConnection::disconnectFromBus("portal");
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }

    QProcess daemon_;
    StandInPortal portal_;
    // Declared last and so destroyed first, while the portal object registered on it still exists.
    std::unique_ptr<QDBusConnection> portal_bus_;
};

TEST_F(PortalTest, ReadsTheSchemeAndFollowsSettingChanged) {
    auto source = ui::platform::make_portal_appearance_source();
    std::vector<bool> heard;
    source->set_listener([&](bool dark) { heard.push_back(dark); });
    EXPECT_FALSE(source->dark());  // light until the portal answers
    ASSERT_TRUE(test_support::wait_until([&] { return source->dark(); }));

    QDBusMessage changed = QDBusMessage::createSignal(
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    // The signal wraps its value in one variant, where the Read reply uses two, so both depths are
    // exercised. The 2 turns dark back to light.
    changed << QString("org.freedesktop.appearance") << QString("color-scheme")
            << QVariant::fromValue(QDBusVariant(QVariant(2u)));
    ASSERT_TRUE(portal_bus_->send(changed));
    ASSERT_TRUE(test_support::wait_until([&] { return !source->dark(); }));
    // Another setting of the same namespace changes nothing.
    QDBusMessage other = QDBusMessage::createSignal(
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    other << QString("org.freedesktop.appearance") << QString("accent-color")
          << QVariant::fromValue(QDBusVariant(QVariant(1u)));
    portal_bus_->send(other);
    // The condition never holds, so this just gives the signal time to arrive. Its value is 1, so
    // a source that ignored the key would report dark and add a third entry to heard.
    test_support::wait_until([] { return false; }, 100);
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST_F(PortalTest, SystemObserversHearThePortalWhileAnOverrideHolds) {
    ui::set_appearance_source(ui::platform::make_portal_appearance_source());
    // Forces light while the portal says dark, so the system's state and the one in force disagree
    // from the first answer on.
    ui::set_appearance_override(false);
    std::vector<bool> system, in_force;
    auto s1 = ui::on_system_appearance_change([&](bool dark) { system.push_back(dark); });
    auto s2 = ui::on_appearance_change([&](bool dark) { in_force.push_back(dark); });

    // The portal's first answer is dark.
    ASSERT_TRUE(test_support::wait_until([&] { return !system.empty(); }));
    EXPECT_TRUE(ui::system_dark());
    EXPECT_FALSE(ui::appearance_dark());

    QDBusMessage changed = QDBusMessage::createSignal(
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    changed << QString("org.freedesktop.appearance") << QString("color-scheme")
            << QVariant::fromValue(QDBusVariant(QVariant(2u)));
    ASSERT_TRUE(portal_bus_->send(changed));
    ASSERT_TRUE(test_support::wait_until([&] { return system.size() == 2; }));
    EXPECT_EQ(system, (std::vector<bool>{true, false}));
    EXPECT_TRUE(in_force.empty());  // the override held throughout

    // Following the system again is a change in force, not of the system.
    ui::set_appearance_override(std::nullopt);
    // Dropping the override went from forced light to a portal that is light by now, so in_force
    // heard nothing. Forcing dark is the first real change, hence the single true.
    ui::set_appearance_override(true);
    EXPECT_EQ(in_force, (std::vector<bool>{true}));
    EXPECT_EQ(system.size(), 2U);
    // Clears the override so that it does not outlive this test.
    ui::set_appearance_override(std::nullopt);
}

}  // namespace appearance_test
}  // namespace
