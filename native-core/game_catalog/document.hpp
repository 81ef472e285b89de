// The service's game catalog: the document "/desktop/game-catalog" sends
// (`Payload`), the catalog as the companion holds and stores it
// (`GameCatalog`), the rules an entry must meet before it can ever match,
// and the entry index (`CatalogIndex`) that executable matching searches.
//
// Callers: the catalog refresh (reading a download, indexing it and the
// stored copy), catalog storage (refusing a catalog without an index) and
// the lookup. Pure functions; any thread. Reading a large document and
// building its index is CPU work: the refresh does both on the blocking
// pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"

namespace game_catalog {

enum class CatalogPlatform : std::uint8_t { windows = 0, macos = 1 };
enum class CatalogKind : std::uint8_t { game = 0, launcher = 1 };

// "windows" / "macos" and "game" / "launcher": the texts of the document and
// of the database alike.
std::string_view platform_text(CatalogPlatform platform);
std::string_view kind_text(CatalogKind kind);
std::optional<CatalogPlatform> parse_platform(std::string_view text);
std::optional<CatalogKind> parse_kind(std::string_view text);

struct CatalogEntry {
    CatalogPlatform platform = CatalogPlatform::windows;
    // The executable's name: a file name, or a path tail of several
    // components joined by "/".
    std::string name;
    std::string title;
    CatalogKind kind = CatalogKind::game;

    bool operator==(const CatalogEntry&) const = default;
};

// Carried, stored and reloaded with the catalog; never validated and never
// consulted by matching.
struct CatalogAlias {
    std::string title;
    std::vector<std::string> names;

    bool operator==(const CatalogAlias&) const = default;
};

// The document as the service sends it.
struct Payload {
    std::uint8_t version = 0;
    std::string source;
    std::uint64_t fetched_at = 0;
    std::string attribution;
    std::vector<CatalogEntry> entries;
    std::vector<CatalogAlias> aliases;
};

// The catalog as the companion holds and stores it.
struct GameCatalog {
    std::uint8_t version = 0;
    std::optional<std::string> etag;  // the entity tag it came with, if any
    // Unix milliseconds of the last check against the service that
    // confirmed this catalog.
    std::uint64_t checked_at_ms = 0;
    std::string source;
    std::uint64_t fetched_at = 0;
    std::string attribution;
    std::vector<CatalogEntry> entries;  // document order, usable or not
    std::vector<CatalogAlias> aliases;  // document order

    bool operator==(const GameCatalog&) const = default;
};

// The only document version this program understands.
inline constexpr std::uint8_t kCatalogVersion = 1;
// Longest usable entry name and title, in UTF-8 bytes, inclusive.
inline constexpr std::size_t kMaxNameBytes = 260;
inline constexpr std::size_t kMaxTitleBytes = 160;

// The JSON forms: the document is an object whose unknown members are
// skipped; entries and aliases are arrays only, of exactly four and two
// values; "aliases" may be left out but not be null.
strict_json::Record<CatalogEntry> json_record(strict_json::Tag<CatalogEntry>);
strict_json::Record<CatalogAlias> json_record(strict_json::Tag<CatalogAlias>);
strict_json::Record<Payload> json_record(strict_json::Tag<Payload>);
strict_json::Enum<CatalogPlatform> json_enum(strict_json::Tag<CatalogPlatform>);
strict_json::Enum<CatalogKind> json_enum(strict_json::Tag<CatalogKind>);

// Reads a reply body as the catalog document: all of it or nothing. The
// error is a short reason for developers; the refresh treats any error as a
// failed download.
base::Result<Payload> read_payload(std::string_view body);

// The catalog of a downloaded document.
GameCatalog catalog_from(Payload payload, std::optional<std::string> etag,
                         std::uint64_t checked_at_ms);

// The text after the last "/" of a name or key, or all of it.
std::string_view file_name_of(std::string_view name);

// Whether an entry can ever match: name 1 to 260 bytes and title 1 to 160
// bytes, neither holding a control character (below U+0020 or U+007F to
// U+009F); the name not starting with "/" or ">", holding no "..", and
// already lower case (full Unicode lower-casing).
bool is_usable_entry(const CatalogEntry& entry);

// One entry as the index keeps it.
struct IndexItem {
    std::string name;
    std::string title;
    CatalogKind kind = CatalogKind::game;

    bool operator==(const IndexItem&) const = default;
};

// The usable entries of a catalog, by platform and file name; the items of
// one key in document order. Never empty.
class CatalogIndex {
  public:
    // The items of (platform, file name), or null.
    const std::vector<IndexItem>* find(CatalogPlatform platform, std::string_view file_name) const;
    // How many items the index holds in all.
    std::size_t size() const { return size_; }

  private:
    friend std::optional<CatalogIndex> validate_catalog(const GameCatalog& catalog);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Map = std::unordered_map<std::string, std::vector<IndexItem>, Hash, std::equal_to<>>;

    Map by_platform_[2];
    std::size_t size_ = 0;
};

// The index of the catalog's usable entries; none when its version is not
// 1 or no entry is usable. Never changes the catalog: unusable entries stay
// in it and are stored with it.
std::optional<CatalogIndex> validate_catalog(const GameCatalog& catalog);

// Whether validate_catalog would give an index, without building it.
bool has_index(const GameCatalog& catalog);

}  // namespace game_catalog
