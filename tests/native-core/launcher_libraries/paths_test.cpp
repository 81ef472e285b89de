/*
 * Checks how a relative path from a manifest is joined to an install folder and which titles are
 * kept. The join cases run against a small real directory tree with links, because acceptance
 * depends on where a path resolves as well as on how it is written. The title cases need no files
 * and test length and control characters.
 */
#include "native-core/launcher_libraries/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace {
namespace paths_test {

namespace fs = std::filesystem;
using launcher_libraries::accept_title;
using launcher_libraries::join_inside;

// Counts copies of the text, not bytes: 80 copies of a two-byte character give 160 bytes.
std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

class JoinInside : public ::testing::Test {
  protected:
    JoinInside() {
        fs::create_directories(base() / "bin");
        fs::create_directories(dir_ / "outside");
        std::ofstream(base() / "bin" / "game.exe") << "x";
        std::ofstream(dir_ / "outside" / "tool.exe") << "x";
        // Lies beside the game folder and exists, so the cases that climb out with ".." cannot be
        // refused merely for a target that is not there. Its name also begins with "game", which a
        // plain text prefix check would take for inside.
        std::ofstream(dir_ / "game2.exe") << "x";
        // One link leads out of the game folder and the other back into it, which separates
        // judging the resolved target from refusing links altogether.
        fs::create_directory_symlink(dir_ / "outside", base() / "escape");
        fs::create_directory_symlink(base() / "bin", base() / "inner");
    }
    fs::path base() const { return dir_ / "game"; }

    test_support::TempDir dir_;
};

TEST_F(JoinInside, JoinsOrdinaryNamesOnly) {
    // The accepted spellings all lead to this one file, so a single canonical path serves as the
    // expected result, including the one reached through the inner link.
    const fs::path game = fs::canonical(base() / "bin" / "game.exe");
    struct Case {
        const char* relative;
        bool joins;
    };
    const Case cases[] = {
        {"bin/game.exe", true},
        {"bin\\game.exe", true},
        {"inner/game.exe", true},  // a link that stays inside
        {"bin/../bin/game.exe", false},
        {"./bin/game.exe", false},
        {"bin/./game.exe", false},
        {"..\\game2.exe", false},
        {"/bin/game.exe", false},
        {"\\bin\\game.exe", false},
        {"C:\\Windows\\notepad.exe", false},
        {"bin/game.exe:stream", false},
        {"bin//game.exe", false},
        {"bin\\/game.exe", false},
        {"bin/", false},
        {"bin/game.exe/", false},
        {"", false},
        {"bin/missing.exe", false},  // canonicalisation needs the target
        {"escape/tool.exe", false},  // a link inside that resolves outside
        {"bin/../../game2.exe", false},
    };
    for (const Case& c : cases) {
        const auto joined = join_inside(base(), c.relative);
        EXPECT_EQ(joined.has_value(), c.joins) << c.relative;
        if (joined) {
            EXPECT_EQ(*joined, game) << c.relative;
        }
    }
}

TEST_F(JoinInside, RefusesAMissingBaseAndAnEmbeddedNul) {
    EXPECT_FALSE(join_inside(dir_ / "absent", "bin/game.exe"));
    // The explicit length of 6 keeps the NUL and what follows in the view. Without it the text
    // would end at "bin", a folder that exists, and the case would test something else.
    EXPECT_FALSE(join_inside(base(), std::string_view("bin\0/x", 6)));
    // Inside means component-wise: "game" is not inside "gam".
    fs::create_directory_symlink(dir_ / "game", dir_ / "gam_link");
    // The base is itself a link. The file resolves to a place under "game", so it counts as inside
    // only if the base is resolved as well before the two are compared.
    EXPECT_TRUE(join_inside(dir_ / "gam_link", "bin/game.exe"));
}

// The limit is 160 bytes, not characters: 80 two-byte letters just fit, and one more x makes 161
// bytes with only 81 characters. Control characters are refused in the C1 range too, while the
// no-break space next to that range is kept.
TEST(AcceptTitle, KeepsOnlyShortPrintableTitles) {
    struct Case {
        std::optional<std::string> title;
        bool accepted;
    };
    const Case cases[] = {
        {"Dota 2", true},
        {"  Leading blanks", true},
        {std::string(160, 'x'), true},
        {std::string(161, 'x'), false},
        {repeat("é", 80), true},  // 160 bytes, 80 characters
        {repeat("é", 80) + "x", false},
        {"", false},
        {std::nullopt, false},
        {"Tab\there", false},
        {"Delete\x7F", false},
        {"C1 \xC2\x85 control", false},
        {"No-break \xC2\xA0 space", true},
    };
    for (const Case& c : cases) {
        const auto accepted = accept_title(c.title);
        EXPECT_EQ(accepted.has_value(), c.accepted) << c.title.value_or("<none>");
        if (accepted) {
            EXPECT_EQ(*accepted, *c.title);  // never trimmed or changed
        }
    }
}

}  // namespace paths_test
}  // namespace
