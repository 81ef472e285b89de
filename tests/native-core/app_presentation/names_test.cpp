// Display names: the clean-up rules for names that executables give
// themselves, and the title of a running process.
#include "native-core/app_presentation/names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "native-core/application_metadata/riot.hpp"
#include "native-core/game_catalog/lookup.hpp"
#include "support/fake_signer.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_known_folders.hpp"

namespace app_presentation {
namespace {
namespace names_test {

namespace fs = std::filesystem;
using std::nullopt;

// One extension goes first, in any letter case, then at most one build suffix, and last the
// blanks, underscores and hyphens at both ends. " _Game_ .exe" becomes " _Game_ " and then "Game".
// If nothing is left, the original name comes back whole, extension included.
TEST(DisplayNames, BuildSuffixesAndExtensionsAreDropped) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // "-Shipping.exe" loses its extension, keeps the suffix because nothing stands before it, and
    // then loses the leading hyphen.
    const Case cases[] = {
        {"StarHarbor-Win64-Shipping.exe", "StarHarbor"},
        {"SH_x64.EXE", "SH"},
        {"-Shipping.exe", "Shipping"},  // nothing before the suffix: it stays
        {".exe", ".exe"},               // nothing left: the name unchanged
        {"__-.exe", "__-.exe"},
        {"Game-Win64", "Game"},
        {"Game-Shipping-Win64.exe", "Game-Shipping"},  // at most one suffix
        {"Game-shipping.exe", "Game-shipping"},        // suffixes are case-sensitive
        {"Game.exe.exe", "Game.exe"},
        {" _Game_ .exe", "Game"},
        {"Game", "Game"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_build_suffixes(c.name), c.expected) << c.name;
}

// A mark is removed without leaving a space, so "Star(TM)Harbor" closes up to "StarHarbor". White
// space is collapsed and trimmed as well, U+3000 included. A text made of marks alone becomes
// empty.
TEST(DisplayNames, TrademarkMarksGoAndWhiteSpaceCollapses) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Star Harbor\u2122 (R)", "Star Harbor"},
        {"\u2122", ""},
        {"Star(TM)Harbor\u00AE", "StarHarbor"},
        {"  A \u00A9\u3000 B ", "A B"},
        {"(Tm) X", "(Tm) X"},
        // One mark after the other: removing "(r)" last leaves a new "(R)".
        {"(R(r))", "(R)"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_trademarks(c.text), c.expected) << c.text;
}

// The product is tried first, then the description, then the file name. A candidate that is empty
// after clean-up, or generic like "Unreal Engine", gives way to the next one.
TEST(DisplayNames, TheBestCandidateIsChosenAndCollapsed) {
    struct Case {
        std::optional<std::string> product;
        std::optional<std::string> publisher;
        std::optional<std::string> description;
        std::string fallback;
        std::string expected;
    };
    // A publisher in front is cut off only when a separator follows: "Example Studio - Star
    // Harbor" is shortened, "Example Studio Launcher" is not. A final "Client" goes from "Example
    // Client" but stays where the publisher starts with the same word, as in "Riot Client". Joined
    // words are split from three upwards, so "ExampleGame" stays together, and a name that already
    // has a space is not split further.
    const Case cases[] = {
        {"Example Studio - Star Harbor", "Example Studio", nullopt, "x.exe", "Star Harbor"},
        {"EXAMPLE STUDIO: Star Harbor", "Example Studio\u2122", nullopt, "x.exe", "Star Harbor"},
        {"Example Studio Launcher", "Example Studio", nullopt, "x.exe", "Example Studio Launcher"},
        {"Example Studio", "Example Studio", nullopt, "x.exe", "Example Studio"},
        {"Ex", "Example", nullopt, "x.exe", "Ex"},
        // Lower-casing lengthens the capital dotted I: the publisher's length
        // ends inside it, so the product is kept whole.
        {"\xC4\xB0stanbul Racer", "i", nullopt, "x.exe", "\xC4\xB0stanbul Racer"},
        {"Star Harbor\u2122 (R)", nullopt, nullopt, "x.exe", "Star Harbor"},
        {"\u2122", nullopt, "Star Harbor", "x.exe", "Star Harbor"},
        {"\u2122", nullopt, nullopt, "SH_x64.EXE", "SH"},
        {"Unreal Engine", nullopt, "Star Harbor", "x.exe", "Star Harbor"},
        {"Game", nullopt, "Unity Player", "StarHarbor-Win64-Shipping.exe", "StarHarbor"},
        {nullopt, nullopt, nullopt, "Launcher.exe", "Launcher"},
        {"Riot Client", "Riot Games, Inc.", nullopt, "x.exe", "Riot Client"},
        {"Example Client", "Other Studio", nullopt, "x.exe", "Example"},
        {"Go Client", nullopt, nullopt, "x.exe", "Go Client"},
        {"StarClient", "Star Studio", nullopt, "x.exe", "Star Client"},
        {"Star-Client", nullopt, nullopt, "x.exe", "Star"},
        {"UnityClient", nullopt, nullopt, "x.exe", "UnityClient"},
        {"Example client", nullopt, nullopt, "x.exe", "Example client"},
        {"ExampleGameDeluxe", nullopt, nullopt, "x.exe", "Example Game Deluxe"},
        {"ExampleGame", nullopt, nullopt, "x.exe", "ExampleGame"},
        {"UIHelperTool", nullopt, nullopt, "x.exe", "UI Helper Tool"},
        {"Mk2GoTime", nullopt, nullopt, "x.exe", "Mk2 Go Time"},
        {"\xC3\x89"
         "coleDes\xC3\x89toiles",
         nullopt, nullopt, "x.exe",
         "\xC3\x89"
         "cole Des \xC3\x89toiles"},
        {"Example GameDeluxeEdition", nullopt, nullopt, "x.exe", "Example GameDeluxeEdition"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_display_name(c.product, c.publisher, c.description, c.fallback), c.expected)
            << c.product.value_or("(none)");

    // Without a process there is only the file name, and it goes through the same steps: the
    // extension and suffix go, then the words are split or a final "Client" is dropped.
    EXPECT_EQ(present_name_only("UIHelperTool-Win64-Shipping.exe"), "UI Helper Tool");
    EXPECT_EQ(present_name_only("ExampleClient.exe"), "Example");
}

// Letter case does not matter, and an empty or one-letter name counts as generic.
TEST(DisplayNames, GenericNamesAndWordBoundaries) {
    for (const char* name : {"", "a", "GAME", "Unreal Game", "unity player", "Game Client",
                             "BootstrapPackagedGame", "UnrealGame"})
        EXPECT_TRUE(is_generic_name(name)) << name;
    // The comparison is exact about spaces: a doubled or trailing one makes the name a different
    // one. Callers therefore need to collapse white space first. Two letters, as in "Go", are
    // enough for a name.
    for (const char* name : {"Games", "Go", "Unreal  Game", "game "})
        EXPECT_FALSE(is_generic_name(name)) << name;

    // The index is that of the character a new word would start with. At 1 the "I" stands inside a
    // run of capitals. At 2 the "H" is followed by a small letter, so it opens "Helper".
    const std::u32string ui = U"UIHelper";
    EXPECT_FALSE(is_word_boundary(ui, 1));
    EXPECT_TRUE(is_word_boundary(ui, 2));
    // The "B" comes after a hyphen, which already separates the words, so no further boundary is
    // reported.
    EXPECT_FALSE(is_word_boundary(U"A-B", 2));
    EXPECT_FALSE(is_word_boundary(U"a\u0661B", 2));  // an Arabic-Indic digit is no ASCII digit
    // The escape takes exactly four hex digits, so the "B" is a letter of its own. U+00AA counts
    // as a small letter, which makes the capital after it a boundary.
    EXPECT_TRUE(is_word_boundary(U"\u00AAB", 1));
    // Index 2 is the length of the text, one past its last character, and the answer is false.
    EXPECT_FALSE(is_word_boundary(U"AB", 2));
}

// Scripted processes over files in a temporary folder, and no Riot
// products.
class PresentProcess : public ::testing::Test {
  protected:
    // `tmp_` must be declared before `root_`, which is computed from it.
    PresentProcess() : root_(fs::canonical(tmp_.path())) {}

    // Writes plain text rather than an executable image, so the metadata title can only come from
    // the file's name.
    fs::path executable(const std::string& name) {
        std::ofstream(root_ / name) << "program";
        return root_ / name;
    }
    // The name and start time are what the caller believes about the pid. They are checked against
    // the scripted process and decide whether there is a title at all.
    std::optional<PresentedTitle> present(std::uint32_t pid, const std::string& name,
                                          std::uint64_t start_time) {
        return present_process(
            pid, name, start_time, processes_,
            application_metadata::RiotSources{&folders_, &signer_, &clock_, &cache_});
    }
    // The entries must pass validation, because the result is dereferenced at once. The catalogue
    // is handed to a service and not kept in a member, so nothing in this fixture takes it back
    // after the test.
    void publish(std::vector<game_catalog::CatalogEntry> entries) {
        game_catalog::GameCatalog catalog;
        catalog.version = 1;
        catalog.entries = std::move(entries);
        services::publish_catalog(*game_catalog::validate_catalog(catalog));
    }

    test_support::TempDir tmp_;
    fs::path root_;
    test_support::ScriptedProcesses processes_;
    test_support::TempKnownFolders folders_;
    test_support::FakeSigner signer_;
    base::FakeClock clock_;
    application_metadata::GuardedSignatureCache cache_;
};

TEST_F(PresentProcess, TheSameProcessGetsACatalogOrMetadataTitle) {
    // The catalogue names are in small letters and the files below are not, so a match has to
    // ignore case.
    publish({{.platform = game_catalog::CatalogPlatform::windows,
              .name = "starharbor-win64-shipping.exe",
              .title = "Star Harbor",
              .kind = game_catalog::CatalogKind::game},
             {.platform = game_catalog::CatalogPlatform::windows,
              .name = "hub-win64-shipping.exe",
              .title = "Hub",
              .kind = game_catalog::CatalogKind::launcher}});
    processes_.start(10, executable("StarHarbor-Win64-Shipping.exe"), 1000);
    // The cleaned file name is "Hub", the same text as the launcher entry's title. The expected
    // title source is what proves that the catalogue entry was passed over.
    processes_.start(11, executable("Hub-Win64-Shipping.exe"), 1000);
    processes_.start(12, executable("ExampleGameDeluxe.exe"), 1000);

    EXPECT_EQ(present(10, "StarHarbor-Win64-Shipping.exe", 1000),
              (PresentedTitle{"Star Harbor", TitleSource::Catalog}));
    // A launcher entry is no title.
    EXPECT_EQ(present(11, "Hub-Win64-Shipping.exe", 1000),
              (PresentedTitle{"Hub", TitleSource::Metadata}));
    // No catalogue entry has this name, so the title is the file name split into three words.
    EXPECT_EQ(present(12, "ExampleGameDeluxe.exe", 1000),
              (PresentedTitle{"Example Game Deluxe", TitleSource::Metadata}));
}

// The pid, name and start time must all match, and the executable must be known. Each check breaks
// one of these, so a pid that has been given to another program gets no title.
TEST_F(PresentProcess, AGoneOrReplacedProcessHasNoTitle) {
    processes_.start(10, executable("Game.exe"), 1000);
    // A process that is listed with its name and start time but without an executable.
    processes_.start(11, test_support::ScriptedProcess{"Hidden.exe", 1000, nullopt});
    EXPECT_EQ(present(10, "Game.exe", 999), nullopt);
    EXPECT_EQ(present(10, "Other.exe", 1000), nullopt);
    EXPECT_EQ(present(11, "Hidden.exe", 1000), nullopt);
    // Nothing was started under pid 12.
    EXPECT_EQ(present(12, "Game.exe", 1000), nullopt);
    fs::remove(root_ / "Game.exe");
    processes_.start(10, root_ / "Game\x01.exe", 1000);  // a name that gives no metadata
    EXPECT_EQ(present(10, "Game\x01.exe", 1000), nullopt);
}

}  // namespace names_test
}  // namespace
}  // namespace app_presentation
