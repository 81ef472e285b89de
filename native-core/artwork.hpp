// Teamfight Tactics artwork beside a player in the standings views: the
// player's companion and the crest of the player's rank tier. The pictures
// are public PNG files on a community game-asset CDN (an outside party), and
// the companions are found through one JSON catalog there.
//
// This module holds what is particular to that artwork: its own HTTPS
// client and limits, the rules that turn a companion or a rank into a cache
// key and an address, the check that an address lies inside the two CDN
// trees we read from, the companion catalog reader, the bounded download,
// the PNG check and reduction to at most 128 × 128 pixels, and a cache of
// finished pictures shared by every view (least recently used out first,
// bounded by count and bytes). Nothing is written to disk and nothing here
// speaks to the user: the host shows no artwork for an item that fails.
//
// Threads: the store is shared by every artwork task. Its cache sits behind
// one lock held only for a list operation; its two permits bound the
// downloads in flight. Downloads are asynchronous (the transfer itself runs
// on the blocking pool); catalog parsing and PNG work are blocking work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/wait.hpp"

namespace https {
class Client;
}

namespace artwork {

// "https://host": set when the program is built (WALKORA_ARTWORK_ORIGIN).
inline constexpr std::string_view kCdnOrigin = WALKORA_ARTWORK_ORIGIN;

inline constexpr std::string_view kGameDataRoot =
    "/latest/plugins/rcp-be-lol-game-data/global/default/";
inline constexpr std::string_view kSharedComponentsRoot =
    "/latest/plugins/rcp-fe-lol-shared-components/global/default";
inline constexpr std::string_view kCompanionsPath =
    "/latest/plugins/rcp-be-lol-game-data/global/default/v1/companions.json";
inline constexpr std::string_view kAllowedPrefixShared =
    "/latest/plugins/rcp-fe-lol-shared-components/global/default/";
inline constexpr std::string_view kAllowedPrefixCompanions =
    "/latest/plugins/rcp-be-lol-game-data/global/default/assets/loadouts/companions/";

inline constexpr std::string_view kUserAgent = "Walkora-Desktop-Artwork/1";
inline constexpr std::size_t kMaxCacheEntries = 128;
inline constexpr std::size_t kMaxCacheBytes = 16'777'216;
inline constexpr std::size_t kImageDownloadLimit = 4'194'304;
inline constexpr std::size_t kCatalogDownloadLimit = 8'388'608;
inline constexpr std::size_t kMaxCatalogElements = 50'000;
inline constexpr std::uint32_t kMaxSourceSide = 2048;
inline constexpr std::uint64_t kMaxSourcePixels = 4'194'304;
inline constexpr std::uint32_t kMaxImageSide = 128;

enum class ArtworkErrorKind : std::uint8_t {
    InvalidDocument,
    UrlNotAllowed,
    Network,
    HttpStatus,
    TooLarge,
    NotPng,
    InvalidImage,
    BadDimensions,
    ExceedsCache,
    CacheUnavailable,
};

struct ArtworkError {
    ArtworkErrorKind kind = ArtworkErrorKind::Network;
    std::uint16_t status = 0;  // HttpStatus only

    friend bool operator==(const ArtworkError&, const ArtworkError&) = default;
};

template <class T>
using ArtworkResult = tl::expected<T, ArtworkError>;

struct ArtworkReference {
    std::string cache_key;
    std::string url;

    friend bool operator==(const ArtworkReference&, const ArtworkReference&) = default;
};

// A finished picture: an 8-bit RGBA PNG of 1 to 128 pixels each way. Its
// weight in the cache is the byte length of `png`.
struct ArtworkImage {
    std::shared_ptr<const base::Bytes> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Content id → the companion's picture.
using CompanionCatalog = std::map<std::string, ArtworkReference>;

// How the store's client reaches the CDN. Tests point it at a local server.
struct ArtworkClientSettings {
    std::string origin = std::string(kCdnOrigin);
    std::string ca_file;  // empty: the system's trust store
};

class ArtworkStore {
  public:
    struct Entry {
        std::string key;
        std::shared_ptr<const ArtworkImage> image;
    };
    struct Cache {
        std::list<Entry> entries;  // oldest use first
        std::size_t bytes = 0;
    };

    ArtworkStore(std::shared_ptr<const https::Client> client, std::size_t max_entries);

    std::shared_ptr<const https::Client> client;
    rt::Semaphore permits{2};  // held while one item is resolved
    std::size_t max_entries = 1;
    std::size_t max_bytes = kMaxCacheBytes;
    base::Guarded<Cache> cache;
};

// The store with its HTTPS client (no redirects, 3 s to connect, 8 s per
// request); `max_entries` is clamped to 1..128. Network when the client
// cannot be built.
ArtworkResult<std::shared_ptr<ArtworkStore>> build_artwork_client(
    std::size_t requested_entries, const ArtworkClientSettings& settings = {});

// GET of `url` with the store's client: the body, or Network, HttpStatus (a
// status other than 200, redirects included) or TooLarge (announced or
// received beyond `limit` bytes; an announced size stops before the body).
rt::Task<ArtworkResult<base::Bytes>> download_artwork(std::shared_ptr<ArtworkStore> store,
                                                      std::string url, std::size_t limit);

// The cached picture of `key`, which becomes the most recently used.
ArtworkResult<std::optional<ArtworkImage>> cached_artwork(ArtworkStore& store,
                                                          std::string_view key);
// Keeps the picture under `key` (replacing one of the same key), dropping
// the least recently used pictures until it fits; ExceedsCache for a
// picture heavier than the whole cache, which is then left as it was.
ArtworkResult<void> cache_artwork(ArtworkStore& store, std::string key, ArtworkImage image);

// A parsed plain CDN address: the scheme and host in lower case, no port,
// no user information, query or fragment.
struct CdnUrl {
    std::string host;
    std::string path;  // as written, never percent-decoded
    std::string serialized;
};
std::optional<CdnUrl> cdn_url(std::string_view text);

// A plain CDN address of a PNG file under one of the two allowed trees,
// spelled with ASCII letters, digits, "-", ".", "/" and "_" only.
ArtworkResult<void> is_allowed_artwork_url(std::string_view text);
// The companion catalog's address exactly.
ArtworkResult<void> is_companions_url(std::string_view text);

// The companions whose content id and picture path are well formed; TooLarge
// beyond 8 MiB, InvalidDocument for text that is not a JSON array of at
// most 50,000 elements or that names no usable companion.
ArtworkResult<CompanionCatalog> parse_companion_catalog(std::string_view bytes);

// Up to three references, best first: the catalog's picture of the content
// id, then the species' skin and fallback pictures.
std::vector<ArtworkReference> companion_artwork_reference(
    const CompanionCatalog* catalog, std::optional<std::string_view> content_id,
    std::optional<std::string_view> species);
ArtworkReference companion_fallback_reference();

// 1 (IRON) to 10 (CHALLENGER), matched exactly in upper case; 0 otherwise.
std::uint8_t parse_rank_tier(std::optional<std::string_view> tier);
std::optional<ArtworkReference> rank_crest_reference(std::uint8_t tier);

// Checks a downloaded PNG (size, signature, header, at most 2048 pixels a
// side and 4,194,304 in all, before any decoding), decodes it, reduces it to
// fit 128 × 128 and encodes it again as 8-bit RGBA.
ArtworkResult<ArtworkImage> normalize_artwork_png(base::ByteView bytes);

// The PNG bytes of 8-bit RGBA pixels, rows top to bottom.
ArtworkResult<base::Bytes> encode_png(std::uint32_t width, std::uint32_t height,
                                      std::vector<std::uint8_t> rgba);

}  // namespace artwork
