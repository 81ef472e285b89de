// The catalog document as the service sends it, and which of its entries
// the index takes.
#include "native-core/game_catalog/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace document_test {

using game_catalog::CatalogEntry;
using game_catalog::CatalogKind;
using game_catalog::CatalogPlatform;
using game_catalog::GameCatalog;
using game_catalog::IndexItem;

// A document with the four required scalars and the given entries, then
// `more` (further members, with a leading comma).
std::string document(const std::string& entries, const std::string& more = "") {
    // Both arguments are pasted in as raw JSON text, so a case can pass a malformed entry or
    // repeat a member, and empty `entries` gives the valid array [].
    return R"({"version":1,"source":"service","fetchedAt":1700000000,"attribution":"Data","entries":[)" +
           entries + "]" + more + "}";
}

// read_payload is all or nothing: one bad element empties the result, even beside good entries.
// The index is more lenient and merely skips an unusable entry. The table checks only whether a
// body is readable; the second half follows one body into a GameCatalog.
TEST(CatalogDocument, ReadsTheWholeDocumentOrNothing) {
    struct Case {
        const char* name;
        std::string body;
        bool readable;
    };
    const std::string entry = R"(["windows","game.exe","Game","game"])";
    // Leaving `aliases` out is fine but null is not, while a member of unknown name may be null.
    // The bad platform follows a good entry to show that it spoils the whole document. Version 256
    // is one more than the std::uint8_t that catalog_of takes can hold, so it must be refused
    // rather than wrap to 0.
    const Case cases[] = {
        {"no aliases", document(entry), true},
        {"aliases", document(entry, R"(,"aliases":[["Game",["g.exe","h.exe"]],["Other",[]]])"),
         true},
        {"extra members of any name", document(entry, R"(,"extra":{"a":[1]},"aliases2":null)"),
         true},
        {"white space after the value", document(entry) + " \n\t", true},
        {"no entries at all", document(""), true},
        {"aliases null", document(entry, R"(,"aliases":null)"), false},
        {"version 256",
         R"({"version":256,"source":"s","fetchedAt":1,"attribution":"a","entries":[]})", false},
        {"negative fetchedAt",
         R"({"version":1,"source":"s","fetchedAt":-1,"attribution":"a","entries":[]})", false},
        {"fetchedAt with a fraction",
         R"({"version":1,"source":"s","fetchedAt":1.5,"attribution":"a","entries":[]})", false},
        {"missing attribution", R"({"version":1,"source":"s","fetchedAt":1,"entries":[]})", false},
        {"member given twice", document(entry, R"(,"source":"again")"), false},
        {"entry of three", document(R"(["windows","game.exe","Game"])"), false},
        {"entry of five", document(R"(["windows","game.exe","Game","game","x"])"), false},
        {"unknown platform", document(entry + R"(,["linux","game","Game","game"])"), false},
        {"unknown kind", document(R"(["windows","game.exe","Game","tool"])"), false},
        {"entry as an object",
         document(R"({"platform":"windows","name":"game.exe","title":"Game","kind":"game"})"),
         false},
        {"alias as an object", document(entry, R"(,"aliases":[{"title":"Game","names":[]}])"),
         false},
        {"alias of three", document(entry, R"(,"aliases":[["Game",[],[]]])"), false},
        {"alias name not a string", document(entry, R"(,"aliases":[["Game",[1]]])"), false},
        {"text after the value", document(entry) + " x", false},
        {"document as an array", R"([1,"s",1,"a",[]])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(game_catalog::read_payload(c.body).has_value(), c.readable);
    }

    // The second entry differs from the first in platform and kind, so the check of entries[1]
    // covers the other word of each.
    const auto payload = game_catalog::read_payload(
        document(entry + R"(,["macos","Foo.app","Foo","launcher"])",
                 R"(,"aliases":[["Game",["g.exe","h.exe"]],["Other",[]]])"));
    ASSERT_TRUE(payload);
    // The tag and the check time are not part of the document; catalog_from takes them from the
    // caller. The tag keeps its double quotes.
    const GameCatalog catalog =
        game_catalog::catalog_from(*payload, std::string("\"v1\""), 1'800'000'000'000);
    EXPECT_EQ(catalog.version, 1);
    EXPECT_EQ(catalog.source, "service");
    EXPECT_EQ(catalog.fetched_at, 1'700'000'000u);
    EXPECT_EQ(catalog.attribution, "Data");
    EXPECT_EQ(catalog.etag, "\"v1\"");
    EXPECT_EQ(catalog.checked_at_ms, 1'800'000'000'000u);
    ASSERT_EQ(catalog.entries.size(), 2u);
    EXPECT_EQ(catalog.entries[1], (CatalogEntry{.platform = CatalogPlatform::macos,
                                                .name = "Foo.app",
                                                .title = "Foo",
                                                .kind = CatalogKind::launcher}));
    ASSERT_EQ(catalog.aliases.size(), 2u);
    EXPECT_EQ(catalog.aliases[0].names, (std::vector<std::string>{"g.exe", "h.exe"}));
    EXPECT_TRUE(catalog.aliases[1].names.empty());
}

// Sets just what the index tests need and leaves the other members at their defaults. Version 1
// yields an index; the last test passes 2 to get none.
GameCatalog catalog_of(std::vector<CatalogEntry> entries, std::uint8_t version = 1) {
    GameCatalog catalog;
    catalog.version = version;
    catalog.entries = std::move(entries);
    return catalog;
}

// The default title is valid, so in a case about names only the name can get the entry refused.
CatalogEntry windows(std::string name, std::string title = "Game") {
    return {.platform = CatalogPlatform::windows,
            .name = std::move(name),
            .title = std::move(title),
            .kind = CatalogKind::game};
}

TEST(CatalogIndex, SkipsEntriesThatCouldNeverMatch) {
    struct Case {
        const char* name;
        CatalogEntry entry;
        bool indexed;
    };
    // The limits are inclusive: 256 letters plus the four bytes of ".exe" make 260 and pass, 257
    // make 261 and fail. In UTF-8 "É" is C3 89 and "é" is C3 A9, so the case check cannot stop at
    // ASCII. Those literals are split after the escape because the "c" that follows would be read
    // as another hex digit. U+0085 is a control character that takes two bytes.
    const Case cases[] = {
        {"plain name", windows("game.exe"), true},
        {"path tail", windows("binaries/win64/game.exe"), true},
        {"name of 260 bytes", windows(std::string(256, 'a') + ".exe"), true},
        {"name of 261 bytes", windows(std::string(257, 'a') + ".exe"), false},
        {"empty name", windows(""), false},
        {"title of 160 bytes", windows("game.exe", std::string(160, 'T')), true},
        {"title of 161 bytes", windows("game.exe", std::string(161, 'T')), false},
        {"empty title", windows("game.exe", ""), false},
        {"upper case", windows("Game.exe"), false},
        {"upper case beyond ASCII",
         windows("\xC3\x89"
                 "cran.exe"),
         false},  // "Écran.exe"
        {"lower case beyond ASCII",
         windows("\xC3\xA9"
                 "cran.exe"),
         true},  // "écran.exe"
        {"parent folder", windows("../game.exe"), false},
        {"two dots inside", windows("a..b.exe"), false},
        {"leading slash", windows("/game.exe"), false},
        {"leading angle bracket", windows(">game.exe"), false},
        {"U+0085 in the name", windows("game\xC2\x85.exe"), false},
        {"U+0085 in the title", windows("game.exe", "Ga\xC2\x85me"), false},
        {"U+00A0 is no control character", windows("game\xC2\xA0.exe"), true},
        {"DEL in the name", windows("game\x7F.exe"), false},
        {"tab in the title", windows("game.exe", "Ga\tme"), false},
        {"backslash stays usable", windows("bin\\game.exe"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(game_catalog::is_usable_entry(c.entry), c.indexed);
        // A catalog whose only entry is unusable gives no index at all, so with one entry the
        // three functions must agree.
        const auto index = game_catalog::validate_catalog(catalog_of({c.entry}));
        EXPECT_EQ(index.has_value(), c.indexed);
        EXPECT_EQ(game_catalog::has_index(catalog_of({c.entry})), c.indexed);
    }
}

// Items are filed under platform and last path segment, so "binaries/win64/game.exe" is found
// under "game.exe". Each item keeps its full name, which leaves the folders available for
// matching.
TEST(CatalogIndex, KeysItemsByPlatformAndFileNameInDocumentOrder) {
    GameCatalog catalog = catalog_of({
        windows("game.exe", "A"),
        windows("Skipped.exe"),
        windows("binaries/win64/game.exe", "B"),
        windows("game.exe", "A"),
        {.platform = CatalogPlatform::macos,
         .name = "game.exe",
         .title = "Mac",
         .kind = CatalogKind::launcher},
    });
    // Building the index must not alter the catalog: the skipped entry and the duplicate stay in
    // it.
    const GameCatalog before = catalog;
    const auto index = game_catalog::validate_catalog(catalog);
    ASSERT_TRUE(index);
    EXPECT_EQ(catalog, before);
    // Five entries less the upper-case one make 4. Duplicates count, and size() counts items, not
    // the two keys they share.
    EXPECT_EQ(index->size(), 4u);

    const auto* items = index->find(CatalogPlatform::windows, "game.exe");
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(*items, (std::vector<IndexItem>{{"game.exe", "A", CatalogKind::game},
                                              {"binaries/win64/game.exe", "B", CatalogKind::game},
                                              {"game.exe", "A", CatalogKind::game}}));
    const auto* mac = index->find(CatalogPlatform::macos, "game.exe");
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(*mac, (std::vector<IndexItem>{{"game.exe", "Mac", CatalogKind::launcher}}));
    // The upper-case entry was dropped, not turned into lower case, so its lower-case key is
    // absent too.
    EXPECT_EQ(index->find(CatalogPlatform::windows, "skipped.exe"), nullptr);
    // find() takes a bare file name; a path tail is no key, even though an item ends with it.
    EXPECT_EQ(index->find(CatalogPlatform::windows, "win64/game.exe"), nullptr);
}

TEST(CatalogIndex, NoIndexForAnotherVersionOrOnlyUnusableEntries) {
    EXPECT_FALSE(game_catalog::validate_catalog(catalog_of({windows("game.exe")}, 2)));
    EXPECT_FALSE(game_catalog::has_index(catalog_of({windows("game.exe")}, 2)));
    EXPECT_FALSE(game_catalog::validate_catalog(catalog_of({})));

    // Ten unusable entries give no index, but they do not spoil a usable one added after them: the
    // index then holds just that one.
    std::vector<CatalogEntry> entries(10, windows("Upper.exe"));
    EXPECT_FALSE(game_catalog::validate_catalog(catalog_of(entries)));
    entries.push_back(windows("game.exe"));
    const auto index = game_catalog::validate_catalog(catalog_of(entries));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 1u);
}

}  // namespace document_test
}  // namespace
