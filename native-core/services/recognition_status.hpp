// The recognition status: what the session tracker shows of game
// recognition. From each result that recognition publishes it takes the
// recognised games that are running (the tracker's candidates), one
// `TrackingStatus` and the message beside it, and it stops an automatically started
// session whose application the user excluded since.
//
// The first rule that holds decides the status: a result that asks the user
// to sign in; lookups pending or held back by an outage; lookups held back
// by the saved pause; otherwise waiting, or "game not identified" when an
// unknown application is worth reporting.
//
// Callers: the session services, whenever recognition publishes. Runs with
// the core's tracker lock held, like every other call on the tracker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native-core/classification/queues.hpp"
#include "native-core/services/session_tracker.hpp"

namespace services {

inline constexpr std::string_view kServiceOutage =
    "New games can't be identified right now. Recognized games keep tracking.";

// The tracker's recognised games and its recognition status and message
// from a published result. Stops an automatically started session whose
// application the user excluded. Nothing changes once shutdown began.
void recognition_status(SessionTracker& tracker, const classification::DiscoveredApps& apps);

// "New games can be identified again after HH:MM UTC. ..." for a pause
// ending at `paused_until`.
std::string pause_message(std::uint64_t paused_until);

}  // namespace services
