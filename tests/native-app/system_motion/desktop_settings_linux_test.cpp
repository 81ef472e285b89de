// The Linux settings form, against GSettings' in-memory backend and a
// stand-in desktop portal on a private session bus: the readings, which
// source wins, and changes of either reaching the watching thread; the
// portal's path needs no GIO.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "native-app/system_motion/platform/desktop_settings.hpp"
#include "native-core/platform/shared_library.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace desktop_settings_linux_test {

// Waits for `done` on real threads; fails the test after ten seconds.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool has_schema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (schema != nullptr)
        g_settings_schema_unref(schema);
    return schema != nullptr;
}

class DesktopSettingsLinux : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // No session bus, so no portal of the machine's answers first.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/walkora-no-bus", 1);
        // The portal's announcements reach the watching thread through the
        // toolkit's event loop, as in the program.
        test_support::ensure_qt_app();
    }
};

// A private session bus: dbus-daemon, ended with the object.
class PrivateBus {
  public:
    PrivateBus() {
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char program[] = "dbus-daemon";
        char session[] = "--session";
        char nofork[] = "--nofork";
        char print[] = "--print-address=1";
        char* argv[] = {program, session, nofork, print, nullptr};
        if (::posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";
// An older portal: Read only, which wraps the value in a second variant.
constexpr const char* kOlderPortalXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// The desktop portal's Settings, answering "enable-animations" of GNOME's
// interface namespace and "high-contrast" of its accessibility namespace
// from its own thread.
class StandInPortal {
  public:
    explicit StandInPortal(std::string address, bool older = false)
        : older_(older), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this, address = std::move(address)] { serve(address); });
        std::unique_lock lock(mutex_);
        started_.wait(lock, [&] { return started_done_; });
    }
    ~StandInPortal() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    StandInPortal(const StandInPortal&) = delete;
    StandInPortal& operator=(const StandInPortal&) = delete;

    bool ready() const { return bus_ != nullptr; }

    // Changes the setting and announces it as the portal does.
    void set_animations(bool on) {
        animations_ = on;
        g_dbus_connection_emit_signal(
            bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
            "SettingChanged",
            g_variant_new("(ssv)", "org.gnome.desktop.interface", "enable-animations",
                          g_variant_new_boolean(on ? TRUE : FALSE)),
            nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

  private:
    void serve(const std::string& address) {
        g_main_context_push_thread_default(context_);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info =
            g_dbus_node_info_new_for_xml(older_ ? kOlderPortalXml : kPortalXml, nullptr);
        static const GDBusInterfaceVTable vtable{&StandInPortal::method_call, nullptr, nullptr, {}};
        bool owned = false;
        if (bus != nullptr && info != nullptr &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                              info->interfaces[0], &vtable, this, nullptr,
                                              nullptr) != 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            owned = reply != nullptr;
            if (reply != nullptr)
                g_variant_unref(reply);
        }
        {
            std::lock_guard lock(mutex_);
            bus_ = owned ? bus : nullptr;
            started_done_ = true;
        }
        started_.notify_all();
        if (owned)
            g_main_loop_run(loop_);
        if (info != nullptr)
            g_dbus_node_info_unref(info);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context_);
    }

    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                            gpointer self) {
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(&s&s)", &name_space, &key);
        auto* me = static_cast<StandInPortal*>(self);
        const std::string setting = std::string(name_space) + " " + key;
        bool on = false;
        if (setting == "org.gnome.desktop.interface enable-animations") {
            on = me->animations_.load();
        } else if (setting == "org.gnome.desktop.a11y.interface high-contrast") {
            on = me->high_contrast_.load();
        } else {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
            return;
        }
        GVariant* value = g_variant_new_boolean(on ? TRUE : FALSE);
        if (me->older_)
            value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }

    const bool older_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    bool started_done_ = false;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> animations_{false};
    std::atomic<bool> high_contrast_{true};
};

// Runs the settings' watch on a thread of its own and counts the changes
// after which the animation setting reads `wanted`; the watch ends with the
// object.
class Watch {
  public:
    Watch(std::shared_ptr<desktop_settings::DesktopSettings> settings, bool wanted)
        : settings_(std::move(settings)) {
        thread_ = std::thread([this, wanted] {
            opened_ = settings_->open_watch().has_value();
            ready_ = true;
            if (!opened_)
                return;
            settings_->run_watch([this, wanted] {
                if (settings_->client_area_animation() == wanted)
                    ++changes_;
            });
            settings_->close_watch();
        });
    }
    ~Watch() {
        settings_->stop();
        thread_.join();
    }
    // Whether the watch opened, once it has tried.
    bool opened() {
        return eventually([&] { return ready_.load(); }) && opened_;
    }
    int changes() const { return changes_.load(); }

  private:
    std::shared_ptr<desktop_settings::DesktopSettings> settings_;
    std::atomic<bool> ready_{false};
    bool opened_ = false;
    std::atomic<int> changes_{0};
    std::thread thread_;
};

TEST_F(DesktopSettingsLinux, StopBeforeWatchingReturnsAtOnce) {
    auto settings = desktop_settings::make_desktop_settings();
    EXPECT_TRUE(settings->client_area_animation().has_value());
    EXPECT_TRUE(settings->high_contrast().has_value());
    ASSERT_TRUE(settings->open_watch());
    settings->stop();
    settings->run_watch([] {});
    settings->close_watch();
}

TEST_F(DesktopSettingsLinux, FollowsTheAnimationSetting) {
    if (!has_schema("org.gnome.desktop.interface"))
        GTEST_SKIP() << "no GNOME interface schema on this machine";
    auto settings = desktop_settings::make_desktop_settings();
    EXPECT_EQ(settings->client_area_animation(), true);  // the schema's default

    Watch watch(settings, false);
    ASSERT_TRUE(watch.opened());

    GSettings* other = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_boolean(other, "enable-animations", FALSE);
    EXPECT_TRUE(eventually([&] { return watch.changes() > 0; }));
    EXPECT_EQ(settings->client_area_animation(), false);
    g_settings_reset(other, "enable-animations");
    g_object_unref(other);
}

// The portal answers first: its "animations off" wins over GSettings'
// default, and its SettingChanged reaches the watching thread.
TEST_F(DesktopSettingsLinux, ThePortalAnswersAndAnnouncesTheAnimationSetting) {
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon is not available";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    StandInPortal portal(bus.address());
    ASSERT_TRUE(portal.ready());

    auto settings = desktop_settings::make_desktop_settings();
    EXPECT_EQ(settings->client_area_animation(), false);

    Watch watch(settings, true);
    ASSERT_TRUE(watch.opened());
    // The watch's subscription reaches the bus a moment after it is made:
    // the portal says it again until it is heard.
    EXPECT_TRUE(eventually([&] {
        portal.set_animations(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return watch.changes() > 0;
    }));
    EXPECT_EQ(settings->client_area_animation(), true);
}

// Both settings come from the portal, newer or older, and its announcements
// are followed, with GIO refused: the first window's settings need none.
TEST_F(DesktopSettingsLinux, ThePortalAloneAnswersAndAnnouncesWithoutGio) {
    platform::refuse_shared_library_for_tests("libgio-2.0.so.0", true);
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "Read only" : "ReadOne");
        PrivateBus bus;
        if (bus.address().empty())
            GTEST_SKIP() << "dbus-daemon is not available";
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        StandInPortal portal(bus.address(), older);
        ASSERT_TRUE(portal.ready());

        auto settings = desktop_settings::make_desktop_settings();
        // Without the portal the answers would be on and off.
        EXPECT_EQ(settings->client_area_animation(), false);
        EXPECT_EQ(settings->high_contrast(), true);

        Watch watch(settings, true);
        ASSERT_TRUE(watch.opened());
        EXPECT_TRUE(eventually([&] {
            portal.set_animations(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return watch.changes() > 0;
        }));
    }
}

}  // namespace desktop_settings_linux_test
}  // namespace
