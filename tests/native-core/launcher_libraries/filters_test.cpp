/*
 * Checks how executable names are judged, from splitting a name into words up to filtering a
 * process by its metadata. Names are cut into lower-case words, helper names are recognised by
 * those words, host names add known interpreter programs to the helpers, and the process filter
 * applies these judgements to file name, product and description. A reference name can excuse some
 * helper words, which is why many cases come in pairs that differ only in the reference.
 */
#include "native-core/launcher_libraries/filters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native-core/application_metadata/metadata.hpp"

namespace {
namespace filters_test {

namespace ll = launcher_libraries;
using Words = std::vector<std::string>;

// Digits separate words and vanish, and a run of capitals gives its last letter to the word that
// follows, so UIHelper becomes ui and helper. Platform words go only from the end, and repeatedly:
// "Game Windows Win X" shrinks to game, while the win in MyGame-Win64-Shipping stays because
// shipping follows it.
TEST(NameWords, SplitsAtNonLettersAndCaseChangesAndDropsPlatformSuffixes) {
    // Some literals below are split in two because a hex escape takes in every hex digit after it:
    // written in one piece, the b would become part of the escape.
    const struct {
        const char* text;
        Words words;
    } cases[] = {
        {"UnityCrashHandler64", {"unity", "crash", "handler"}},
        {"MyGame_x64", {"my", "game"}},
        {"MyGame-Win64-Shipping", {"my", "game", "win", "shipping"}},
        {"gameLauncher", {"game", "launcher"}},
        {"UIHelper", {"ui", "helper"}},
        {"vc_redist", {"vc", "redist"}},
        {"Game Windows Win X", {"game"}},
        {"ÉCOLEÉté", {"école", "été"}},
        {"ΣΟΦΙΑ", {"σοφια"}},
        {"", {}},
        {"64 - 32!", {}},
        {"\xC2\xAA"
         "b",
         {"\xC2\xAA"
          "b"}},  // U+00AA is a letter
        {"a\xC2\xA9"
         "b",
         {"a", "b"}},  // U+00A9 is not
        {"a\xFF"
         "b",
         {"a", "b"}},  // a stray byte breaks
    };
    for (const auto& c : cases) EXPECT_EQ(ll::name_words(c.text), c.words) << c.text;
}

// Some words mark a helper wherever they stand, as in "Launcher Game"; others depend on position,
// so "Map Editor" is a helper and "Editor Tools" is not. A matching reference, compared without
// regard to case, excuses "Map Editor" and "Game Setup", but not the bare word Setup. For
// AcmeQuestEditor the reference QuestEditor matches only once the publisher Acme accounts for the
// leading word.
TEST(HelperNames, DecideByWordsReferenceAndPublisher) {
    using O = std::optional<std::string_view>;
    // Empty braces in the reference or publisher column mean that the value is absent, which is
    // different from an empty string.
    const struct {
        const char* text;
        O reference;
        O publisher;
        bool helper;
    } cases[] = {
        {"UnityCrashHandler64", {}, {}, true},
        {"EpicWebHelper", {}, {}, true},
        {"steamwebhelper", {}, {}, true},
        {"MyGame_x64", {}, {}, false},
        {"MyGame-Win64-Shipping", {}, {}, false},
        {"Launcher", {}, {}, true},
        {"GameLauncher", {}, {}, true},
        {"Launcher Game", {}, {}, true},
        {"Map Editor", {}, {}, true},
        {"Map Editor", "map editor", {}, false},
        {"Map Editor", "MAP EDITOR", {}, false},
        {"Editor Tools", {}, {}, false},
        {"vc_redist", {}, {}, true},
        {"Game Setup", {}, {}, true},
        {"Game Setup", "Game Setup", {}, false},
        {"SetupWizardGame", {}, {}, false},
        {"Setup", "Setup", {}, true},  // alone: the reference cannot save it
        {"AcmeQuestEditor", "QuestEditor", "Acme", false},
        {"AcmeQuestEditor", "QuestEditor", {}, true},
        {"EasyAntiCheat", {}, {}, true},
        {"Crashpad Handler", {}, {}, true},
        {"Dedicated Server", {}, {}, true},
        {"", {}, {}, false},
        {"123-456", {}, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ll::is_helper_executable_name(c.text, c.reference, c.publisher), c.helper)
            << c.text << " / " << c.reference.value_or("-") << " / " << c.publisher.value_or("-");
    }
}

TEST(HostNames, AreHostProgramsOrHelpers) {
    EXPECT_TRUE(ll::is_host_process_name("/games/x/javaw.exe", std::nullopt));
    EXPECT_TRUE(ll::is_host_process_name("/games/x/PowerShell.exe", std::nullopt));
    // The host name must match the whole stem. Cutting off digits, as the word splitter does,
    // would turn javaw2 into javaw and refuse a different program.
    EXPECT_FALSE(ll::is_host_process_name("/games/x/javaw2.exe", std::nullopt));
    EXPECT_TRUE(ll::is_host_process_name("/games/x/GameLauncher.exe", std::nullopt));
    EXPECT_TRUE(ll::is_host_process_name("/games/x/MapEditor.exe", std::nullopt));
    // The title equals the stem apart from case, which excuses the trailing editor word.
    EXPECT_FALSE(ll::is_host_process_name("/games/x/MapEditor.exe", "mapeditor"));
    // The title is compared whole, not by words.
    EXPECT_TRUE(ll::is_host_process_name("/games/x/MapEditor.exe", "Map Editor"));
    EXPECT_FALSE(ll::is_host_process_name("/games/x/Quest.exe", "Quest"));
    // A path that ends in a slash has no file name, so there is nothing to judge and the answer is
    // false.
    EXPECT_FALSE(ll::is_host_process_name("/games/x/", std::nullopt));
    // A name that is not valid UTF-8 is not taken for a host. The literal is split because the e
    // after the escape is itself a hex digit.
    EXPECT_FALSE(
        ll::is_host_process_name("/games/x/Qu\xFF"
                                 "est.exe",
                                 std::nullopt));
}

// Builds metadata with just the fields the filter cases vary; whatever is left out stays absent,
// so a refusal can be traced to the names passed in.
application_metadata::Metadata described(std::string executable,
                                         std::optional<std::string> product = std::nullopt,
                                         std::optional<std::string> publisher = std::nullopt,
                                         std::optional<std::string> description = std::nullopt) {
    application_metadata::Metadata m;
    m.executable = std::move(executable);
    m.product = std::move(product);
    m.publisher = std::move(publisher);
    m.description = std::move(description);
    return m;
}

TEST(ProcessFilter, RefusesHostsAndHelpersByFileProductOrDescription) {
    EXPECT_TRUE(ll::passes_helper_and_host_filters(described("Quest.exe")));
    // Every name here ends in the helper word editor, yet the process passes: the file stem and
    // the description agree, and the product matches them once the publisher Acme is discounted.
    EXPECT_TRUE(ll::passes_helper_and_host_filters(
        described("QuestEditor.exe", "AcmeQuestEditor", "Acme", "QuestEditor")));
    // A host program is refused by its file name even though its product looks like an ordinary
    // game.
    EXPECT_FALSE(ll::passes_helper_and_host_filters(described("python.exe", "Quest")));
    EXPECT_FALSE(ll::passes_helper_and_host_filters(described("UnityCrashHandler64.exe")));
    EXPECT_FALSE(ll::passes_helper_and_host_filters(described("Quest.exe", "Quest Launcher")));
    EXPECT_FALSE(
        ll::passes_helper_and_host_filters(described("Quest.exe", "Quest", {}, "Crash Reporter")));
    // The description may equal the file's own stem.
    EXPECT_TRUE(ll::passes_helper_and_host_filters(
        described("MapEditor.exe", std::nullopt, std::nullopt, "MapEditor")));
    // The same kind of description as in the case before, but the file is called Quest, so nothing
    // vouches for the editor word.
    EXPECT_FALSE(ll::passes_helper_and_host_filters(
        described("Quest.exe", std::nullopt, std::nullopt, "Map Editor")));
}

}  // namespace filters_test
}  // namespace
