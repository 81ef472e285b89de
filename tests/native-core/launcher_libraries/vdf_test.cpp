/*
 * Feeds small texts to the VDF tokenizer to pin down what it accepts, how it folds keys and where
 * its limits lie, then checks the reader that brings such text in from disk. A parsed text is a
 * top object or nothing, and each lookup searches one level, so the tests walk down a nested file
 * one call at a time. The last test joins the two halves: it reads a file through a link and
 * parses what came back. Both halves have the same limit of 262144 bytes, and each is tested at
 * the limit and one byte above it.
 */
#include "native-core/launcher_libraries/vdf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace {
namespace vdf_test {

namespace fs = std::filesystem;
using launcher_libraries::tokenize_vdf;
using launcher_libraries::vdf_object;
using launcher_libraries::vdf_string;
using launcher_libraries::VdfObject;

// Binary mode writes the bytes as given, which the size limits need. The stream closes on return,
// so the file is complete before a test reads it.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// `levels` objects nested below the top one, the innermost holding one string.
std::string nested(std::size_t levels) {
    std::string text;
    // nested(2) gives "k" {"k" {"leaf" "x"}}. Every level can reuse the key "k" because a key has
    // to be unique only within its own object.
    for (std::size_t i = 0; i < levels; ++i) text += "\"k\" {";
    text += "\"leaf\" \"x\"";
    for (std::size_t i = 0; i < levels; ++i) text += "}";
    return text;
}

constexpr std::string_view library_folders = R"("libraryfolders"
{
	"0"
	{
		"path"		"/games/steam"
		"apps"
		{
			"570"		"1024"
		}
	}
}
)";

TEST(Vdf, AcceptsAndRefusesWholeFiles) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The quotes and the space in "a" "" take 6 bytes, so a value of 262144 - 6 characters makes a
    // text of exactly 262144 bytes. The refused cases are mostly one small step from an accepted
    // one, such as 13 levels against 12, so that a failure points at one rule.
    const Case cases[] = {
        {"library folders", std::string(library_folders), true},
        {"empty file", "", true},
        {"only white space and a comment", " \t\r\n\u00a0\u2003// nothing here", true},
        {"one byte order mark", "\xEF\xBB\xBF\"a\" \"b\"", true},
        {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF\"a\" \"b\"", true},
        {"byte order mark after a token", "\"a\" \xEF\xBB\xBF\"b\"", false},
        {"empty key and value", "\"\" \"\"", true},
        {"comment to the end of a line", "// head\n\"a\" \"b\" // tail\n", true},
        {"lone slash", "\"a\" / \"b\"", false},
        {"raw line break inside a string", "\"a\" \"one\ntwo\"", true},
        {"12 levels below the top", nested(12), true},
        {"13 levels below the top", nested(13), false},
        {"unquoted value", "\"appid\" 1", false},
        {"include directive", "#include \"other.vdf\"\n\"a\" \"b\"", false},
        {"conditional suffix", "\"a\" \"b\" [$WIN32]", false},
        {"unknown escape", "\"a\" \"\\q\"", false},
        {"dangling backslash", "\"a\" \"b\\", false},
        {"unterminated string", "\"a\" \"b", false},
        {"key without a value", "\"a\"", false},
        {"brace as a key", "{ \"a\" \"b\" }", false},
        {"closing brace as a value", "\"a\" }", false},
        {"surplus closing brace", "\"a\" { } }", false},
        {"unclosed object", "\"a\" { \"b\" \"c\"", false},
        {"same key twice", "\"a\" \"1\" \"a\" \"2\"", false},
        {"same key in another case", "\"Name\" \"1\" \"name\" \"2\"", false},
        {"same key at different levels", "\"a\" { \"a\" \"1\" }", true},
        {"invalid UTF-8", "\"a\" \"\xC3\"", false},
        {"largest file", "\"a\" \"" + std::string(262144 - 6, 'x') + "\"", true},
        {"one byte too many", "\"a\" \"" + std::string(262145 - 6, 'x') + "\"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenize_vdf(c.text).has_value(), c.accepted) << c.name;
}

TEST(Vdf, EscapesAndKeyFolding) {
    // In a raw string the backslashes reach the tokenizer unchanged, so it has to resolve them
    // itself. They are read from left to right in pairs: \\n is an escaped backslash followed by
    // the letter n, while the \n after it is a line break.
    const auto file = tokenize_vdf(R"("AppState" { "AppID" "570" "Name" "Dota \"2\"\t\\n\n" })");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 1u);
    EXPECT_TRUE(file->contains("appstate"));  // stored lower-cased
    const VdfObject* app = vdf_object(*file, "AppState");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(vdf_string(*app, "appid"), "570");
    EXPECT_EQ(vdf_string(*app, "APPID"), "570");
    EXPECT_EQ(vdf_string(*app, "name"), "Dota \"2\"\t\\n\n");  // values keep their case
    // Each lookup gives only its own kind.
    EXPECT_FALSE(vdf_string(*file, "appstate"));
    // The key exists, but it holds a string, so asking for an object gives null just as a missing
    // key does.
    EXPECT_EQ(vdf_object(*app, "appid"), nullptr);
    EXPECT_FALSE(vdf_string(*app, "missing"));
    EXPECT_EQ(vdf_object(*app, "missing"), nullptr);
}

TEST(Vdf, OnlyAsciiCapitalsFold) {
    // The first key is stored as "Äpfel": P, F, E and L fold, but the Ä does not. If it did, both
    // keys would be "äpfel" and the text would be refused for a duplicate.
    const auto file = tokenize_vdf("\"ÄPFEL\" \"x\" \"äpfel\" \"y\"");
    ASSERT_TRUE(file);  // "Ä" and "ä" stay distinct keys
    EXPECT_EQ(vdf_string(*file, "Äpfel"), "x");
    EXPECT_EQ(vdf_string(*file, "äPFEL"), "y");
}

TEST(Vdf, ParseStopsBeforeAClosingBrace) {
    // A token's first character tells its kind: "sa" is the string "a", while "}" is the brace
    // itself.
    const std::vector<launcher_libraries::VdfToken> tokens = {"sa", "sb", "}", "sc", "sd"};
    std::size_t position = 0;
    const auto object = launcher_libraries::parse_vdf_object(tokens, position, 0);
    ASSERT_TRUE(object);
    // The position stops on the brace at index 2 and leaves it to the caller, which alone knows
    // whether an object is open there. "sc" and "sd" stay unread.
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(vdf_string(*object, "a"), "b");
    // The position is passed by reference and has moved, so it is reset. The same tokens then fail
    // at depth 13, the depth that is refused in whole files too.
    position = 0;
    EXPECT_FALSE(launcher_libraries::parse_vdf_object(tokens, position, 13));
}

TEST(SmallTextFile, ReadsRegularFilesThroughLinks) {
    test_support::TempDir dir;
    write_file(dir / "libraryfolders.vdf", library_folders);
    write_file(dir / "largest", std::string(262144, 'x'));
    write_file(dir / "too_large", std::string(262145, 'x'));
    // The byte 0xFF occurs nowhere in valid UTF-8.
    write_file(dir / "not_utf8", "\"a\" \"\xFF\"");
    fs::create_symlink(dir / "libraryfolders.vdf", dir / "link.vdf");
    fs::create_symlink(dir / "absent", dir / "dangling");
    fs::create_directory(dir / "folder");
    // The mode lets the owner read and write, so the FIFO is not refused for lack of permission.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const auto linked = launcher_libraries::read_small_text_file(dir / "link.vdf");
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, library_folders);
    const auto file = tokenize_vdf(*linked);
    ASSERT_TRUE(file);
    const VdfObject* folders = vdf_object(*file, "libraryfolders");
    ASSERT_NE(folders, nullptr);
    const VdfObject* first = vdf_object(*folders, "0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vdf_string(*first, "path"), "/games/steam");

    EXPECT_EQ(launcher_libraries::read_small_text_file(dir / "largest")->size(), 262144u);
    // Refused without a read: a FIFO would otherwise block the scan.
    for (const char* name : {"too_large", "not_utf8", "dangling", "absent", "folder", "fifo"})
        EXPECT_FALSE(launcher_libraries::read_small_text_file(dir / name)) << name;
}

}  // namespace vdf_test
}  // namespace
