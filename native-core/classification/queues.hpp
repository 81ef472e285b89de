// Rationing of service lookups and the published result of a pass.
//
// Identities wait in a `LookupQueue`; a few are taken per pass, round
// robin, the foreground application first. After each pass the running
// applications are published in one shared slot (`PublishedApps`) for the
// session tracker and the manual app chooser, and the session services turn
// the published result into the tracker's recognition status and message.
//
// Threads and locks: the queue functions and `next_stale_hold` run under
// the `Classifier` mutex. The slot has a lock of its own, held only to copy
// a result in or out; readers wait on its watch. `recognition_status` runs
// with the core's tracker lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/classification/evidence.hpp"
#include "native-core/classification/keys.hpp"
#include "native-core/classification/persistence.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/runtime/channels.hpp"

namespace services {
class SessionTracker;
}

namespace classification {

inline constexpr std::string_view kDiscoveryUnavailable = "Application discovery unavailable.";

// Recognition status texts.
namespace status {
inline constexpr std::string_view identifying = "identifying";
inline constexpr std::string_view service_unavailable = "service_unavailable";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view game_not_identified = "game_not_identified";
inline constexpr std::string_view identification_paused = "identification_paused";
inline constexpr std::string_view sign_in_required = "sign_in_required";
}  // namespace status

inline constexpr std::string_view kSignInToClassify =
    "Sign in to classify uncached apps. Local game recognition continues.";
inline constexpr std::string_view kServiceOutage =
    "New games can't be identified right now. Recognized games keep tracking.";

// Identities waiting for a lookup, for one account (or nobody signed in).
// An identity is queued at most once.
struct LookupQueue {
    std::deque<std::string> entries;
    bool bound = false;                  // false until first synchronised
    std::optional<std::string> account;  // meaningful once bound

    friend bool operator==(const LookupQueue&, const LookupQueue&) = default;
};

// The published result of one pass.
struct DiscoveredApps {
    bool paused = false;             // a saved pause stops lookups
    std::uint64_t paused_until = 0;  // its end, Unix seconds
    std::vector<DiscoveredApp> apps;
    std::optional<std::string> message;
    ClassificationDiagnostics diagnostics;
    bool service_unavailable = false;
    // The account the result belongs to.
    local_store::AccountIdentity account;

    friend bool operator==(const DiscoveredApps&, const DiscoveredApps&) = default;
};

// The slot of the latest result. Empty until the first publication.
class PublishedApps {
  public:
    PublishedApps();

    base::Guarded<std::optional<DiscoveredApps>>& slot() { return slot_; }
    // A receiver woken by every publication.
    rt::WatchReceiver<std::uint64_t> subscribe() const { return changed_.subscribe(); }
    // The same wake-ups as a unit signal ("recognition changed"), current
    // version seen: what the session services' status loop waits on.
    rt::WatchReceiver<rt::Unit> subscribe_changes() const {
        return recognition_changed_.subscribe();
    }
    void wake() const;

  private:
    base::Guarded<std::optional<DiscoveredApps>> slot_;
    rt::WatchSender<std::uint64_t> changed_;  // counts publications
    rt::WatchSender<rt::Unit> recognition_changed_;
};

// Binds the queue to `account` (emptying it when it was bound to another
// or never), drops what is no longer wanted and appends, in identity order,
// the wanted identities not yet queued. Returns those.
std::set<std::string> enqueue_identity(LookupQueue& queue, std::optional<std::string_view> account,
                                       const std::set<std::string>& wanted);

// Takes up to `limit` wanted identities, front-most first; the first pick
// prefers one in `priority`. Each taken identity moves to the back.
std::vector<std::string> take_queue_entries(LookupQueue& queue, const std::set<std::string>& wanted,
                                            const std::set<std::string>& priority,
                                            std::size_t limit);

// Removes and returns the next hold, in key order, whose application is not
// among `current` or whose time has come; nothing when none is left.
std::optional<std::pair<ScopedIdentityKey, std::uint64_t>> next_stale_hold(
    std::map<ScopedIdentityKey, std::uint64_t>& holds, const std::set<std::string>& current,
    std::uint64_t now);

// Replaces the slot's content with `apps` for `account` and wakes the
// readers.
base::Status publish_discovered_apps(PublishedApps& published, DiscoveredApps apps,
                                     const local_store::AccountIdentity& account);

// The tracker's recognised games and its recognition status and message
// from a published result. Stops an automatically started session whose
// application the user excluded.
void recognition_status(services::SessionTracker& tracker, const DiscoveredApps& apps);

// "New games can be identified again after HH:MM UTC. ..." for a pause
// ending at `paused_until`.
std::string pause_message(std::uint64_t paused_until);

}  // namespace classification

namespace services {

// The published result when it belongs to `account` (same id, generation
// and authenticated flag), else an empty result.
base::Result<classification::DiscoveredApps> discovered_apps_for_account(
    classification::PublishedApps& published, const local_store::AccountIdentity& account);

}  // namespace services
