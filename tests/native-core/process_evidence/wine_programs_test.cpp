// Windows games under Wine and Proton, as real processes: an idle program
// copied as "wine64-preloader" runs with the command line and environment a
// Wine process has, and is described as the Windows program it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native-core/application_metadata/identity.hpp"
#include "native-core/application_metadata/metadata.hpp"
#include "native-core/base/files/small_file.hpp"
#include "native-core/launcher_libraries/scan.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/platform/wine_program.hpp"
#include "native-core/process_evidence/sampling.hpp"
#include "support/child_process.hpp"
#include "support/linux_steam.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace process_evidence {
namespace {
namespace wine_programs_test {

namespace fs = std::filesystem;
namespace ll = launcher_libraries;

// The Windows form of a path under the "z:" drive.
std::string z_drive(const fs::path& path) {
    // Needs an absolute path: "/tmp/a/Game.exe" becomes "Z:\tmp\a\Game.exe". The capital letter is
    // deliberate enough to matter, since the drive link made below is "z:" and has to be found all
    // the same.
    std::string text = "Z:" + path.native();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// A prefix whose drives are Wine's defaults: "c:" its own folder, "z:" the
// whole file system.
fs::path make_prefix(const fs::path& prefix) {
    fs::create_directories(prefix / "drive_c");
    fs::create_directories(prefix / "dosdevices");
    // The target is relative to the folder that holds the link, so from dosdevices it leads to the
    // drive_c beside it.
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
    return prefix;
}

// Gives each test a home folder, a Steam client with one game in a second library, a copy of an
// idle program in the loader's place and a Wine prefix, all inside one temporary folder. HOME
// points there, so a default prefix or a Steam client of the real user plays no part.
class WinePrograms : public ::testing::Test {
  protected:
    WinePrograms()
        : home_(tmp_ / "home"),
          environment_({{"HOME", home_.native()},
                        {"XDG_DATA_HOME", std::nullopt},
                        {"XDG_CONFIG_HOME", (tmp_ / "config").native()}}),
          steam_(test_support::make_steam_client(home_ / ".local" / "share" / "Steam",
                                                 home_ / "Games" / "SteamLibrary")),
          loader_(tmp_ / "wine" / "bin" / "wine64-preloader"),
          prefix_(make_prefix(tmp_ / "prefix")) {
        fs::create_directories(loader_.parent_path());
        fs::copy_file(test_support::binary_dir() + "/tests/walkora_idle_program", loader_);
        fs::permissions(loader_, fs::perms::owner_all);
        // The system reports a running program by its resolved path, and the tests compare with
        // that. The file must exist to be resolved, so this comes after the copy.
        loader_ = fs::canonical(loader_);
    }

    // The file that runs is the loader each time, while argv is free to name something else first.
    // That is how a case can show the command line Wine leaves, in which the game has taken the
    // loader's place.
    std::unique_ptr<test_support::ChildProcess> start(std::vector<std::string> argv,
                                                      std::vector<std::string> environment) {
        // Added last, and also to an empty list: the default prefix is looked for below HOME, and
        // one case depends on a similar name standing ahead of it.
        environment.push_back("HOME=" + home_.native());
        auto child =
            std::make_unique<test_support::ChildProcess>(loader_.native(), argv, environment);
        // The spawn returns once the program is switched, a moment before the
        // system has put its command line in place.
        const std::string command_line = "/proc/" + std::to_string(child->pid()) + "/cmdline";
        // Waits at most about five seconds for a command line that is not empty. Running out of
        // time is not reported here; the checks of the caller then fail.
        for (int i = 0;
             i < 500 && base::read_small_file(command_line, 1 << 20).value_or("").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return child;
    }

    // Looks at the one process through the real process source. The entry found belongs to the
    // local list, so it is copied before the list goes away.
    static std::optional<platform::ProcessInfo> seen(const test_support::ChildProcess& child) {
        platform::ProcessList list(platform::system_process_source());
        const std::uint32_t pids[] = {static_cast<std::uint32_t>(child.pid())};
        list.refresh(pids);
        const platform::ProcessInfo* info = list.find(pids[0]);
        return info ? std::optional(*info) : std::nullopt;
    }

    // Built in this order: home_, loader_ and prefix_ are derived from tmp_, and the environment
    // and the Steam client need home_.
    test_support::TempDir tmp_;
    fs::path home_;
    test_support::ScopedEnvironment environment_;
    test_support::SteamClient steam_;
    fs::path loader_;
    fs::path prefix_;
};

TEST_F(WinePrograms, AWineProcessIsTheWindowsProgramItRuns) {
    // A game installed inside the prefix, and a Proton prefix.
    const fs::path in_prefix = prefix_ / "drive_c" / "Games" / "Game.exe";
    fs::create_directories(in_prefix.parent_path());
    fs::copy_file(steam_.game, in_prefix);
    const fs::path compat = tmp_ / "compatdata" / "4000";
    make_prefix(compat / "pfx");
    // The default prefix, used by the cases that set neither WINEPREFIX nor
    // STEAM_COMPAT_DATA_PATH.
    make_prefix(home_ / ".wine");

    const std::string wineprefix = "WINEPREFIX=" + prefix_.native();
    // Each row pairs a command line and an environment with the Linux file they must lead to.
    // Paths of the loaders are passed over until a Windows path turns up, and its drive is
    // followed through the prefix's dosdevices link. In the last row HOMEBREW_PREFIX begins with
    // HOME and stands before it, so a search that compared only the start of a name would take the
    // wrong folder.
    const struct {
        const char* label;
        std::vector<std::string> argv;
        std::vector<std::string> environment;
        fs::path program;
    } cases[] = {
        {"a Steam game on the z: drive",
         {loader_.native(), z_drive(steam_.game)},
         {wineprefix},
         steam_.game},
        {"the command line Wine leaves, with arguments",
         {z_drive(steam_.game), "-windowed"},
         {wineprefix},
         steam_.game},
        {"the c: drive of the prefix, behind the loaders' own paths",
         {loader_.native(), "/opt/wine/bin/wine64", "C:\\Games\\Game.exe"},
         {wineprefix},
         fs::canonical(in_prefix)},
        {"a lower-case drive and forward slashes",
         {loader_.native(), "c:/Games/Game.exe"},
         {wineprefix},
         fs::canonical(in_prefix)},
        {"Proton's prefix from the compatibility data folder",
         {loader_.native(), z_drive(steam_.game)},
         {"STEAM_COMPAT_DATA_PATH=" + compat.native()},
         steam_.game},
        {"the default prefix in the home folder",
         {loader_.native(), z_drive(steam_.game)},
         {},
         steam_.game},
        {"the home folder behind variables whose names start the same",
         {loader_.native(), z_drive(steam_.game)},
         {"HOMEBREW_PREFIX=/home/linuxbrew/.linuxbrew"},
         steam_.game},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto child = start(c.argv, c.environment);
        const auto info = seen(*child);
        ASSERT_TRUE(info);
        // The name comes from the Windows program too, although the process that runs is the
        // wine64-preloader file.
        EXPECT_EQ(info->name, "Game.exe");
        EXPECT_EQ(info->executable, c.program);
    }
}

TEST_F(WinePrograms, AProgramThatCannotBeToldKeepsTheLoader) {
    // A folder of the c: drive that leads out of the prefix.
    const fs::path outside = tmp_ / "outside";
    fs::create_directories(outside);
    // A real game lies at the far end of both ways out of the drive. The refusal is therefore
    // about leaving the drive, not about a file that does not exist.
    fs::copy_file(steam_.game, outside / "Game.exe");
    fs::create_directories(prefix_ / "drive_c" / "Games");
    fs::create_directory_symlink(outside, prefix_ / "drive_c" / "Games" / "Out");
    // An environment past what is read of it.
    std::vector<std::string> oversized{"WINEPREFIX=" + prefix_.native()};
    // The padding comes to 300,000 bytes, in pieces because Linux limits a single string to 128
    // KiB. WINEPREFIX stands first, so it would be found in the part that is read; a cut-off
    // environment must not be used even so.
    for (int i = 0; i < 3; ++i)
        oversized.push_back("PAD" + std::to_string(i) + "=" + std::string(100000, 'x'));

    const std::string wineprefix = "WINEPREFIX=" + prefix_.native();
    // The climb would work as a plain path: two steps up from drive_c is the temporary folder,
    // where "outside" holds a game. No default prefix is made in this test, so a row with an
    // unusable WINEPREFIX has nothing to fall back on.
    const struct {
        const char* label;
        std::vector<std::string> argv;
        std::vector<std::string> environment;
    } cases[] = {
        {"a link out of the drive", {loader_.native(), "C:\\Games\\Out\\Game.exe"}, {wineprefix}},
        {"a climb out of the drive",
         {loader_.native(), "C:\\..\\..\\outside\\Game.exe"},
         {wineprefix}},
        {"a drive without a dosdevices link", {loader_.native(), "D:\\Game.exe"}, {wineprefix}},
        {"a prefix without dosdevices",
         {loader_.native(), z_drive(steam_.game)},
         {"WINEPREFIX=" + (tmp_ / "no prefix").native()}},
        {"a relative prefix", {loader_.native(), z_drive(steam_.game)}, {"WINEPREFIX=prefix"}},
        {"an environment that cannot be read", {loader_.native(), z_drive(steam_.game)}, oversized},
        {"a file that is not there", {loader_.native(), "C:\\Games\\Missing.exe"}, {wineprefix}},
        {"a path without a drive", {loader_.native(), "Game.exe"}, {wineprefix}},
        {"only loaders", {loader_.native()}, {wineprefix}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto child = start(c.argv, c.environment);
        const auto info = seen(*child);
        ASSERT_TRUE(info);
        // The process is still listed, as the loader under its own name and path; not knowing the
        // game must not hide it.
        EXPECT_EQ(info->name, "wine64-preloader");
        EXPECT_EQ(info->executable, loader_);
    }
}

TEST_F(WinePrograms, AProcessWhoseCommandLineIsNotInPlaceYetIsAskedAgain) {
    // Linux ends each entry of a command line or environment with a zero byte. It is added as a
    // one-character string, because appending the literal "\0" would add nothing.
    const std::string environment = "WINEPREFIX=" + prefix_.native() + std::string(1, '\0');
    const std::string game = z_drive(steam_.game) + std::string(1, '\0');
    // Only the empty command line counts as still starting and worth another look. The loader
    // alone is a finished answer without a game, so asking again would bring nothing new.
    const struct {
        const char* label;
        std::string command_line;
        bool starting;
        std::optional<fs::path> file;
    } cases[] = {
        {"the command line still empty", "", true, std::nullopt},
        {"the loader alone", loader_.native() + std::string(1, '\0'), false, std::nullopt},
        {"the command line in place", loader_.native() + std::string(1, '\0') + game, false,
         steam_.game},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Called directly with text, because a real process is in the first state for too short a
        // time to be caught reliably.
        const platform::WineProgram program = platform::wine_program(c.command_line, environment);
        EXPECT_EQ(program.starting, c.starting);
        EXPECT_EQ(program.file, c.file);
    }
}

TEST_F(WinePrograms, AProtonGameIsRecognisedLikeTheGameItself) {
    const ll::SharedLauncherScan scan = ll::make_shared_launcher_scan();
    // The scan advances one step per call. These four run ahead of the sampling so that the Steam
    // library is known when the process is looked up.
    for (int i = 0; i < 4; ++i) ll::scan_step_task(scan);

    // The compatibility folder named here is never created, so the z: drive can only be followed
    // through the prefix in WINEPREFIX.
    const auto child = start(
        {loader_.native(), z_drive(steam_.game)},
        {"STEAM_COMPAT_DATA_PATH=" + (tmp_ / "compat").native(), "WINEPREFIX=" + prefix_.native()});
    const auto pid = static_cast<std::uint32_t>(child->pid());
    // Everything but the windows and the foreground comes from the system; those two are replaced
    // so that the test needs no display.
    EvidenceSources sources = EvidenceSources::system();
    sources.visible_pids = [pid] { return std::optional(std::vector<std::uint32_t>{pid}); };
    sources.foreground = [pid] { return pid; };

    const auto sample = process_evidence::scan_and_sample_task(scan, false, sources);
    ASSERT_TRUE(sample) << sample.error();
    ASSERT_EQ(sample->processes.size(), 1u);
    const ProcessEvidence& process = sample->processes.front();
    EXPECT_EQ(process.process_name, "Game.exe");

    // The same record and identity as the file seen directly.
    const auto direct = application_metadata::read_executable_metadata(steam_.game);
    ASSERT_TRUE(direct);
    // Compares the whole record, so anything the Wine detour added, lost or renamed would show.
    // The two fields after it make sure that both sides are not merely empty alike.
    EXPECT_EQ(process.metadata, *direct);
    EXPECT_EQ(process.metadata.product, "Example Game");
    EXPECT_EQ(process.metadata.publisher, "Example Studio");
    EXPECT_EQ(application_metadata::application_identity(process.metadata),
              application_metadata::application_identity(*direct));

    // Its Steam package, by the library the Linux client lists.
    ASSERT_TRUE(process.evidence);
    // The strong kind, not just the package: under Wine the game's own file is still matched as
    // the one Steam launches.
    EXPECT_EQ(process.evidence->kind, ll::steam_launch_executable);
    EXPECT_EQ(process.evidence->steam_app_id, steam_.appid);
    EXPECT_EQ(process.evidence->title, "Example Game");
}

}  // namespace wine_programs_test
}  // namespace
}  // namespace process_evidence
