/*
 * Runs the artwork loader against a local HTTPS server and checks what it puts on the command
 * queue: how results are grouped into batches, when a batch leaves, and which addresses are
 * requested. A Loader holds the server, the test runtime, the picture store, the companion catalog
 * and both ends of the queue. A test starts a loader, drives the runtime by hand and then drains
 * the queue. Time moves only through advance, so the deadlines can be checked to the millisecond.
 */
#include "native-app/host/artwork_loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-core/artwork.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace {
namespace artwork_loader_test {

using namespace std::chrono_literals;
using host::ArtworkKey;
using host::CompanionArtwork;
using host::HostMessage;
using host::RankCrestArtwork;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// The two generations differ, so a batch that mixed them up would fail the comparison.
constexpr std::uint64_t kArtworkGeneration = 11;
constexpr std::uint64_t kAccountGeneration = 22;

const std::vector<std::string> kTiers = {"IRON",        "BRONZE",    "SILVER",  "GOLD",
                                         "PLATINUM",    "EMERALD",   "DIAMOND", "MASTER",
                                         "GRANDMASTER", "CHALLENGER"};

// A valid PNG of `side` × `side` pixels.
std::string png(std::uint32_t side) {
    // Four bytes a pixel, all of one value: a side of 4 takes 64 bytes.
    auto bytes = artwork::encode_png(side, side, std::vector<std::uint8_t>(side * side * 4, 0x80));
    return {bytes->begin(), bytes->end()};
}

// Takes its own copy of the name because it is lowered in place; "GOLD" ends in "/gold.png".
std::string crest_path(std::string tier) {
    std::transform(tier.begin(), tier.end(), tier.begin(), ::tolower);
    return std::string(artwork::kSharedComponentsRoot) + "/" + tier + ".png";
}

std::string companions_path(std::string_view rest) {
    return std::string(artwork::kGameDataRoot) + "assets/loadouts/companions/" + std::string(rest);
}

// The skin picture of the species "PetTest".
const std::string kSkinPath =
    companions_path("tooltip_test_base_classic_tier1.chibi_test_base.png");
const CompanionArtwork kCompanion{"c1", "PetTest"};

// A loader against a local CDN that serves every rank crest and the skin
// of "PetTest"; the companion catalog is missing unless a test serves it.
struct Loader {
    // The members are declared below but are already built when this body runs, so the server has
    // its origin and certificate file ready for the client.
    Loader() {
        auto built = artwork::build_artwork_client(
            128, {.origin = server.origin(), .ca_file = server.ca_file().string()});
        EXPECT_TRUE(built);
        store = std::move(*built);
        for (const std::string& tier : kTiers) serve(crest_path(tier), png(4));
        serve(kSkinPath, png(6));
    }

    void serve(const std::string& path, std::string body) {
        server.handle("GET", path, [body = std::move(body)](const HttpRequest&) {
            return HttpResponse{.body = body};
        });
    }
    // The store and the catalog are shared with the loader, not made anew, so a second start in
    // the same test meets what the first one cached.
    rt::JoinHandle<void> start(std::vector<ArtworkKey> items) {
        return runtime.handle().spawn(host::run_artwork_loader(std::move(items), store, catalog,
                                                               commands.first, kArtworkGeneration,
                                                               kAccountGeneration));
    }
    // Empties the queue, so each call returns only the batches sent since the last one. A message
    // of another kind makes std::get throw and fails the test.
    std::vector<HostMessage::ArtworkBatch> batches() {
        std::vector<HostMessage::ArtworkBatch> out;
        while (auto message = commands.second.try_recv())
            out.push_back(std::get<HostMessage::ArtworkBatch>(std::move(message->value)));
        return out;
    }
    std::size_t requests_to(std::string_view path) const {
        const auto all = server.requests();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [path](const HttpRequest& r) { return r.path == path; }));
    }

    // Declared first and therefore destroyed last, after the runtime whose tasks fetch from it.
    HttpServer server{HttpServer::Scheme::https};
    rt::TestRuntime runtime;
    std::shared_ptr<artwork::ArtworkStore> store;
    std::shared_ptr<host::CompanionCatalogCache> catalog =
        std::make_shared<host::CompanionCatalogCache>();
    std::pair<host::HostQueueSender, host::HostQueueReceiver> commands =
        rt::channel<HostMessage>(host::kCommandQueueCapacity);
};

std::vector<std::size_t> sizes(const std::vector<HostMessage::ArtworkBatch>& batches) {
    std::vector<std::size_t> out;
    for (const auto& batch : batches) out.push_back(batch.results.size());
    return out;
}

// A batch leaves as soon as it holds four results, and the last one when nothing is left to fetch.
// Ten crests thus give 4, 4 and 2 with no time passing.
TEST(ArtworkLoader, TenQuickFetchesArriveAsBatchesOfFourFourAndTwoWithoutWaiting) {
    Loader l;
    std::vector<ArtworkKey> items;
    for (const std::string& tier : kTiers) items.emplace_back(RankCrestArtwork{tier});
    const rt::MonoTime started = l.runtime.handle().now();
    auto loader = l.start(items);
    l.runtime.run_until_idle();  // never moves the clock: no batch waited for its deadline

    const auto batches = l.batches();
    EXPECT_EQ(sizes(batches), (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_TRUE(loader.is_finished());
    EXPECT_EQ(l.runtime.handle().now(), started);
    std::vector<ArtworkKey> arrived;
    for (const auto& batch : batches) {
        EXPECT_EQ(batch.artwork_generation, kArtworkGeneration);
        EXPECT_EQ(batch.account_generation, kAccountGeneration);
        for (const auto& result : batch.results) {
            arrived.push_back(result.key);
            // What arrives is the cached, normalized picture.
            const auto& tier = std::get<RankCrestArtwork>(result.key).tier;
            // The store's key is the lowered text, such as "rank-crest:gold", while the result's
            // key keeps the tier as it was asked for.
            std::string key = "rank-crest:" + tier;
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            const auto cached = artwork::cached_artwork(*l.store, key);
            ASSERT_TRUE(cached && *cached);
            ASSERT_TRUE(result.image);
            EXPECT_EQ(result.image->bytes(),
                      std::string((*cached)->png->begin(), (*cached)->png->end()));
        }
    }
    // Fetches may finish in any order, so both lists are sorted before they are compared.
    std::sort(arrived.begin(), arrived.end());
    std::sort(items.begin(), items.end());
    EXPECT_EQ(arrived, items);
}

TEST(ArtworkLoader, ALoneItemIsSentAtOnceAndLaterServedFromTheCache) {
    Loader l;
    // An empty list ends the loader without an empty batch being sent.
    auto empty = l.start({});
    l.runtime.run_until_idle();
    EXPECT_TRUE(empty.is_finished());
    EXPECT_TRUE(l.batches().empty());

    // The second round starts a new loader on the same store. It still sends a batch, but the
    // server's count stays at 1.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        l.start({RankCrestArtwork{"GOLD"}});
        l.runtime.run_until_idle();
        EXPECT_EQ(sizes(l.batches()), std::vector<std::size_t>{1});
        EXPECT_EQ(l.requests_to(crest_path("GOLD")), 1u);
    }
}

TEST(ArtworkLoader, AResultWaits32MillisecondsForCompanyThenGoesAlone) {
    Loader l;
    // The companion's fetch waits for the catalog, held here.
    std::optional<rt::Permit> held = l.catalog->gate.try_acquire();
    ASSERT_TRUE(held);
    auto loader = l.start({RankCrestArtwork{"GOLD"}, kCompanion});
    l.runtime.run_until_idle();
    // One millisecond short of the deadline nothing may be sent; the next step makes it 32.
    l.runtime.advance(31ms);
    EXPECT_TRUE(l.batches().empty());
    l.runtime.advance(1ms);
    auto first = l.batches();
    ASSERT_EQ(sizes(first), std::vector<std::size_t>{1});
    EXPECT_EQ(first[0].results[0].key, ArtworkKey(RankCrestArtwork{"GOLD"}));

    // With the permit back the companion finishes. It is the last item, so it goes out without a
    // wait of its own.
    held.reset();
    l.runtime.run_until_idle();
    auto second = l.batches();
    ASSERT_EQ(sizes(second), std::vector<std::size_t>{1});
    EXPECT_EQ(second[0].results[0].key, ArtworkKey(kCompanion));
    EXPECT_TRUE(loader.is_finished());
}

TEST(ArtworkLoader, AFailedCatalogIsNotAskedForAgainFor300Seconds) {
    Loader l;
    const std::string catalog(artwork::kCompanionsPath);
    l.server.handle("GET", catalog, [](const HttpRequest&) { return HttpResponse{.status = 500}; });
    // Each pair is the time to move on and the total of catalog requests after it. The waits add
    // up to 0, 299 and 300 seconds, so only the last round asks again.
    const std::vector<std::pair<rt::Duration, std::size_t>> rounds = {{0s, 1}, {299s, 1}, {1s, 2}};
    for (const auto& [wait, requests] : rounds) {
        l.runtime.advance(wait);
        l.start({kCompanion});
        l.runtime.run_until_idle();
        // Without a catalog the species' own picture still arrives.
        EXPECT_EQ(sizes(l.batches()), std::vector<std::size_t>{1});
        EXPECT_EQ(l.requests_to(catalog), requests);
    }
}

TEST(ArtworkLoader, AnAddressOutsideTheArtworkTreesIsSkippedWithoutARequest) {
    Loader l;
    // The catalog's picture of c1 lies outside the companions tree.
    l.serve(std::string(artwork::kCompanionsPath),
            R"([{"contentId":"c1","loadoutsIcon":"/lol-game-data/assets/assets/other/c1.png"}])");
    const std::string outside = std::string(artwork::kGameDataRoot) + "assets/other/c1.png";
    // Served with a valid picture, so that a request to it would succeed and be counted; the zero
    // below then shows that the address was refused before any fetch.
    l.serve(outside, png(8));
    l.start({kCompanion});
    l.runtime.run_until_idle();

    const auto batches = l.batches();
    ASSERT_EQ(sizes(batches), std::vector<std::size_t>{1});
    EXPECT_EQ(l.requests_to(outside), 0u);
    EXPECT_EQ(l.requests_to(kSkinPath), 1u);
    // The loader falls back to the species' skin, which the store keeps under a key of the species
    // and not of the content id "c1".
    const auto skin = artwork::cached_artwork(*l.store, "companion:species:test:skin");
    ASSERT_TRUE(skin && *skin);
    EXPECT_EQ(batches[0].results[0].image->bytes(),
              std::string((*skin)->png->begin(), (*skin)->png->end()));
}

TEST(ArtworkLoader, AnAbortedLoaderSendsNoFurtherBatchesAndStopsItsFetches) {
    Loader l;
    // Keeps the companion waiting at the catalog, so the abort meets one finished result and one
    // open fetch.
    std::optional<rt::Permit> held = l.catalog->gate.try_acquire();
    auto loader = l.start({RankCrestArtwork{"GOLD"}, kCompanion});
    l.runtime.run_until_idle();  // GOLD waits for its batch's deadline
    loader.abort();
    l.runtime.run_until_idle();  // the abort reaches the waiting companion fetch
    // The permit is released and the clock goes far past the 32 milliseconds, so neither the gate
    // nor the deadline holds anything back any more. Only the abort can explain the empty queue
    // and the missing requests.
    held.reset();
    l.runtime.advance(1s);
    l.runtime.run_until_idle();
    EXPECT_TRUE(l.batches().empty());
    EXPECT_EQ(l.requests_to(artwork::kCompanionsPath), 0u);
    EXPECT_EQ(l.requests_to(kSkinPath), 0u);
}

}  // namespace artwork_loader_test
}  // namespace
