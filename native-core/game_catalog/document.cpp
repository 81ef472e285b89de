/*
 * Reads a downloaded catalog, turns it into a `GameCatalog` and builds the lookup by platform and
 * file name. The body passes through `read_payload`, whose record descriptions fix the accepted
 * JSON shape, then `catalog_from`, which adds the etag and the check time, and `validate_catalog`,
 * which indexes the entries. Unusable entries are skipped one by one, while a wrong version or a
 * catalog with no usable entry gives no index at all. `has_index` reaches the same verdict without
 * building anything.
 */
#include "native-core/game_catalog/document.hpp"

#include <algorithm>

#include "native-core/base/text.hpp"

namespace game_catalog {

namespace {

// A document may be as large as the largest download; the body is capped
// before it gets here. Members the program ignores may nest, within reason.
constexpr strict_json::Limits kDocumentLimits{.max_bytes = 8'388'608, .max_depth = 128};

// Whether valid UTF-8 text holds a C0 or C1 control character or DEL.
bool has_control_character(std::string_view text) {
    // The scan goes byte by byte: U+0085, for example, is 0xC2 0x85 and is caught by the pair
    // test, while 0xC2 0xA9 (U+00A9) passes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

}  // namespace

// These spellings are repeated in `parse_platform` and in the JSON enumeration below; change them
// together or text written by one is refused by another.
std::string_view platform_text(CatalogPlatform platform) {
    return platform == CatalogPlatform::macos ? "macos" : "windows";
}

std::string_view kind_text(CatalogKind kind) {
    return kind == CatalogKind::launcher ? "launcher" : "game";
}

// Compared byte for byte, so "Windows" with a capital gives nothing.
std::optional<CatalogPlatform> parse_platform(std::string_view text) {
    if (text == "windows")
        return CatalogPlatform::windows;
    if (text == "macos")
        return CatalogPlatform::macos;
    return std::nullopt;
}

std::optional<CatalogKind> parse_kind(std::string_view text) {
    if (text == "game")
        return CatalogKind::game;
    if (text == "launcher")
        return CatalogKind::launcher;
    return std::nullopt;
}

strict_json::Enum<CatalogPlatform> json_enum(strict_json::Tag<CatalogPlatform>) {
    return {{CatalogPlatform::windows, "windows"}, {CatalogPlatform::macos, "macos"}};
}

strict_json::Enum<CatalogKind> json_enum(strict_json::Tag<CatalogKind>) {
    return {{CatalogKind::game, "game"}, {CatalogKind::launcher, "launcher"}};
}

// Entries come as bare arrays, so the order of the fields is the wire order: platform, name,
// title, kind, as in ["windows", "abc/game.exe", "Abc", "game"]. Swapping two of the text fields
// would still parse, with the values in the wrong members.
strict_json::Record<CatalogEntry> json_record(strict_json::Tag<CatalogEntry>) {
    return strict_json::Record<CatalogEntry>("CatalogEntry",
                                             {.array_form = strict_json::ArrayForm::only})
        .field("platform", &CatalogEntry::platform)
        .field("name", &CatalogEntry::name)
        .field("title", &CatalogEntry::title)
        .field("kind", &CatalogEntry::kind);
}

// An array as well: the title first, then its names.
strict_json::Record<CatalogAlias> json_record(strict_json::Tag<CatalogAlias>) {
    return strict_json::Record<CatalogAlias>("CatalogAlias",
                                             {.array_form = strict_json::ArrayForm::only})
        .field("title", &CatalogAlias::title)
        .field("names", &CatalogAlias::names);
}

// The outer document must be an object, matched by member name. `aliases` alone may be missing;
// leaving out any other member makes the read fail.
strict_json::Record<Payload> json_record(strict_json::Tag<Payload>) {
    return strict_json::Record<Payload>("Payload", {.array_form = strict_json::ArrayForm::refused})
        .field("version", &Payload::version)
        .field("source", &Payload::source)
        .field("fetchedAt", &Payload::fetched_at)
        .field("attribution", &Payload::attribution)
        .field("entries", &Payload::entries)
        .field("aliases", &Payload::aliases, strict_json::Presence::optional);
}

// Checks only the form. The version and the individual entries are judged later, by
// `validate_catalog`.
base::Result<Payload> read_payload(std::string_view body) {
    return strict_json::read<Payload>(body, kDocumentLimits);
}

// Takes the payload by value so that its texts and lists can be moved rather than copied.
GameCatalog catalog_from(Payload payload, std::optional<std::string> etag,
                         std::uint64_t checked_at_ms) {
    return GameCatalog{.version = payload.version,
                       .etag = std::move(etag),
                       .checked_at_ms = checked_at_ms,
                       .source = std::move(payload.source),
                       .fetched_at = payload.fetched_at,
                       .attribution = std::move(payload.attribution),
                       .entries = std::move(payload.entries),
                       .aliases = std::move(payload.aliases)};
}

// "abc/bin/game.exe" gives "game.exe", and a name without a slash is returned whole. The result is
// a view into `name` and must not outlive it.
std::string_view file_name_of(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool is_usable_entry(const CatalogEntry& entry) {
    const std::string_view name = entry.name;
    const std::string_view title = entry.title;
    // Limits count bytes, not characters, so a name in a non-Latin script reaches them with fewer
    // letters.
    if (name.empty() || name.size() > kMaxNameBytes || has_control_character(name))
        return false;
    if (title.empty() || title.size() > kMaxTitleBytes || has_control_character(title))
        return false;
    if (name.front() == '/' || name.front() == '>')
        return false;
    // Refuses two dots in a row anywhere, so "abc/../game.exe" and "game..exe" are both left out.
    if (name.find("..") != std::string_view::npos)
        return false;
    // A name with a capital letter is a mistake in the catalog: lookup keys
    // are lower case, so it is left out rather than folded. Text that is
    // not UTF-8 never equals its lower-case form either.
    return base::is_valid_utf8(name) && base::to_lower_full(name) == name;
}

// The pointer leads into the index itself, so it is good only while that index lives. Keys were
// stored as lower-case text and nothing is folded here: the caller passes the file name in lower
// case.
const std::vector<IndexItem>* CatalogIndex::find(CatalogPlatform platform,
                                                 std::string_view file_name) const {
    const Map& map = by_platform_[static_cast<std::size_t>(platform)];
    const auto found = map.find(file_name);
    return found == map.end() ? nullptr : &found->second;
}

std::optional<CatalogIndex> validate_catalog(const GameCatalog& catalog) {
    if (catalog.version != kCatalogVersion)
        return std::nullopt;
    CatalogIndex index;
    for (const CatalogEntry& entry : catalog.entries) {
        if (!is_usable_entry(entry))
            continue;
        auto& map = index.by_platform_[static_cast<std::size_t>(entry.platform)];
        const std::string_view file_name = file_name_of(entry.name);
        // Searching with the view first means that a key string is allocated only for a file name
        // not seen before.
        auto found = map.find(file_name);
        if (found == map.end())
            found = map.emplace(std::string(file_name), std::vector<IndexItem>{}).first;
        // Entries sharing a file name are kept side by side in catalog order: "abc/game.exe" and
        // "xyz/game.exe" both land under "game.exe", and duplicates are not merged.
        found->second.push_back({.name = entry.name, .title = entry.title, .kind = entry.kind});
        // Counts the indexed entries, not the distinct file names.
        ++index.size_;
    }
    // An empty index is reported as no index, so a caller that gets one knows it holds at least
    // one entry.
    if (index.size_ == 0)
        return std::nullopt;
    return index;
}

// Must apply the same tests as `validate_catalog`, version and `is_usable_entry`, or the two would
// disagree about a catalog. It stops at the first usable entry.
bool has_index(const GameCatalog& catalog) {
    return catalog.version == kCatalogVersion &&
           std::any_of(catalog.entries.begin(), catalog.entries.end(), is_usable_entry);
}

}  // namespace game_catalog
