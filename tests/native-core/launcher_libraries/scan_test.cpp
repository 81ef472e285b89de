/*
 * Runs the launcher scan against temporary folders, an in-memory registry and a clock moved by
 * hand. A refresh finds Steam roots through the registry and Epic manifests through ProgramData
 * and queues the manifests; each step then reads a bounded batch into packages, and the appinfo
 * phase follows once the queue is empty. Lookups answer from that collected picture, so most tests
 * write files, step the scan and then ask. The last tests use the shared scan behind its lock,
 * where poisoning and failures during sampling matter.
 */
#include "native-core/launcher_libraries/scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "native-core/application_metadata/evidence.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/platform/process_list.hpp"
#include "support/appinfo_builder.hpp"
#include "support/memory_registry.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_known_folders.hpp"

namespace {
namespace scan_test {

namespace fs = std::filesystem;
namespace ll = launcher_libraries;
using platform::RegistryHive;
using platform::RegistryView;
using namespace std::chrono_literals;

constexpr std::string_view steam_key = "Software\\Valve\\Steam";

// Widens each byte to one UTF-16 unit, which is right for ASCII only; a temporary path with other
// characters would come out wrong.
std::u16string ascii16(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

void write_file(const fs::path& path, std::string_view text) {
    // An output stream does not create directories, so the parents must exist first or the write
    // would fail without a word.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The values are placed between the quotes without escaping, so they must not contain quotes or
// backslashes.
std::string steam_manifest(std::string_view appid, std::string_view name,
                           std::string_view installdir) {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(appid) + "\"\n\t\"name\"\t\t\"" +
           std::string(name) + "\"\n\t\"installdir\"\t\t\"" + std::string(installdir) + "\"\n}\n";
}

// The entries are numbered from 0 in the order given, each with its path in a block of its own. An
// empty list still gives a well-formed file.
std::string library_folders(const std::vector<fs::path>& libraries) {
    std::string text = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < libraries.size(); ++i)
        text += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() +
                "\"\n\t}\n";
    return text + "}\n";
}

// Categories, display name and the incomplete flag are raw JSON, so the caller supplies the quotes
// and brackets. That lets a case pass an escape inside a name or an empty list; the install path
// and launch path are quoted here.
std::string epic_manifest(const fs::path& install, std::string_view launch,
                          std::string_view categories = "[\"games\"]",
                          std::string_view display_name = "\"Epic Quest\"",
                          std::string_view incomplete = "false") {
    return "{\"InstallLocation\":\"" + install.string() + "\",\"LaunchExecutable\":\"" +
           std::string(launch) + "\",\"AppCategories\":" + std::string(categories) +
           ",\"DisplayName\":" + std::string(display_name) +
           ",\"bIsIncompleteInstall\":" + std::string(incomplete) + "}";
}

class LauncherScanTest : public ::testing::Test {
  protected:
    // The scan receives pointers to the registry, folders and clock of this fixture, so what a
    // test changes in them later is seen by the next step.
    LauncherScanTest()
        : steam_(tmp_ / "Steam"),
          program_data_(tmp_ / "ProgramData"),
          folders_(program_data_),
          scan_(ll::ScanSources{&registry_, &folders_, &clock_}) {}

    void set_steam_value(RegistryHive hive, RegistryView view, std::string_view name,
                         const fs::path& path) {
        registry_.set_string(hive, view, steam_key, name, ascii16(path.string()));
    }

    // An installed Steam app in the library: its manifest, its install
    // directory and the game's executable.
    fs::path add_steam_app(const fs::path& library, std::string_view appid, std::string_view name) {
        // The folder name is derived from the app id, so every app gets its own install directory.
        // The second executable, tool.exe, is a file in the package that no appinfo entry in these
        // tests names as the launch target.
        const std::string dir = "App " + std::string(appid);
        write_file(library / "steamapps" / ("appmanifest_" + std::string(appid) + ".acf"),
                   steam_manifest(appid, name, dir));
        const fs::path install = library / "steamapps" / "common" / dir;
        write_file(install / "bin" / "game.exe", "MZ");
        write_file(install / "bin" / "tool.exe", "MZ");
        return install;
    }

    fs::path epic_manifests() const {
        return program_data_ / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
    }

    void step_until_settled() {
        // An empty queue alone does not mean the end, since a fresh scan has nothing queued
        // either; the appinfo phase must be done too. The cap of ten steps turns a scan that never
        // settles into failed expectations instead of an endless loop.
        for (int i = 0; i < 10 && !(scan_.queue.empty() && scan_.appinfo_done); ++i)
            ll::advance_library_scan(scan_);
    }

    std::optional<ll::LauncherEvidence> lookup(const fs::path& path) const {
        return ll::lookup_launcher_evidence(scan_, path);
    }

    // The order of declaration matters: the paths come first because later members are built from
    // them, and the scan comes last, so it is destroyed before the sources it points to.
    test_support::TempDir tmp_;
    fs::path steam_;
    fs::path program_data_;
    test_support::MemoryRegistry registry_;
    test_support::TempKnownFolders folders_;
    base::FakeClock clock_;
    ll::LauncherScan scan_;
};

ll::LauncherEvidence evidence(std::string_view kind, std::optional<std::string> title,
                              std::optional<std::uint32_t> appid, bool launch) {
    return {std::string(kind), std::move(title), appid, launch};
}

// Follows one scan from the first refresh through draining and appinfo to the next refresh, with
// enough manifests to need several steps.
TEST_F(LauncherScanTest, ScansATreeInBoundedStepsAndAnswersLookups) {
    set_steam_value(RegistryHive::current_user, RegistryView::default_view, "SteamPath", steam_);
    const fs::path library = tmp_ / "Library Two";
    // The Steam folder lists itself as well as the second library. The manifest count below shows
    // that its own apps are not queued twice for that.
    write_file(steam_ / "steamapps" / "libraryfolders.vdf", library_folders({steam_, library}));

    const fs::path ten = add_steam_app(steam_, "10", "Manifest Ten");
    const fs::path twenty = add_steam_app(library, "20", "Manifest Twenty");
    // Ids 100 to 395 give 296 fillers, which with apps 10 and 20 make 298 manifests, enough to
    // fill two batches of 128 and part of a third.
    for (int id = 100; id < 396; ++id) add_steam_app(steam_, std::to_string(id), "Filler");

    test_support::AppinfoBuilder b(ll::appinfo_magic_28);
    // The manifest and appinfo give different titles on purpose, so the lookups show which source
    // was used. The backslash in the executable must still find bin/game.exe on disk.
    b.entry(10, test_support::app(b, "game", "Appinfo Ten",
                                  {{.key = "0", .executable = "bin\\game.exe"}}));
    b.entry(20, test_support::app(b, "game", "Appinfo Twenty",
                                  {{.key = "0", .executable = "bin/missing.exe"}}));
    write_file(steam_ / "appcache" / "appinfo.vdf", b.file());

    const fs::path quest = tmp_ / "Epic Games" / "Quest";
    write_file(quest / "Quest.exe", "MZ");
    // The second item installs into a folder inside the first one, so that a file there belongs to
    // two packages and the lookup has to choose.
    write_file(epic_manifests() / "A.item", epic_manifest(quest, "Quest.exe"));
    write_file(epic_manifests() / "B.item",
               epic_manifest(quest / "Sub", "Sub.exe", "[\"games\"]", "\"Sub Quest\""));
    write_file(quest / "Sub" / "Sub.exe", "MZ");

    // 298 Steam manifests and 2 Epic ones: 128, 128, then 44 and the appinfo phase.
    ll::advance_library_scan(scan_);
    ASSERT_TRUE(scan_.refreshed_at);
    // Copied now, because the scan overwrites its own value at the next refresh and the later
    // checks compare with this one.
    const auto refreshed = *scan_.refreshed_at;
    // The first step both refreshes and reads a batch: of 300 queued manifests 128 are taken and
    // 172 remain.
    EXPECT_EQ(scan_.packages.size(), 128u);
    EXPECT_EQ(scan_.queue.size(), 172u);
    EXPECT_FALSE(scan_.appinfo_done);

    // A queue still draining is drained first, however old the refresh.
    clock_.advance(600s);
    ll::advance_library_scan(scan_);
    EXPECT_EQ(scan_.refreshed_at, refreshed);
    // Another 128 are taken and 172 - 128 = 44 remain, which fit into the next step.
    EXPECT_EQ(scan_.packages.size(), 256u);
    EXPECT_EQ(scan_.queue.size(), 44u);
    EXPECT_FALSE(scan_.appinfo_done);

    ll::advance_library_scan(scan_);
    EXPECT_TRUE(scan_.queue.empty());
    // The appinfo phase runs in the same step that empties the queue; it does not wait for a
    // further one.
    EXPECT_TRUE(scan_.appinfo_done);
    EXPECT_EQ(scan_.packages.size(), 300u);
    // An installation stands for a Steam root, not for a library, so two libraries under one root
    // still give one.
    ASSERT_EQ(scan_.installations.size(), 1u);

    // The title is the one from appinfo, not "Manifest Ten", and the file counts as a launch
    // because appinfo names it.
    EXPECT_EQ(lookup(ten / "bin" / "game.exe"),
              evidence(ll::steam_launch_executable, "Appinfo Ten", 10, true));
    // Another file of the same package keeps the app id and title but gets the weaker kind and no
    // launch.
    EXPECT_EQ(lookup(ten / "bin" / "tool.exe"),
              evidence(ll::steam_installed_package, "Appinfo Ten", 10, false));
    // Appinfo names a launch executable that is not there: no app id, no title.
    EXPECT_EQ(lookup(twenty / "bin" / "game.exe"),
              evidence(ll::steam_installed_package, std::nullopt, std::nullopt, false));
    EXPECT_EQ(lookup(quest / "Quest.exe"),
              evidence(ll::epic_launch_executable, "Epic Quest", std::nullopt, true));
    // The deepest package holding the file wins.
    write_file(quest / "Sub" / "other.exe", "MZ");
    // These files appear after the scan has settled and are still found, because the scan records
    // package folders, not the files in them.
    write_file(quest / "other.exe", "MZ");
    EXPECT_EQ(lookup(quest / "Sub" / "other.exe"),
              evidence(ll::epic_installed_package, "Sub Quest", std::nullopt, false));
    EXPECT_EQ(lookup(quest / "other.exe"),
              evidence(ll::epic_installed_package, "Epic Quest", std::nullopt, false));
    // Through a link, the canonical path answers.
    fs::create_directory_symlink(quest, tmp_ / "link");
    EXPECT_EQ(lookup(tmp_ / "link" / "other.exe"), lookup(quest / "other.exe"));
    write_file(tmp_ / "Epic Games" / "Quester" / "q.exe", "MZ");
    // "Quester" begins with the text "Quest", but it is a different folder, so a prefix comparison
    // on the path text would give a false match here.
    EXPECT_EQ(lookup(tmp_ / "Epic Games" / "Quester" / "q.exe"), std::nullopt);
    // The lookup needs a canonical path, and a file that does not exist has none.
    EXPECT_EQ(lookup(tmp_ / "missing.exe"), std::nullopt);

    // The refresh that came due while draining comes on the next step.
    ll::advance_library_scan(scan_);
    // The clock has not moved since the 600-second jump, so the new refresh carries exactly that
    // time.
    EXPECT_EQ(scan_.refreshed_at, refreshed + 600s);
    // The old 300 packages are dropped and the first batch is read anew.
    EXPECT_EQ(scan_.packages.size(), 128u);
    // Steam manifests are queued before the Epic ones, so this batch holds only Steam apps, whose
    // launch executables are not known until the appinfo phase.
    EXPECT_TRUE(scan_.launch_kinds.empty());
}

TEST_F(LauncherScanTest, NothingInstalledRefreshesOnlyEveryFiveMinutes) {
    ll::advance_library_scan(scan_);
    ASSERT_TRUE(scan_.refreshed_at);
    const auto first = *scan_.refreshed_at;
    // The number of registry queries shows whether a refresh took place: 15 after the first, the
    // same after a step without one, 30 after the second.
    EXPECT_EQ(registry_.queries().size(), 15u);
    EXPECT_TRUE(scan_.appinfo_done);

    // One second short of the interval. The next second makes it exactly 300, and that is already
    // enough, so the limit is inclusive.
    clock_.advance(299s);
    ll::advance_library_scan(scan_);
    EXPECT_EQ(scan_.refreshed_at, first);
    EXPECT_EQ(registry_.queries().size(), 15u);

    clock_.advance(1s);
    ll::advance_library_scan(scan_);
    EXPECT_EQ(scan_.refreshed_at, first + 300s);
    EXPECT_EQ(registry_.queries().size(), 30u);
    EXPECT_TRUE(scan_.packages.empty());
}

// Every value to be refused is aimed at a second Steam folder or gives no usable folder, so
// accepting a value that points there would show up as an extra installation and the package of
// app 30.
TEST_F(LauncherScanTest, SteamRootsComeFromUsableRegistryValuesOnlyOnce) {
    add_steam_app(steam_, "10", "Ten");
    const fs::path other = tmp_ / "Other Steam";
    add_steam_app(other, "30", "Thirty");
    const std::string steam = steam_.string();
    // Each is refused: odd length, over 4096 bytes, an unpaired surrogate,
    // a relative path, a U+0000 inside, a program without a folder.
    registry_.set_bytes(RegistryHive::current_user, RegistryView::default_view, steam_key,
                        "SteamPath", test_support::utf16le(ascii16(other.string())) + "x");
    // The added slashes would still name the same folder, but 2100 of them take 4200 bytes in
    // UTF-16, which exceeds the limit on length alone.
    registry_.set_string(RegistryHive::current_user, RegistryView::view_64, steam_key, "SteamPath",
                         ascii16(other.string() + std::string(2100, '/')));
    registry_.set_string(RegistryHive::current_user, RegistryView::view_32, steam_key, "SteamPath",
                         ascii16(other.string()) + u"\xD800");
    registry_.set_string(RegistryHive::current_user, RegistryView::default_view, steam_key,
                         "InstallPath", u"Other Steam");
    registry_.set_string(RegistryHive::current_user, RegistryView::view_64, steam_key,
                         "InstallPath", ascii16(other.string()) + u'\0' + u"x");
    // For this value the folder containing the program is the root, and a bare file name has no
    // folder to take.
    registry_.set_string(RegistryHive::current_user, RegistryView::default_view, steam_key,
                         "SteamExe", u"steam.exe");
    // Usable: the same root three ways, one through "..".
    registry_.set_string(RegistryHive::local_machine, RegistryView::view_64, steam_key, "SteamPath",
                         ascii16(steam + "/../Steam"));
    // Zero units at the end are dropped as terminators, unlike the one above with an x behind it.
    registry_.set_string(RegistryHive::local_machine, RegistryView::view_64, steam_key,
                         "InstallPath", ascii16(steam) + u'\0' + u'\0');
    // No steam.exe is written to disk; only the folder part of this value is needed to find the
    // root.
    registry_.set_string(RegistryHive::local_machine, RegistryView::view_32, steam_key, "SteamExe",
                         ascii16(steam + "/steam.exe"));

    step_until_settled();
    // The usable values are spelled differently but resolve to one folder, so they must be reduced
    // to one root before manifests are queued.
    ASSERT_EQ(scan_.installations.size(), 1u);
    EXPECT_EQ(scan_.installations[0].appinfo_path, steam_ / "appcache" / "appinfo.vdf");
    ASSERT_EQ(scan_.packages.size(), 1u);
    EXPECT_EQ(scan_.packages[0].path, steam_ / "steamapps" / "common" / "App 10");
}

TEST_F(LauncherScanTest, ALibraryOfTwoRootsCountsForBoth) {
    const fs::path second = tmp_ / "Steam Two";
    const fs::path shared = tmp_ / "Shared";
    set_steam_value(RegistryHive::current_user, RegistryView::default_view, "SteamPath", steam_);
    set_steam_value(RegistryHive::local_machine, RegistryView::view_64, "SteamPath", second);
    add_steam_app(steam_, "10", "Ten");
    add_steam_app(second, "30", "Thirty");
    const fs::path forty = add_steam_app(shared, "40", "Forty");
    // Neither list names its own root, yet apps 10 and 30 are expected among the packages, so a
    // root counts as a library without being listed.
    write_file(steam_ / "steamapps" / "libraryfolders.vdf", library_folders({shared}));
    write_file(second / "steamapps" / "libraryfolders.vdf", library_folders({shared}));

    step_until_settled();
    ASSERT_EQ(scan_.installations.size(), 2u);
    EXPECT_EQ(scan_.installations[0].apps.count(40), 1u);
    EXPECT_EQ(scan_.installations[1].apps.count(40), 1u);
    // Apps are kept by id and then by install folder, and the value is the title from the
    // manifest.
    EXPECT_EQ(scan_.installations[0].apps.at(40).at(forty), "Forty");
    // One manifest, queued once.
    EXPECT_EQ(scan_.packages.size(), 3u);
}

TEST_F(LauncherScanTest, SteamManifestsFollowTheirRulesExactly) {
    set_steam_value(RegistryHive::current_user, RegistryView::default_view, "SteamPath", steam_);
    const fs::path apps = steam_ / "steamapps";
    add_steam_app(steam_, "10", "Ten");
    // The stem says 11, the file 011: dropped.
    write_file(apps / "appmanifest_11.acf", steam_manifest("011", "Eleven", "App 10"));
    // A capital extension is not a manifest.
    write_file(apps / "appmanifest_12.ACF", steam_manifest("12", "Twelve", "App 10"));
    // The install directory must exist and stay inside "common".
    write_file(apps / "appmanifest_13.acf", steam_manifest("13", "Thirteen", "Missing"));
    // This path would lead back to a folder that exists inside "common". It is refused for the
    // ".." in it, not for where it ends.
    write_file(apps / "appmanifest_14.acf", steam_manifest("14", "Fourteen", "../common/App 10"));
    write_file(apps / "appmanifest_15.acf", "not vdf at all {");
    // Past the largest app id: still a package, but no app id, title or launch.
    const fs::path big = add_steam_app(steam_, "4294967296", "Too Big");
    test_support::AppinfoBuilder b(ll::appinfo_magic_29);
    b.entry(10, test_support::app(b, "game", "Ten", {{.key = "0", .executable = "bin/game.exe"}}));
    // An entry at the largest id, 4294967295, exposes clamping: if the oversized id were cut down
    // to this value, the package would gain the title "Max" and a launch executable.
    b.entry(0xFFFFFFFFu,
            test_support::app(b, "game", "Max", {{.key = "0", .executable = "bin/game.exe"}}));
    write_file(steam_ / "appcache" / "appinfo.vdf", b.file());

    step_until_settled();
    // Only app 10 and the oversized one become packages; each of the other files breaks one rule
    // and leaves no trace.
    ASSERT_EQ(scan_.packages.size(), 2u);
    EXPECT_EQ(lookup(big / "bin" / "game.exe"),
              evidence(ll::steam_installed_package, std::nullopt, std::nullopt, false));
    // The oversized app is a package but not an app of the installation, so one app and one launch
    // executable remain, both from app 10.
    EXPECT_EQ(scan_.installations.at(0).apps.size(), 1u);
    EXPECT_EQ(scan_.launch_kinds.size(), 1u);
}

TEST_F(LauncherScanTest, EpicManifestsFollowTheirRulesExactly) {
    const fs::path games = tmp_ / "Epic Games";
    // Each folder gets an existing executable, so a lookup that finds nothing is due to the
    // manifest and not to an absent file.
    for (const char* name : {"Tool", "Half", "Rel", "Esc", "Host", "Both", "Bad"})
        write_file(games / name / "Run.exe", "MZ");
    write_file(games / "Host" / "GameLauncher.exe", "MZ");
    write_file(tmp_ / "outside.exe", "MZ");
    // Without the "games" category the folder is still recorded as a package, but its title and
    // launch executable are not used.
    write_file(epic_manifests() / "1.item", epic_manifest(games / "Tool", "Run.exe", "[\"apps\"]"));
    write_file(epic_manifests() / "2.item",
               epic_manifest(games / "Half", "Run.exe", "[\"games\"]", "\"Half\"", "true"));
    write_file(epic_manifests() / "3.item", epic_manifest("Epic Games/Rel", "Run.exe"));
    // From the Esc folder this climbs to a file that exists in the temporary root, so the refusal
    // is about leaving the install folder. The next item stays inside but names no existing file;
    // with both refused, Esc is not a package at all.
    write_file(epic_manifests() / "4.item", epic_manifest(games / "Esc", "../../outside.exe"));
    write_file(epic_manifests() / "5.item", epic_manifest(games / "Esc", "Missing.exe"));
    // The executable exists and belongs to a game, but its name marks it as a launcher, so the
    // package and title are kept and the launch is not.
    write_file(epic_manifests() / "6.item", epic_manifest(games / "Host", "GameLauncher.exe"));
    // The launch executable is left out and the install folder is the parent of all the others. If
    // this item were accepted, the lookups below that expect nothing would find a package.
    write_file(epic_manifests() / "7.item", "{\"InstallLocation\":\"" + games.string() + "\"}");
    write_file(epic_manifests() / "8.itemx", epic_manifest(games / "Bad", "Run.exe"));
    // The JSON escape decodes to a real tab, which makes the title unacceptable. Only the title is
    // lost: the launch executable still counts.
    write_file(epic_manifests() / "9.item",
               epic_manifest(games / "Bad", "Run.exe", "[\"games\"]", "\"Tab\\there\""));
    // A Steam app and an Epic item in one folder: the later record (Epic) wins.
    set_steam_value(RegistryHive::current_user, RegistryView::default_view, "SteamPath", steam_);
    const fs::path both = add_steam_app(steam_, "10", "Both");
    // The empty category list leaves this item without title or launch, so the lookup below can
    // tell its record from the Steam one.
    write_file(epic_manifests() / "0.item", epic_manifest(both, "bin/tool.exe", "[]"));

    step_until_settled();
    EXPECT_EQ(lookup(games / "Tool" / "Run.exe"),
              evidence(ll::epic_installed_package, std::nullopt, std::nullopt, false));
    EXPECT_EQ(lookup(games / "Half" / "Run.exe"), std::nullopt);
    EXPECT_EQ(lookup(games / "Rel" / "Run.exe"), std::nullopt);
    EXPECT_EQ(lookup(games / "Esc" / "Run.exe"), std::nullopt);
    EXPECT_EQ(lookup(tmp_ / "outside.exe"), std::nullopt);
    EXPECT_EQ(lookup(games / "Host" / "GameLauncher.exe"),
              evidence(ll::epic_installed_package, "Epic Quest", std::nullopt, false));
    EXPECT_EQ(lookup(games / "Bad" / "Run.exe"),
              evidence(ll::epic_launch_executable, std::nullopt, std::nullopt, true));
    EXPECT_EQ(lookup(both / "bin" / "game.exe"),
              evidence(ll::epic_installed_package, std::nullopt, std::nullopt, false));
}

TEST_F(LauncherScanTest, WithoutProgramDataEpicContributesNothing) {
    const fs::path quest = tmp_ / "Quest";
    write_file(quest / "Quest.exe", "MZ");
    write_file(epic_manifests() / "A.item", epic_manifest(quest, "Quest.exe"));
    // A manifest exists on disk, but these folders do not lead to it, so the scan must finish with
    // no packages instead of failing.
    test_support::TempKnownFolders none;
    ll::LauncherScan scan(ll::ScanSources{&registry_, &none, &clock_});
    ll::advance_library_scan(scan);
    EXPECT_TRUE(scan.packages.empty());
}

TEST(SharedLauncherScan, APoisonedScanIsLeftAlone) {
    test_support::MemoryRegistry registry;
    test_support::TempKnownFolders folders;
    base::FakeClock clock;
    const ll::SharedLauncherScan scan =
        ll::make_shared_launcher_scan({&registry, &folders, &clock});
    ll::scan_step_task(scan);
    EXPECT_TRUE(scan->lock()->refreshed_at);
    // This count is the baseline: a further refresh would raise it.
    EXPECT_EQ(registry.queries().size(), 15u);

    // Makes a refresh due, so that the unchanged count afterwards shows the poisoned scan was
    // skipped and not merely still fresh.
    clock.advance(300s);
    scan->poison_for_test();
    ll::scan_step_task(scan);
    EXPECT_EQ(registry.queries().size(), 15u);
}

// A process source that fails the way a broken reader would.
class ThrowingProcesses final : public platform::ProcessSource {
  public:
    std::vector<std::uint32_t> running_pids() override { return {}; }
    std::optional<platform::ProcessStatus> status(std::uint32_t) override {
        // The exception leaves through the sampling code while the scan is in use, which is the
        // situation the test below needs.
        throw std::runtime_error("read failed");
    }
    std::optional<platform::ExecutableLink> executable(std::uint32_t) override {
        return std::nullopt;
    }
};

// An exception during sampling must come back as an error value, and the scan must be emptied
// instead of being left half built or poisoned, since a poisoned scan would be passed over by
// later steps.
TEST(SharedLauncherScan, AFailingSamplingStartsTheScanOverWithoutPoisoningIt) {
    test_support::MemoryRegistry registry;
    test_support::TempKnownFolders folders;
    base::FakeClock clock;
    const ll::SharedLauncherScan scan =
        ll::make_shared_launcher_scan({&registry, &folders, &clock});
    ThrowingProcesses processes;
    // The list of running processes is empty, so the value 5 from these callbacks is what gives
    // the sampling something to ask status() about.
    const application_metadata::EvidenceSources sources{
        &processes, [] { return std::optional(std::vector<std::uint32_t>{5}); }, [] { return 5u; },
        application_metadata::RiotSources::system(), 7};

    for (const bool foreground_only : {false, true}) {
        // A marker placed in the scan beforehand, so its absence afterwards proves that the
        // picture was reset. The lock is released at the end of this statement, before the task
        // needs it.
        scan->lock()->titles[fs::path("/games/a")] = "Kept";
        // Starts empty so that the assignment can happen inside the no-throw check and the result
        // can still be examined after it.
        std::optional<base::Result<application_metadata::LauncherSample>> sample;
        EXPECT_NO_THROW(sample = ll::scan_and_sample_task(scan, foreground_only, sources));
        ASSERT_TRUE(sample);
        EXPECT_EQ(*sample, base::fail(std::string(ll::launcher_evidence_unavailable)));
        // The guard lasts until the end of this pass, which releases the lock before the next pass
        // takes it again.
        auto guard = scan->lock();
        EXPECT_FALSE(guard.poisoned());
        EXPECT_TRUE(guard->titles.empty());  // the half-built picture is gone
        EXPECT_FALSE(guard->refreshed_at);   // the next step refreshes it
    }
    // After both failures an ordinary step refreshes again, which shows that the scan is usable
    // and not just empty.
    ll::scan_step_task(scan);
    EXPECT_TRUE(scan->lock()->refreshed_at);
}

}  // namespace scan_test
}  // namespace
