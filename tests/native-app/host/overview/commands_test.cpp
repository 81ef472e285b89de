/*
 * Runs refresh and tracking commands through handle_command and checks how long a refresh must
 * wait and when a follow-up is put on the queue. The delay and cooldown rules are also called
 * directly, with chosen states and instants. The signed-in tests call sign_in first, then send
 * commands, move the fixture's clock and read the queued messages and the stored view state. Start
 * times, the refresh in flight and its sequence live in the worker context and outlast a command,
 * so the order of commands within a test matters.
 */
#include "native-app/host/overview/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "native-app/host/account/account_panel.hpp"
#include "native-app/host/context_fixture.hpp"
#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-app/host/overview/workouts.hpp"

namespace {
namespace commands_test {

using namespace std::chrono_literals;
using context_fixture::account;
using context_fixture::ContextFixture;
using host::HostMessage;
using host::HostViewState;
using host::RefreshDelay;
using host::UiCommand;

// A prompt gives 5 s when no earlier start is recorded and 30 s when one is. The flag in the
// result is true for these two prompt rows and false for the others.
TEST(RefreshDelayRule, SettledSectionsWaitLongestAndAPromptRetriesQuickly) {
    struct Case {
        const char* name;
        host::WorkoutsState workouts;
        host::StandingsState standings;
        bool manual;
        bool recorded;
        RefreshDelay expected;
    };
    // A page without rows still counts as settled: the kind of state decides, not how much it
    // holds.
    const host::WorkoutsState page = host::WorkoutsLoaded{{}, std::nullopt};
    const host::WorkoutsState prompt = host::WorkoutsMessage{"Sign in to view validated workouts."};
    const host::WorkoutsState failed = host::WorkoutsFailed{"x"};
    const host::StandingsState board = host::StandingsLoaded{};
    const host::StandingsState loading = host::StandingsLoading{"x"};
    // The two flags after the states are manual and recorded, in that order. The 300 s delay needs
    // both sections settled, and an empty workouts list counts as settled. Standings that are
    // still loading shorten a manual refresh to 5 s, while a failure in either section gives 30 s
    // here.
    const std::vector<Case> cases{
        {"both settled, manual", page, board, true, true, {300s, false}},
        {"no workouts yet, board", host::WorkoutsEmpty{"x"}, board, false, true, {300s, false}},
        {"standings still loading, manual", page, loading, true, true, {5s, false}},
        {"prompt, first try", prompt, board, false, false, {5s, true}},
        {"prompt, tried before", prompt, board, false, true, {30s, true}},
        {"failed workouts, automatic", failed, board, false, false, {30s, false}},
        {"standings failed", page, host::StandingsFailed{"x"}, false, true, {30s, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostViewState state = HostViewState::initial(true);
        state.workouts = c.workouts;
        state.standings = c.standings;
        EXPECT_EQ(host::next_refresh_delay(state, c.manual, c.recorded), c.expected);
    }
}

// A successful start records its instant under the key, and the same call clears out old entries
// of other keys. A refused start returns false, and the caller must not refresh.
TEST(RefreshDue, AKeyWaitsForItsDelayAndOldInstantsAreDropped) {
    std::map<host::RefreshKey, base::MonoTime> times;
    const host::RefreshKey a{"a", std::nullopt};
    const host::RefreshKey b{"b", "p"};
    const base::MonoTime start{};
    EXPECT_TRUE(host::try_start_cooldown(times, a, start, 5s));
    EXPECT_FALSE(host::try_start_cooldown(times, a, start + 4s, 5s));  // a manual retry too early
    // The start recorded for a does not hold b back, since each key has its own cooldown.
    EXPECT_TRUE(host::try_start_cooldown(times, b, start + 10s, 30s));
    // b last started at 10 s, so 290 s have passed against a delay of 30 s. The start is allowed
    // and replaces the recorded instant.
    EXPECT_TRUE(host::try_start_cooldown(times, b, start + 300s, 30s));
    EXPECT_EQ(times.size(), 1u);  // a's start is 300 s old
    EXPECT_EQ(times.at(b), start + 300s);
}

// Signed in as "acct-1" and mapped.
void sign_in(ContextFixture& f) {
    // The order counts: become changes the account, and apply_account_state then maps it into the
    // context's cached_account. A failed ASSERT leaves this helper but not the calling test.
    f.become(account("authenticated", "acct-1"));
    f.run(host::apply_account_state(f.context()));
    ASSERT_TRUE(f.context().cached_account);
}

// Counts follow-up Refresh commands and passes over other messages, such as the RefreshWorkouts
// step that a running refresh queues for itself.
std::size_t count_refreshes(const std::vector<HostMessage>& messages) {
    std::size_t count = 0;
    for (const HostMessage& message : messages)
        if (const auto* command = std::get_if<HostMessage::Command>(&message.value))
            count += std::holds_alternative<UiCommand::Refresh>(command->command.value) ? 1 : 0;
    return count;
}

TEST(AutomaticRefresh, NothingAtAllWhileTheWindowIsInactive) {
    ContextFixture f;
    sign_in(f);
    // The account is already signed in and mapped, so the inactive window is what holds the
    // commands back.
    f.host->set_window_active(false);
    const auto before = f.stored();
    f.run(host::handle_command(f.context(), UiCommand::Refresh{0}, 0));
    f.run(host::handle_command(f.context(), UiCommand::RefreshOverview{}, 0));
    EXPECT_EQ(f.stored(), before);
    // Neither the request nor a start time is kept, so the ignored commands cannot put a later
    // refresh on cooldown.
    EXPECT_FALSE(f.context().overview_requested);
    EXPECT_TRUE(f.context().refresh_times.empty());
}

// Recognition is still loaded and the standings turn into a message, but no start time is recorded
// because no account refresh took place.
TEST(AutomaticRefresh, AnOfflineHostRefreshesThePresentationOnly) {
    ContextFixture f(false);
    f.run(host::handle_command(f.context(), UiCommand::Refresh{1}, 0));
    const auto s = f.stored();
    EXPECT_TRUE(std::holds_alternative<host::RecognitionLoaded>(s.recognition));
    EXPECT_TRUE(std::holds_alternative<host::StandingsMessage>(s.standings));
    EXPECT_TRUE(f.context().refresh_times.empty());
}

TEST(AutomaticRefresh, BeforeTheNewAccountIsMappedItRetriesThreeTimesThenWaits) {
    ContextFixture f;
    sign_in(f);
    f.cells().account_generation.fetch_add(1);  // a sign-in the mapping has not caught up with
    std::size_t follow_ups = 0;
    // Each round sends one refresh and collects what it scheduled. Rounds one to three yield a
    // follow-up each, and rounds four and five yield none, which makes three in all.
    for (int i = 0; i < 5; ++i) {
        f.run(host::handle_command(f.context(), UiCommand::Refresh{0}, 0));
        // Slightly more than the 5 s retry delay, so a scheduled follow-up has surely arrived
        // before the queue is read.
        f.runtime.advance(5050ms);
        f.runtime.run_until_idle();
        // Reading the queue also empties it, so a follow-up is not counted again in the next
        // round.
        follow_ups += count_refreshes(f.queued());
    }
    EXPECT_EQ(follow_ups, 3u);
    // The retries leave no start time behind, so the first refresh after the mapping is not held
    // back by them.
    EXPECT_TRUE(f.context().refresh_times.empty());
}

// A sign-out from the window: the account generation moved on, nobody is
// signed in, and the reply has not been mapped yet.
TEST(AutomaticRefresh, ASignedOutAccountNotMappedYetGetsTheSameThreeRetries) {
    ContextFixture f;
    // Mapping without a prior sign-in leaves cached_account empty. The retries must therefore
    // depend on the generation having moved, not on an account being there.
    f.run(host::apply_account_state(f.context()));
    ASSERT_FALSE(f.context().cached_account);
    f.cells().account_generation.fetch_add(1);
    std::size_t follow_ups = 0;
    for (int i = 0; i < 5; ++i) {
        f.run(host::handle_command(f.context(), UiCommand::Refresh{0}, 0));
        f.runtime.advance(5050ms);
        f.runtime.run_until_idle();
        follow_ups += count_refreshes(f.queued());
    }
    EXPECT_EQ(follow_ups, 3u);
    // Once mapped, a refresh of the signed-out account schedules nothing.
    f.run(host::apply_account_state(f.context()));
    f.run(host::handle_command(f.context(), UiCommand::Refresh{0}, 0));
    // The same wait as in the rounds above, so a wrongly scheduled follow-up would show up here.
    f.runtime.advance(5050ms);
    f.runtime.run_until_idle();
    EXPECT_EQ(count_refreshes(f.queued()), 0u);
}

TEST(AutomaticRefresh, ASecondRefreshWaitsForTheFirstOnesWorkoutsFollowUp) {
    ContextFixture f;
    sign_in(f);
    // The page names the account that sign_in set up, so it belongs to the current account when it
    // is applied.
    f.script->workouts = [](std::optional<std::uint64_t>) -> base::Result<auth::WorkoutsPage> {
        return auth::WorkoutsPage{{}, "acct-1"};
    };
    auto& context = f.context();
    f.run(host::handle_command(context, UiCommand::Refresh{0}, 0));
    EXPECT_EQ(context.refresh_sequence, 1u);
    ASSERT_TRUE(context.in_flight_refresh);
    auto messages = f.queued();
    // The refresh does its standings part at once and leaves the workouts to a queued message that
    // carries its sequence number.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<HostMessage::RefreshWorkouts>(messages[0].value).sequence, 1u);
    // The standings were asked for (and failed at the local server).
    EXPECT_TRUE(std::holds_alternative<host::StandingsFailed>(f.stored().standings));

    // The queued workouts step has not run, so the first refresh is still in flight. The second
    // one gets no sequence number and queues nothing, even though its argument differs.
    f.run(host::handle_command(context, UiCommand::Refresh{1}, 0));
    EXPECT_EQ(context.refresh_sequence, 1u);
    EXPECT_TRUE(f.queued().empty());

    // The test does the worker's part and passes the sequence from the message. This matching step
    // ends the refresh in flight.
    f.run(host::refresh_workouts(context, 1));
    EXPECT_FALSE(context.in_flight_refresh);
    EXPECT_EQ(f.stored().workouts,
              host::WorkoutsState(host::WorkoutsEmpty{base::Text(host::kNoWorkouts)}));
}

TEST(AutomaticRefresh, WithAFullQueueTheWorkoutsLoadRunsInline) {
    ContextFixture f;
    sign_in(f);
    f.script->workouts = [](std::optional<std::uint64_t>) -> base::Result<auth::WorkoutsPage> {
        return auth::WorkoutsPage{{}, "acct-1"};
    };
    // 24 messages fill the queue, leaving no room for the workouts step. Were one slot free, the
    // load would be queued and not yet done when the checks below run.
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(f.host->enqueue(HostMessage::PresentationChanged{}));
    f.run(host::handle_command(f.context(), UiCommand::Refresh{0}, 0));
    // One recorded cursor means one workouts request, made before handle_command finished.
    EXPECT_EQ(f.script->cursors.size(), 1u);
    EXPECT_FALSE(f.context().in_flight_refresh);
}

TEST(AutomaticRefresh, APromptingRefreshThatIsNotDueSchedulesOneFollowUpForTheRest) {
    ContextFixture f;
    sign_in(f);
    auto& context = f.context();
    const host::RefreshKey key{"acct-1", std::nullopt};
    // The last start lies 10 s back and the delay is 30 s, so 20 s are left. That rest, not a full
    // new delay, is what the follow-up waits for.
    context.refresh_times[key] = f.runtime.handle().now() - 10s;  // prompting: 30 s
    f.run(host::handle_command(context, UiCommand::Refresh{0}, 0));
    f.run(host::handle_command(context, UiCommand::Refresh{0}, 0));  // one follow-up at most
    f.runtime.advance(20s);
    f.runtime.run_until_idle();
    // At exactly 20 s nothing has arrived yet. The follow-up comes within the next 100 ms, and the
    // second command has not added another.
    EXPECT_EQ(count_refreshes(f.queued()), 0u);
    f.runtime.advance(100ms);
    f.runtime.run_until_idle();
    EXPECT_EQ(count_refreshes(f.queued()), 1u);
}

TEST(TrackingCommands, AStopOfAChangedSessionShowsTheTrackerTextAndFreesTheControl) {
    ContextFixture f;
    f.edit([](HostViewState& s) { s.recognition_status = host::RecognitionStatusView{}; });
    // Set as if a control were already under way. The handler has to clear it even when the stop
    // fails, or later tracking controls would stay blocked.
    f.cells().tracking_control_busy.store(true);
    f.run(host::handle_command(f.context(), UiCommand::StopSession{"no-such-session"}, 0));
    EXPECT_FALSE(f.cells().tracking_control_busy.load());
    const auto s = f.stored();
    ASSERT_TRUE(s.recognition_status->detail);
    EXPECT_TRUE(s.notice->sentence.starts_with("Tracking control: "));
    // The notice and the status detail carry the same sentence, and the notice adds the prefix by
    // which later writers find it.
    EXPECT_EQ(s.notice, "Tracking control: " + s.recognition_status->detail->sentence);
}

}  // namespace commands_test
}  // namespace
