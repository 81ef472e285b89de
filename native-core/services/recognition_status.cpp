/*
 * Turns one published recognition result into the tracker's fields. A single pass over the
 * applications rebuilds the candidates and gathers three flags; the flags and the result's pause,
 * outage and sign-in marks then choose one status. The fields are set together and published last,
 * after a session on an excluded application has been stopped.
 */
#include "native-core/services/recognition_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace services {

namespace {

namespace labels = classification::labels;
using classification::Category;
using classification::DiscoveredApp;

bool is_waiting_label(std::string_view label) {
    return label == labels::pending || label == labels::offline || label == labels::local_cache ||
           label == labels::offline_cooldown || label == labels::background_allowance_cooldown;
}

}  // namespace

void recognition_status(SessionTracker& tracker, const classification::DiscoveredApps& apps) {
    if (tracker.shutting_down)
        return;
    if (tracker.active && tracker.auto_started) {
        const ProcessIdentity session = tracker.active->process();
        // Name, start time and pid must all match, so a pid reused by another process can't end
        // the session. A session that was not started automatically is not checked.
        const bool excluded = std::any_of(apps.apps.begin(), apps.apps.end(), [&](const auto& app) {
            return app.process_name == session.name && app.start_time == session.started &&
                   app.pid == session.pid && app.label == labels::your_exclusion;
        });
        if (excluded)
            tracker.stop_current();
    }

    tracker.candidates.clear();
    bool any_pending = false;
    bool any_waiting = false;
    bool any_unidentified = false;
    for (const DiscoveredApp& app : apps.apps) {
        if (app.category == Category::game)
            tracker.candidates.push_back({app.process_name, app.start_time, app.pid});
        any_pending = any_pending || app.label == labels::pending;
        // Only unknown applications count here, so a game that carries the offline label doesn't
        // hold the status back.
        any_waiting =
            any_waiting || (app.category == Category::unknown && is_waiting_label(app.label));
        any_unidentified = any_unidentified || app.unidentified;
    }

    TrackingStatus status = TrackingStatus::Waiting;
    std::optional<std::string> message = apps.message;
    if (apps.sign_in_required) {
        status = TrackingStatus::SignInRequired;
    } else if (!apps.paused && (any_pending || (any_waiting && apps.service_unavailable))) {
        // The outage wins over pending lookups. Waiting applications with no outage, no pause and
        // nothing pending fall through to the last branch.
        if (any_waiting && apps.service_unavailable) {
            status = TrackingStatus::ServiceUnavailable;
            message = std::string(kServiceOutage);
        } else {
            status = TrackingStatus::Identifying;
        }
    } else if (apps.paused && (any_pending || any_waiting)) {
        if (any_waiting) {
            status = TrackingStatus::IdentificationPaused;
            message = pause_message(apps.paused_until);
        } else {
            status = TrackingStatus::Identifying;
        }
    } else {
        status = any_unidentified ? TrackingStatus::GameNotIdentified : TrackingStatus::Waiting;
    }
    tracker.status_text = status;
    tracker.recognition_message = std::move(message);
    tracker.publish_state();
}

std::string pause_message(std::uint64_t paused_until) {
    // Seconds since the epoch; the date and the odd seconds are dropped. For 909300 the remainder
    // of the day is 45300, giving 12 hours, and 2100 seconds of the hour give 35 minutes: "12:35".
    const std::uint64_t hours = (paused_until % 86'400) / 3'600;
    const std::uint64_t minutes = (paused_until % 3'600) / 60;
    return fmt::format(
        "New games can be identified again after {:02}:{:02} UTC. Recognized games keep "
        "tracking.",
        hours, minutes);
}

}  // namespace services
