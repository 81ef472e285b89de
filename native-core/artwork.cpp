/*
 * Finds, downloads, reduces and caches small artwork pictures. A content id, species or rank tier
 * becomes an ArtworkReference, whose url is what download_artwork fetches and whose cache_key is
 * what cached_artwork and cache_artwork take. Downloaded bytes pass through normalize_artwork_png
 * before they are an ArtworkImage fit for the cache. The address checks are calls of their own,
 * and the download takes its url as given, so they belong before it. Only the store is shared
 * state; parsing, address building and PNG work keep nothing between calls.
 */
#include "native-core/artwork.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "native-core/base/png.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/https/client.hpp"
#include "native-core/runtime/runtime.hpp"

namespace artwork {

namespace {

using Kind = ArtworkErrorKind;

// Because it returns tl::unexpected and not a finished result, one helper serves functions with
// any ArtworkResult value type. The status stays 0 unless the caller passes one, as the HttpStatus
// case does.
tl::unexpected<ArtworkError> failure(Kind kind, std::uint16_t status = 0) {
    return tl::unexpected(ArtworkError{kind, status});
}

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Equal to kImageDownloadLimit, so a picture that just fits the download is not then refused here
// for its size.
constexpr std::size_t kMaxSourceBytes = 4'194'304;
constexpr std::size_t kMaxIdLength = 128;
// Compared case-sensitively and cut off before the rest of the icon path is lower-cased.
constexpr std::string_view kLoadoutsPrefix = "/lol-game-data/assets/";

// Works on ASCII alone and ignores the locale, so keys and addresses come out the same on every
// system.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 128 letters, digits and the extra characters `extra` allows.
template <class Extra>
bool is_id(std::string_view text, Extra extra) {
    // The empty text has to be refused explicitly, since all_of is true for an empty range. A text
    // of 128 characters passes and one of 129 does not.
    return !text.empty() && text.size() <= kMaxIdLength &&
           std::all_of(text.begin(), text.end(),
                       [&extra](char c) { return is_letter_or_digit(c) || extra(c); });
}

bool is_content_id(std::string_view text) {
    return is_id(text, [](char c) { return c == '-' || c == '_'; });
}

// Stricter than a content id: no "-" or "_", because the species is pasted into a file name whose
// parts are joined with "_".
bool is_species(std::string_view text) {
    return is_id(text, [](char) { return false; });
}

bool is_path_character(char c) {
    return is_letter_or_digit(c) || c == '-' || c == '.' || c == '/' || c == '_';
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    // Only `text` is lower-cased, so `prefix` must already be in lower case or nothing will match.
    return text.size() >= prefix.size() && lower_ascii(text.substr(0, prefix.size())) == prefix;
}

std::string origin_host_lower() {
    return lower_ascii(https::origin_host(kCdnOrigin));
}

// Reads four bytes, highest first, without a bounds check: the caller must know that at + 3 lies
// inside `bytes`. Each byte is widened before its shift, so a first byte of 0x80 or more does not
// overflow a signed int. The bytes 00 00 00 0D give 13.
std::uint32_t be32(base::ByteView bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The declared length of a reply, when it is a plain decimal number.
std::optional<std::uint64_t> content_length(const https::ReplyHead& head) {
    const auto value = head.first("Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t length = 0;
    // An unsigned parse takes no minus sign, and the check of `end` refuses trailing text, so "-1"
    // and "12, 12" both count as no declared length. An overflowing number is refused through
    // `error`.
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

ArtworkResult<base::Bytes> fetch(const https::Client& client, const std::string& url,
                                 std::size_t limit, const https::Cancellation& cancel) {
    https::Request request;
    request.method = https::Method::Get;
    request.url = url;
    bool announced_too_large = false;
    // Decides from the reply's head whether the body is wanted. The flag is captured by reference
    // because a refusal alone would not tell the code below whether the status or the size was the
    // reason.
    const auto read_body = [&announced_too_large, limit](const https::ReplyHead& head) {
        if (head.status != 200)
            return false;
        const auto length = content_length(head);
        // A length equal to the limit is accepted. Without a usable length the body is read, and
        // the limit given to perform bounds it instead.
        announced_too_large = length && *length > limit;
        return !announced_too_large;
    };
    https::Exchange exchange = client.perform(request, read_body, limit, cancel);
    // The order of these checks picks the error reported: a transport failure comes first, then
    // the status, then the size. A 404 with a huge declared length is therefore HttpStatus, not
    // TooLarge.
    if (exchange.failure)
        return failure(Kind::Network);
    if (exchange.head.status != 200)
        return failure(Kind::HttpStatus, exchange.head.status);
    if (announced_too_large || exchange.body_end == https::BodyEnd::TooLarge)
        return failure(Kind::TooLarge);
    // A body that ended in some other way may be cut short, so it is never handed on as a picture
    // or catalog.
    if (exchange.body_end != https::BodyEnd::Complete)
        return failure(Kind::Network);
    return base::Bytes(exchange.body.begin(), exchange.body.end());
}

// One element of the companion catalog: only the members we read, each
// dropped when it is not a string.
struct CompanionRow {
    std::optional<std::string> content_id;
    std::optional<std::string> loadouts_icon;
};

// Lenient fields leave a member empty where a strict one would fail the whole document, so one odd
// row costs only itself.
strict_json::Record<CompanionRow> json_record(strict_json::Tag<CompanionRow>) {
    return strict_json::Record<CompanionRow>("CompanionRow",
                                             {.array_form = strict_json::ArrayForm::refused})
        .field("contentId", &CompanionRow::content_id, strict_json::Presence::lenient)
        .field("loadoutsIcon", &CompanionRow::loadouts_icon, strict_json::Presence::lenient);
}

// The lower-cased picture path of a companion after "/lol-game-data/", when
// it is well formed.
std::optional<std::string> companion_picture(std::string_view icon) {
    // For an icon shorter than the prefix, substr returns what there is and the comparison fails,
    // so no length check is needed first. An icon that is only the prefix is refused too.
    if (icon.substr(0, kLoadoutsPrefix.size()) != kLoadoutsPrefix ||
        icon.size() == kLoadoutsPrefix.size())
        return std::nullopt;
    std::string rest = lower_ascii(icon.substr(kLoadoutsPrefix.size()));
    // What remains must itself begin with "assets/": "/lol-game-data/assets/ASSETS/Loadouts/X.png"
    // gives "assets/loadouts/x.png". This is wider than the companions tree that
    // is_allowed_artwork_url accepts, so a path passed here can still be refused there.
    const bool well_formed = rest.size() > 6 && rest.starts_with("assets/") &&
                             rest.ends_with(".png") && rest.find("..") == std::string::npos &&
                             rest.find("//") == std::string::npos &&
                             std::all_of(rest.begin(), rest.end(), [](char c) {
                                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                        c == '-' || c == '.' || c == '/' || c == '_';
                             });
    if (!well_formed)
        return std::nullopt;
    return rest;
}

// kGameDataRoot ends in a slash, so `rest` must not begin with one; a double slash would fail the
// address check.
std::string game_data_url(std::string_view rest) {
    return std::string(kCdnOrigin) + std::string(kGameDataRoot) + std::string(rest);
}

}  // namespace

// A request for 0 entries becomes 1 and one for 500 becomes 128. The lower bound matters to
// cache_artwork, which adds its picture even after emptying the list.
ArtworkStore::ArtworkStore(std::shared_ptr<const https::Client> client_in,
                           std::size_t requested_entries)
    : client(std::move(client_in)),
      max_entries(std::clamp<std::size_t>(requested_entries, 1, kMaxCacheEntries)) {}

ArtworkResult<std::shared_ptr<ArtworkStore>> build_artwork_client(
    std::size_t requested_entries, const ArtworkClientSettings& settings) {
    https::ClientSettings client_settings;
    // This sets the client's origin only. The references and address checks in this module keep
    // using kCdnOrigin, whatever the settings say.
    client_settings.origin = settings.origin;
    client_settings.user_agent = std::string(kUserAgent);
    client_settings.connect_timeout = std::chrono::seconds(3);
    client_settings.request_timeout = std::chrono::seconds(8);
    client_settings.ca_file = settings.ca_file;
    std::shared_ptr<const https::Client> client = https::Client::build(std::move(client_settings));
    if (!client)
        return failure(Kind::Network);
    return std::make_shared<ArtworkStore>(std::move(client), requested_entries);
}

// The store and url are taken by value so that they live in the coroutine's frame across the wait;
// references could dangle there. No permit is taken here: limiting the downloads in flight is up
// to the caller.
rt::Task<ArtworkResult<base::Bytes>> download_artwork(std::shared_ptr<ArtworkStore> store,
                                                      std::string url, std::size_t limit) {
    https::Cancellation cancel;
    // If the coroutine is destroyed while it waits, the guard cancels the transfer, which would
    // otherwise go on occupying a blocking thread.
    https::CancelOnDrop guard(cancel);
    // The job owns its client, url and cancellation handle, so it does not depend on this frame
    // still existing.
    auto job = [client = store->client, url = std::move(url), limit, cancel] {
        return fetch(*client, url, limit, cancel);
    };
    auto fetched = co_await rt::spawn_blocking(std::move(job));
    guard.disarm();
    // There are two layers of result: the outer one says whether the job delivered anything at
    // all, the inner one is what fetch returned.
    if (!fetched)
        co_return failure(Kind::Network);
    co_return std::move(*fetched);
}

ArtworkResult<std::optional<ArtworkImage>> cached_artwork(ArtworkStore& store,
                                                          std::string_view key) {
    auto cache = store.cache.lock();
    if (cache.poisoned())
        return failure(Kind::CacheUnavailable);
    auto& entries = cache->entries;
    const auto found =
        std::find_if(entries.begin(), entries.end(), [key](const auto& e) { return e.key == key; });
    // A miss is a success holding an empty optional, so callers can tell it from a cache that
    // cannot be used.
    if (found == entries.end())
        return std::optional<ArtworkImage>();
    // Splicing relinks the node at the recent end without copying it, which is why back() is the
    // found entry on the next line. The returned copy shares the PNG bytes, so it stays usable
    // after the entry is evicted.
    entries.splice(entries.end(), entries, found);
    return std::optional<ArtworkImage>(*entries.back().image);
}

ArtworkResult<void> cache_artwork(ArtworkStore& store, std::string key, ArtworkImage image) {
    auto cache = store.cache.lock();
    if (cache.poisoned())
        return failure(Kind::CacheUnavailable);
    const std::size_t weight = image.png ? image.png->size() : 0;
    // Checked before anything is removed, so a refused picture also leaves an older one under the
    // same key in place.
    if (weight > store.max_bytes)
        return failure(Kind::ExceedsCache);
    auto& entries = cache->entries;
    // The old picture of this key goes first, so its weight and its slot are free before the loop
    // decides whether others must go.
    if (const auto same = std::find_if(entries.begin(), entries.end(),
                                       [&key](const auto& e) { return e.key == key; });
        same != entries.end()) {
        cache->bytes -= same->image->png ? same->image->png->size() : 0;
        entries.erase(same);
    }
    // Makes room for one more entry: at 128 of 128 one is dropped. With 16,000,000 bytes held and
    // 1,000,000 to add, the front is dropped until at most 15,777,216 remain. An empty list is
    // enough room, since the weight was checked above.
    while (!entries.empty() &&
           (entries.size() >= store.max_entries || cache->bytes + weight > store.max_bytes)) {
        const auto& oldest = entries.front();
        // The weight is subtracted before pop_front because `oldest` refers into the node being
        // destroyed. `bytes` must stay the sum of the held PNG sizes, or eviction would start too
        // early or too late.
        cache->bytes -= oldest.image->png ? oldest.image->png->size() : 0;
        entries.pop_front();
    }
    entries.push_back({std::move(key), std::make_shared<const ArtworkImage>(std::move(image))});
    cache->bytes = weight > std::numeric_limits<std::size_t>::max() - cache->bytes
                       ? std::numeric_limits<std::size_t>::max()
                       : cache->bytes + weight;
    return {};
}

std::optional<CdnUrl> cdn_url(std::string_view text) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    // The parser keeps the text as written: scheme and host compare without
    // case, and the scheme's own port 443 counts as no port at all.
    if (lower_ascii(url.scheme()) != "https" || url.has_userinfo() || url.has_query() ||
        url.has_fragment() || url.host_type() != boost::urls::host_type::name)
        return std::nullopt;
    const std::string_view host = url.encoded_host();
    // An encoded host could decode to something other than what is compared below, so a percent
    // sign is refused outright.
    if (host.find('%') != std::string_view::npos)
        return std::nullopt;
    if (url.has_port()) {
        const std::string_view port = url.port();
        if (!port.empty()) {
            // Leading zeros are skipped: ":443", ":0443" and a bare ":" are accepted, while
            // ":8443" and ":0" are refused.
            const auto digits = port.find_first_not_of('0');
            if (digits == std::string_view::npos || port.substr(digits) != "443")
                return std::nullopt;
        }
    }
    CdnUrl out;
    out.host = lower_ascii(host);
    if (out.host != origin_host_lower())
        return std::nullopt;
    out.path = std::string(url.encoded_path());
    if (out.path.empty())
        out.path = "/";
    out.serialized = "https://" + out.host + out.path;
    return out;
}

ArtworkResult<void> is_allowed_artwork_url(std::string_view text) {
    const auto url = cdn_url(text);
    if (!url)
        return failure(Kind::UrlNotAllowed);
    const std::string_view path = url->path;
    // The path is matched as written and with case. Since "%" is not a permitted character, an
    // encoded form such as "%2e%2e" cannot slip past the ".." test.
    const bool allowed =
        (path.starts_with(kAllowedPrefixShared) || path.starts_with(kAllowedPrefixCompanions)) &&
        path.ends_with(".png") && path.find("..") == std::string_view::npos &&
        path.find("//") == std::string_view::npos &&
        std::all_of(path.begin(), path.end(), is_path_character);
    if (!allowed)
        return failure(Kind::UrlNotAllowed);
    return {};
}

ArtworkResult<void> is_companions_url(std::string_view text) {
    const auto url = cdn_url(text);
    if (!url || url->serialized != std::string(kCdnOrigin) + std::string(kCompanionsPath))
        return failure(Kind::UrlNotAllowed);
    return {};
}

ArtworkResult<CompanionCatalog> parse_companion_catalog(std::string_view bytes) {
    // Tested ahead of the reader so that an oversized catalog is reported as TooLarge and not as
    // InvalidDocument.
    if (bytes.size() > kCatalogDownloadLimit)
        return failure(Kind::TooLarge);
    const auto rows = strict_json::read<std::vector<CompanionRow>>(
        bytes, {.max_bytes = kCatalogDownloadLimit, .max_depth = 64});
    if (!rows || rows->size() > kMaxCatalogElements)
        return failure(Kind::InvalidDocument);
    CompanionCatalog catalog;
    for (const CompanionRow& row : *rows) {
        // An unusable row is skipped and the rest of the catalog still counts.
        if (!row.content_id || !is_content_id(*row.content_id) || !row.loadouts_icon)
            continue;
        const auto picture = companion_picture(*row.loadouts_icon);
        if (!picture)
            continue;
        // When a content id appears twice the later row wins. Ids keep their case, so "Ab" and
        // "ab" are separate entries.
        catalog.insert_or_assign(
            *row.content_id,
            ArtworkReference{"companion:content:" + *row.content_id, game_data_url(*picture)});
    }
    // A successful result therefore holds at least one companion.
    if (catalog.empty())
        return failure(Kind::InvalidDocument);
    return catalog;
}

std::vector<ArtworkReference> companion_artwork_reference(
    const CompanionCatalog* catalog, std::optional<std::string_view> content_id,
    std::optional<std::string_view> species) {
    std::vector<ArtworkReference> out;
    // References are added in order of preference, and one whose url is already listed is dropped
    // even if its cache key differs, so the same picture is not tried twice.
    const auto add = [&out](ArtworkReference reference) {
        if (out.size() < 3 && std::none_of(out.begin(), out.end(), [&reference](const auto& r) {
                return r.url == reference.url;
            }))
            out.push_back(std::move(reference));
    };
    if (catalog != nullptr && content_id && is_content_id(*content_id)) {
        if (const auto found = catalog->find(std::string(*content_id)); found != catalog->end())
            add(found->second);
    }
    // A bare "pet" names no companion and would leave nothing to build a file name from. The
    // catalog's reference, if found, is still returned.
    if (!species || !is_species(*species) || lower_ascii(*species) == "pet")
        return out;
    if (*species == "PetRiverSprite") {
        add(companion_fallback_reference());
        return out;
    }
    std::string_view base = *species;
    // For "PetChibiFox" the prefix goes and `name` is "chibifox", while `short_name` is "fox". The
    // skin picture is then "tooltip_chibifox_base_classic_tier1.chibi_fox_base.png" and the
    // fallback "tooltip_chibifox_base_tier1.png".
    if (base.size() > 3 && starts_with_ignoring_case(base, "pet"))
        base.remove_prefix(3);
    const std::string name = lower_ascii(base);
    const std::string short_name = name.starts_with("chibi") ? name.substr(5) : name;
    const std::string companions = "assets/loadouts/companions/tooltip_" + name;
    add({"companion:species:" + name + ":skin",
         game_data_url(companions + "_base_classic_tier1.chibi_" + short_name + "_base.png")});
    add({"companion:species:" + name + ":fallback", game_data_url(companions + "_base_tier1.png")});
    return out;
}

ArtworkReference companion_fallback_reference() {
    return {"companion:species:riversprite",
            game_data_url("assets/loadouts/companions/tooltip_tft_avatar_blue.png")};
}

namespace {
// The order is the numbering: parse_rank_tier returns the index plus one and rank_crest_reference
// subtracts it again. The names also become the crests' file names, so GOLD at index 3 is tier 4
// and "gold.png".
constexpr std::array<std::string_view, 10> kTierNames = {
    "IRON",    "BRONZE",  "SILVER", "GOLD",        "PLATINUM",
    "EMERALD", "DIAMOND", "MASTER", "GRANDMASTER", "CHALLENGER"};
}

std::uint8_t parse_rank_tier(std::optional<std::string_view> tier) {
    if (!tier)
        return 0;
    for (std::size_t i = 0; i < kTierNames.size(); ++i) {
        if (*tier == kTierNames[i])
            return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

std::optional<ArtworkReference> rank_crest_reference(std::uint8_t tier) {
    // Tier 0, which parse_rank_tier gives for a missing or unknown name, ends here with no crest.
    if (tier < 1 || tier > kTierNames.size())
        return std::nullopt;
    const std::string crest = lower_ascii(kTierNames[tier - 1]);
    return ArtworkReference{
        "rank-crest:" + crest,
        std::string(kCdnOrigin) + std::string(kSharedComponentsRoot) + "/" + crest + ".png"};
}

ArtworkResult<ArtworkImage> normalize_artwork_png(base::ByteView bytes) {
    if (bytes.size() > kMaxSourceBytes)
        return failure(Kind::TooLarge);
    if (bytes.size() < kPngSignature.size() ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
        return failure(Kind::NotPng);
    // A signature of 8 bytes and a complete IHDR chunk (4 length, 4 type, 13 data, 4 checksum)
    // make 33 bytes. This check is what keeps the fixed-offset reads at 12, 16 and 20 inside the
    // buffer.
    if (bytes.size() <= 32 || be32(bytes, 8) != 13 || std::memcmp(&bytes[12], "IHDR", 4) != 0)
        return failure(Kind::InvalidImage);
    const std::uint32_t width = be32(bytes, 16);
    const std::uint32_t height = be32(bytes, 20);
    // The product is taken in 64 bits so it cannot wrap. Refusing here avoids decoding a small
    // file that unpacks to a huge picture: the largest one allowed, 2048 × 2048, already takes 16
    // MiB as RGBA.
    if (width < 1 || height < 1 || width > kMaxSourceSide || height > kMaxSourceSide ||
        std::uint64_t{width} * height > kMaxSourcePixels)
        return failure(Kind::BadDimensions);

    base::PngLimits limits;
    limits.max_bytes = kMaxSourceBytes;
    limits.max_width = kMaxSourceSide;
    limits.max_height = kMaxSourceSide;
    auto decoded = base::decode_png(bytes, limits);
    // The decoder refuses a picture whose decoded size is not its header's.
    if (!decoded || decoded->size.width != width || decoded->size.height != height)
        return failure(Kind::InvalidImage);
    base::RgbaPixels small = base::fit_within(std::move(*decoded), {kMaxImageSide, kMaxImageSide});
    const base::PngSize size = small.size;
    // The cached bytes are a fresh encoding of the reduced pixels, not the downloaded file. At
    // most 128 × 128 × 4 = 65,536 bytes of pixels go in.
    auto png = encode_png(size.width, size.height, std::move(small.rgba));
    if (!png)
        return tl::unexpected(png.error());
    if (png->size() > kMaxCacheBytes)
        return failure(Kind::ExceedsCache);
    return ArtworkImage{std::make_shared<const base::Bytes>(std::move(*png)), size.width,
                        size.height};
}

// `rgba` should hold width × height × 4 bytes. It is taken by value so that a caller can move its
// buffer in, and an encoder failure of whatever kind becomes InvalidImage.
ArtworkResult<base::Bytes> encode_png(std::uint32_t width, std::uint32_t height,
                                      std::vector<std::uint8_t> rgba) {
    const base::RgbaPixels pixels{.size = {width, height}, .rgba = std::move(rgba)};
    auto png = base::encode_png(pixels);
    if (!png)
        return failure(Kind::InvalidImage);
    return std::move(*png);
}

}  // namespace artwork
