/*
 * Checks how launch rows are read from an appinfo file, using files that a builder assembles byte
 * by byte. Faults fall into two groups: one in the file's layout yields no rows at all, while one
 * inside an entry loses only that entry, since its size field still leads to the next. Most of
 * these cases run for each of the three format versions; the version with a string table gets
 * extra ones. The later tests cover the rules for launches, names and strings, several of them
 * with a value at the limit and one just past it.
 */
#include "native-core/launcher_libraries/appinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/appinfo_builder.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace appinfo_test {

namespace fs = std::filesystem;
namespace ll = launcher_libraries;
using ll::SteamAppLaunch;

using test_support::app;
using test_support::AppinfoBuilder;
using test_support::Launch;
using test_support::le32;
using test_support::le64;

// Builds the data of one acceptable entry. The top object is left open, so a test can append nodes
// with + and they become its members; extra is handed to the app builder instead.
std::string game(AppinfoBuilder& b, std::string_view exe = "game.exe",
                 std::string_view extra = "") {
    return app(b, "game", "A Game", {{.key = "0", .executable = std::string(exe)}}, extra);
}

// The ids asked for. Tests use 11 and 99 for entries that nobody wants.
const std::set<std::uint32_t> wanted = {10, 20, 30};

std::vector<SteamAppLaunch> rows_of(std::string_view file) {
    return ll::parse_appinfo_launches(file, wanted);
}

// The expected row; the default name is the one game() writes.
SteamAppLaunch row(std::uint32_t appid, std::string exe,
                   std::optional<std::string> name = "A Game") {
    return {.appid = appid, .executable = std::move(exe), .name = std::move(name)};
}

// Carries the format's magic number as its parameter, so each TEST_P below runs once per version.
class EveryVersion : public ::testing::TestWithParam<std::uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Appinfo, EveryVersion,
                         ::testing::Values(ll::appinfo_magic_27, ll::appinfo_magic_28,
                                           ll::appinfo_magic_29));

TEST_P(EveryVersion, ReadsWindowsLaunchesOfWantedGames) {
    AppinfoBuilder b(GetParam());
    // Yields two rows: the linux launch is left out, and a launch without a type counts. Paths
    // come back as written, with either kind of slash.
    b.entry(10, app(b, "game", "Dota 2",
                    {{.key = "0", .executable = "bin/win64/dota2.exe"},
                     {.key = "1", .executable = "dota2.sh", .oslist = "linux"},
                     {.key = "2", .executable = "bin\\tools.exe", .type = std::nullopt}}));
    b.entry(11, game(b, "not_wanted.exe"));
    // The app type decides, and its case does not matter: Tool gives no row, while Game below
    // passes as game does.
    b.entry(20, app(b, "Tool", "An Editor", {{.key = "0", .executable = "editor.exe"}}));
    b.entry(30, app(b, "Game", "Upper Case", {{.key = "0", .executable = "upper.exe"}}));
    EXPECT_EQ(rows_of(b.file()),
              (std::vector<SteamAppLaunch>{row(10, "bin/win64/dota2.exe", "Dota 2"),
                                           row(10, "bin\\tools.exe", "Dota 2"),
                                           row(30, "upper.exe", "Upper Case")}));
}

// Every fault below comes after a good wanted entry: rows already read are
// dropped with the file.
TEST_P(EveryVersion, RefusesTheWholeFileOnALayoutFault) {
    const std::uint32_t magic = GetParam();
    AppinfoBuilder b(magic);
    b.entry(10, game(b));
    const std::string file = b.file();
    // The unchanged file must give its row first; otherwise the empty results below would prove
    // nothing.
    ASSERT_EQ(rows_of(file).size(), 1u);
    // Works on a copy of the builder, so each case adds its bytes to the same good start and none
    // sees those of another.
    const auto with = [&](std::string_view bytes, bool terminated = true) {
        return AppinfoBuilder(b).raw(bytes).file(terminated);
    };
    // One byte less than an entry's fixed header, for a size field that is honest about its bytes
    // but too small to be valid.
    const std::string header_less = std::string(b.header_bytes() - 1, '\0');

    struct Case {
        const char* name;
        std::string file;
    };
    std::vector<Case> cases = {
        {"magic below version 27", le32(ll::appinfo_magic_27 - 1) + file.substr(4)},
        {"magic above version 29", le32(ll::appinfo_magic_29 + 1) + file.substr(4)},
        {"seven bytes", file.substr(0, 7)},
        {"no terminating app id", b.file(false)},
        {"app id cut short", with("\x14\x00", false)},
        {"size field cut short", with(le32(20) + "\x01\x00", false)},
        {"entry size below its header",
         with(le32(20) + le32(static_cast<std::uint32_t>(header_less.size())) + header_less)},
        {"entry running past the region", with(le32(20) + le32(0xFFFFFFFF))},
        {"unwanted entry running past the region", with(le32(99) + le32(1000))},
    };
    // Only this version keeps its keys in a string table, found through a 64-bit offset in bytes 8
    // to 15.
    if (magic == ll::appinfo_magic_29) {
        const auto with_offset = [&](std::uint64_t at) {
            return file.substr(0, 8) + le64(at) + file.substr(16);
        };
        // Reads the little-endian offset from its highest byte, 15, down to 8. Bytes 40 01
        // followed by zeros (in hex) give 0x140.
        const std::uint64_t table_at = [&] {
            std::uint64_t at = 0;
            for (int k = 7; k >= 0; --k)
                at = (at << 8) | static_cast<unsigned char>(file[8 + static_cast<std::size_t>(k)]);
            return at;
        }();
        std::string more_strings = file;
        // Changes just the low byte of the count, which is enough while the builder has few keys
        // and no carry is needed.
        more_strings[static_cast<std::size_t>(table_at)] += 1;  // one string more than present
        std::string fewer_strings = file;
        fewer_strings[static_cast<std::size_t>(table_at)] -= 1;  // one string left over
        // The table holding `count` strings: the builder's keys, then empty ones.
        const auto table_of = [&](std::uint32_t count) {
            const std::size_t at = static_cast<std::size_t>(table_at);
            // One byte holds the present count as long as the builder has fewer than 256 keys.
            // With 9 keys and a wanted count of 500000, 499991 NULs are appended, each of them an
            // empty string.
            const auto present = static_cast<unsigned char>(file[at]);
            return file.substr(0, at) + le32(count) + file.substr(at + 4) +
                   std::string(count - present, '\0');
        };
        // The largest allowed count is still read, so the next case fails for its count and not
        // for the way the table was padded.
        ASSERT_EQ(rows_of(table_of(ll::max_appinfo_strings)).size(), 1u);
        cases.push_back({"count above 500000", table_of(ll::max_appinfo_strings + 1)});
        // Offsets 8 and 15 point into the 16 bytes before the entries, where no table can start.
        cases.push_back({"table offset 8", with_offset(8)});
        cases.push_back({"table offset 15", with_offset(15)});
        cases.push_back({"table offset equal to the length", with_offset(file.size())});
        cases.push_back({"table offset far past the end", with_offset(~std::uint64_t{0})});
        // Three bytes cannot hold the 4-byte count that opens the table.
        cases.push_back({"table of three bytes", with_offset(file.size() - 3)});
        cases.push_back({"fifteen bytes", file.substr(0, 15)});
        cases.push_back({"byte after the table", file + "x"});
        cases.push_back({"last string without its NUL", file.substr(0, file.size() - 1)});
        cases.push_back({"count above the strings", more_strings});
        cases.push_back({"count below the strings", fewer_strings});
        cases.push_back({"string of invalid UTF-8", file + "\xFF"});
    }
    for (const Case& c : cases) EXPECT_TRUE(rows_of(c.file).empty()) << c.name;
}

TEST_P(EveryVersion, SkipsOnlyTheFaultyEntry) {
    AppinfoBuilder b(GetParam());
    // Nested objects below the entry's top object.
    const auto chain = [&](std::size_t levels) {
        // Wraps one leaf from the inside out: chain(2) is n1 holding n0 holding the leaf.
        std::string body = b.text("leaf", "x");
        for (std::size_t i = 0; i < levels; ++i) body = b.object("n" + std::to_string(i), body);
        return body;
    };
    // `count` more nodes, in groups of 500 so that few keys are needed.
    const auto filler = [&](std::size_t count) {
        std::string body;
        for (std::size_t group = 0; count > 0; ++group) {
            // The group object is a node too, hence the one held back. A count of 1200 becomes
            // groups of 500, 500 and 200 nodes; a count of 1 is an empty object.
            const std::size_t members = std::min<std::size_t>(count - 1, 499);
            std::string inner;
            for (std::size_t i = 0; i < members; ++i)
                inner += b.other(2, "f" + std::to_string(i), 4);
            body += b.object("g" + std::to_string(group), inner);
            count -= members + 1;
        }
        return body;
    };
    const auto with_nodes = [&](std::size_t total) {
        // The builder counts nodes across everything it has built, so the nodes of this game are
        // the difference. The count has to be taken before game() runs, and again before the
        // filler adds its own.
        const std::size_t before = b.nodes();
        const std::string body = game(b);
        return body + filler(total - (b.nodes() - before));
    };
    // Padding string nodes that bring the entry's size field to `size`.
    const auto sized = [&](std::size_t size) {
        std::string body = game(b);
        // The size field covers the header and the data, and the last byte is kept for the marker
        // that closes the top object.
        std::size_t need = size - b.header_bytes() - body.size() - 1;
        for (std::size_t i = 0; need > 0; ++i) {
            const std::string k = b.key("p" + std::to_string(i));
            // What a padding node costs besides its text: the type byte, the encoded key and the
            // NUL after the value. The key's length differs between versions, so it is measured.
            const std::size_t overhead = 2 + k.size();
            std::size_t chunk = std::min<std::size_t>(60000, need - overhead);
            // A rest below 32 bytes might not hold another node. With need 60016 and overhead 6, a
            // chunk of 60000 would leave 10; cutting it to 59968 leaves 42, which the next node
            // fills with 6 + 36. Without this, need - overhead could wrap around.
            if (need - overhead - chunk != 0 && need - overhead - chunk < 32)
                chunk -= 32;
            body += b.text("p" + std::to_string(i), std::string(chunk, 'x'));
            need -= overhead + chunk;
        }
        return body;
    };

    struct Case {
        const char* name;
        std::string body;
        bool read;
    };
    // The bodies here share one builder, so all their keys are known to it before the loop copies
    // it. Limits come in pairs, the last accepted value and the first refused. Keys are compared
    // without regard to case, so Extra and extra collide.
    const Case cases[] = {
        {"objects 16 deep", game(b, "game.exe", chain(16)), true},
        {"objects 17 deep", game(b, "game.exe", chain(17)), false},
        {"50000 nodes", with_nodes(50000), true},
        {"50001 nodes", with_nodes(50001), false},
        {"2 MiB", sized(2097152), true},
        {"2 MiB and one byte", sized(2097153), false},
        {"repeated key", game(b) + b.text("extra", "1") + b.text("extra", "2"), false},
        {"repeated key in another case", game(b) + b.text("Extra", "1") + b.text("extra", "2"),
         false},
        {"empty key", game(b) + b.text("", "1"), false},
        {"key of 256 bytes", game(b) + b.text(std::string(256, 'k'), "1"), true},
        {"key of 257 bytes", game(b) + b.text(std::string(257, 'k'), "1"), false},
        {"key with a tab", game(b) + b.text("a\tb", "1"), false},
        {"key with U+0085", game(b) + b.text("a\xC2\x85", "1"), false},
        {"value of invalid UTF-8", game(b) + b.text("v", "\xC3\x28"), false},
        {"string of 65536 bytes", game(b) + b.text("v", std::string(65536, 'x')), true},
        {"string of 65537 bytes", game(b) + b.text("v", std::string(65537, 'x')), false},
        {"every value width",
         game(b) + b.other(3, "a", 4) + b.other(4, "b", 4) + b.other(6, "c", 4) +
             b.other(7, "d", 8) + b.other(10, "e", 8),
         true},
        {"unknown type 5", game(b) + b.other(5, "a", 4), false},
        {"unknown type 9", game(b) + b.other(9, "a", 8), false},
    };
    for (const Case& c : cases) {
        // Copying b keeps its keys, which the bodies refer to by table index in version 29. The
        // overlong and otherwise bad keys are then in each of these tables, and still only the
        // entry that uses one is lost.
        AppinfoBuilder file(b);
        // The good entry 20 comes after the tested one, so its row shows that reading went on at
        // the right place.
        file.entry(10, c.body).entry(20, game(b, "next.exe"));
        const auto rows = rows_of(file.file());
        std::vector<SteamAppLaunch> expected;
        if (c.read)
            expected.push_back(row(10, "game.exe"));
        expected.push_back(row(20, "next.exe"));
        EXPECT_EQ(rows, expected) << c.name;
    }
}

TEST_P(EveryVersion, EntryDataMustEndAtTheEntryEnd) {
    AppinfoBuilder b(GetParam());
    const std::string body = game(b) + '\x08';  // closed, then one byte left in the entry
    const std::string header(b.header_bytes(), '\0');
    // Frames the data by hand with a zeroed header, because entry() would close the top object and
    // make the ending correct.
    const auto raw_entry = [&](std::uint32_t appid, std::string_view data) {
        const std::string all = header + std::string(data);
        return le32(appid) + le32(static_cast<std::uint32_t>(all.size())) + all;
    };
    const std::string unclosed = game(b);  // the top object never closed
    // Entry 10 has a byte too many and entry 20 ends too early. Both declare their true size, so
    // the reader can step over them to entry 30.
    b.raw(raw_entry(10, body + "x")).raw(raw_entry(20, unclosed)).entry(30, game(b, "ok.exe"));
    EXPECT_EQ(rows_of(b.file()), std::vector<SteamAppLaunch>{row(30, "ok.exe")});
}

TEST(Appinfo, LaunchEntryRules) {
    struct Case {
        const char* name;
        std::vector<Launch> launches;
        std::vector<std::string> executables;
    };
    // The type ignores case, so Default counts as default does, but the name in oslist does not:
    // Windows is no match. An executable that is empty, over 1024 bytes or holds a control
    // character costs only its launch.
    const Case cases[] = {
        {"type option1", {{.key = "0", .executable = "a.exe", .type = "option1"}}, {}},
        {"type Default", {{.key = "0", .executable = "a.exe", .type = "Default"}}, {"a.exe"}},
        {"no type", {{.key = "0", .executable = "a.exe", .type = std::nullopt}}, {"a.exe"}},
        {"macos, windows",
         {{.key = "0", .executable = "a.exe", .oslist = "macos, windows"}},
         {"a.exe"}},
        {"Windows", {{.key = "0", .executable = "a.exe", .oslist = "Windows"}}, {}},
        {"linux", {{.key = "0", .executable = "a.exe", .oslist = "linux"}}, {}},
        {"empty executable", {{.key = "0", .executable = ""}}, {}},
        {"executable of 1024 bytes",
         {{.key = "0", .executable = std::string(1024, 'e')}},
         {std::string(1024, 'e')}},
        {"executable of 1025 bytes", {{.key = "0", .executable = std::string(1025, 'e')}}, {}},
        {"executable with a tab", {{.key = "0", .executable = "a\tb.exe"}}, {}},
        {"key order",
         {{.key = "2", .executable = "two.exe"}, {.key = "10", .executable = "ten.exe"}},
         {"ten.exe", "two.exe"}},
    };
    // Compares the order too: launch keys sort as text and not as numbers, which puts 10 before 2
    // whatever their order in the file.
    for (const Case& c : cases) {
        AppinfoBuilder b(ll::appinfo_magic_28);
        b.entry(10, app(b, "game", "A Game", c.launches));
        std::vector<std::string> executables;
        for (const auto& r : rows_of(b.file())) executables.push_back(r.executable);
        EXPECT_EQ(executables, c.executables) << c.name;
    }
}

TEST(Appinfo, TypeAndNameOfTheApp) {
    struct Case {
        std::string type;
        std::string name;
        bool rows;
        std::optional<std::string> kept_name;
    };
    // A name that is empty, longer than 160 bytes or holds a control character is dropped while
    // the row stays. Leading spaces are kept. The type must match as a whole, so games is refused.
    const Case cases[] = {
        {"game", "  Spaced", true, "  Spaced"},
        {"GAME", std::string(160, 'n'), true, std::string(160, 'n')},
        {"game", std::string(161, 'n'), true, std::nullopt},
        {"game", "", true, std::nullopt},
        {"game", "Tab\tName", true, std::nullopt},
        {"tool", "Editor", false, std::nullopt},
        {"dlc", "Extra", false, std::nullopt},
        {"games", "Plural", false, std::nullopt},
    };
    for (const Case& c : cases) {
        AppinfoBuilder b(ll::appinfo_magic_29);
        b.entry(10, app(b, c.type, c.name, {{.key = "0", .executable = "a.exe"}}));
        const auto rows = rows_of(b.file());
        // Stops here on a wrong count, since rows[0] below needs a row to exist.
        ASSERT_EQ(rows.size(), c.rows ? 1u : 0u) << c.type;
        if (c.rows) {
            EXPECT_EQ(rows[0].name, c.kept_name) << c.name;
        }
    }
}

TEST(Appinfo, ReadsAFileThroughALinkAndRefusesOthers) {
    test_support::TempDir dir;
    AppinfoBuilder b(ll::appinfo_magic_29);
    b.entry(10, game(b));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "appinfo.vdf", std::ios::binary) << b.file();
    fs::create_symlink(dir / "appinfo.vdf", dir / "link.vdf");
    fs::create_directory(dir / "folder");
    EXPECT_EQ(ll::read_appinfo_launches(dir / "link.vdf", wanted),
              std::vector<SteamAppLaunch>{row(10, "game.exe")});
    // With no wanted ids a good file gives no rows. A folder or an absent path also gives an empty
    // list, not an error.
    EXPECT_TRUE(ll::read_appinfo_launches(dir / "link.vdf", {}).empty());
    EXPECT_TRUE(ll::read_appinfo_launches(dir / "folder", wanted).empty());
    EXPECT_TRUE(ll::read_appinfo_launches(dir / "absent", wanted).empty());
}

TEST(Appinfo, StringRule) {
    struct Case {
        std::string data;
        std::optional<std::string> text;
        std::size_t position;
    };
    // The explicit lengths keep the embedded NULs, which a plain literal would cut off. The
    // 65536-byte limit leaves out the terminator, so the longest string moves the cursor by 65537.
    const Case cases[] = {
        {std::string("abc\0rest", 8), "abc", 4},
        {std::string("\0", 1), "", 1},
        {"no terminator", std::nullopt, 0},
        {std::string("\xFF\0", 2), std::nullopt, 0},
        {std::string(65536, 'x') + '\0', std::string(65536, 'x'), 65537},
        {std::string(65537, 'x') + '\0', std::nullopt, 0},
    };
    for (const Case& c : cases) {
        ll::ByteCursor cursor{c.data, 0};
        EXPECT_EQ(ll::read_nul_string(cursor), c.text);
        // After a success the cursor stands just past the NUL, 4 for abc; after a failure it has
        // not moved.
        EXPECT_EQ(cursor.position, c.position);
    }
}

TEST(Appinfo, OsListAndControlCharacters) {
    // The list is split at commas and each item trimmed, of a tab or U+00A0 too, then compared
    // whole and by case. So windows64 fails, and a semicolon separates nothing.
    for (const char* yes : {"windows", "macos, windows", " windows ", "linux,windows,macos",
                            "windows,", "\u00a0windows\t"})
        EXPECT_TRUE(ll::oslist_has_windows(yes)) << yes;
    for (const char* no : {"", "Windows", "linux", "win dows", "windows64", "macos;windows"})
        EXPECT_FALSE(ll::oslist_has_windows(no)) << no;

    // Covers U+0001 to U+001F, U+007F and the range U+0080 to U+009F, which UTF-8 writes as C2 80
    // to C2 9F.
    for (const char* yes : {"\x01", "a\x1F", "\x7F", "\xC2\x80", "x\xC2\x9Fy", "\n"})
        EXPECT_TRUE(ll::has_control_character(yes)) << yes;
    // C2 A0 is U+00A0, just past that range. The others hold bytes such as 80 and 8B inside longer
    // characters, so the check has to go by code point and not by byte.
    for (const char* no : {"", "plain", "\xC2\xA0", "\xC3\x80", "\xE2\x80\x8B", " ~"})
        EXPECT_FALSE(ll::has_control_character(no)) << no;
}

}  // namespace appinfo_test
}  // namespace
