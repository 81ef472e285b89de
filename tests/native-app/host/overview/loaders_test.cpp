// The standings loader and the production check against a local HTTPS
// server, called as the worker calls them, on hosts whose worker stands
// idle.
#include "native-app/host/overview/loaders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "native-app/host/host_fixture.hpp"
#include "support/api_client.hpp"
#include "support/http_server.hpp"

namespace {
namespace loaders_test {

using host::HostViewState;
using host_fixture::HostFixture;
using leaderboard::StandingsMetric;
using test_support::HttpResponse;
using test_support::HttpServer;

// The content type can be changed on its own, which lets a test send a good body that is not
// declared as JSON.
HttpResponse json(int status, std::string body, std::string type = "application/json") {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", std::move(type)}};
    response.body = std::move(body);
    return response;
}

// The two rows differ in rank and puuid alone: p-1 is first and p-2 second. A test picks its own
// row through the puuid in the cached account.
std::string board() {
    std::string entries;
    for (int rank = 1; rank <= 2; ++rank) {
        if (rank > 1)
            entries += ",";
        entries += R"({"rank":)" + std::to_string(rank) + R"(,"puuid":"p-)" + std::to_string(rank) +
                   R"(","gameName":"Walker","tagLine":"EUW","region":"euw1",)"
                   R"("validatedMinutes":12.5,"totalSteps":900,"tftTier":"GOLD",)"
                   R"("tftDivision":"II","tftLP":40,"workoutStreak":3,"verified":true,)"
                   R"("top4Ratio":0.5,"top4Matches":10,"totalValidatedMatches":20,)"
                   R"("companionSpecies":"Pengu","companionContentId":"c-1"})";
    }
    return R"({"month":"2025-06","type":"steps","lastUpdated":"2025-06-30T12:00:00Z",)"
           R"("totalCount":2,"entries":[)" +
           entries + "]}";
}

// The sections are inserted just before the closing brace, so the text must begin with a comma or
// be empty, or the result is not valid JSON.
std::string config(std::string_view sections) {
    return R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
           R"("ddragonVersion":"1.0.0")" +
           std::string(sections) + "}";
}

// The server is a member of the fixture and so outlives the host each test creates locally, whose
// client is built from its settings.
struct Loaders : ::testing::Test {
    // Only the API client is exchanged. The worker stays idle, so the requests the server sees
    // come from the loaders a test calls itself.
    host::HostParts parts() {
        host::HostParts made = host_fixture::idle_parts();
        const https::ClientSettings settings = test_support::api_client_settings(server);
        made.api_client = https::Client::build(settings);
        return made;
    }
    // Setting an answer for a path again replaces the earlier one, which is how a test turns a
    // working endpoint into a failing one. The path is given without the query.
    void answer(std::string path, HttpResponse response) {
        server.handle("GET", path, [response](const auto&) { return response; });
    }

    HttpServer server{HttpServer::Scheme::https};
};

TEST_F(Loaders, StandingsWaitForAnActiveWindowAndMarkTheCurrentAccountsRow) {
    answer("/fitness/leaderboard/global", json(200, board()));
    HostFixture f(true, parts());
    f.runtime.run_until_idle();
    // Reading the count resets it, so wake-ups from starting the host are not blamed on the
    // loader.
    f.wakes();
    host::WorkerContext context = f.context();
    const HostViewState before = f.stored();

    // The window is still inactive. The loader has to return before it records the metric, writes
    // a state or sends a request.
    f.runtime.block_on(host::load_standings(context, StandingsMetric::steps));
    EXPECT_EQ(context.standings_metric, StandingsMetric::minutes);  // not even recorded
    EXPECT_EQ(f.stored(), before);
    EXPECT_EQ(f.wakes(), 0);
    EXPECT_TRUE(server.requests().empty());

    f.host->set_window_active(true);
    struct Case {
        const char* name;
        std::uint64_t cached_generation;
        std::optional<std::string> rank_text;
    };
    // The generation ties a cached account to one sign-in. An account cached under another number
    // may belong to someone else, so it must not mark a row.
    const std::uint64_t current = f.cells().account_generation.load();
    const std::vector<Case> cases = {
        {"cached for this account", current, "Your current rank is #2."},
        {"cached for an older account", current - 1, std::nullopt},
    };
    for (const Case& c : cases) {
        // p-2 is the second row of the board. With the current generation the text says #2 and
        // rows[1] is marked; with one less, both rows still load but there is no rank text and no
        // mark.
        context.cached_account = host::CachedAccount{"acct-1", "p-2", c.cached_generation};
        f.runtime.block_on(host::load_standings(context, StandingsMetric::steps));
        EXPECT_EQ(context.standings_metric, StandingsMetric::steps) << c.name;
        // The copy has to stay alive, because loaded points into it.
        const HostViewState state = f.stored();
        const auto* loaded = std::get_if<host::StandingsLoaded>(&state.standings);
        ASSERT_TRUE(loaded) << c.name;
        ASSERT_EQ(loaded->rows.size(), 2u) << c.name;
        EXPECT_EQ(loaded->current_rank_text, c.rank_text) << c.name;
        EXPECT_EQ(loaded->rows[1].is_current_player, c.rank_text.has_value()) << c.name;
        EXPECT_EQ(loaded->month_text, "2025-06 (UTC)") << c.name;
    }
    // The metric goes out as the type parameter, together with a limit of 100 rows.
    EXPECT_EQ(server.requests().back().target, "/fitness/leaderboard/global?type=steps&limit=100");

    answer("/fitness/leaderboard/global", json(503, "{}"));
    // The body is valid JSON, so the status alone causes the failure. The rows loaded before are
    // replaced by the message and do not stay on screen.
    f.runtime.block_on(host::load_standings(context, StandingsMetric::minutes));
    EXPECT_EQ(f.stored().standings,
              host::StandingsState(host::StandingsFailed{"Standings returned HTTP 503."}));
}

TEST_F(Loaders, TheOfflinePreviewSendsNoRequest) {
    HostFixture f(false, parts());
    f.runtime.run_until_idle();
    // With the window active, the offline mode is the one reason left for sending nothing.
    f.host->set_window_active(true);
    host::WorkerContext context = f.context();
    // Both sections are put into a waiting state first, so the checks prove that the loaders
    // replace it and do not leave the window waiting for an answer.
    host::publish(f.cells(), [](HostViewState& s) {
        s.standings = host::StandingsLoading{"x"};
        s.connection = host::ConnectionState::Checking;
    });

    f.runtime.block_on(host::load_standings(context, StandingsMetric::steps));
    f.runtime.block_on(host::check_production(context));
    const HostViewState state = f.stored();
    // The chosen metric is recorded even offline, unlike with an inactive window, where the loader
    // returns before that.
    EXPECT_EQ(context.standings_metric, StandingsMetric::steps);
    EXPECT_EQ(state.standings, host::StandingsState(host::StandingsMessage{
                                   "Standings are unavailable in offline preview mode."}));
    EXPECT_EQ(state.connection, host::ConnectionState::OfflinePreview);
    EXPECT_EQ(state.connection_text, "Offline preview · server access disabled");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Loaders, TheProductionCheckShowsTheConfigurationOrTheFailure) {
    HostFixture f(true, parts());
    f.runtime.run_until_idle();
    host::WorkerContext context = f.context();
    // Starts with a comma because config puts it straight behind its last fixed field.
    const std::string all =
        R"(,"desktopAuth":{"version":1,"google":true,"riot":true,"apple":true,"emailOtp":true},)"
        R"("desktopMovementSteps":{"version":1})";

    answer("/app/config", json(200, config(all)));
    // The window has not been made active here: unlike the standings, the production check does
    // not wait for that.
    f.runtime.block_on(host::check_production(context));
    HostViewState state = f.stored();
    EXPECT_EQ(state.connection, host::ConnectionState::Connected);
    EXPECT_EQ(state.connection_text, "Production connected");
    EXPECT_TRUE(state.account.email_sign_in_available && state.account.google_sign_in_available &&
                state.account.riot_sign_in_available && state.account.apple_sign_in_available);
    EXPECT_TRUE(state.walking_pad.sharing_supported);

    struct Case {
        HttpResponse response;
        std::string text;
    };
    // The first two answers carry a complete configuration, so the status or the content type
    // alone makes them fail. The third is proper JSON with a good status but lacks required
    // fields.
    const std::vector<Case> failures = {
        {json(503, config(all)), "Production config returned HTTP 503."},
        {json(200, config(all), "text/json"), "Production config did not return JSON."},
        {json(200, R"({"minVersion":"1.2.3"})"),
         "Production returned an unexpected config format."},
    };
    for (const Case& c : failures) {
        answer("/app/config", c.response);
        f.runtime.block_on(host::check_production(context));
        state = f.stored();
        EXPECT_EQ(state.connection, host::ConnectionState::Failed) << c.text;
        EXPECT_EQ(state.connection_text, c.text);
        // The host was connected before each failure, so these flags were true and the failed
        // check has to withdraw them. Otherwise the window would go on offering sign-in methods
        // that nothing confirms.
        EXPECT_FALSE(state.account.email_sign_in_available ||
                     state.account.google_sign_in_available ||
                     state.account.riot_sign_in_available || state.account.apple_sign_in_available)
            << c.text;
        EXPECT_FALSE(state.walking_pad.sharing_supported) << c.text;
        answer("/app/config", json(200, config(all)));  // connected again for the next
        f.runtime.block_on(host::check_production(context));
    }

    // A closing core refuses before any request.
    const std::size_t sent = server.requests().size();
    f.core.core->shutting_down.store(true);
    f.runtime.block_on(host::check_production(context));
    EXPECT_EQ(f.stored().connection_text, "The companion is shutting down.");
    EXPECT_EQ(server.requests().size(), sent);
    // Cleared again so that the fixture's teardown starts from a core that is not yet marked as
    // closing.
    f.core.core->shutting_down.store(false);
}

}  // namespace loaders_test
}  // namespace
