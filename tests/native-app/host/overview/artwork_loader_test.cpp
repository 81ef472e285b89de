#include "native-app/host/overview/artwork_loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

constexpr std::uint64_t kArtworkGeneration = 11;
constexpr std::uint64_t kAccountGeneration = 22;

const std::vector<std::string> kTiers = {"IRON",        "BRONZE",    "SILVER",  "GOLD",
                                         "PLATINUM",    "EMERALD",   "DIAMOND", "MASTER",
                                         "GRANDMASTER", "CHALLENGER"};

// A valid PNG of `side` × `side` pixels.
std::string png(std::uint32_t side) {
    auto bytes = artwork::encode_png(side, side, std::vector<std::uint8_t>(side * side * 4, 0x80));
    return {bytes->begin(), bytes->end()};
}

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
    Loader() {
        auto built = artwork::build_artwork_client(
            128, {.origin = server.origin(), .ca_file = server.ca_file().string()});
        EXPECT_TRUE(built);
        store = std::move(*built);
        for (const std::string& tier : kTiers) serve(crest_path(tier), png(4));
        serve(kSkinPath, png(6));
    }

    // With `held`, the answer waits there before its status line.
    void serve(const std::string& path, std::string body,
               std::optional<test_support::Stall> held = std::nullopt) {
        server.handle("GET", path, [body = std::move(body), held](const HttpRequest&) {
            return HttpResponse{.body = body, .stall_before_headers = held};
        });
    }
    rt::JoinHandle<void> start(std::vector<ArtworkKey> items) {
        return runtime.handle().spawn(host::run_artwork_loader(std::move(items), store, catalog,
                                                               commands.first, kArtworkGeneration,
                                                               kAccountGeneration));
    }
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
            std::string key = "rank-crest:" + tier;
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            const auto cached = artwork::cached_artwork(*l.store, key);
            ASSERT_TRUE(cached && *cached);
            ASSERT_TRUE(result.image);
            EXPECT_EQ(result.image->bytes(),
                      std::string((*cached)->png->begin(), (*cached)->png->end()));
        }
    }
    std::sort(arrived.begin(), arrived.end());
    std::sort(items.begin(), items.end());
    EXPECT_EQ(arrived, items);
}

TEST(ArtworkLoader, ALoneItemIsSentAtOnceAndLaterServedFromTheCache) {
    Loader l;
    auto empty = l.start({});
    l.runtime.run_until_idle();
    EXPECT_TRUE(empty.is_finished());
    EXPECT_TRUE(l.batches().empty());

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
    l.runtime.advance(31ms);
    EXPECT_TRUE(l.batches().empty());
    l.runtime.advance(1ms);
    auto first = l.batches();
    ASSERT_EQ(sizes(first), std::vector<std::size_t>{1});
    EXPECT_EQ(first[0].results[0].key, ArtworkKey(RankCrestArtwork{"GOLD"}));

    held.reset();
    l.runtime.run_until_idle();
    auto second = l.batches();
    ASSERT_EQ(sizes(second), std::vector<std::size_t>{1});
    EXPECT_EQ(second[0].results[0].key, ArtworkKey(kCompanion));
    EXPECT_TRUE(loader.is_finished());
}

// Results at 0, 20 and 40 ms: the first two go together at 32 ms, the last
// at once as the loader ends.
TEST(ArtworkLoader, AResultThatJoinsAWaitingBatchLeavesItsDeadlineAsItWas) {
    Loader l;
    // The picture of "PetTest" is in the cache from here on; the one of
    // "PetOther" is not.
    l.start({kCompanion});
    l.runtime.run_until_idle();
    ASSERT_EQ(sizes(l.batches()), std::vector<std::size_t>{1});
    l.serve(companions_path("tooltip_other_base_classic_tier1.chibi_other_base.png"), png(6));
    const CompanionArtwork other{"c2", "PetOther"};

    // Both companions wait for the catalog, held here.
    std::optional<rt::Permit> gate = l.catalog->gate.try_acquire();
    ASSERT_TRUE(gate);
    auto loader = l.start({RankCrestArtwork{"GOLD"}, kCompanion, other});
    l.runtime.run_until_idle();  // GOLD at 0 ms
    l.runtime.advance(20ms);
    // The cached companion at 20 ms; the other one then waits for a decode
    // permit, both held here.
    std::optional<rt::Permit> first = l.store->permits.try_acquire();
    std::optional<rt::Permit> second = l.store->permits.try_acquire();
    ASSERT_TRUE(first && second);
    gate.reset();
    l.runtime.run_until_idle();
    l.runtime.advance(11ms);
    EXPECT_TRUE(l.batches().empty());
    l.runtime.advance(1ms);
    EXPECT_EQ(sizes(l.batches()), std::vector<std::size_t>{2});

    l.runtime.advance(8ms);
    first.reset();
    second.reset();
    l.runtime.run_until_idle();
    EXPECT_EQ(sizes(l.batches()), std::vector<std::size_t>{1});
    EXPECT_TRUE(loader.is_finished());
}

// The CDN holds every answer until four requests wait for it: the four
// first fetches are in flight together, and the fifth is asked for only
// once one of them has ended.
TEST(ArtworkLoader, FourFetchesRunAtOnceAndTheFifthWaitsForOneToEnd) {
    Loader l;
    test_support::Stall cdn;
    for (const std::string& tier : kTiers) l.serve(crest_path(tier), png(4), cdn);
    std::vector<ArtworkKey> items;
    for (const char* tier : {"IRON", "BRONZE", "SILVER", "GOLD", "PLATINUM"})
        items.emplace_back(RankCrestArtwork{tier});

    bool four_together = false;
    std::size_t asked_while_held = 0;
    std::thread answering([&] {
        // Four wait at once only if no client gave up its request before
        // the fourth came. Bounded: fetches that run one at a time bring
        // four only as each times out in turn, or never, and the test fails
        // instead of hanging.
        four_together = cdn.wait_reached(4) && cdn.abandoned() == 0;
        asked_while_held = l.server.requests().size();
        cdn.release();
    });
    auto loader = l.start(items);
    l.runtime.run_until_idle();  // waits for the fetches, which wait for the CDN
    answering.join();

    EXPECT_TRUE(four_together);
    EXPECT_EQ(asked_while_held, 4u);
    EXPECT_EQ(l.requests_to(crest_path("PLATINUM")), 1u);
    EXPECT_EQ(sizes(l.batches()), (std::vector<std::size_t>{4, 1}));
    EXPECT_TRUE(loader.is_finished());
}

TEST(ArtworkLoader, AGoodCatalogIsAskedForOnceADayAndAFailedOneAgainAfter300Seconds) {
    const std::string catalog(artwork::kCompanionsPath);
    const std::string icon = "/lol-game-data/assets/assets/loadouts/companions/c1.png";
    const struct {
        const char* name;
        int status;
        std::vector<std::pair<rt::Duration, std::size_t>> rounds;  // wait, then catalog requests
    } cases[] = {
        {"a failed catalog", 500, {{0s, 1}, {299s, 1}, {1s, 2}}},
        {"a good catalog", 200, {{0s, 1}, {301s, 1}, {24h - 302s, 1}, {1s, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loader l;
        l.serve(companions_path("c1.png"), png(8));
        l.server.handle("GET", catalog, [&c, &icon](const HttpRequest&) {
            return HttpResponse{.status = c.status,
                                .body = R"([{"contentId":"c1","loadoutsIcon":")" + icon + R"("}])"};
        });
        for (const auto& [wait, requests] : c.rounds) {
            l.runtime.advance(wait);
            l.start({kCompanion});
            l.runtime.run_until_idle();
            // The catalog's picture, or without a catalog the species' own.
            EXPECT_EQ(sizes(l.batches()), std::vector<std::size_t>{1});
            EXPECT_EQ(l.requests_to(catalog), requests);
        }
    }
}

TEST(ArtworkLoader, APictureOfFourMebibytesArrivesAndOneByteMoreDoesNot) {
    Loader l;
    // A valid PNG, padded after its end.
    const auto padded = [](std::size_t size) {
        std::string bytes = png(4);
        bytes.resize(size, '\0');
        return bytes;
    };
    constexpr std::size_t four_mebibytes = 4'194'304;
    l.serve(crest_path("GOLD"), padded(four_mebibytes));
    l.serve(crest_path("SILVER"), padded(four_mebibytes + 1));
    l.start({RankCrestArtwork{"GOLD"}, RankCrestArtwork{"SILVER"}});
    l.runtime.run_until_idle();
    l.runtime.advance(1s);
    const auto batches = l.batches();
    ASSERT_EQ(sizes(batches), std::vector<std::size_t>{1});
    EXPECT_EQ(batches[0].results[0].key, ArtworkKey(RankCrestArtwork{"GOLD"}));
    EXPECT_EQ(l.requests_to(crest_path("SILVER")), 1u);
}

TEST(ArtworkLoader, AnAddressOutsideTheArtworkTreesIsSkippedWithoutARequest) {
    Loader l;
    // The catalog's picture of c1 lies outside the companions tree.
    l.serve(std::string(artwork::kCompanionsPath),
            R"([{"contentId":"c1","loadoutsIcon":"/lol-game-data/assets/assets/other/c1.png"}])");
    const std::string outside = std::string(artwork::kGameDataRoot) + "assets/other/c1.png";
    l.serve(outside, png(8));
    l.start({kCompanion});
    l.runtime.run_until_idle();

    const auto batches = l.batches();
    ASSERT_EQ(sizes(batches), std::vector<std::size_t>{1});
    EXPECT_EQ(l.requests_to(outside), 0u);
    EXPECT_EQ(l.requests_to(kSkinPath), 1u);
    const auto skin = artwork::cached_artwork(*l.store, "companion:species:test:skin");
    ASSERT_TRUE(skin && *skin);
    EXPECT_EQ(batches[0].results[0].image->bytes(),
              std::string((*skin)->png->begin(), (*skin)->png->end()));
}

TEST(ArtworkLoader, AnAbortedLoaderSendsNoFurtherBatchesAndStopsItsFetches) {
    Loader l;
    std::optional<rt::Permit> held = l.catalog->gate.try_acquire();
    auto loader = l.start({RankCrestArtwork{"GOLD"}, kCompanion});
    l.runtime.run_until_idle();  // GOLD waits for its batch's deadline
    loader.abort();
    l.runtime.run_until_idle();  // the abort reaches the waiting companion fetch
    held.reset();
    l.runtime.advance(1s);
    l.runtime.run_until_idle();
    EXPECT_TRUE(l.batches().empty());
    EXPECT_EQ(l.requests_to(artwork::kCompanionsPath), 0u);
    EXPECT_EQ(l.requests_to(kSkinPath), 0u);
}

}  // namespace artwork_loader_test
}  // namespace
