/*
 * Checks how application names and icons are fetched in batches, cached and loaded into the host's
 * view. The first two tests call the batching functions directly on a local cache: the missing
 * keys are picked, the answers are stored, and the next pick depends on what the cache then holds.
 * The other two run whole loads through a fixture, with a presenter that merely counts its calls.
 * Account generation, window activity and the tracked session decide there whether a load writes,
 * trims the cache or runs at all.
 */
#include "native-app/host/overview/presentation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native-app/host/context_fixture.hpp"

namespace {
namespace presentation_test {

using app_presentation::ApplicationPresentation;
using context_fixture::ContextFixture;
using host::HostViewState;

// The one complete argument fills both closing flags of the struct, so an item made here is either
// complete in both respects or in neither.
ApplicationPresentation item(std::string name, std::string display, std::optional<std::string> icon,
                             bool complete = true) {
    return ApplicationPresentation{std::move(name), std::move(display), std::move(icon), complete,
                                   complete};
}

TEST(PresentationBatch, A100KeyListIsPresentedAs64Then36InKeyOrder) {
    host::PresentationKeys keys;
    // Keys go in from app099.exe down to app000.exe, so the ascending order checked below cannot
    // come from the order of insertion.
    for (int i = 0; i < 100; ++i) keys.insert(fmt::format("app{:03}.exe", 99 - i));
    host::PresentationMap cache;
    const auto first = host::keys_to_present(keys, cache);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.front(), "app000.exe");
    EXPECT_EQ(first.back(), "app063.exe");
    std::vector<ApplicationPresentation> answered;
    for (const auto& key : first) answered.push_back(item(key, key, std::nullopt));
    // Storing the first 64 answers is what moves the window on: the second pick skips cached keys
    // and so starts at app064.exe with 36 left.
    EXPECT_TRUE(host::store_presented(cache, std::move(answered)));
    const auto second = host::keys_to_present(keys, cache);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_EQ(second.front(), "app064.exe");
}

TEST(PresentationBatch, IncompleteItemsAreAskedAgainAndEqualAnswersChangeNothing) {
    host::PresentationMap cache;
    std::vector<ApplicationPresentation> batch{item("a.exe", "A", "data:1"),
                                               item("b.exe", "b.exe", std::nullopt, false)};
    // One complete item is enough for a true result. The incomplete b.exe is left out of the
    // cache, which is why the next pick still asks for it.
    EXPECT_TRUE(host::store_presented(cache, batch));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(host::keys_to_present({"a.exe", "b.exe"}, cache), std::vector<std::string>{"b.exe"});

    // The result tells whether the cache changed. An equal answer gives false, while another icon,
    // a removed icon or another name gives true.
    EXPECT_FALSE(host::store_presented(cache, {item("a.exe", "A", "data:1")}));
    EXPECT_TRUE(host::store_presented(cache, {item("a.exe", "A", "data:2")}));
    EXPECT_TRUE(host::store_presented(cache, {item("a.exe", "A", std::nullopt)}));
    EXPECT_TRUE(host::store_presented(cache, {item("a.exe", "App A", std::nullopt)}));
}

// The empty answer completes no name, so a key that needs presenting stays open and is asked for
// at the next load too. That lets the counter stand for the number of loads that had something to
// ask. The shared pointer keeps the count alive in each copy of the callable.
host::ApplicationPresenter counting(std::shared_ptr<int> calls) {
    return [calls](std::vector<std::string>) {
        ++*calls;
        return std::vector<ApplicationPresentation>{};
    };
}

TEST(PresentationLoad, AnOvertakenLoadWritesNothingAndAnActiveOneTrimsTheCache) {
    ContextFixture f;
    auto calls = std::make_shared<int>(0);
    *f.cells().presentation.lock() = {{"gone.exe", host::AppPresentation{"Gone", std::nullopt}}};
    const std::uint64_t g = f.cells().account_generation.load();

    // The generation g + 1 does not match the current one, so the load must leave both the view
    // and the seeded cache entry as they were.
    f.run(host::load_presentation(f.context(), g + 1, counting(calls)));
    EXPECT_TRUE(std::holds_alternative<host::RecognitionLoading>(f.stored().recognition));
    EXPECT_EQ(f.cells().presentation.lock()->size(), 1u);

    f.host->set_window_active(false);
    f.run(host::load_presentation(f.context(), g, counting(calls)));
    EXPECT_TRUE(std::holds_alternative<host::RecognitionLoaded>(f.stored().recognition));
    EXPECT_EQ(f.cells().presentation.lock()->size(), 1u);  // no trim while inactive

    f.host->set_window_active(true);
    f.run(host::load_presentation(f.context(), g, counting(calls)));
    EXPECT_TRUE(f.cells().presentation.lock()->empty());  // both sources read: not on show
    EXPECT_EQ(*calls, 0);                                 // nothing left to present
    EXPECT_FALSE(f.context().overview_session.peek());
}

// A running game saves every 2 seconds and each save changes the tracker:
// the session's time moves in the view without a load (the presenter, asked
// again at every load for a name it could not complete, is not asked),
// until the session itself changes.
TEST(PresentationLoad, ATrackerChangeThatOnlyMovesTheSessionsTimeLoadsNothing) {
    ContextFixture f(false);
    auto calls = std::make_shared<int>(0);
    f.core.track_game(10);
    f.context().overview_requested = true;
    f.run(host::refresh_tracker_status(f.context(), counting(calls)));  // nothing shown yet
    EXPECT_EQ(*calls, 1);
    ASSERT_TRUE(f.stored().current_session);
    EXPECT_TRUE(f.context().overview_session.peek());

    for (int tick = 1; tick <= 5; ++tick) {
        SCOPED_TRACE(tick);
        // Read again in each round, so the check is for a step of exactly 2 seconds and not for a
        // total since the start.
        const std::uint64_t before = f.stored().current_session->elapsed_secs;
        f.core.clock.advance(std::chrono::seconds(2));
        services::tick(f.core.core);
        f.run(host::refresh_tracker_status(f.context(), counting(calls)));
        const HostViewState state = f.stored();
        ASSERT_TRUE(state.current_session);
        EXPECT_EQ(state.current_session->elapsed_secs, before + 2);
        EXPECT_TRUE(state.current_session->clock);
        EXPECT_EQ(*calls, 1);
    }

    services::suspend_tracking(f.core.core);  // the session ends
    f.run(host::refresh_tracker_status(f.context(), counting(calls)));
    EXPECT_FALSE(f.stored().current_session);
    EXPECT_EQ(*calls, 2);  // the session ended: the rows were loaded again
}

}  // namespace presentation_test
}  // namespace
