// The Linux settings form, against GSettings' in-memory backend and a
// stand-in desktop portal on a private session bus: the readings, which
// source wins, and changes of either reaching the watching thread.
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
#include <mutex>
#include <string>
#include <thread>

#include "native-app/platform/desktop_settings.hpp"

namespace {
namespace desktop_settings_linux_test {

// Waits for `done` on real threads; fails the test after ten seconds.
template <class Done>
bool eventually(Done done) {
    // The condition is tested before the clock, so one that already holds succeeds without any
    // wait. The steady clock keeps the limit at ten seconds even if the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Tests ask this before calling g_settings_new, which ends the whole process when a schema is not
// installed. The default source itself is null on a machine without any schemas, so that counts as
// "not there" too.
bool has_schema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (schema != nullptr)
        g_settings_schema_unref(schema);
    // Only the pointer's value is compared here; the reference has already been given back and the
    // schema must not be read any more.
    return schema != nullptr;
}

class DesktopSettingsLinux : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // GIO picks its default backend once per process, so this has to be set before the first
        // GSettings object exists. The memory backend keeps the tests away from the user's stored
        // settings, yet is shared by all GSettings objects of the process.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // No session bus, so no portal of the machine's answers first.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/walkora-no-bus", 1);
    }
};

// A private session bus: dbus-daemon, ended with the object.
class PrivateBus {
  public:
    // Starts the daemon and blocks until it has printed its address. Any failure (no pipe, no such
    // program, a daemon that exits early) leaves address_ empty, which is what the test checks to
    // skip itself.
    PrivateBus() {
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The daemon's standard output becomes the pipe, and --print-address=1 writes the address
        // to that descriptor. With --nofork the daemon stays the very process that pid_ names, so
        // the destructor can signal and reap it.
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
        // The address is one line, read byte by byte up to its newline. This process has closed
        // its own write end first: otherwise a daemon that died without printing would never give
        // the end of file that stops the loop.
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
    // A copy would signal and reap the same process a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// GDBus checks incoming calls against this description, so ReadOne with anything but two strings
// never reaches method_call. The interface must stay the first in the node, because serve()
// registers interfaces[0].
constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// The desktop portal's Settings, answering "enable-animations" of GNOME's
// interface namespace from its own thread.
class StandInPortal {
  public:
    explicit StandInPortal(std::string address)
        : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        // Started in the body, when the mutex, condition and flags declared after thread_ are
        // already built. The address is moved into the thread's own closure and does not depend on
        // the constructor's argument.
        thread_ = std::thread([this, address = std::move(address)] { serve(address); });
        std::unique_lock lock(mutex_);
        // Waits until serve() has either taken the name or given up. Both set started_done_, so a
        // failed start returns here as well, and ready() then tells the two apart.
        started_.wait(lock, [&] { return started_done_; });
    }
    ~StandInPortal() {
        g_main_loop_quit(loop_);
        // The serving thread uses the loop and the context until it ends, so their references are
        // dropped only after the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    StandInPortal(const StandInPortal&) = delete;
    StandInPortal& operator=(const StandInPortal&) = delete;

    bool ready() const { return bus_ != nullptr; }

    // Changes the setting and announces it as the portal does.
    void set_animations(bool on) {
        // Stored before the signal goes out: a listener that reads the setting again on hearing it
        // must get the new value. It is atomic because method_call reads it on the portal's thread
        // while the test writes it here.
        animations_ = on;
        g_dbus_connection_emit_signal(
            bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
            "SettingChanged",
            g_variant_new("(ssv)", "org.gnome.desktop.interface", "enable-animations",
                          g_variant_new_boolean(on ? TRUE : FALSE)),
            nullptr);
        // Emitting only queues the message; the flush waits until it has been written to the
        // connection.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

  private:
    void serve(const std::string& address) {
        // GDBus delivers calls to a registered object in the context that was the thread's default
        // at registration. This must therefore come before the register call, or loop_ would never
        // dispatch method_call.
        g_main_context_push_thread_default(context_);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
        static const GDBusInterfaceVTable vtable{&StandInPortal::method_call, nullptr, nullptr, {}};
        bool owned = false;
        if (bus != nullptr && info != nullptr &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                              info->interfaces[0], &vtable, this, nullptr,
                                              nullptr) != 0) {
            // The name is asked for after the object is registered, so a client that sees the name
            // can already reach the object.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            owned = reply != nullptr;
            if (reply != nullptr)
                g_variant_unref(reply);
        }
        {
            // bus_ is written under the lock before started_done_ is set. The constructor sees the
            // flag under the same lock, which is why the test's thread can later use bus_ without
            // locking.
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
        // The "&s" form lends pointers into the parameters instead of copying, so the strings are
        // not freed here and hold only as long as the parameters do.
        g_variant_get(parameters, "(&s&s)", &name_space, &key);
        if (std::string(name_space) != "org.gnome.desktop.interface" ||
            std::string(key) != "enable-animations") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
            return;
        }
        const bool on = static_cast<StandInPortal*>(self)->animations_.load();
        // The reply must be a tuple, here "(v)", matching ReadOne's single variant result. This
        // call also takes over the invocation, which must not be touched afterwards.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(v)", g_variant_new_boolean(on ? TRUE : FALSE)));
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    bool started_done_ = false;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> animations_{false};
};

TEST_F(DesktopSettingsLinux, StopBeforeWatchingReturnsAtOnce) {
    auto settings = desktop_settings::make_desktop_settings();
    EXPECT_TRUE(settings->client_area_animation().has_value());
    EXPECT_TRUE(settings->high_contrast().has_value());
    ASSERT_TRUE(settings->open_watch());
    settings->stop();
    // The stop came before the watch began to run, so it has to be remembered: if it were lost,
    // this call would block and the test would hang.
    settings->run_watch([] {});
    settings->close_watch();
}

TEST_F(DesktopSettingsLinux, FollowsTheAnimationSetting) {
    if (!has_schema("org.gnome.desktop.interface"))
        GTEST_SKIP() << "no GNOME interface schema on this machine";
    auto settings = desktop_settings::make_desktop_settings();
    EXPECT_EQ(settings->client_area_animation(), true);  // the schema's default

    std::atomic<int> changes{0};
    std::atomic<bool> ready{false};
    std::thread watcher([&] {
        ASSERT_TRUE(settings->open_watch());
        ready = true;
        settings->run_watch([&] {
            // Only a reading of "off" counts, so the reset further down, which turns the setting
            // on again, adds nothing.
            if (settings->client_area_animation() == false)
                ++changes;
        });
        settings->close_watch();
    });
    ASSERT_TRUE(eventually([&] { return ready.load(); }));

    // A second, independent GSettings object plays the other program. The change is made after
    // open_watch() has returned, but perhaps before run_watch() has started, and must be noticed
    // either way.
    GSettings* other = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_boolean(other, "enable-animations", FALSE);
    EXPECT_TRUE(eventually([&] { return changes.load() > 0; }));
    EXPECT_EQ(settings->client_area_animation(), false);
    // The memory backend lives as long as the process, so the default is put back for whatever
    // test reads the setting next.
    g_settings_reset(other, "enable-animations");
    g_object_unref(other);

    settings->stop();
    watcher.join();
}

// The portal answers first: its "animations off" wins over GSettings'
// default, and its SettingChanged reaches the watching thread.
TEST_F(DesktopSettingsLinux, ThePortalAnswersAndAnnouncesTheAnimationSetting) {
    // Declared before the portal and the settings so that it is destroyed last: both still find a
    // living bus when they let go of it.
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon is not available";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    StandInPortal portal(bus.address());
    ASSERT_TRUE(portal.ready());

    auto settings = desktop_settings::make_desktop_settings();
    EXPECT_EQ(settings->client_area_animation(), false);

    std::atomic<int> turned_on{0};
    std::atomic<bool> ready{false};
    std::thread watcher([&] {
        ASSERT_TRUE(settings->open_watch());
        ready = true;
        settings->run_watch([&] {
            if (settings->client_area_animation() == true)
                ++turned_on;
        });
        settings->close_watch();
    });
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
    // The watch's subscription reaches the bus a moment after it is made:
    // the portal says it again until it is heard.
    EXPECT_TRUE(eventually([&] {
        portal.set_animations(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return turned_on.load() > 0;
    }));
    EXPECT_EQ(settings->client_area_animation(), true);
    settings->stop();
    watcher.join();
}

}  // namespace desktop_settings_linux_test
}  // namespace
