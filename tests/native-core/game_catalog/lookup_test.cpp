// Lookup keys, the matching rule over an index, and the process-wide
// published index and status.
#include "native-core/game_catalog/lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
namespace lookup_test {

using game_catalog::CatalogEntry;
using game_catalog::CatalogIndex;
using game_catalog::CatalogKind;
using game_catalog::CatalogMatch;
using game_catalog::CatalogPlatform;
using game_catalog::GameCatalog;

// Goes through validate_catalog, so an entry that breaks the index's rules, such as an upper-case
// name, is missing from the result. If nothing is left, the check fails and an empty index is
// returned, so the empty optional is not dereferenced.
CatalogIndex index_of(std::vector<CatalogEntry> entries) {
    GameCatalog catalog;
    catalog.version = 1;
    catalog.entries = std::move(entries);
    auto index = game_catalog::validate_catalog(catalog);
    EXPECT_TRUE(index);
    return index ? std::move(*index) : CatalogIndex{};
}

CatalogEntry game(std::string name, std::string title) {
    return {.platform = CatalogPlatform::windows,
            .name = std::move(name),
            .title = std::move(title),
            .kind = CatalogKind::game};
}

// Runs first in this program: nothing is published yet.
TEST(CatalogLookup, NothingMatchesBeforeAnIndexIsPublished) {
    // The published index is process-wide, so this holds only while no earlier test has published
    // one.
    EXPECT_EQ(game_catalog::match_executable("C:\\Games\\game.exe"), std::nullopt);
}

// catalog_key brings a path to the form that catalog names have. A Windows path is lower-cased and
// gets forward slashes; a macOS path is also cut down to its application bundle.
TEST(CatalogLookup, KeysAreLowerCaseWithForwardSlashes) {
    struct Case {
        CatalogPlatform platform;
        std::string path;
        std::optional<std::string> key;
    };
    // The byte FF never occurs in UTF-8, so that path has no key. Of nested bundles the outer one
    // counts, which turns the path through B.app and C.app into "/a/b.app". A macOS path outside a
    // bundle has no key. C3 89 becoming C3 A9 shows lower-casing beyond ASCII.
    const Case cases[] = {
        {CatalogPlatform::windows, "C:\\Games\\Foo\\Game.exe", "c:/games/foo/game.exe"},
        {CatalogPlatform::windows,
         "D:\\\xC3\x89"
         "CRAN\\X.EXE",
         "d:/\xC3\xA9"
         "cran/x.exe"},
        {CatalogPlatform::windows, "C:\\bad\xFF.exe", std::nullopt},
        {CatalogPlatform::macos, "/Applications/Foo.app/Contents/MacOS/Foo",
         "/applications/foo.app"},
        {CatalogPlatform::macos, "/A/B.app/Contents/MacOS/x/C.app/Contents/MacOS/C", "/a/b.app"},
        {CatalogPlatform::macos, "/usr/bin/foo", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(game_catalog::catalog_key(c.platform, c.path), c.key);
    }
    // The file name is what follows the last slash, or the whole key when there is none.
    EXPECT_EQ(game_catalog::file_name_of("c:/games/foo/game.exe"), "game.exe");
    EXPECT_EQ(game_catalog::file_name_of("foo.app"), "foo.app");
}

// A name fits when it is the whole key or ends the key right after a slash. Among fitting path
// tails the longest wins, and entries that tie must agree on title and kind. A bare file name is
// weaker: it matches only if the entries filed under that file name all agree, even those whose
// folders do not fit.
TEST(CatalogLookup, MatchesByTailWithTheLongestNameWinning) {
    struct Case {
        const char* name;
        std::vector<CatalogEntry> entries;
        std::string key;
        std::optional<std::string> title;
    };
    // For "d:/x/game.exe" the entry "win64/game.exe" does not fit, yet its title C disagrees with
    // A, so the bare "game.exe" gives no match. "c:/xbin/game.exe" does end in the text
    // "bin/game.exe", but an "x" stands before it instead of a slash. Windows keys hold forward
    // slashes only, so "bin\game.exe" cannot fit one.
    const Case cases[] = {
        {"agreeing duplicates count as one pair",
         {game("game.exe", "A"), game("game.exe", "A")},
         "c:/x/game.exe",
         "A"},
        {"disagreeing file names match nothing",
         {game("game.exe", "A"), game("game.exe", "B")},
         "c:/x/game.exe",
         std::nullopt},
        {"a path tail matches although the file name is ambiguous",
         {game("game.exe", "A"), game("game.exe", "B"), game("win64/game.exe", "C")},
         "d:/x/win64/game.exe",
         "C"},
        {"the bare file name stays ambiguous",
         {game("game.exe", "A"), game("game.exe", "B"), game("win64/game.exe", "C")},
         "d:/x/game.exe",
         std::nullopt},
        {"a tail makes the bare name ambiguous too",
         {game("game.exe", "A"), game("win64/game.exe", "C")},
         "d:/x/game.exe",
         std::nullopt},
        {"the longer tail wins",
         {game("bin/game.exe", "A"), game("x/bin/game.exe", "B")},
         "c:/x/bin/game.exe",
         "B"},
        {"only the tail that fits",
         {game("bin/game.exe", "A"), game("x/bin/game.exe", "B")},
         "c:/y/bin/game.exe",
         "A"},
        {"the longest of three lengths",
         {game("x/bin/game.exe", "A"), game("y/x/bin/game.exe", "B")},
         "c:/y/x/bin/game.exe",
         "B"},
        {"a disagreeing tie is no match",
         {game("bin/game.exe", "A"), game("bin/game.exe", "B")},
         "c:/bin/game.exe",
         std::nullopt},
        {"the key must end with a slash and the name",
         {game("bin/game.exe", "A")},
         "c:/xbin/game.exe",
         std::nullopt},
        {"the whole key may be the name", {game("bin/game.exe", "A")}, "bin/game.exe", "A"},
        {"an unknown file name", {game("game.exe", "A")}, "c:/other.exe", std::nullopt},
        {"a backslash name never matches",
         {game("bin\\game.exe", "A")},
         "c:/bin/game.exe",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CatalogIndex index = index_of(c.entries);
        // lookup_entry gets a finished key, so the table's keys are already lower case with
        // forward slashes.
        const auto match = game_catalog::lookup_entry(index, CatalogPlatform::windows, c.key);
        EXPECT_EQ(match ? std::optional<std::string>(match->title) : std::nullopt, c.title);
    }

    // Title and kind make the pair: the same title as game and launcher
    // disagrees.
    const CatalogIndex kinds = index_of({game("run.exe", "R"),
                                         {.platform = CatalogPlatform::windows,
                                          .name = "run.exe",
                                          .title = "R",
                                          .kind = CatalogKind::launcher}});
    EXPECT_EQ(game_catalog::lookup_entry(kinds, CatalogPlatform::windows, "c:/run.exe"),
              std::nullopt);
    // Platforms never mix.
    EXPECT_EQ(game_catalog::lookup_entry(index_of({game("game.exe", "A")}), CatalogPlatform::macos,
                                         "game.exe"),
              std::nullopt);
}

TEST(CatalogLookup, MatchesExecutablesByThePublishedIndex) {
    services::publish_catalog(index_of({game("binaries/win64/lookup.exe", "Lookup"),
                                        {.platform = CatalogPlatform::windows,
                                         .name = "launch.exe",
                                         .title = "Launcher",
                                         .kind = CatalogKind::launcher}}));
    // The path becomes "c:/games/lookup/binaries/win64/lookup.exe", which ends in a slash and the
    // entry's name.
    EXPECT_EQ(game_catalog::match_executable("C:\\Games\\Lookup\\Binaries\\Win64\\Lookup.exe"),
              (CatalogMatch{.title = "Lookup", .kind = CatalogKind::game}));
    EXPECT_EQ(game_catalog::match_executable("D:\\Launch.EXE"),
              (CatalogMatch{.title = "Launcher", .kind = CatalogKind::launcher}));
    // The entry names its folders, so the file name alone is not enough.
    EXPECT_EQ(game_catalog::match_executable("C:\\Lookup.exe"), std::nullopt);
    // FF makes the path invalid UTF-8, so it gets no key and cannot match.
    EXPECT_EQ(game_catalog::match_executable("D:\\Launch\xFF.exe"), std::nullopt);

    // A newer index replaces the old one as a whole.
    services::publish_catalog(index_of({game("other.exe", "Other")}));
    EXPECT_EQ(game_catalog::match_executable("D:\\Launch.EXE"), std::nullopt);
    EXPECT_EQ(game_catalog::match_executable("E:\\other.exe")->title, "Other");
}

// A sentence is both kept for catalog_status() and written as one prefixed line; clearing it is
// silent.
TEST(CatalogLookup, StatusIsKeptAndEachSentenceGoesToStandardError) {
    testing::internal::CaptureStderr();
    services::set_catalog_status(std::string("Catalog could not be saved."));
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "Game catalog persistence: Catalog could not be saved.\n");
    EXPECT_EQ(services::catalog_status(), "Catalog could not be saved.");

    // GetCapturedStderr ended the first capture, so the second half has to start its own.
    testing::internal::CaptureStderr();
    // Besides testing the silent clear, this leaves no status behind in the process for later
    // tests.
    services::set_catalog_status(std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(services::catalog_status(), std::nullopt);
}

}  // namespace lookup_test
}  // namespace
