// Lookup queues, stale evidence holds and the published slot.
#include "native-core/classification/queues.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

namespace {
namespace queues_test {

using classification::DiscoveredApp;
using classification::DiscoveredApps;
using classification::LookupQueue;
using Set = std::set<std::string>;
using Deque = std::deque<std::string>;

TEST(LookupQueues, SynchroniseBindsToTheAccountAndAppendsInIdentityOrder) {
    LookupQueue queue;
    // Returns the identities that were added. They come from a sorted set, so "a" is queued before
    // "c" whatever order the caller wrote. Being signed out is a binding too, which is why `bound`
    // is kept apart from the account.
    EXPECT_EQ(classification::enqueue_identity(queue, std::nullopt, {"c", "a"}), (Set{"a", "c"}));
    EXPECT_TRUE(queue.bound);
    EXPECT_EQ(queue.entries, (Deque{"a", "c"}));

    queue.entries = {"c", "a"};  // after a take
    // Entries already queued keep their places, so whoever has waited longest stays in front; only
    // "b" is new and goes to the back.
    EXPECT_EQ(classification::enqueue_identity(queue, std::nullopt, {"a", "b", "c"}), (Set{"b"}));
    EXPECT_EQ(queue.entries, (Deque{"c", "a", "b"}));
    // "a" is no longer listed and leaves the queue. The result names additions only, so it is
    // empty although the queue changed.
    EXPECT_EQ(classification::enqueue_identity(queue, std::nullopt, {"b", "c"}), Set{});
    EXPECT_EQ(queue.entries, (Deque{"c", "b"}));

    // Signing in, or in to another account, starts the queue afresh.
    for (std::string_view account : {"alice", "bob"}) {
        // The queue still held "c", "b" for the previous account. Getting both back as new, in
        // sorted order, shows that nothing was carried over.
        EXPECT_EQ(classification::enqueue_identity(queue, account, {"b", "c"}), (Set{"b", "c"}));
        EXPECT_EQ(queue.entries, (Deque{"b", "c"}));
        EXPECT_EQ(queue.account, std::string(account));
    }
    EXPECT_EQ(classification::enqueue_identity(queue, std::nullopt, {"c"}), (Set{"c"}));
    EXPECT_FALSE(queue.account);
}

TEST(LookupQueues, TakesRoundRobinWithThePriorityOnlyFirst) {
    struct Case {
        const char* name;
        Set wanted;
        Set priority;
        std::size_t limit;
        std::vector<std::string> taken;
        Deque after;
    };
    // In the first case "c" is picked by priority and goes to the back, then "a" follows, giving
    // b, c, a; the unwanted "b" keeps its place. In the last case "b" is the front-most priority
    // entry, leaving a, c, b. The second pick ignores priority and takes "a", leaving c, b, a. A
    // limit above the number of wanted entries does not take one twice.
    const Case cases[] = {
        {"priority first, then front-most", {"a", "c"}, {"c"}, 2, {"c", "a"}, {"b", "c", "a"}},
        {"limit 0 takes nothing", {"a", "c"}, {"c"}, 0, {}, {"a", "b", "c"}},
        {"priority not wanted", {"b"}, {"a"}, 4, {"b"}, {"a", "c", "b"}},
        {"nothing taken twice", {"a", "b", "c"}, {}, 4, {"a", "b", "c"}, {"a", "b", "c"}},
        {"the priority decides only the first pick",
         {"a", "b", "c"},
         {"b", "c"},
         2,
         {"b", "a"},
         {"c", "b", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LookupQueue queue{.entries = {"a", "b", "c"}, .bound = true, .account = std::nullopt};
        EXPECT_EQ(classification::take_queue_entries(queue, c.wanted, c.priority, c.limit),
                  c.taken);
        EXPECT_EQ(queue.entries, c.after);
    }
}

TEST(EvidenceHolds, StaleHoldsAreRemovedAndYieldedInKeyOrder) {
    using classification::scoped_identity_key;
    // The number is the time a hold ends, and the loop below asks at 100. The one ending at 100 is
    // stale and the one at 101 is not. Both "gone" holds have time left but are stale because
    // their identity is not in `current`.
    std::map<classification::ScopedIdentityKey, std::uint64_t> holds = {
        {scoped_identity_key(std::nullopt, "gone"), 500},
        {scoped_identity_key("alice", "due"), 100},
        {scoped_identity_key("alice", "live"), 101},
        {scoped_identity_key("bob", "gone"), 500},
    };
    const Set current = {"due", "live"};
    std::vector<std::string> drained;
    // Each call removes one hold and returns it, so the loop ends once only live ones remain. Keys
    // without an account sort before the named ones.
    while (auto stale = classification::next_stale_hold(holds, current, 100))
        drained.push_back(stale->first.account.value_or("-") + "/" + stale->first.identity);
    EXPECT_EQ(drained, (std::vector<std::string>{"-/gone", "alice/due", "bob/gone"}));
    EXPECT_EQ(holds.size(), 1u);
    EXPECT_TRUE(holds.contains(scoped_identity_key("alice", "live")));
}

TEST(PublishedApps, ReadersSeeOnlyTheirAccountsResult) {
    classification::PublishedApps published;
    const local_store::AccountIdentity alice{"alice", 3, true};
    // Subscribed before anything is published, so the change seen later is the publish itself.
    auto reader = published.subscribe();

    // Having no result yet is a success with an empty value, not an error.
    auto empty = services::discovered_apps_for_account(published, alice);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->apps.empty() && !empty->message && !empty->paused);

    DiscoveredApps result;
    result.apps.push_back(DiscoveredApp{.process_name = "Quest.exe", .pid = 7});
    result.message = "note";
    ASSERT_TRUE(classification::publish_discovered_apps(published, result, alice));
    EXPECT_TRUE(reader.has_changed());
    EXPECT_EQ(services::discovered_apps_for_account(published, alice)->apps.size(), 1u);
    // The first three differ from alice in exactly one field each, so a match needs all three
    // fields. A mismatch reads as an empty result and does not reveal that something was
    // published.
    for (const local_store::AccountIdentity& other :
         {local_store::AccountIdentity{"alice", 4, true},
          local_store::AccountIdentity{"alice", 3, false},
          local_store::AccountIdentity{"bob", 3, true}, local_store::AccountIdentity{}}) {
        const auto seen = services::discovered_apps_for_account(published, other);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(seen->apps.empty() && !seen->message);
    }

    // Comes last because the slot is unusable from here on; publishing and reading then report the
    // same sentence.
    published.slot().poison_for_test();
    EXPECT_EQ(classification::publish_discovered_apps(published, result, alice).error(),
              "Application discovery unavailable.");
    EXPECT_EQ(services::discovered_apps_for_account(published, alice).error(),
              "Application discovery unavailable.");
}

}  // namespace queues_test
}  // namespace
