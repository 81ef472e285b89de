// Game artwork: the address rules, the companion catalog and references,
// the rank crests, the PNG check and reduction, the bounded cache and the
// download against a local server.
#include "native-core/artwork.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "native-core/base/png.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/api_client.hpp"
#include "support/http_server.hpp"

namespace artwork {
namespace {
namespace artwork_test {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// Namespace-scope strings are initialised in the order they are written, so origin must stay above
// the two prefixes built from it.
const std::string origin(kCdnOrigin);
const std::string shared_prefix = origin + std::string(kAllowedPrefixShared);
const std::string companions_prefix = origin + std::string(kAllowedPrefixCompanions);

// Swaps the five letters of "https" for capitals; from the colon on the address stays byte for
// byte the same. It needs an https address.
std::string with_scheme_upper(const std::string& url) {
    return "HTTPS" + url.substr(5);
}
std::string upper_host() {
    std::string host = origin.substr(8);
    for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return host;
}
// url must begin with origin: the port goes in right after the host, and the path is taken from
// the same offset.
std::string with_port(const std::string& url, const std::string& port) {
    return origin + ":" + port + url.substr(origin.size());
}

TEST(ArtworkAddresses, PlainCdnAddressesAndAllowedTrees) {
    const std::string crest = shared_prefix + "gold.png";
    struct Case {
        std::string url;
        bool allowed;
    };
    // Scheme and host count in either case, and the default port 443 may be spelled out. The path
    // is held to its exact form: a query, a fragment, a percent escape, a space, a dot segment, a
    // double slash or an upper-case extension is refused even under an allowed prefix.
    const Case cases[] = {
        {crest, true},
        {companions_prefix + "tooltip_a_base_tier1.png", true},
        {with_port(crest, "443"), true},
        {with_scheme_upper(crest), true},
        {"https://" + upper_host() + std::string(kAllowedPrefixShared) + "gold.png", true},
        {with_port(crest, "8443"), false},
        {crest + "?v=1", false},
        {crest + "#top", false},
        {"https://user@" + crest.substr(8), false},
        {"https://user:pw@" + crest.substr(8), false},
        {shared_prefix + "g%6Fld.png", false},
        {shared_prefix + "gold.PNG", false},
        {shared_prefix + "a/../gold.png", false},
        {shared_prefix + "a//gold.png", false},
        {shared_prefix + "gold png.png", false},
        {origin + "/latest/plugins/other/gold.png", false},
        {"http" + crest.substr(5), false},
        {"https://elsewhere.invalid" + std::string(kAllowedPrefixShared) + "gold.png", false},
        {"not a url", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_allowed_artwork_url(c.url).has_value(), c.allowed) << c.url;
    // A question mark with nothing behind it is refused like a full query. The status beside the
    // kind is 0, as no server answered.
    EXPECT_EQ(is_allowed_artwork_url(crest + "?").error(),
              (ArtworkError{ArtworkErrorKind::UrlNotAllowed, 0}));

    const std::string catalog = origin + std::string(kCompanionsPath);
    // The catalog has its own check beside the artwork one: port 443 passes, a query does not, and
    // an address that is fine as artwork is not taken for the catalog.
    EXPECT_TRUE(is_companions_url(catalog));
    EXPECT_TRUE(is_companions_url(with_port(catalog, "443")));
    EXPECT_FALSE(is_companions_url(catalog + "?x"));
    EXPECT_FALSE(is_companions_url(shared_prefix + "gold.png"));
}

TEST(ArtworkCatalog, WellFormedCompanionsAreKept) {
    // An unusable element costs just that element. Of the nine here, those with a dot segment, a
    // wrongly cased root, a .jpg, a space in the id, a numeric id or no id are skipped; the extra
    // member x does no harm.
    const std::string text = R"([
        {"contentId": "a-1_B", "loadoutsIcon": "/lol-game-data/assets/ASSETS/Loadouts/Pet.png", "x": {"y": 1}},
        {"contentId": "dup", "loadoutsIcon": "/lol-game-data/assets/assets/first.png"},
        {"contentId": "dup", "loadoutsIcon": "/lol-game-data/assets/assets/second.png"},
        {"contentId": "dots", "loadoutsIcon": "/lol-game-data/assets/assets/../x.png"},
        {"contentId": "case", "loadoutsIcon": "/LOL-game-data/assets/assets/x.png"},
        {"contentId": "jpg", "loadoutsIcon": "/lol-game-data/assets/assets/x.jpg"},
        {"contentId": "bad id", "loadoutsIcon": "/lol-game-data/assets/assets/x.png"},
        {"contentId": 5, "loadoutsIcon": "/lol-game-data/assets/assets/x.png"},
        {"loadoutsIcon": "/lol-game-data/assets/assets/x.png"}
    ])";
    const auto catalog = parse_companion_catalog(text);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->size(), 2U);
    // The part behind /lol-game-data/assets/ is lower-cased and put behind kGameDataRoot, so
    // ASSETS/Loadouts/Pet.png ends as assets/loadouts/pet.png. The id keeps its case in the cache
    // key.
    EXPECT_EQ(catalog->at("a-1_B"),
              (ArtworkReference{"companion:content:a-1_B",
                                origin + std::string(kGameDataRoot) + "assets/loadouts/pet.png"}));
    // Of two elements with one id the later wins, which is why the size is 2 and not 3.
    EXPECT_EQ(catalog->at("dup").url, origin + std::string(kGameDataRoot) + "assets/second.png");

    // These fail as whole documents, unlike the single bad elements above: an array without one
    // usable element is refused just like a text that breaks off.
    const std::string refused[] = {"{}", "[]", "[1", R"([{"contentId": "x"}])",
                                   R"([{"contentId":"a","contentId":"b"}])"};
    for (const std::string& r : refused)
        EXPECT_EQ(parse_companion_catalog(r).error().kind, ArtworkErrorKind::InvalidDocument) << r;
    // 8 MiB are read (and are no document); one byte more is not read at all.
    EXPECT_EQ(parse_companion_catalog(std::string(8'388'608, ' ')).error().kind,
              ArtworkErrorKind::InvalidDocument);
    EXPECT_EQ(parse_companion_catalog(std::string(8'388'609, ' ')).error().kind,
              ArtworkErrorKind::TooLarge);
    std::string many = "[";
    // Running up to and including kMaxCatalogElements gives one element more than the limit.
    for (std::size_t i = 0; i <= kMaxCatalogElements; ++i) many += i == 0 ? "{}" : ",{}";
    EXPECT_EQ(parse_companion_catalog(many + "]").error().kind, ArtworkErrorKind::InvalidDocument);
}

TEST(ArtworkCatalog, CompanionReferencesBestFirst) {
    const CompanionCatalog catalog{
        {"c-1", {"companion:content:c-1", origin + std::string(kGameDataRoot) + "assets/c.png"}}};
    const std::string base = origin + std::string(kGameDataRoot) + "assets/loadouts/companions/";
    // Comparing the keys as a list checks their order as well as the choice.
    const auto keys = [](const std::vector<ArtworkReference>& refs) {
        std::vector<std::string> out;
        for (const auto& r : refs) out.push_back(r.cache_key);
        return out;
    };
    // The leading Pet is dropped and the rest lower-cased to chibiahri. The catalog's picture for
    // the id comes first, then the skin address, then the plain tier1 file. The skin's file name
    // ends with chibi and ahri split: chibi_ahri_base.
    const auto ahri = companion_artwork_reference(&catalog, "c-1", "PetChibiAhri");
    ASSERT_EQ(ahri.size(), 3U);
    EXPECT_EQ(ahri[1].url, base + "tooltip_chibiahri_base_classic_tier1.chibi_ahri_base.png");
    EXPECT_EQ(ahri[2].url, base + "tooltip_chibiahri_base_tier1.png");
    EXPECT_EQ(keys(ahri),
              (std::vector<std::string>{"companion:content:c-1", "companion:species:chibiahri:skin",
                                        "companion:species:chibiahri:fallback"}));
    // Nothing is left of the species once "pet" is taken off, so the catalog entry stands alone.
    EXPECT_EQ(keys(companion_artwork_reference(&catalog, "c-1", "pet")),
              (std::vector<std::string>{"companion:content:c-1"}));
    // This exact spelling gives one key without a suffix in place of the skin and fallback pair.
    // With no catalog, c-1 adds nothing.
    EXPECT_EQ(keys(companion_artwork_reference(nullptr, "c-1", "PetRiverSprite")),
              (std::vector<std::string>{"companion:species:riversprite"}));
    EXPECT_EQ(keys(companion_artwork_reference(nullptr, std::nullopt, "PETRIVERSPRITE")),
              (std::vector<std::string>{"companion:species:riversprite:skin",
                                        "companion:species:riversprite:fallback"}));
    EXPECT_EQ(keys(companion_artwork_reference(nullptr, std::nullopt, "Pet")),
              std::vector<std::string>{});
    // An underscore or a hyphen makes the species unusable, so no address is built from it.
    // Pet_Ahri leaves the catalog entry for c-1; "c 1" is not in the catalog, so there nothing
    // remains.
    EXPECT_TRUE(companion_artwork_reference(&catalog, "c-1", "Pet_Ahri").size() == 1);
    EXPECT_TRUE(companion_artwork_reference(&catalog, "c 1", "Pet-Ahri").empty());
    // Every species reference passes the address rule.
    for (const auto& r : std::vector(ahri.begin() + 1, ahri.end()))
        EXPECT_TRUE(is_allowed_artwork_url(r.url)) << r.url;
    EXPECT_TRUE(is_allowed_artwork_url(companion_fallback_reference().url));
}

TEST(ArtworkCatalog, RankTiersAndCrests) {
    // Tiers run from 1 to 10. Names must be in capitals; an unknown or absent name gives 0.
    EXPECT_EQ(parse_rank_tier("IRON"), 1);
    EXPECT_EQ(parse_rank_tier("CHALLENGER"), 10);
    EXPECT_EQ(parse_rank_tier("Gold"), 0);
    EXPECT_EQ(parse_rank_tier(std::nullopt), 0);
    // 0 and 11 lie just outside the range. Because 0 has no crest, the result of parse_rank_tier
    // can be handed over without a check in between, as is done below.
    EXPECT_FALSE(rank_crest_reference(0));
    EXPECT_FALSE(rank_crest_reference(11));
    const auto crest = rank_crest_reference(parse_rank_tier("GRANDMASTER"));
    ASSERT_TRUE(crest);
    EXPECT_EQ(*crest,
              (ArtworkReference{"rank-crest:grandmaster", shared_prefix + "grandmaster.png"}));
    EXPECT_TRUE(is_allowed_artwork_url(crest->url));
}

// Every byte, alpha included, is 90, so a reduced picture must still read 90. The width is widened
// to size_t before the product, which would otherwise be taken in 32 bits.
base::Bytes png_of(std::uint32_t width, std::uint32_t height) {
    base::RgbaPixels pixels{.size = {width, height},
                            .rgba = std::vector<std::uint8_t>(std::size_t{width} * height * 4, 90)};
    return *base::encode_png(pixels);
}

// A signature and a header chunk claiming `width` × `height`, and nothing
// after it but padding.
base::Bytes header_only(std::uint32_t width, std::uint32_t height) {
    // Forty bytes hold the 8-byte signature, the 25-byte header chunk and 7 bytes more. The
    // chunk's checksum stays that of a 1 × 1 picture.
    base::Bytes out = png_of(1, 1);
    out.resize(40);
    for (int i = 0; i < 4; ++i) {
        // PNG numbers are big-endian, with the width at byte 16 and the height at byte 20. For
        // 2049 the shifts 24, 16, 8 and 0 give the bytes 0, 0, 8 and 1.
        out[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        out[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    return out;
}

base::Bytes signature_only() {
    // The first eight bytes are the PNG signature, so this gets past the signature check and then
    // has no header to show.
    base::Bytes png = png_of(1, 1);
    png.resize(8);
    return png;
}

TEST(ArtworkPng, ChecksRunBeforeDecoding) {
    struct Case {
        const char* what;
        base::Bytes bytes;
        ArtworkErrorKind kind;
    };
    // A side may be 1 to 2048. The changed headers carry a checksum that no longer matches, and
    // still the answer is BadDimensions: the size is judged before the checksum.
    const Case cases[] = {
        {"2049 × 1", header_only(2049, 1), ArtworkErrorKind::BadDimensions},
        {"2048 × 2049", header_only(2048, 2049), ArtworkErrorKind::BadDimensions},
        {"0 × 10", header_only(0, 10), ArtworkErrorKind::BadDimensions},
        // Passes the header check, then fails to decode.
        {"2048 × 2048 header only", header_only(2048, 2048), ArtworkErrorKind::InvalidImage},
        {"not PNG", base::Bytes(100, 'x'), ArtworkErrorKind::NotPng},
        {"signature only", signature_only(), ArtworkErrorKind::InvalidImage},
        // 4 MiB are read (and are no PNG); one byte more is not read at all.
        {"4 MiB", base::Bytes(4'194'304, 0), ArtworkErrorKind::NotPng},
        {"4 MiB and a byte", base::Bytes(4'194'305, 0), ArtworkErrorKind::TooLarge},
    };
    for (const Case& c : cases) {
        const auto result = normalize_artwork_png(c.bytes);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind, c.kind) << c.what;
    }
}

TEST(ArtworkPng, AHeaderThatDisagreesWithThePixelsIsInvalid) {
    base::Bytes png = png_of(10, 10);
    // Byte 19 is the lowest of the width's four and the other three are 0, so this one byte turns
    // 10 into 100.
    png[19] = 100;  // width 100, CRC left as it was
    EXPECT_EQ(normalize_artwork_png(png).error().kind, ArtworkErrorKind::InvalidImage);
    // The same with a matching CRC: the pixel data is then too short.
    base::Bytes fixed = png_of(10, 10);
    fixed[19] = 100;
    fixed[23] = 100;
    std::uint32_t crc = 0xFFFFFFFFU;
    // A chunk's CRC-32 covers its type and data but not its length: four bytes of type from 12 on
    // and thirteen of data up to 28.
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= fixed[i];
        // 0U - 1U is all ones and 0U - 0U is zero, so the polynomial is mixed in just when the bit
        // shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
    crc ^= 0xFFFFFFFFU;
    // The checksum sits right behind the data in bytes 29 to 32, highest byte first.
    for (int i = 0; i < 4; ++i) fixed[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    EXPECT_EQ(normalize_artwork_png(fixed).error().kind, ArtworkErrorKind::InvalidImage);
}

TEST(ArtworkPng, PicturesAreReducedToFit128) {
    struct Case {
        std::uint32_t width, height, out_width, out_height;
    };
    // The longer side comes down to 128 and the other by the same ratio: 256 × 64 is halved to 128
    // × 32. For 300 × 1 the ratio would give a height of 0.43, which is held at 1. A picture that
    // already fits keeps its size.
    const Case cases[] = {
        {128, 64, 128, 64}, {256, 64, 128, 32}, {300, 1, 128, 1}, {2048, 2048, 128, 128}};
    for (const Case& c : cases) {
        const auto image = normalize_artwork_png(png_of(c.width, c.height));
        ASSERT_TRUE(image) << c.width << "x" << c.height;
        EXPECT_EQ(image->width, c.out_width);
        EXPECT_EQ(image->height, c.out_height);
        // Decoding the result again ties the reported size to the bytes themselves.
        const auto decoded = base::decode_png(*image->png, {});
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size, (base::PngSize{c.out_width, c.out_height}));
        EXPECT_EQ(decoded->rgba[0], 90);
    }
}

ArtworkImage weighing(std::size_t bytes) {
    // The bytes are zeros and no PNG: the cache goes by their number and does not look inside.
    return ArtworkImage{std::make_shared<const base::Bytes>(bytes, 0), 1, 1};
}

std::vector<std::string> keys_of(ArtworkStore& store) {
    // Entries run from the longest unused to the newest, so the first key is the next to go.
    std::vector<std::string> out;
    for (const auto& e : store.cache.lock()->entries) out.push_back(e.key);
    return out;
}

TEST(ArtworkCache, LeastRecentlyUsedGoesFirstByCountAndBytes) {
    ArtworkStore store(nullptr, 3);
    // The limit is brought into range: 0 is raised to 1, and 500 is lowered to kMaxCacheEntries.
    EXPECT_EQ(ArtworkStore(nullptr, 0).max_entries, 1U);
    EXPECT_EQ(ArtworkStore(nullptr, 500).max_entries, kMaxCacheEntries);
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(cache_artwork(store, key, weighing(10)));
    ASSERT_TRUE(cached_artwork(store, "a").value());  // a becomes the newest
    ASSERT_TRUE(cache_artwork(store, "d", weighing(10)));
    // Reading a moved it behind c, so b was the oldest when d needed a place.
    EXPECT_EQ(keys_of(store), (std::vector<std::string>{"c", "a", "d"}));
    // A missing key is no error: the call succeeds with an empty picture.
    EXPECT_FALSE(cached_artwork(store, "b").value());

    // The same key replaces and keeps one entry.
    ASSERT_TRUE(cache_artwork(store, "c", weighing(20)));
    EXPECT_EQ(keys_of(store), (std::vector<std::string>{"a", "d", "c"}));
    // a and d weigh 10 each and the new c 20; the old 10 of c no longer counts.
    EXPECT_EQ(store.cache.lock()->bytes, 40U);

    // Bytes: room is made from the oldest until the new picture fits.
    ASSERT_TRUE(cache_artwork(store, "big", weighing(kMaxCacheBytes - 25)));
    // With all 40 bytes kept the new picture would be 15 over the limit. Dropping a leaves it 5
    // over, dropping d brings it 5 under, so c may stay.
    EXPECT_EQ(keys_of(store), (std::vector<std::string>{"c", "big"}));
    EXPECT_EQ(store.cache.lock()->bytes, kMaxCacheBytes - 5);

    // Heavier than the whole cache: refused, nothing dropped.
    EXPECT_EQ(cache_artwork(store, "huge", weighing(20 << 20)).error().kind,
              ArtworkErrorKind::ExceedsCache);
    // The weight is held against the limit before room is made; the other way round the cache
    // would be emptied for a picture that cannot fit.
    EXPECT_EQ(keys_of(store), (std::vector<std::string>{"c", "big"}));

    store.cache.poison_for_test();
    EXPECT_EQ(cached_artwork(store, "c").error().kind, ArtworkErrorKind::CacheUnavailable);
    EXPECT_EQ(cache_artwork(store, "e", weighing(1)).error().kind,
              ArtworkErrorKind::CacheUnavailable);
}

class ArtworkDownload : public ::testing::Test {
  protected:
    // Builds a new client for each call and runs the download to its end, so two calls in one test
    // share the server but no client.
    ArtworkResult<base::Bytes> download(const std::string& path, std::size_t limit) {
        auto store =
            build_artwork_client(128, test_support::pointed_at(server, ArtworkClientSettings{}));
        EXPECT_TRUE(store);
        return runtime.block_on(download_artwork(*store, server.url(path), limit));
    }

    // Members are destroyed in reverse order, so the runtime goes before the server its downloads
    // talk to.
    HttpServer server{HttpServer::Scheme::https};
    rt::TestRuntime runtime;
};

TEST_F(ArtworkDownload, BodiesWithinTheLimitArrive) {
    server.handle("GET", "/a.png",
                  [](const HttpRequest&) { return HttpResponse{.body = "0123456789"}; });
    // The limit is inclusive: ten bytes pass a limit of 10.
    EXPECT_EQ(download("/a.png", 10),
              (base::Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("User-Agent"), std::string(kUserAgent));
}

TEST_F(ArtworkDownload, SizesBeyondTheLimitAreRefused) {
    // Announced: refused from the head alone.
    server.handle("GET", "/announced.png",
                  [](const HttpRequest&) { return HttpResponse{.body = std::string(11, 'x')}; });
    EXPECT_EQ(download("/announced.png", 10).error().kind, ArtworkErrorKind::TooLarge);
    // Not announced: stopped while reading.
    server.handle("GET", "/streamed.png", [](const HttpRequest&) {
        HttpResponse response;
        response.headers = {{"Transfer-Encoding", "chunked"}};
        // The chunks are framed by hand, two of 8 bytes. Under a limit of 10 the first fits and
        // the second would bring the body to 16.
        response.body = "8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n";
        return response;
    });
    EXPECT_EQ(download("/streamed.png", 10).error().kind, ArtworkErrorKind::TooLarge);
    // The chunk sizes and line ends do not count towards the limit, so 16 is just enough.
    EXPECT_EQ(download("/streamed.png", 16).value().size(), 16U);
}

TEST_F(ArtworkDownload, StatusesAndFailures) {
    server.handle("GET", "/moved.png", [](const HttpRequest&) {
        return HttpResponse{.status = 302, .headers = {{"Location", "/a.png"}}};
    });
    EXPECT_EQ(download("/moved.png", 10).error(),
              (ArtworkError{ArtworkErrorKind::HttpStatus, 302}));
    // No handler is set for this path, so the server itself answers 404.
    EXPECT_EQ(download("/missing.png", 10).error(),
              (ArtworkError{ArtworkErrorKind::HttpStatus, 404}));
    EXPECT_EQ(server.requests().size(), 2U);  // the redirect was not followed
    server.stop();
    // Without a server there is no status to report, so the failure is of another kind.
    EXPECT_EQ(download("/moved.png", 10).error().kind, ArtworkErrorKind::Network);
}

}  // namespace artwork_test
}  // namespace
}  // namespace artwork
