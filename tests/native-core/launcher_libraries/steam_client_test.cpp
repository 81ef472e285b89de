// The scan on this system's registry: Steam is found in the Linux client's
// own folders of a temporary home, and "registry.json" still overrides it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "native-core/launcher_libraries/scan.hpp"
#include "native-core/platform/registry.hpp"
#include "support/linux_steam.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace steam_client_test {

namespace fs = std::filesystem;
namespace ll = launcher_libraries;
using platform::RegistryHive;
using platform::RegistryView;

// Reads one named value of the Steam key, the way the tests ask every registry question here. The
// call goes to system_registry() afresh each time, and the tests below depend on that: they change
// the home folder or "registry.json" between two calls and expect the second answer to differ. A
// value that is not there comes back as nullopt.
std::optional<std::string> steam_value(RegistryHive hive, std::string_view name) {
    return platform::read_registry_string(platform::system_registry(), hive, RegistryView::view_64,
                                          "Software\\Valve\\Steam", name);
}

// A scan of the system's registry, stepped until it has read everything.
std::optional<ll::LauncherEvidence> scanned_evidence(const fs::path& executable) {
    const ll::SharedLauncherScan scan = ll::make_shared_launcher_scan();
    // The number of steps is fixed and nothing asks whether the scan has finished, so a scan that
    // came to need more than four steps would be looked up half done.
    for (int i = 0; i < 4; ++i) ll::scan_step_task(scan);
    // What lock() returns is a temporary that lasts until the end of this statement, so the lookup
    // runs while it is held and the result leaves as a value of its own.
    return ll::lookup_launcher_evidence(*scan->lock(), executable);
}

TEST(SteamClientFolders, AreFoundInEachLayoutAndTheirGamesGiveSteamEvidence) {
    const struct {
        const char* label;
        const char* client;  // where the client's files are, under the home
        const char* link;    // a link to it, or nothing
        bool data_home;      // XDG_DATA_HOME points at "data"
    } cases[] = {
        {"native, in the data folder", ".local/share/Steam", nullptr, false},
        {"native, in XDG_DATA_HOME", "data/Steam", nullptr, true},
        {"through the ~/.steam/steam link", "SteamInstall", ".steam/steam", false},
        {"through the ~/.steam/root link", "SteamInstall", ".steam/root", false},
        {"Flatpak", ".var/app/com.valvesoftware.Steam/.local/share/Steam", nullptr, false},
        {"Snap", "snap/steam/common/.local/share/Steam", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Declared before the environment, so it is destroyed after it: the variables are dealt
        // with while the folder they point into still exists. Each case starts from an empty home.
        test_support::TempDir tmp;
        const fs::path home = tmp / "home";
        const test_support::ScopedEnvironment environment(
            {{"HOME", home.native()},
             {"XDG_CONFIG_HOME", (tmp / "config").native()},
             {"XDG_DATA_HOME",
              c.data_home ? std::optional((home / "data").native()) : std::nullopt}});
        // A client folder that lacks the library list does not count.
        fs::create_directories(home / ".steam" / "steam");
        if (c.link) {
            // The folder is empty, so remove() succeeds and frees the name for ".steam/steam". In
            // the ".steam/root" case it goes as well, but its parent ".steam" stays, and the link
            // needs that parent.
            fs::remove(home / ".steam" / "steam");
            // The link is made before its target exists, which a symbolic link allows; the next
            // step creates the client behind it.
            fs::create_directory_symlink(home / c.client, home / c.link);
        }
        const auto steam = test_support::make_steam_client(home / c.client, home / "Library");
        test_support::write_text(steam.root / "steam.sh", "#!/bin/sh\n");

        // The helper was given the client's own path and not the link's, so in the two link cases
        // the value must name the folder behind the link.
        EXPECT_EQ(steam_value(RegistryHive::current_user, "SteamPath"), steam.root.native());
        EXPECT_EQ(steam_value(RegistryHive::local_machine, "InstallPath"), steam.root.native());
        EXPECT_EQ(steam_value(RegistryHive::current_user, "SteamExe"),
                  (steam.root / "steam.sh").native());
        // A found client supplies particular values and does not answer for every name under the
        // key.
        EXPECT_EQ(steam_value(RegistryHive::current_user, "Language"), std::nullopt);
        EXPECT_EQ(scanned_evidence(steam.game),
                  (ll::LauncherEvidence{std::string(ll::steam_launch_executable), "Example Game",
                                        steam.appid, true}));
    }
}

TEST(SteamClientFolders, TheLibraryListInTheConfigFolderMarksAClientToo) {
    test_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const test_support::ScopedEnvironment environment({{"HOME", home.native()},
                                                       {"XDG_CONFIG_HOME", std::nullopt},
                                                       {"XDG_DATA_HOME", std::nullopt}});
    // The baseline: with an empty home there is no client, so the answer further down can come
    // from nothing but the file written in between.
    EXPECT_EQ(steam_value(RegistryHive::current_user, "SteamPath"), std::nullopt);
    // The file is empty, so its presence alone marks the client. It lies in "config" and no other
    // client file is there.
    test_support::write_text(home / ".local/share/Steam/config/libraryfolders.vdf", "");
    EXPECT_EQ(steam_value(RegistryHive::current_user, "SteamPath"),
              fs::canonical(home / ".local/share/Steam").native());
}

TEST(SteamClientFolders, RegistryJsonStillOverridesThem) {
    test_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const test_support::ScopedEnvironment environment({{"HOME", home.native()},
                                                       {"XDG_CONFIG_HOME", std::nullopt},
                                                       {"XDG_DATA_HOME", std::nullopt}});
    // Two complete clients: one where the folder search finds it, the other in a place that only
    // "registry.json" can name. Separate libraries keep their games apart.
    const auto found = test_support::make_steam_client(home / ".local/share/Steam", tmp / "A");
    const auto named = test_support::make_steam_client(tmp / "Elsewhere", tmp / "B");
    // With XDG_CONFIG_HOME unset, the configuration folder is ".config" under the home.
    const fs::path file = home / ".config" / "walkora" / "registry.json";

    // Another key named in the file leaves Steam's to the client folders.
    test_support::write_text(file, R"({"values":[{"hive":"local_machine","key":"Software\\Other",)"
                                   R"("name":"Path","value":"/x"}]})");
    EXPECT_EQ(steam_value(RegistryHive::current_user, "SteamPath"), found.root.native());

    // The path is pasted into the JSON text as it is, so it must hold no quote or backslash.
    test_support::write_text(file,
                             R"({"values":[{"hive":"current_user","key":"Software\\Valve\\Steam",)"
                             R"("name":"SteamPath","value":")" +
                                 named.root.native() + R"("}]})");
    EXPECT_EQ(steam_value(RegistryHive::current_user, "SteamPath"), named.root.native());
    // One Steam value in the file takes over the whole key, in both hives: the file gives only
    // SteamPath for the current user, yet InstallPath for the local machine is no longer filled in
    // from the client folder.
    EXPECT_EQ(steam_value(RegistryHive::local_machine, "InstallPath"), std::nullopt);
    // The scan follows the same override: the named client's game has evidence, and the game of
    // the client in the usual folder has lost its own.
    EXPECT_TRUE(scanned_evidence(named.game));
    EXPECT_EQ(scanned_evidence(found.game), std::nullopt);
}

}  // namespace steam_client_test
}  // namespace
