/*
 * Turns the running applications into evidence per identity and a short list of lookups, changing
 * the shared classifier state on the way. Expired state goes first, then candidates are merged by
 * identity, and the waiting queue is matched to them. Choosing evidence also collects the
 * identities that need a lookup, so taking from the queue has to come last. A cached unknown stays
 * as evidence while a fresh lookup is asked for, limited by rechecks and cooldowns.
 */
#include "native-core/classification/planning.hpp"

#include <algorithm>
#include <limits>

#include "native-core/application_metadata/identity.hpp"
#include "native-core/classification/queues.hpp"
#include "native-core/classification/state.hpp"

namespace classification {

namespace {

bool same_account(const std::optional<std::string>& stored,
                  const std::optional<std::string>& given) {
    return stored == given;
}

// Whether a cooldown keeps a cached "unknown" from a fresh lookup: a
// background allowance does not once the application is in front.
bool cooldown_applies(const Classifier& classifier, const std::optional<std::string>& account,
                      const std::string& digest, bool foreground, std::uint64_t now) {
    const auto found = classifier.cooldowns.find(ScopedIdentityKey{account, digest});
    // The end is exclusive: a cooldown with until 1000 holds at 999 and is over at 1000. The test
    // also matters when the snapshot failed to load, since expired entries are not pruned then.
    if (found == classifier.cooldowns.end() || found->second.until <= now)
        return false;
    const Cooldown& cooldown = found->second;
    const bool allowance = cooldown.state == IdentificationState::inference_paused ||
                           cooldown.state == IdentificationState::lookup_only;
    // A background cooldown in state lookup_only gives way when the application is in front,
    // whereas one in state provider_unavailable holds there too.
    return !(cooldown.background && foreground && allowance);
}

}  // namespace

Plan plan_identifications(Classifier& classifier, const PlanInput& input) {
    const std::uint64_t now = input.now;
    const std::optional<std::string>& account = input.account;
    const std::optional<std::string_view> account_view =
        account ? std::optional<std::string_view>(*account) : std::nullopt;

    const bool loaded = static_cast<bool>(ensure_snapshot_loaded(classifier));
    if (loaded) {
        roll_diagnostics_day(classifier.diagnostics, now);
        // The map key is passed as the expected identity, so an entry filed under another identity
        // is dropped along with expired ones.
        std::erase_if(classifier.decisions,
                      [&](const auto& entry) { return !entry.second.is_usable(entry.first, now); });
        std::erase_if(classifier.cooldowns,
                      [&](const auto& entry) { return entry.second.until <= now; });
    }
    classifier.status_message = classifier.load_error;

    Plan plan;
    std::set<std::string> foreground_set;
    std::set<std::string> eligible_set;
    for (const RecognitionCandidate& candidate : input.candidates) {
        std::string identity = candidate_identity(candidate.metadata);
        // Both sets gather over all processes of an identity, while the map keeps the first
        // candidate. If pids 10 and 20 share an identity and 20 is in front, the plan holds pid 10
        // but treats the identity as foreground.
        if (input.foreground_pid && *input.foreground_pid == candidate.pid)
            foreground_set.insert(identity);
        if (candidate.lookup_eligible)
            eligible_set.insert(identity);
        plan.candidates.try_emplace(std::move(identity), candidate);
    }
    const auto may_look_up = [&](const std::string& identity) {
        return foreground_set.contains(identity) || eligible_set.contains(identity);
    };

    // Identities that already have a decision are included, so they keep their place in the queue;
    // lookup_set later narrows the choice to those needing an answer.
    std::set<std::string> wanted;
    for (const auto& [identity, candidate] : plan.candidates) {
        if (has_sufficient_metadata(candidate.metadata) && may_look_up(identity) &&
            !input.launch_executables.contains(identity) &&
            !input.catalog_launchers.contains(identity))
            wanted.insert(identity);
    }
    const std::set<std::string> appended =
        enqueue_identity(classifier.lookup_queue, account_view, wanted);

    std::erase_if(classifier.cooldowns, [&](const auto& entry) {
        return !plan.candidates.contains(entry.first.identity);
    });
    // One unexpired outage of the current account is enough to leave the flag as it is; outages of
    // other accounts do not count.
    const bool provider_down = std::any_of(
        classifier.cooldowns.begin(), classifier.cooldowns.end(), [&](const auto& entry) {
            return entry.second.state == IdentificationState::provider_unavailable &&
                   now < entry.second.until && same_account(entry.first.account, account);
        });
    if (!provider_down)
        classifier.service_unavailable = false;
    std::erase_if(classifier.rechecks,
                  [&](const auto& entry) { return !plan.candidates.contains(entry.first); });
    for (auto flight = classifier.in_flight.begin(); flight != classifier.in_flight.end();) {
        if (plan.candidates.contains(flight->first)) {
            ++flight;
            continue;
        }
        // The measurement is moved out before the erase destroys its entry, and erase supplies the
        // next valid iterator.
        auto measurement = std::move(flight->second);
        flight = classifier.in_flight.erase(flight);
        operations::finish_operation(std::move(measurement), operations::Outcome::Unavailable);
    }

    std::set<std::string> lookup_set;
    for (const auto& [identity, candidate] : plan.candidates) {
        const bool foreground = foreground_set.contains(identity);
        const std::optional<Evidence> ev =
            evidence_for_identity(classifier, candidate.metadata, account_view, now, foreground);
        const bool cached_unknown =
            ev && ev->category == Category::unknown && ev->label == labels::local_cache;
        const bool sufficient = has_sufficient_metadata(candidate.metadata);

        Evidence evidence;
        // This branch comes first and adds nothing to lookup_set, so a launch executable is
        // settled locally.
        if (input.launch_executables.contains(identity)) {
            evidence = filter_launcher_evidence(
                ev.value_or(Evidence{Category::unknown, std::string(labels::pending)}), true,
                std::nullopt);
        } else if (input.catalog_launchers.contains(identity) &&
                   (!ev || cached_unknown || ev->label == labels::background_allowance_cooldown ||
                    ev->label == labels::offline_cooldown)) {
            // The catalog fills in for absent or weak evidence; a firmer local answer fails the
            // condition above and is used as it stands.
            evidence = Evidence{Category::launcher, std::string(labels::catalog_launcher)};
        } else if (ev && !cached_unknown) {
            evidence = *ev;
        } else if (!ev) {
            if (!sufficient) {
                evidence = Evidence{Category::unknown, std::string(labels::insufficient_metadata)};
            } else if (!may_look_up(identity)) {
                evidence = Evidence{Category::unknown, std::string(labels::not_identified)};
            } else {
                lookup_set.insert(identity);
                // An identity that stays pending over several passes keeps the operation begun in
                // the first, so the measurement includes its time in the queue.
                if (!classifier.in_flight.contains(identity))
                    classifier.in_flight.emplace(
                        identity,
                        operations::begin_operation(operations::Operation::RecognitionIdentify));
                evidence = Evidence{Category::unknown, std::string(labels::pending)};
            }
        } else {
            evidence = *ev;
            const auto recheck = classifier.rechecks.find(identity);
            // With a recheck noted at 10,000 and kRecheckSecs of 3,600, the next is due from
            // 13,600. Saturation keeps a very large stored time from wrapping round and looking
            // due.
            const bool recheck_due = recheck == classifier.rechecks.end() ||
                                     now >= saturating_add(recheck->second, kRecheckSecs);
            const std::string digest = application_metadata::identity_digest(candidate.metadata);
            if (sufficient && may_look_up(identity) && recheck_due &&
                !cooldown_applies(classifier, account, digest, foreground, now))
                lookup_set.insert(identity);
        }
        plan.evidence.emplace(identity, std::move(evidence));
    }

    if (input.lookups_allowed) {
        const bool front_needs_lookup =
            std::any_of(foreground_set.begin(), foreground_set.end(),
                        [&](const std::string& identity) { return lookup_set.contains(identity); });
        // The foreground identity goes first if it needs a lookup; otherwise an identity that
        // joined the queue in this pass is preferred.
        const std::set<std::string>& priority = front_needs_lookup ? foreground_set : appended;
        if (loaded)
            plan.lookups =
                take_queue_entries(classifier.lookup_queue, lookup_set, priority, input.limit);
    } else if (!lookup_set.empty()) {
        classifier.status_message = std::string(kSignInToClassify);
    }

    for (const std::string& identity : plan.lookups) {
        const bool background = !foreground_set.contains(identity);
        const bool paused =
            recognition_store::active_pauses(classifier.pauses, account_view, background, now)
                .has_value();
        plan.lookup_flags.emplace(identity, LookupFlags{background, paused});
        // The time is noted when the lookup is taken, so the interval starts before any answer is
        // known.
        if (plan.evidence.at(identity).label == labels::local_cache)
            classifier.rechecks[identity] = now;
    }
    return plan;
}

}  // namespace classification
