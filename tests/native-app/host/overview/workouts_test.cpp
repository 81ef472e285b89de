/*
 * Runs the workouts loader and the refresh follow-up inside a ContextFixture whose script plays
 * the account side. A test plants an answer in the script, runs a task to its end with f.run, then
 * compares the stored view state and the cursors the script was asked for. Those cursors tell a
 * load that was refused before asking from one that asked and got a bad answer. The loader works
 * for the context's cached account, so sign_in has to come before any load that is meant to reach
 * the script.
 */
#include "native-app/host/overview/workouts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-app/host/account/account_panel.hpp"
#include "native-app/host/context_fixture.hpp"
#include "native-app/host/overview/overview_writers.hpp"

namespace {
namespace workouts_test {

using context_fixture::account;
using context_fixture::ContextFixture;
using host::HostViewState;
using host::WorkoutsState;

// The default account_id is the one sign_in uses, so a test has to name another account to get a
// page the loader turns down. next becomes the cursor for the following older page; nullopt means
// there is none.
auth::WorkoutsPage page(std::vector<std::string> ids, std::optional<std::uint64_t> next,
                        std::string account_id = "acct-1") {
    auth::WorkoutsPage made;
    for (std::string& id : ids) {
        transport::Workout workout;
        workout.workout_uuid = std::move(id);
        workout.workout_type = "walk";
        workout.workout_start_ts = 1'700'000'000'000;
        workout.workout_end_ts = 1'700'000'600'000;
        made.workouts.workouts.push_back(std::move(workout));
    }
    made.workouts.next_cursor = next;
    made.account_id = std::move(account_id);
    return made;
}

// Gives an empty list for any state other than WorkoutsLoaded, so a match with a non-empty list
// also shows that the load ended in rows and not in a message or a failure.
std::vector<std::string> shown_ids(const WorkoutsState& state) {
    std::vector<std::string> ids;
    if (const auto* loaded = std::get_if<host::WorkoutsLoaded>(&state))
        for (const auto& row : loaded->rows) ids.push_back(row.id);
    return ids;
}

// Signed in as "acct-1" and mapped, so the loader has its account.
void sign_in(ContextFixture& f) {
    f.become(account("authenticated", "acct-1"));
    f.run(host::apply_account_state(f.context()));
    // A failed ASSERT in a helper leaves only the helper: the calling test would run on without a
    // cached account.
    ASSERT_TRUE(f.context().cached_account);
}

TEST(WorkoutsLoad, OlderPagesAppendAndAnEmptyOneKeepsTheListWithoutACursor) {
    ContextFixture f;
    sign_in(f);
    // The pages form a chain: no cursor gives w1 and w2 with next 7, 7 gives w3 with next 8, and 8
    // gives an empty last page.
    f.script->workouts =
        [](std::optional<std::uint64_t> cursor) -> base::Result<auth::WorkoutsPage> {
        if (!cursor)
            return page({"w1", "w2"}, 7);
        if (*cursor == 7)
            return page({"w3"}, 8);
        return page({}, std::nullopt);
    };
    f.run(host::load_workouts(f.context(), std::nullopt, false));
    EXPECT_EQ(shown_ids(f.stored().workouts), (std::vector<std::string>{"w1", "w2"}));
    f.run(host::load_workouts(f.context(), 7, true));
    // The page for cursor 8 brings no rows but still replaces the stored cursor with its own
    // missing one. The three rows stay, and nothing older is left to ask for.
    f.run(host::load_workouts(f.context(), 8, true));
    const auto state = f.stored().workouts;
    EXPECT_EQ(shown_ids(state), (std::vector<std::string>{"w1", "w2", "w3"}));
    EXPECT_FALSE(std::get<host::WorkoutsLoaded>(state).older_cursor);
    EXPECT_EQ(f.script->cursors, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 7, 8}));
}

TEST(WorkoutsLoad, EmptyPagesNameWhichPageWasEmpty) {
    ContextFixture f;
    sign_in(f);
    f.script->workouts = [](std::optional<std::uint64_t>) -> base::Result<auth::WorkoutsPage> {
        return page({}, std::nullopt);
    };
    f.run(host::load_workouts(f.context(), std::nullopt, false));
    EXPECT_EQ(f.stored().workouts,
              WorkoutsState(host::WorkoutsEmpty{base::Text(host::kNoWorkouts)}));
    // An older page after a failure starts from no rows.
    f.edit([](HostViewState& s) { s.workouts = host::WorkoutsFailed{"offline"}; });
    // The failed state has no rows to keep, so an empty older page ends in WorkoutsEmpty with the
    // text for older pages, where the same page after loaded rows would leave the list standing.
    f.run(host::load_workouts(f.context(), 3, true));
    EXPECT_EQ(f.stored().workouts,
              WorkoutsState(host::WorkoutsEmpty{base::Text(host::kNoOlderWorkouts)}));
}

TEST(WorkoutsLoad, FailuresEndInTheFailedStateWithTheirText) {
    // asked says whether the request should have reached the script, text is the sentence expected
    // inside WorkoutsFailed.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> cursor;
        std::function<base::Result<auth::WorkoutsPage>(std::optional<std::uint64_t>)> answer;
        std::string text;
        bool asked;
    };
    // Two cases have no answer function, for different reasons. Cursor 0 is refused before
    // anything is asked, so none is needed; in "no answer" the request goes out, its cursor is
    // recorded, and nothing comes back.
    const std::vector<Case> cases{
        {"cursor 0", 0, {}, std::string(host::kInvalidWorkoutCursor), false},
        {"another account's page", std::nullopt,
         [](std::optional<std::uint64_t>) -> base::Result<auth::WorkoutsPage> {
             return page({"w9"}, std::nullopt, "acct-2");
         },
         std::string(host::kWorkoutsAccountChanged.english), true},
        {"the account task's failure", std::nullopt,
         [](std::optional<std::uint64_t>) -> base::Result<auth::WorkoutsPage> {
             return base::fail(std::string("Workouts are unavailable."));
         },
         "Workouts are unavailable.", true},
        {"no answer", std::nullopt, {}, std::string(host::kAccountChangedRefresh), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        sign_in(f);
        f.script->workouts = c.answer;
        // A case with a cursor runs as an older-page load, one without as a first load; here only
        // cursor 0 takes the older path.
        f.run(host::load_workouts(f.context(), c.cursor, c.cursor.has_value()));
        EXPECT_EQ(f.stored().workouts, WorkoutsState(host::WorkoutsFailed{c.text}));
        EXPECT_EQ(f.script->cursors.empty(), !c.asked);
    }
}

TEST(WorkoutsLoad, AFullAccountChannelIsBusyAndAsksNothing) {
    ContextFixture f(true, true);
    sign_in(f);
    // Filled after sign_in and directly before the load, so that the load itself is what meets the
    // full channel.
    context_fixture::fill_account_channel(f.cells().services);
    f.run(host::load_workouts(f.context(), std::nullopt, false));
    EXPECT_EQ(f.stored().workouts,
              WorkoutsState(host::WorkoutsFailed{"Account service is busy. Retry later."}));
    EXPECT_TRUE(f.script->cursors.empty());
}

TEST(WorkoutsLoad, SignedOutPromptsWithoutAskingAndAnAccountChangeMidwayWritesNothingMore) {
    ContextFixture f;
    // A leftover loading state, so the check below proves that the signed-out load replaces it
    // with the prompt and does not merely return.
    f.edit([](HostViewState& s) { s.workouts = host::WorkoutsLoading{"x"}; });
    f.run(host::load_workouts(f.context(), std::nullopt, false));
    EXPECT_EQ(f.stored().workouts,
              WorkoutsState(host::WorkoutsMessage{base::Text(host::kSignInForWorkouts)}));

    sign_in(f);
    auto cells = f.host->cells();
    f.script->workouts = [cells](std::optional<std::uint64_t>) -> base::Result<auth::WorkoutsPage> {
        // The generation moves on while the load waits for its page, so the page arrives under
        // another generation than the one the load began with.
        cells->account_generation.fetch_add(1);  // a sign-in started meanwhile
        return page({"w1"}, std::nullopt);
    };
    f.run(host::load_workouts(f.context(), std::nullopt, false));
    // The loading text was written before the request and is the last write of this load: w1 is
    // not shown, and no failure replaces the text either.
    EXPECT_EQ(f.stored().workouts,
              WorkoutsState(host::WorkoutsLoading{base::Text(host::kLoadingWorkouts)}));
    EXPECT_EQ(f.script->cursors.size(), 1u);
}

TEST(WorkoutsRefresh, OnlyTheCurrentRefreshOfTheCachedAccountLoads) {
    ContextFixture f;
    sign_in(f);
    f.script->workouts = [](std::optional<std::uint64_t>) -> base::Result<auth::WorkoutsPage> {
        return page({"w1"}, std::nullopt);
    };
    auto& context = f.context();
    const host::RefreshKey key{"acct-1", std::nullopt};
    // The current generation goes into each entry below, so that only the sequence or the account
    // can decide the outcome.
    const std::uint64_t g = f.cells().account_generation.load();

    context.in_flight_refresh = host::InFlightRefresh{key, 5, g};
    f.run(host::refresh_workouts(context, 4));  // an older refresh's follow-up
    // Follow-up 4 does not match sequence 5, so the entry must survive for the refresh that owns
    // it.
    EXPECT_EQ(context.in_flight_refresh->sequence, 5u);
    EXPECT_TRUE(f.script->cursors.empty());

    context.in_flight_refresh =
        host::InFlightRefresh{host::RefreshKey{"acct-0", std::nullopt}, 5, g};
    f.run(host::refresh_workouts(context, 5));  // planned for another account
    // The sequence matches, so the entry is used up, but its key names acct-0 while acct-1 is
    // cached, so no load follows.
    EXPECT_FALSE(context.in_flight_refresh);
    EXPECT_TRUE(f.script->cursors.empty());

    context.in_flight_refresh = host::InFlightRefresh{key, 6, g};
    // Sequence, account and generation all match: the entry is cleared and the first page is
    // loaded.
    f.run(host::refresh_workouts(context, 6));
    EXPECT_FALSE(context.in_flight_refresh);
    EXPECT_EQ(shown_ids(f.stored().workouts), (std::vector<std::string>{"w1"}));
}

}  // namespace workouts_test
}  // namespace
