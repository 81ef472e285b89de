// The GNOME settings form, against GSettings' in-memory backend: the
// readings, and a change made by another settings object reaching the
// watching thread.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/desktop_settings.hpp"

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
    static void SetUpTestSuite() { setenv("GSETTINGS_BACKEND", "memory", 1); }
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

    std::atomic<int> changes{0};
    std::atomic<bool> ready{false};
    std::thread watcher([&] {
        ASSERT_TRUE(settings->open_watch());
        ready = true;
        settings->run_watch([&] {
            if (settings->client_area_animation() == false)
                ++changes;
        });
        settings->close_watch();
    });
    ASSERT_TRUE(eventually([&] { return ready.load(); }));

    GSettings* other = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_boolean(other, "enable-animations", FALSE);
    EXPECT_TRUE(eventually([&] { return changes.load() > 0; }));
    EXPECT_EQ(settings->client_area_animation(), false);
    g_settings_reset(other, "enable-animations");
    g_object_unref(other);

    settings->stop();
    watcher.join();
}

}  // namespace desktop_settings_linux_test
}  // namespace
