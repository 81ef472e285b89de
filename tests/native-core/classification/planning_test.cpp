// Identification planning on a fixed clock: which evidence each running
// application gets, which lookups are taken, and what is tidied on the way.
#include "native-core/classification/planning.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "native-core/classification/state.hpp"
#include "recognition_fixture.hpp"

namespace {
namespace planning_test {

using namespace recognition_test;
using classification::Cooldown;
using classification::Evidence;
using classification::IdentificationState;
using classification::LookupFlags;
using classification::Plan;
using classification::PlanInput;
using classification::RecognitionCandidate;
using S = IdentificationState;
using Strings = std::vector<std::string>;

// The order of these constants matters: they are initialized from top to bottom, and kQuestId is
// computed from kQuest.
const auto kQuest = described("Quest");
const std::string kQuestId = digest(kQuest);
const std::string kAlice = "alice";

// `eligible` lets an application behind the front one be looked up. Without it, an application
// that is not in front gets no lookup.
RecognitionCandidate running(const application_metadata::Metadata& metadata, std::uint32_t pid,
                             bool eligible = false) {
    return RecognitionCandidate{.process_name = metadata.executable,
                                .start_time = kNow - 100,
                                .pid = pid,
                                .metadata = metadata,
                                .lookup_eligible = eligible,
                                .process_flags = {}};
}

class Planning : public Recognition {
  protected:
    // Signed in as alice, Quest (pid 10) in front.
    PlanInput input(std::vector<RecognitionCandidate> candidates = {running(kQuest, 10)}) {
        // The defaults hold nothing back: an account, lookups allowed and a limit of 4, while no
        // test here takes more than two. A case that expects no lookup therefore owes it to what
        // it changes.
        return PlanInput{.candidates = std::move(candidates),
                         .account = kAlice,
                         .lookups_allowed = true,
                         .foreground_pid = 10,
                         .launch_executables = {},
                         .catalog_launchers = {},
                         .now = kNow,
                         .limit = 4};
    }
    // Planning also edits state(): queue, cooldowns, re-check times, counters and in-flight
    // entries. A test that plans twice sees what the first call left behind.
    Plan plan(const PlanInput& in) { return classification::plan_identifications(state(), in); }
    // Cooldowns are kept per account and identity, and no account stands for being signed out.
    // Setting the same pair again replaces the earlier entry.
    void cool_down(const std::string& identity, Cooldown cooldown,
                   std::optional<std::string> account = kAlice) {
        state().cooldowns[classification::ScopedIdentityKey{account, identity}] = cooldown;
    }
};

TEST_F(Planning, ANewGameInFrontIsPendingAndLookedUpOnce) {
    // Two processes of one executable: the first is the candidate, the
    // second, in front, still makes the identity a foreground one.
    auto in = input({running(kQuest, 9), running(kQuest, 10)});
    const Plan first = plan(in);
    EXPECT_EQ(first.lookups, Strings{kQuestId});
    EXPECT_EQ(first.candidates.size(), 1u);
    // The candidate is the first process listed, although the one in front is pid 10.
    EXPECT_EQ(first.candidates.at(kQuestId).pid, 9u);
    EXPECT_EQ(first.evidence.at(kQuestId), (Evidence{Category::unknown, "pending"}));
    EXPECT_EQ(first.lookup_flags.at(kQuestId), (LookupFlags{.background = false, .paused = false}));
    EXPECT_TRUE(state().in_flight.contains(kQuestId));
    // Taking an entry moves it to the back of the queue and does not remove it, so it is still
    // listed.
    EXPECT_EQ(state().lookup_queue.entries, std::deque<std::string>{kQuestId});
    EXPECT_FALSE(state().status_message);
}

// Queueing and the in-flight entry depend on the identity being pending, not on its being taken.
// An application that waits for its turn is already measured.
TEST_F(Planning, WithLimitZeroNothingIsTakenButTheRestHappens) {
    auto in = input();
    in.limit = 0;
    const Plan planned = plan(in);
    EXPECT_TRUE(planned.lookups.empty() && planned.lookup_flags.empty());
    EXPECT_EQ(planned.evidence.at(kQuestId).label, "pending");
    EXPECT_EQ(state().lookup_queue.entries, std::deque<std::string>{kQuestId});
    EXPECT_TRUE(state().in_flight.contains(kQuestId));
}

// Each candidate stops at a different rule, and none of them leads to a lookup. The correction
// also beats the launch-executable rule, since `corrected` is in both sets.
TEST_F(Planning, EvidenceWithoutALookup) {
    const auto nameless = bare("tool");
    const auto behind = described("Behind");
    const auto launcher = described("Launcher");
    const auto both = described("Both");
    const auto corrected = described("Corrected");
    state().corrections[classification::correction_key(kAlice, digest(corrected))] =
        Category::other;
    // Shows that the catalog-launcher rule still applies when the cache has no answer better than
    // unknown.
    cache(cached(digest(launcher), Category::unknown));  // a cached unknown

    // Only `nameless` is in front, so its label comes from missing metadata and not from being
    // behind. `behind` has metadata but is neither in front nor eligible, hence "not identified".
    auto in = input({running(nameless, 10), running(behind, 11), running(launcher, 12),
                     running(both, 13), running(corrected, 14)});
    in.foreground_pid = 10;
    in.launch_executables = {digest(both), digest(corrected)};
    in.catalog_launchers = {digest(launcher), digest(both)};
    const Plan planned = plan(in);

    EXPECT_EQ(planned.evidence.at(digest(nameless)),
              (Evidence{Category::unknown, "insufficient metadata"}));
    EXPECT_EQ(planned.evidence.at(digest(behind)), (Evidence{Category::unknown, "not identified"}));
    EXPECT_EQ(planned.evidence.at(digest(launcher)),
              (Evidence{Category::launcher, "Game catalog launcher"}));
    // The launch-executable rule comes before the catalog-launcher rule.
    EXPECT_EQ(planned.evidence.at(digest(both)),
              (Evidence{Category::game, "launcher launch executable"}));
    EXPECT_EQ(planned.evidence.at(digest(corrected)),
              (Evidence{Category::other, "your exclusion"}));
    EXPECT_TRUE(planned.lookups.empty());
    EXPECT_TRUE(state().lookup_queue.entries.empty());  // nothing wanted: none queued
    EXPECT_TRUE(state().in_flight.empty());
}

TEST_F(Planning, ACachedGameInFrontStaysQueuedButIsNeverTaken) {
    cache(cached(kQuestId, Category::game));
    const Plan planned = plan(input());
    EXPECT_EQ(planned.evidence.at(kQuestId), (Evidence{Category::game, "local cache"}));
    EXPECT_TRUE(planned.lookups.empty());
    // The queue holds what is in front or eligible, while taking looks at the narrower set that
    // still needs an answer. A cached game is in the first and not in the second.
    EXPECT_EQ(state().lookup_queue.entries, std::deque<std::string>{kQuestId});
    EXPECT_EQ(state().diagnostics.local_hits, 1u);
}

TEST_F(Planning, ACachedUnknownIsCheckedAgainAfterAnHour) {
    // Expires well after the one-hour mark, so both cases read a decision that is still live.
    cache(cached(kQuestId, Category::unknown, "inference", kNow + 20'000));
    struct Case {
        std::uint64_t since;
        bool taken;
    };
    for (const Case& c : {Case{3'599, false}, Case{3'600, true}}) {
        SCOPED_TRACE(c.since);
        // With 3'599 seconds gone the re-check is not due and the stored time stays. With 3'600 it
        // is due, the lookup is taken and the time becomes kNow, which starts the next hour.
        state().rechecks[kQuestId] = kNow - c.since;
        const Plan planned = plan(input());
        EXPECT_EQ(planned.evidence.at(kQuestId), (Evidence{Category::unknown, "local cache"}));
        EXPECT_EQ(planned.lookups, c.taken ? Strings{kQuestId} : Strings{});
        EXPECT_EQ(state().rechecks.at(kQuestId), c.taken ? kNow : kNow - c.since);
        EXPECT_TRUE(state().in_flight.empty());  // a re-check is not measured
    }
    // A re-check time at the very end of time never overflows into "due".
    state().rechecks[kQuestId] = std::numeric_limits<std::uint64_t>::max() - 10;
    // Adding 3'600 to this time would wrap round to 3'589, which lies far in the past and would
    // look due.
    EXPECT_TRUE(plan(input()).lookups.empty());
}

TEST_F(Planning, BackgroundAllowanceCooldownsDoNotHoldTheApplicationInFront) {
    cache(cached(kQuestId, Category::unknown, "inference", kNow + 20'000));
    struct Case {
        const char* name;
        // Holds the end time, the reason, and whether a lookup from behind caused it. The last one
        // decides whether the cooldown also binds the application once it is in front.
        Cooldown cooldown;
        bool in_front;
        bool taken;
    };
    const Case cases[] = {
        {"lookup only, made behind, now in front", {kNow + 60, S::lookup_only, true}, true, true},
        {"inference paused, made behind, now in front",
         {kNow + 60, S::inference_paused, true},
         true,
         true},
        {"lookup only, still behind", {kNow + 60, S::lookup_only, true}, false, false},
        {"provider unavailable", {kNow + 60, S::provider_unavailable, true}, true, false},
        {"made in front", {kNow + 60, S::lookup_only, false}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A taken re-check stores kNow and would keep the next case from being due. With no time
        // stored, the cached unknown is due at once, so only the cooldown can hold it back.
        state().rechecks.clear();
        state().cooldowns.clear();
        cool_down(kQuestId, c.cooldown);
        // Eligible, so that the application still wants a lookup when it is behind. Otherwise that
        // case would take nothing even without a cooldown.
        auto in = input({running(kQuest, 10, /*eligible=*/true)});
        in.foreground_pid = c.in_front ? std::optional<std::uint32_t>(10) : std::nullopt;
        const Plan planned = plan(in);
        EXPECT_EQ(planned.lookups, c.taken ? Strings{kQuestId} : Strings{});
        if (c.taken) {
            // Being in front outweighs being eligible: the lookup counts as a foreground one.
            EXPECT_FALSE(planned.lookup_flags.at(kQuestId).background);
        }
    }
}

TEST_F(Planning, OnlyTheAccountsLiveOutageKeepsTheServiceUnavailable) {
    struct Case {
        const char* name;
        std::optional<std::string> account;
        Cooldown cooldown;
        bool unavailable;
    };
    const Case cases[] = {
        {"this account", kAlice, {kNow + 60, S::provider_unavailable, false}, true},
        {"another account", "bob", {kNow + 60, S::provider_unavailable, false}, false},
        {"signed out", std::nullopt, {kNow + 60, S::provider_unavailable, false}, false},
        {"ended", kAlice, {kNow, S::provider_unavailable, false}, false},
        {"another reason", kAlice, {kNow + 60, S::lookup_paused, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().cooldowns.clear();
        // Set before each case because planning works the flag out anew: it stays only if a
        // cooldown of the signed-in account has this reason and ends after now. One that ends
        // exactly at kNow is over.
        state().service_unavailable = true;
        cool_down(kQuestId, c.cooldown, c.account);
        plan(input());
        EXPECT_EQ(state().service_unavailable, c.unavailable);
    }
}

TEST_F(Planning, SignedOutShowsPendingAndAsksToSignIn) {
    auto in = input();
    in.account.reset();
    // The label is still "pending" because the application is in front and unanswered; only taking
    // it is blocked.
    in.lookups_allowed = false;
    const Plan planned = plan(in);
    EXPECT_EQ(planned.evidence.at(kQuestId).label, "pending");
    EXPECT_TRUE(planned.lookups.empty());
    EXPECT_EQ(state().status_message,
              "Sign in to classify uncached apps. Local game recognition continues.");
}

TEST_F(Planning, AnUnreadableDatabaseStillClassifiesButTakesNothing) {
    Classifier unreadable;
    // A regular file stands where the data folder should be, so the database below it cannot be
    // opened.
    unreadable.data_directory = dir / "not-a-folder";
    { std::ofstream(dir / "not-a-folder") << "x"; }
    // An error left by an earlier attempt does not stop planning from trying to load again, and
    // the new failure replaces this text.
    unreadable.load_error = "old";
    const Plan planned = classification::plan_identifications(unreadable, input());
    EXPECT_EQ(planned.evidence.at(kQuestId).label, "pending");
    EXPECT_TRUE(planned.lookups.empty());
    ASSERT_TRUE(unreadable.load_error);
    EXPECT_NE(*unreadable.load_error, "old");
    EXPECT_EQ(unreadable.status_message, unreadable.load_error);
}

TEST_F(Planning, TidiesCountersExpiredStateAndApplicationsThatWentAway) {
    // Counters belong to one UTC day. These are from the day before, so planning starts again from
    // zeros under today's number.
    state().diagnostics = {.utc_day = kNow / 86'400 - 1,
                           .local_hits = 5,
                           .shared_hits = 4,
                           .misses = 3,
                           .inference_input_tokens = 2,
                           .estimated_neurons = 1.0};
    const std::string gone(64, 'e');
    // A decision whose expiry equals now already counts as expired.
    cache(cached(gone, Category::game, "inference", kNow));  // expired
    // Still has 60 seconds to run, so it can only be dropped because the application is no longer
    // among the candidates. The next one is the reverse: Quest is running, but its cooldown is
    // over.
    cool_down(gone, {kNow + 60, std::nullopt, false});
    cool_down(kQuestId, {kNow, std::nullopt, false});  // ended
    state().rechecks[gone] = kNow - 10;
    state().in_flight.emplace(
        gone, operations::begin_operation(operations::Operation::RecognitionIdentify));

    plan(input());
    EXPECT_EQ(state().diagnostics,
              (classification::ClassificationDiagnostics{.utc_day = kNow / 86'400}));
    EXPECT_TRUE(state().decisions.empty());
    EXPECT_TRUE(state().cooldowns.empty());
    EXPECT_TRUE(state().rechecks.empty());
    EXPECT_EQ(state().in_flight.size(), 1u);  // only Quest's own, just started
    EXPECT_TRUE(state().in_flight.contains(kQuestId));
}

TEST_F(Planning, BackgroundLookupsAndSavedPauses) {
    const auto eligible = described("Eligible");
    // A saved pause does not stop planning from taking the lookup. It is passed on in the flags,
    // and only for lookups from behind; the foreground one stays unpaused.
    state().pauses.pauses = {{"global:background", kNow + 100}};
    auto in = input({running(kQuest, 10), running(eligible, 11, /*eligible=*/true)});
    const Plan planned = plan(in);
    // An ASSERT, because front() on an empty list below would be undefined.
    ASSERT_EQ(planned.lookups.size(), 2u);
    EXPECT_EQ(planned.lookups.front(), kQuestId);  // the foreground first
    EXPECT_EQ(planned.lookup_flags.at(kQuestId),
              (LookupFlags{.background = false, .paused = false}));
    EXPECT_EQ(planned.lookup_flags.at(digest(eligible)),
              (LookupFlags{.background = true, .paused = true}));
}

}  // namespace planning_test
}  // namespace
