/*
 * Checks how registry strings get from UTF-16LE bytes to UTF-8 text, first in memory and then
 * through the system registry, which here answers from a JSON file below XDG_CONFIG_HOME. The
 * system tests point the process's own environment at a temporary folder before they query, so
 * they can't share a process with code that needs those variables at the same time. Absent,
 * refused and malformed data all have to come back as nullopt.
 */
#include "native-core/platform/registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/memory_registry.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace registry_test {

using platform::RegistryHive;
using platform::RegistryView;
using test_support::utf16le;

TEST(RegistryStrings, DecodeStrictlyWithinTheSizeLimit) {
    // The helper utf16le ends its text with one U+0000 unit, and the sizes count it: 2047 units
    // and the terminator make 2048 * 2 = 4096 bytes, still accepted, while one unit more gives
    // 4098 and is refused. Cutting "ab" to 4 bytes leaves just its two letters. In the last column
    // nullopt means refused, whereas "" is a valid empty text.
    const struct {
        const char* label;
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {"plain", utf16le(u"C:\\Steam"), "C:\\Steam"},
        {"without terminator", utf16le(u"ab").substr(0, 4), "ab"},
        {"several terminators", utf16le(std::u16string(u"ab") + u'\0' + u'\0'), "ab"},
        {"only terminators", utf16le(u""), ""},
        {"surrogate pair", utf16le(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80"},
        {"two-byte and three-byte", utf16le(u"\u00E9\u4E2D"), "\xC3\xA9\xE4\xB8\xAD"},
        {"empty", "", std::nullopt},
        {"odd length", utf16le(u"ab") + "x", std::nullopt},
        {"lone high surrogate", utf16le(u"a\xD800"), std::nullopt},
        {"high surrogate at the end", std::string("a\0\x00\xD8", 4), std::nullopt},
        {"lone low surrogate",
         utf16le(u"\xDC00"
                 "a"),
         std::nullopt},
        {"U+0000 inside", utf16le(std::u16string(u"a") + u'\0' + u"b"), std::nullopt},
        {"4096 bytes", utf16le(std::u16string(2047, u'a')), std::string(2047, 'a')},
        {"4098 bytes", utf16le(std::u16string(2048, u'a')), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::decode_registry_string(c.bytes), c.text) << c.label;
}

TEST(RegistryStrings, ReadThroughTheQueryWithItsLimit) {
    test_support::MemoryRegistry registry;
    registry.set_string(RegistryHive::local_machine, RegistryView::view_32, "Software\\A", "Path",
                        u"/opt/a");
    EXPECT_EQ(platform::read_registry_string(registry, RegistryHive::local_machine,
                                             RegistryView::view_32, "Software\\A", "Path"),
              "/opt/a");
    // The value was stored in the 32-bit view alone, so the other view must not find it.
    EXPECT_EQ(platform::read_registry_string(registry, RegistryHive::local_machine,
                                             RegistryView::view_64, "Software\\A", "Path"),
              std::nullopt);
    // The six letters of "/opt/a" take 12 bytes even before a terminator, more than the limit of
    // 8, so the read gives nothing rather than a shortened text.
    EXPECT_EQ(platform::read_registry_string(registry, RegistryHive::local_machine,
                                             RegistryView::view_32, "Software\\A", "Path", 8),
              std::nullopt);
}

// The stand-in of this system reads the configuration folder's file.
TEST(SystemRegistry, IsEmptyWithoutItsFileAndReadsItWhenPresent) {
    test_support::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("HOME", config.path().c_str(), 1);  // no Steam client there
    // The reference is taken before the file exists and serves every read below. An answer
    // remembered from the first query would fail the later expectations.
    auto& registry = platform::system_registry();
    const auto read = [&](RegistryHive hive, std::string_view key, std::string_view name) {
        return platform::read_registry_string(registry, hive, RegistryView::view_64, key, name);
    };
    EXPECT_EQ(read(RegistryHive::current_user, "Software\\Valve\\Steam", "SteamPath"),
              std::nullopt);

    std::filesystem::create_directories(config / "walkora");
    std::ofstream(config / "walkora" / "registry.json")
        << R"({"values":[{"hive":"current_user","key":"Software\\Valve\\Steam",)"
        << R"("name":"SteamPath","value":"/home/me/.steam/st\u00e9am"}]})";
    // Key and name are asked for in lower case and must still match. The expected literal is split
    // because the "a" after \xA9 would otherwise be taken as another hex digit.
    EXPECT_EQ(read(RegistryHive::current_user, "software\\valve\\steam", "steampath"),
              "/home/me/.steam/st\xC3\xA9"
              "am");
    EXPECT_EQ(read(RegistryHive::local_machine, "Software\\Valve\\Steam", "SteamPath"),
              std::nullopt);
    EXPECT_EQ(read(RegistryHive::current_user, "Software\\Valve\\Steam", "InstallPath"),
              std::nullopt);

    // A file that is not exactly the format answers nothing.
    std::ofstream(config / "walkora" / "registry.json")
        << R"({"values":[{"hive":"current_user","key":"Software\\Valve\\Steam",)"
        << R"("name":"SteamPath","value":"/x","extra":1}]})";
    // One unknown member makes the whole file count for nothing, and the value read earlier must
    // not linger.
    EXPECT_EQ(read(RegistryHive::current_user, "Software\\Valve\\Steam", "SteamPath"),
              std::nullopt);
    ::unsetenv("XDG_CONFIG_HOME");
}

// A FIFO in place of the stand-in's file is refused without waiting for a
// writer, also when it is swapped in while queries run. The queries run on a
// thread of their own so that a hang fails the test instead of blocking it.
TEST(SystemRegistry, NeverWaitsOnAFifoInPlaceOfItsFile) {
    test_support::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("HOME", config.path().c_str(), 1);
    const std::filesystem::path folder = config / "walkora";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "registry.json";
    // New contents are written under this name and then renamed into place, so a query never meets
    // a half-written file.
    const std::filesystem::path regular = folder / "regular";
    // One FIFO, linked in again and again: a reader stuck in its open can
    // always be let go through this name.
    const std::filesystem::path fifo = folder / "fifo";
    // link() fails when its target name exists, so the FIFO gets this spare name first and a
    // rename puts it over the file.
    const std::filesystem::path fifo_link = folder / "fifo-link";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the write end lets a reader blocked in its open continue, and closing it gives that
    // reader end of file. With no reader there, O_NONBLOCK makes the open fail at once instead of
    // blocking the test itself.
    const auto release = [&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    };
    const auto query = [] {
        return platform::read_registry_string(platform::system_registry(),
                                              RegistryHive::current_user, RegistryView::view_64,
                                              "Software\\Valve\\Steam", "SteamPath");
    };
    // Waits for `task`, letting a stuck reader go when it does not end in time.
    const auto ends_in_time = [&](auto& task, std::chrono::seconds limit) {
        // The outcome is recorded before any release, so a task that ends only because it was let
        // go still counts as late. The release repeats every 50 ms since the task may get stuck
        // again in a later query.
        const bool done = task.wait_for(limit) == std::future_status::ready;
        while (task.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) release();
        return done;
    };

    // A hard link is the same FIFO under a second name, which is why release() can reach a reader
    // that opened it as the registry file.
    ASSERT_EQ(::link(fifo.c_str(), file.c_str()), 0);
    // The async policy is needed: a deferred task would never report ready, and the wait would not
    // end.
    auto single = std::async(std::launch::async, query);
    EXPECT_TRUE(ends_in_time(single, std::chrono::seconds(10)));
    EXPECT_EQ(single.get(), std::nullopt);

    const std::string text = R"({"values":[{"hive":"current_user","key":"Software\\Valve\\Steam",)"
                             R"("name":"SteamPath","value":"/steam"}]})";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            std::ofstream(regular) << text;
            std::filesystem::rename(regular, file);
            ::link(fifo.c_str(), fifo_link.c_str());
            // The rename replaces the regular file in one step and uses up the spare name, so the
            // next round can link again. At every moment the name leads to either the full text or
            // the FIFO.
            std::filesystem::rename(fifo_link, file);
        }
    });
    auto loop = std::async(std::launch::async, [&] {
        for (int i = 0; i < 500; ++i) {
            // Nothing is a valid answer, as the FIFO may be in place at that moment; a value, if
            // there is one, must be the whole text.
            if (const auto value = query()) {
                EXPECT_EQ(*value, "/steam");
            }
        }
    });
    EXPECT_TRUE(ends_in_time(loop, std::chrono::seconds(30)));
    // The swapping goes on until the queries have ended, and the thread is joined before the
    // folder and the paths it uses go away.
    stop.store(true);
    swapper.join();
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace registry_test
}  // namespace
