/*
 * Decides which waiting identities are looked up next and passes the result of a pass to its
 * readers. Binding the queue to the account and its wanted identities has to precede taking,
 * because taking moves entries to the back instead of removing them. A finished result is stamped
 * with its account, stored in the shared slot and announced; readers ask for it by account, and
 * the tracker derives its candidates, status and message from it.
 */
#include "native-core/classification/queues.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "native-core/services/session_tracker.hpp"

namespace classification {

namespace {

bool is_waiting_label(std::string_view label) {
    return label == labels::pending || label == labels::offline || label == labels::local_cache ||
           label == labels::offline_cooldown || label == labels::background_allowance_cooldown;
}

}  // namespace

PublishedApps::PublishedApps()
    : changed_(rt::watch<std::uint64_t>(0).first),
      recognition_changed_(rt::watch(rt::Unit{}).first) {}

void PublishedApps::wake() const {
    changed_.send_modify([](std::uint64_t& count) { ++count; });
    recognition_changed_.send(rt::Unit{});
}

std::set<std::string> enqueue_identity(LookupQueue& queue, std::optional<std::string_view> account,
                                       const std::set<std::string>& wanted) {
    // An unbound queue and one bound to nobody signed in both have no account; bound tells them
    // apart.
    const bool same_account = queue.bound && queue.account.has_value() == account.has_value() &&
                              (!account || *queue.account == *account);
    if (!same_account) {
        queue.entries.clear();
        queue.bound = true;
        queue.account = account ? std::optional<std::string>(*account) : std::nullopt;
    }
    std::erase_if(queue.entries,
                  [&](const std::string& identity) { return !wanted.contains(identity); });
    // With entries c, a and wanted a, b, c the queue becomes c, a, b and b is returned: waiting
    // identities keep their turn.
    const std::set<std::string> queued(queue.entries.begin(), queue.entries.end());
    std::set<std::string> appended;
    for (const std::string& identity : wanted) {
        if (queued.contains(identity))
            continue;
        queue.entries.push_back(identity);
        appended.insert(identity);
    }
    return appended;
}

std::vector<std::string> take_queue_entries(LookupQueue& queue, const std::set<std::string>& wanted,
                                            const std::set<std::string>& priority,
                                            std::size_t limit) {
    std::vector<std::string> taken;
    std::set<std::string> taken_set;
    const auto pick = [&](bool prioritised) {
        // Taken identities are back in the queue, so without taken_set a limit above the number of
        // wanted entries would pick them twice.
        return std::find_if(queue.entries.begin(), queue.entries.end(), [&](const std::string& id) {
            return wanted.contains(id) && !taken_set.contains(id) &&
                   (!prioritised || priority.contains(id));
        });
    };
    for (std::size_t round = 0; round < limit; ++round) {
        auto found = queue.entries.end();
        // Priority counts for the first pick alone, so the others still get their turn. With
        // entries a, b, c, d, wanted a, c, d, priority d and limit 2, the result is d, a and the
        // queue ends as b, c, d, a.
        if (round == 0)
            found = pick(true);
        if (found == queue.entries.end())
            found = pick(false);
        if (found == queue.entries.end())
            break;
        std::string identity = std::move(*found);
        queue.entries.erase(found);
        queue.entries.push_back(identity);
        taken_set.insert(identity);
        taken.push_back(std::move(identity));
    }
    return taken;
}

std::optional<std::pair<ScopedIdentityKey, std::uint64_t>> next_stale_hold(
    std::map<ScopedIdentityKey, std::uint64_t>& holds, const std::set<std::string>& current,
    std::uint64_t now) {
    for (auto entry = holds.begin(); entry != holds.end(); ++entry) {
        if (current.contains(entry->first.identity) && now < entry->second)
            continue;
        // Extracting invalidates the iterator, so the function returns at once; repeated calls
        // drain the stale holds one by one.
        auto node = holds.extract(entry);
        return std::pair<ScopedIdentityKey, std::uint64_t>(std::move(node.key()), node.mapped());
    }
    return std::nullopt;
}

base::Status publish_discovered_apps(PublishedApps& published, DiscoveredApps apps,
                                     const local_store::AccountIdentity& account) {
    apps.account = account;
    {
        // The guard ends with this block, so woken readers do not have to wait for it. A poisoned
        // lock leaves the old result in place and wakes nobody.
        auto guard = published.slot().lock();
        if (guard.poisoned())
            return base::fail(std::string(kDiscoveryUnavailable));
        *guard = std::move(apps);
    }
    published.wake();
    return base::ok();
}

// For 1,700,000,000 the time into the day is 80,000 seconds, which gives 22:13. The date and the
// seconds are dropped.
std::string pause_message(std::uint64_t paused_until) {
    const std::uint64_t hours = (paused_until % 86'400) / 3'600;
    const std::uint64_t minutes = (paused_until % 3'600) / 60;
    return fmt::format(
        "New games can be identified again after {:02}:{:02} UTC. Recognized games keep "
        "tracking.",
        hours, minutes);
}

void recognition_status(services::SessionTracker& tracker, const DiscoveredApps& apps) {
    if (tracker.shutting_down)
        return;
    if (tracker.active && tracker.auto_started) {
        const services::ProcessIdentity session = tracker.active->process();
        // Name, start time and pid must all agree, so a pid reused by another process does not end
        // the session.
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
        // A waiting label counts only while the category is unknown; an application already
        // recognised does not hold the status back.
        any_waiting =
            any_waiting || (app.category == Category::unknown && is_waiting_label(app.label));
        any_unidentified = any_unidentified || app.unidentified;
    }

    std::string_view status = status::waiting;
    std::optional<std::string> message = apps.message;
    // The prefix must stay in step with kSignInToClassify, as the message is the sole sign here
    // that signing in is needed. It outranks outages and pauses.
    if (apps.message && apps.message->starts_with("Sign in to classify")) {
        status = status::sign_in_required;
    } else if (!apps.paused && (any_pending || (any_waiting && apps.service_unavailable))) {
        if (any_waiting && apps.service_unavailable) {
            status = status::service_unavailable;
            message = std::string(kServiceOutage);
        } else {
            status = status::identifying;
        }
    } else if (apps.paused && (any_pending || any_waiting)) {
        // any_waiting is false here when the pending applications all have a known category, and
        // then no pause is reported.
        if (any_waiting) {
            status = status::identification_paused;
            message = pause_message(apps.paused_until);
        } else {
            status = status::identifying;
        }
    } else {
        status = any_unidentified ? status::game_not_identified : status::waiting;
    }
    tracker.status_text = std::string(status);
    tracker.recognition_message = std::move(message);
    tracker.publish_state();
}

}  // namespace classification

namespace services {

base::Result<classification::DiscoveredApps> discovered_apps_for_account(
    classification::PublishedApps& published, const local_store::AccountIdentity& account) {
    auto guard = published.slot().lock();
    if (guard.poisoned())
        return base::fail(std::string(classification::kDiscoveryUnavailable));
    if (*guard && (*guard)->account == account)
        return **guard;
    // A result of another account is not an error: the caller gets an empty result carrying the
    // requested account.
    classification::DiscoveredApps empty;
    empty.account = account;
    return empty;
}

}  // namespace services
