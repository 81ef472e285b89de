// Lookup outcomes on a fixed clock: failures, retry instructions, pauses,
// usage counters and the bound of the decision cache.
#include "native-core/classification/outcomes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>

#include "native-core/local_store/local_store.hpp"
#include "recognition_fixture.hpp"

namespace {
namespace outcomes_test {

using namespace recognition_test;
using classification::ClassificationReply;
using classification::Cooldown;
using classification::Evidence;
using classification::IdentificationState;
using classification::LookupOutcome;
using classification::Retry;
using classification::RetryScope;
using S = IdentificationState;

// The identity that `apply` and `cooldown` work on. Cooldowns are found under it together with an
// account, decisions and in-flight operations under it alone.
const std::string kId = digest(described("Quest"));
const std::string kAlice = "alice";

// A successful outcome about kId. The source matters beyond bookkeeping: it comes back as the
// label of the evidence, and the shared-hit counter looks at its text.
LookupOutcome reply(Category category, std::string source = "inference",
                    std::optional<Retry> retry = std::nullopt) {
    return ClassificationReply{cached(kId, category, std::move(source)), retry};
}

class Outcomes : public Recognition {
  protected:
    // Applies an outcome to the fixture's state at kNow. The clock stands still, so expected times
    // are plain offsets from kNow. Passing nullopt as the account means nobody is signed in.
    Evidence apply(const LookupOutcome& outcome, bool background = false,
                   std::optional<std::string_view> account = kAlice) {
        return classification::apply_lookup_outcome(state(), kId, account, outcome, background,
                                                    kNow);
    }
    // Looks the cooldown up under the account and identity together, so a test has to ask with the
    // same account it applied the outcome with.
    std::optional<Cooldown> cooldown(std::optional<std::string_view> account = kAlice) {
        const auto found =
            state().cooldowns.find(classification::scoped_identity_key(account, kId));
        if (found == state().cooldowns.end())
            return std::nullopt;
        return found->second;
    }
    // The key of a pause that holds for alice alone. The account enters through
    // local_store::account_key, while a global pause uses the fixed key "global:all".
    std::string account_pause(std::string_view scope) {
        return fmt::format("account:{}:{}", scope, local_store::account_key(kAlice));
    }
};

// A failed lookup has no retry time of its own, so the cooldown gets the fixed 600 seconds. The
// test then shows that a later decision undoes the outage flag.
TEST_F(Outcomes, AFailureCoolsDownForTenMinutesAndShowsItsSentence) {
    // Opened by hand so that the test can tell which outcome closes it: the failure leaves the
    // entry, the decision removes it.
    state().in_flight.emplace(
        kId, operations::begin_operation(operations::Operation::RecognitionIdentify));
    const LookupOutcome failed = base::fail("Classification service unavailable; retry later.");
    EXPECT_EQ(apply(failed, false, std::nullopt), (Evidence{Category::unknown, "offline"}));
    EXPECT_EQ(cooldown(std::nullopt), (Cooldown{kNow + 600, S::provider_unavailable, false}));
    EXPECT_TRUE(state().service_unavailable);
    EXPECT_EQ(state().status_message, "Classification service unavailable; retry later.");
    EXPECT_TRUE(state().in_flight.contains(kId));  // closed only by a decision

    // The failure was applied without an account and this answer for alice. It still ends the
    // outage and closes the operation, because neither is kept per account.
    EXPECT_EQ(apply(reply(Category::game)), (Evidence{Category::game, "inference"}));
    EXPECT_FALSE(state().service_unavailable);
    EXPECT_FALSE(state().in_flight.contains(kId));
    EXPECT_EQ(state().decisions.at(kId).category, Category::game);
}

// One retry time is used twice: the saved pause keeps it whole, the cooldown is cut at one hour.
// With kNow + 7200 the pause ends at kNow + 7200 and the cooldown at kNow + 3600.
TEST_F(Outcomes, RetryInstructionsPauseAndCoolDownCappedAtAnHour) {
    struct Case {
        const char* name;
        Retry retry;
        bool background;
        std::optional<std::string> pause;  // the pause key saved, if any
        Cooldown cooldown;
    };
    // An account inference pause met by a background lookup is saved under "background" and leaves
    // foreground lookups a separate key. A global lookup pause is saved under "global:all" either
    // way. The last field of the cooldown repeats the background flag.
    const Case cases[] = {
        {"global lookup pause two hours ahead",
         {S::lookup_paused, RetryScope::global, kNow + 7'200},
         false,
         "global:all",
         {kNow + 3'600, S::lookup_paused, false}},
        {"account inference pause in front",
         {S::inference_paused, RetryScope::account, kNow + 600},
         false,
         account_pause("all"),
         {kNow + 600, S::inference_paused, false}},
        {"account inference pause behind",
         {S::inference_paused, RetryScope::account, kNow + 600},
         true,
         account_pause("background"),
         {kNow + 600, S::inference_paused, true}},
        {"global lookup pause behind",
         {S::lookup_paused, RetryScope::global, kNow + 60},
         true,
         "global:all",
         {kNow + 60, S::lookup_paused, true}},
        {"identity pause saves none",
         {S::lookup_paused, RetryScope::identity, kNow + 60},
         false,
         std::nullopt,
         {kNow + 60, S::lookup_paused, false}},
        {"still identifying",
         {S::identifying, RetryScope::identity, kNow + 9'000},
         false,
         std::nullopt,
         {kNow + 3'600, S::identifying, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, and the whole pause map is compared below, so a pause left
        // from the case before would fail the next one.
        state().pauses.pauses.clear();
        state().pauses.path.reset();  // keep the pauses in memory
        state().cooldowns.clear();
        const Evidence shown = apply(reply(Category::unknown, "inference", c.retry), c.background);
        EXPECT_EQ(shown, (Evidence{Category::unknown, "inference"}));
        EXPECT_EQ(cooldown(), c.cooldown);
        // An unknown answer that comes with one of these retries is shown but not cached, so the
        // identity can be asked about again after the cooldown.
        EXPECT_TRUE(state().decisions.empty());
        if (c.pause) {
            // Comparing the whole map also catches an extra pause. The expected value is the
            // uncapped retry time.
            EXPECT_EQ(state().pauses.pauses,
                      (std::map<std::string, std::uint64_t>{{*c.pause, c.retry.retry_at}}));
        } else {
            EXPECT_TRUE(state().pauses.pauses.empty());
        }
    }
}

TEST_F(Outcomes, ProviderOutagesUncertaintyAndOfflineAnswers) {
    // An outage reported inside a reply raises the same flag as a failed lookup, but the cooldown
    // follows the given retry time, 100 seconds instead of 600.
    apply(reply(Category::unknown, "inference",
                Retry{S::provider_unavailable, RetryScope::identity, kNow + 100}));
    EXPECT_TRUE(state().service_unavailable);
    EXPECT_EQ(cooldown(), (Cooldown{kNow + 100, S::provider_unavailable, false}));

    // An uncertain answer is cached like any other.
    apply(
        reply(Category::unknown, "inference", Retry{S::uncertain, RetryScope::identity, kNow + 9}));
    EXPECT_FALSE(state().service_unavailable);
    EXPECT_EQ(state().decisions.at(kId).category, Category::unknown);
    // The uncertain answer was cached just above. Without this reset the check for no decisions at
    // the end of the offline steps would fail.
    state().decisions.clear();
    state().cooldowns.clear();

    // "offline" is not a decision: it only cools down, until its expiry.
    EXPECT_EQ(apply(reply(Category::unknown, "offline")), (Evidence{Category::unknown, "offline"}));
    EXPECT_EQ(cooldown(), (Cooldown{kNow + 3'600, std::nullopt, false}));
    // With a retry its time replaces the expiry: 9 seconds instead of 3600. The same uncertain
    // retry led to a cached decision above, so it is the "offline" source that prevents caching
    // here.
    apply(reply(Category::unknown, "offline", Retry{S::uncertain, RetryScope::identity, kNow + 9}));
    EXPECT_EQ(cooldown(), (Cooldown{kNow + 9, S::uncertain, false}));
    EXPECT_TRUE(state().decisions.empty());

    // A background lookup allowed only without inference says so.
    const Retry allowance{S::lookup_only, RetryScope::identity, kNow + 30};
    // The retry is the same in both calls. Only the background flag changes the label.
    EXPECT_EQ(apply(reply(Category::unknown, "offline", allowance), true),
              (Evidence{Category::unknown, "background allowance cooldown"}));
    EXPECT_EQ(apply(reply(Category::unknown, "offline", allowance), false).label, "offline");
}

// The 100 new tokens are added to the 900 already counted. The estimate is worked out from the new
// total, 1000 * 0.008182 = 8.182, not from the 100 alone.
TEST_F(Outcomes, UsageCountersAddUp) {
    state().diagnostics.inference_input_tokens = 900;
    auto outcome = reply(Category::game);
    outcome->decision.input_tokens = 100;
    apply(outcome);
    EXPECT_EQ(state().diagnostics.inference_input_tokens, 1'000u);
    EXPECT_DOUBLE_EQ(state().diagnostics.estimated_neurons, 1'000 * 0.008182);
    EXPECT_EQ(state().diagnostics.shared_hits, 0u);

    // Three replies, two hits: "shared_cache" and a source starting with "shared_catalog:" count,
    // while "shared_cache_v2" does not, so a plain prefix test on "shared_cache" would give 3.
    apply(reply(Category::game, "shared_cache"));
    apply(reply(Category::game, "shared_catalog:steam:570:v1"));
    apply(reply(Category::game, "shared_cache_v2"));
    EXPECT_EQ(state().diagnostics.shared_hits, 2u);
}

TEST_F(Outcomes, TheCacheKeepsFiveHundredTwelveDecisionsDroppingTheOneExpiringFirst) {
    // Fills the cache to its bound. Entries 0 and 1 expire at kNow + 100, the others from kNow +
    // 202 to kNow + 711.
    for (int i = 0; i < 512; ++i) {
        // Two decisions share the earliest expiry: the first in identity order goes.
        const std::uint64_t expires = i < 2 ? kNow + 100 : kNow + 200 + i;
        // Padding to 64 hex digits makes text order equal to number order, so entry 0 comes before
        // entry 1 when their expiries tie.
        cache(cached(fmt::format("{:064x}", i), Category::game, "inference", expires));
    }
    // The 513th decision forces one out. Entry 0 goes, and the new decision stays.
    apply(reply(Category::game));
    EXPECT_EQ(state().decisions.size(), 512u);
    EXPECT_FALSE(state().decisions.contains(fmt::format("{:064x}", 0)));
    EXPECT_TRUE(state().decisions.contains(fmt::format("{:064x}", 1)));
    EXPECT_TRUE(state().decisions.contains(kId));
}

TEST_F(Outcomes, AnUnreadableDatabaseDropsTheOutcome) {
    Classifier unreadable;
    // A plain file takes the place of the data folder, so no database can be opened beneath it.
    unreadable.data_directory = dir / "not-a-folder";
    { std::ofstream(dir / "not-a-folder") << "x"; }
    // Called directly because `apply` works on the fixture's own state, whose database can be
    // read.
    const auto shown = classification::apply_lookup_outcome(unreadable, kId, kAlice,
                                                            reply(Category::game), false, kNow);
    EXPECT_EQ(shown, (Evidence{Category::unknown, "storage unavailable"}));
    // The good answer is given up as a whole: no decision, cooldown or token count stays in memory
    // when storage fails.
    EXPECT_TRUE(unreadable.decisions.empty() && unreadable.cooldowns.empty());
    EXPECT_EQ(unreadable.diagnostics.inference_input_tokens, 0u);
}

}  // namespace outcomes_test
}  // namespace
