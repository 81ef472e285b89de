/*
 * Exercises the update staging folder on a real file system: naming its entries, cleaning it up,
 * removing and matching staged installers, searching for one that fits a release, and opening the
 * folder itself. The Staging helper gives a test its own temporary data folder and creates entries
 * of chosen ages, since the clean-up ranks candidates by last write time. A test fills the folder,
 * calls the staging code and compares the remaining tree or the returned error. Links, wrong file
 * types and near-miss names recur because this code deletes files and must not reach beyond its
 * own entries.
 */
#include "native-app/updates/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <vector>

#include "native-app/updates/updater_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace staging_test {

namespace fs = std::filesystem;
using update_fixture::write_file;
using updates::StagingCleanup;

constexpr std::string_view kInvalidFolder = "The update staging directory is invalid.";
constexpr std::string_view kInvalidEntry =
    "The update staging directory contains an invalid entry.";

// Every path under `root`, relative, folders with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> paths;
    // symlink_status looks at the root itself without following it. A missing root gives an empty
    // set here, where the iterator below would throw.
    if (!fs::exists(fs::symlink_status(root)))
        return paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(entry.path(), root).string();
        // is_directory follows links, so the second check keeps a link to a folder from being
        // listed as a real folder. The iterator does not descend into such links either.
        if (entry.is_directory() && !entry.is_symlink())
            rel += "/";
        paths.insert(rel);
    }
    return paths;
}

// A temporary data folder with an empty staging folder `updates` already inside it. The clean-up
// removes entries, so a test that compares several modes or cases builds a new instance for each.
struct Staging {
    test_support::TempDir dir;
    fs::path data() const { return dir.path(); }
    fs::path folder() const { return dir.path() / "updates"; }

    Staging() { fs::create_directories(folder()); }

    // An installer folder with its installer, last written `age` seconds ago.
    fs::path installer(const std::string& name, int age, std::string_view content = "exe") {
        fs::create_directories(folder() / name);
        const auto file = folder() / name / "Walkora Update.exe";
        write_file(file, content);
        // The age is set after the write, because writing the file would move its last write time
        // back to now.
        set_age(file, age);
        return file;
    }
    fs::path loose(const std::string& name, int age) {
        write_file(folder() / name, "x");
        set_age(folder() / name, age);
        return folder() / name;
    }
    static void set_age(const fs::path& path, int age) {
        // A larger age means an older file: 300 lies further in the past than 100. The tests keep
        // ages well apart, so the time that passes between two calls cannot change the ranking.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
    base::Status clean(const StagingCleanup& cleanup) {
        // Takes the data folder, not the staging folder; the callee finds `updates` below it.
        return updates::prepare_staging_directory(data(), cleanup);
    }
};

TEST(StagingNames, InstallerFolderNameRule) {
    // A valid name is the lower-case prefix followed by exactly four non-empty runs of ASCII
    // digits joined by single dashes. Folders in front of the name are ignored, but a trailing
    // slash is not. The bytes outside ASCII guard against digit checks that accept other scripts.
    const std::pair<const char*, bool> cases[] = {
        {"installer-5-4242-1800000000000-3", true},
        {"installer-0-0-0-0", true},
        {"/data/updates/installer-1-2-3-4", true},
        {"installer-", false},
        {"installer-1-2-3", false},
        {"installer-1-2-3-4-5", false},
        {"installer-1--3-4", false},
        {"installer-1-2-3-", false},
        {"installer-1-2-3-4a", false},
        {"installer-1-2-3-\xD9\xA4", false},  // an Arabic-Indic digit
        {"Installer-1-2-3-4", false},
        {"installer-1-2-3-4/", false},
        {"installer-1-2-3-4\xFF", false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(updates::is_installer_entry_name(name), ok) << name;

    // The id joins three numbers, and the leading 5 adds the fourth. That is why a generated
    // folder name passes the four-number rule; if either format changes, the clean-up no longer
    // recognises the folders made by the updater.
    const auto id = updates::stage_id(4242, 1'800'000'000'000, 3);
    EXPECT_EQ(id, "4242-1800000000000-3");
    EXPECT_EQ(updates::partial_file_name(5, id), ".5-4242-1800000000000-3.partial");
    EXPECT_EQ(updates::installer_folder_name(5, id), "installer-5-4242-1800000000000-3");
    EXPECT_TRUE(updates::is_installer_entry_name(updates::installer_folder_name(5, id)));
}

TEST(StagingCleanup, NoFolderAndAFolderThatIsNotOne) {
    for (const auto& cleanup : {StagingCleanup::full(), StagingCleanup::partials_only(),
                                StagingCleanup::keep_staged("x")}) {
        test_support::TempDir dir;
        // A missing folder leaves nothing to clean, so the call succeeds, and it must not create
        // the folder as a side effect.
        EXPECT_TRUE(updates::prepare_staging_directory(dir.path(), cleanup));
        EXPECT_FALSE(fs::exists(dir / "updates"));

        write_file(dir / "updates", "not a folder");
        EXPECT_EQ(updates::prepare_staging_directory(dir.path(), cleanup).error(), kInvalidFolder);

        // A link to a folder is not followed, and what it points at is untouched.
        test_support::TempDir other;
        fs::create_directories(other / "elsewhere");
        write_file(other / "elsewhere" / ".1-1-1-1.partial", "x");
        fs::create_directory_symlink(other / "elsewhere", other / "updates");
        EXPECT_EQ(updates::prepare_staging_directory(other.path(), cleanup).error(),
                  kInvalidFolder);
        EXPECT_TRUE(fs::exists(other / "elsewhere" / ".1-1-1-1.partial"));
    }
}

TEST(StagingCleanup, ModesKeepTheirShareOfTheFolder) {
    // Three installers of different ages, a partial download, a loose zip,
    // an installer folder that lost its installer and entries that are not
    // ours.
    const auto prepare = [](Staging& s) {
        // The ages run against the numbers in the names: installer 1 is the oldest and installer 3
        // the newest.
        s.installer("installer-1-1-1-1", 300);
        s.installer("installer-2-1-1-1", 200);
        s.installer("installer-3-1-1-1", 100);
        write_file(s.folder() / ".4-1-1-1.partial", "x");
        fs::create_directory(s.folder() / "installer-5-1-1-1");
        write_file(s.folder() / "notes.txt", "x");
        write_file(s.folder() / "SETUP.EXE", "x");
        write_file(s.folder() / "x.partial", "x");
        fs::create_directory(s.folder() / "installer-6-1-1");
    };
    // Near misses that survive in all three modes. SETUP.EXE has an upper-case extension,
    // x.partial lacks the leading dot and the numbers, and the last folder has three numbers where
    // four are needed.
    const std::set<std::string> foreign = {"notes.txt", "SETUP.EXE", "x.partial",
                                           "installer-6-1-1/"};
    // Adds the foreign entries to an expected tree, so each mode below states only what it keeps
    // of the updater's own entries.
    const auto with = [&](std::set<std::string> paths) {
        paths.insert(foreign.begin(), foreign.end());
        return paths;
    };
    const std::set<std::string> installer1 = {"installer-1-1-1-1/",
                                              "installer-1-1-1-1/Walkora Update.exe"};
    const std::set<std::string> installer2 = {"installer-2-1-1-1/",
                                              "installer-2-1-1-1/Walkora Update.exe"};
    const std::set<std::string> installer3 = {"installer-3-1-1-1/",
                                              "installer-3-1-1-1/Walkora Update.exe"};
    const auto join = [](std::initializer_list<std::set<std::string>> sets) {
        std::set<std::string> all;
        for (const auto& s : sets) all.insert(s.begin(), s.end());
        return all;
    };

    {
        Staging s;
        prepare(s);
        // Two candidates may stay after a full clean-up. By age, 100 and 200 are kept and 300 is
        // one too many.
        ASSERT_TRUE(s.clean(StagingCleanup::full()));
        // The oldest installer, the partial file and the empty folder go.
        EXPECT_EQ(tree(s.folder()), with(join({installer2, installer3})));
    }
    {
        Staging s;
        prepare(s);
        // Only the partial file goes in this mode. No installer is dropped for its age, and even
        // the installer folder without an installer is left alone.
        ASSERT_TRUE(s.clean(StagingCleanup::partials_only()));
        EXPECT_EQ(tree(s.folder()),
                  with(join({installer1, installer2, installer3, {"installer-5-1-1-1/"}})));
    }
    {
        Staging s;
        prepare(s);
        const auto keep = s.folder() / "installer-1-1-1-1" / "Walkora Update.exe";
        // The kept installer is the oldest one, age 300, so ranking by age alone would delete it.
        // It takes one of the two places whatever its age; the other goes to age 100, which pushes
        // out age 200.
        ASSERT_TRUE(s.clean(StagingCleanup::keep_staged(keep)));
        // The given one and the newest other one stay; the partial file and
        // the empty folder too.
        EXPECT_EQ(tree(s.folder()),
                  with(join({installer1, installer3, {".4-1-1-1.partial", "installer-5-1-1-1/"}})));
    }
}

TEST(StagingCleanup, LooseFilesCompeteAndLeftoverFoldersGoOnlyWhenEmpty) {
    Staging s;
    // Loose .exe, .zip and .pkg files share one ranking with the foldered installers. Ages 50 and
    // 200 stay, while 300 and 400 go. The folder of the removed installer is then empty and goes
    // with it; the one holding log.txt never had an installer, but its content keeps it.
    s.installer("installer-1-1-1-1", 300);
    s.loose("old.exe", 400);
    s.loose("new.zip", 50);
    s.loose("mid.pkg", 200);
    fs::create_directory(s.folder() / "installer-2-1-1-1");
    write_file(s.folder() / "installer-2-1-1-1" / "log.txt", "x");
    ASSERT_TRUE(s.clean(StagingCleanup::full()));
    EXPECT_EQ(tree(s.folder()), (std::set<std::string>{"new.zip", "mid.pkg", "installer-2-1-1-1/",
                                                       "installer-2-1-1-1/log.txt"}));
}

TEST(StagingCleanup, InvalidEntriesStopTheCleanup) {
    // Each case puts the wrong kind of entry under a name the clean-up treats as its own.
    // `prepare` runs on a fresh staging folder.
    struct Case {
        const char* name;
        std::function<void(Staging&)> prepare;
    };
    const std::vector<Case> cases = {
        {"a folder named like the installer",
         [](Staging& s) {
             fs::create_directories(s.folder() / "installer-1-1-1-1" / "Walkora Update.exe");
         }},
        {"an installer that is a link",
         [](Staging& s) {
             fs::create_directories(s.folder() / "installer-1-1-1-1");
             write_file(s.dir / "target", "x");
             fs::create_symlink(s.dir / "target",
                                s.folder() / "installer-1-1-1-1" / "Walkora Update.exe");
         }},
        {"an installer folder that is a file",
         [](Staging& s) { write_file(s.folder() / "installer-1-1-1-1", "x"); }},
        {"an installer folder that is a link",
         [](Staging& s) {
             fs::create_directories(s.dir / "elsewhere");
             write_file(s.dir / "elsewhere" / "Walkora Update.exe", "x");
             fs::create_directory_symlink(s.dir / "elsewhere", s.folder() / "installer-1-1-1-1");
         }},
        {"a partial file that is a folder",
         [](Staging& s) { fs::create_directory(s.folder() / ".1-1-1-1.partial"); }},
        {"a loose installer that is a folder",
         [](Staging& s) { fs::create_directory(s.folder() / "setup.exe"); }},
    };
    for (const auto& c : cases) {
        // All modes must refuse, even one that would not have removed the bad entry: partials_only
        // still checks installer folders, and keep_staged still checks partial files.
        for (const auto& cleanup : {StagingCleanup::full(), StagingCleanup::partials_only(),
                                    StagingCleanup::keep_staged("x")}) {
            Staging s;
            c.prepare(s);
            // The snapshot shows that a refused clean-up leaves the folder as it was.
            const auto before = tree(s.folder());
            const auto result = s.clean(cleanup);
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), kInvalidEntry) << c.name;
            EXPECT_EQ(tree(s.folder()), before) << c.name;
            // Only the case with a linked installer folder creates `elsewhere`. It lies outside
            // the staging folder, so the tree comparison above does not cover it and the link's
            // target is checked here.
            if (fs::exists(s.dir / "elsewhere")) {
                EXPECT_TRUE(fs::exists(s.dir / "elsewhere" / "Walkora Update.exe")) << c.name;
            }
        }
    }
}

TEST(StagedEntries, RemovalHoldsToStagedCandidates) {
    Staging s;
    const auto installer = s.installer("installer-1-1-1-1", 10);
    // The result is an error value: false means that the removal succeeded, true that it was
    // refused.
    EXPECT_FALSE(updates::remove_staged_entry(installer));
    EXPECT_FALSE(fs::exists(s.folder() / "installer-1-1-1-1"));  // the empty folder goes too
    EXPECT_FALSE(updates::remove_staged_entry(installer));       // not found counts as removed

    // A folder that still holds something stays.
    const auto other = s.installer("installer-2-1-1-1", 10);
    write_file(s.folder() / "installer-2-1-1-1" / "log.txt", "x");
    // Being unable to remove a non-empty folder is not an error. The call reports success and the
    // log file must still be there.
    EXPECT_FALSE(updates::remove_staged_entry(other));
    EXPECT_TRUE(fs::exists(s.folder() / "installer-2-1-1-1" / "log.txt"));

    // A loose file goes; a link or a folder in its place is refused.
    EXPECT_FALSE(updates::remove_staged_entry(s.loose("a.zip", 1)));
    EXPECT_FALSE(fs::exists(s.folder() / "a.zip"));
    write_file(s.dir / "target", "keep");
    fs::create_symlink(s.dir / "target", s.folder() / "b.exe");
    EXPECT_TRUE(updates::remove_staged_entry(s.folder() / "b.exe"));
    // exists follows the link, so this holds only when both the link and its target have survived.
    EXPECT_TRUE(fs::exists(s.folder() / "b.exe"));
    fs::create_directory(s.folder() / "c.pkg");
    EXPECT_TRUE(updates::remove_staged_entry(s.folder() / "c.pkg"));

    // An installer folder swapped for a link is not entered.
    fs::create_directories(s.dir / "elsewhere");
    write_file(s.dir / "elsewhere" / "Walkora Update.exe", "keep");
    fs::create_directory_symlink(s.dir / "elsewhere", s.folder() / "installer-3-1-1-1");
    // The last path component is a regular file here; only its parent is a link. Checking the file
    // alone would delete the one in `elsewhere`, so the folder has to be checked as well.
    EXPECT_TRUE(
        updates::remove_staged_entry(s.folder() / "installer-3-1-1-1" / "Walkora Update.exe"));
    EXPECT_TRUE(fs::exists(s.dir / "elsewhere" / "Walkora Update.exe"));

    // An installer path without a staging folder above it is refused.
    EXPECT_TRUE(updates::remove_staged_entry("installer-1-1-1-1/Walkora Update.exe"));
}

// Builds a release that exactly `content` satisfies, since length and digest are taken from those
// bytes. The expiry of 77 is just a recognisable value, used later to show that it is carried into
// the staged update.
updates::VerifiedRelease release_of(std::string_view content) {
    updates::VerifiedRelease release;
    release.manifest.version = "0.2.0";
    release.manifest.artifact_url = "https://downloads.walkora.invalid/a.exe";
    release.manifest.artifact_bytes = content.size();
    release.manifest.expires_at_ms = 77;
    release.artifact_sha256 = base::sha256(content);
    return release;
}

TEST(StagedEntries, MatchingChecksLengthAndDigest) {
    Staging s;
    const std::string content(200'000, 'w');  // more than one read
    const auto release = release_of(content);
    const auto file = s.installer("installer-1-1-1-1", 1, content);
    const auto staged = updates::staged_update_for(release, file);
    // The answer has three states: true for a match, false for something that is there but does
    // not match, and no value when the file is missing. Comparing with true or false also fails on
    // an empty result.
    EXPECT_EQ(updates::staged_installer_matches(staged), true);

    write_file(file, content + "x");
    EXPECT_EQ(updates::staged_installer_matches(staged), false);
    std::string changed = content;
    // One byte in the middle changes and the length stays at 200,000, so only the digest can
    // notice it.
    changed[100'000] = 'x';
    write_file(file, changed);
    EXPECT_EQ(updates::staged_installer_matches(staged), false);

    fs::remove(file);
    EXPECT_FALSE(updates::staged_installer_matches(staged).has_value());
    // The installer folder still exists after the file is removed, so a directory can take the
    // file's place. It counts as a mismatch, not as a missing file.
    fs::create_directory(file);
    EXPECT_EQ(updates::staged_installer_matches(staged), false);
}

TEST(StagedEntries, SearchFindsTheMatchingInstaller) {
    Staging s;
    const std::string content = "the signed installer";
    const auto release = release_of(content);
    // Both strings are 20 bytes long, so a search that compared only lengths would wrongly pick
    // this one.
    s.installer("installer-1-1-1-1", 1, "an older installer!!");  // same length, other bytes
    s.installer("installer-2-1-1", 1, content);                   // not an installer folder
    write_file(s.folder() / "Walkora Update.exe", content);       // loose, not searched
    EXPECT_FALSE(updates::find_staged_installer(s.folder(), release));

    const auto file = s.installer("installer-3-1-1-1", 1, content);
    const auto found = updates::find_staged_installer(s.folder(), release);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, updates::staged_update_for(release, file));
    EXPECT_EQ(found->expires_at_ms, 77u);

    // A recorded installer that still matches is kept; one that does not is
    // replaced by the search's answer.
    const auto recorded =
        updates::staged_update_for(release, s.installer("installer-4-1-1-1", 1, content));
    // installer-3 matches the release too at this point. Getting `recorded` back shows that the
    // recorded installer is checked before the folder is searched.
    EXPECT_EQ(updates::find_staged_installer_task(recorded, s.folder(), release), recorded);
    auto gone = recorded;
    gone.path = s.folder() / "installer-9-1-1-1" / "Walkora Update.exe";
    const auto replaced = updates::find_staged_installer_task(gone, s.folder(), release);
    ASSERT_TRUE(replaced);
    // installer-3 and installer-4 both match, so the test does not fix which one is found, only
    // that the missing path is not returned.
    EXPECT_NE(replaced->path, gone.path);

    // A missing staging folder gives no result and does not throw.
    EXPECT_FALSE(updates::find_staged_installer(s.dir / "absent", release));
}

TEST(StagingFolder, OpenCreatesOnlyAPlainFolder) {
    test_support::TempDir dir;
    // Missing parents are created along the way, and the second call below shows that an existing
    // folder is accepted.
    EXPECT_TRUE(updates::open_staging_directory(dir / "a" / "b" / "updates"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "updates"));
    EXPECT_TRUE(updates::open_staging_directory(dir / "a" / "b" / "updates"));

    fs::create_directory(dir / "target");
    fs::create_directory_symlink(dir / "target", dir / "link");
    // A link is refused even though it leads to a real folder. It gets the invalid-folder message,
    // while a file at the path or above it makes the creation fail with another one.
    EXPECT_EQ(updates::open_staging_directory(dir / "link").error(), kInvalidFolder);
    write_file(dir / "file", "x");
    EXPECT_EQ(updates::open_staging_directory(dir / "file").error(),
              "The update staging directory could not be created.");
    EXPECT_EQ(updates::open_staging_directory(dir / "file" / "updates").error(),
              "The update staging directory could not be created.");
}

}  // namespace staging_test
}  // namespace
