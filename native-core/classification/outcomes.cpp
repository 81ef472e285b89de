/*
 * Turns the result of one service lookup into state that later planning reads. Once the snapshot
 * is loaded, an outcome ends either as a cached decision, stored by identity, or as a cooldown,
 * stored by account and identity. A pause wider than one identity is saved as well as the
 * cooldown. The caller holds the Classifier's mutex throughout, and the returned evidence only
 * describes what was just recorded.
 */
#include "native-core/classification/outcomes.hpp"

#include <algorithm>
#include <limits>

#include "native-core/classification/state.hpp"

namespace classification {

namespace {

bool is_shared_hit(std::string_view source) {
    return source == "shared_cache" || source.starts_with("shared_catalog:");
}

// Caches `decision`, closing the lookup's operation. At most kMaxDecisions
// stay: the one expiring first makes room.
void save_decision(Classifier& classifier, std::string_view identity, const Decision& decision) {
    // The measurement is moved out before the erase destroys its entry, and it is closed even when
    // the snapshot turns out not to be loaded.
    if (const auto flight = classifier.in_flight.find(std::string(identity));
        flight != classifier.in_flight.end()) {
        auto measurement = std::move(flight->second);
        classifier.in_flight.erase(flight);
        operations::finish_operation(std::move(measurement), decision.category == Category::unknown
                                                                 ? operations::Outcome::Unavailable
                                                                 : operations::Outcome::Success);
    }
    if (!ensure_snapshot_loaded(classifier))
        return;
    if (classifier.decisions.size() >= kMaxDecisions) {
        auto oldest = classifier.decisions.begin();
        for (auto entry = classifier.decisions.begin(); entry != classifier.decisions.end();
             ++entry) {
            // The strict comparison keeps the first entry met when several expire at the same
            // time.
            if (entry->second.expires_at < oldest->second.expires_at)
                oldest = entry;
        }
        classifier.decisions.erase(oldest);
    }
    classifier.decisions.insert_or_assign(decision.identity, decision);
}

}  // namespace

Evidence apply_lookup_outcome(Classifier& classifier, std::string_view identity,
                              std::optional<std::string_view> account, const LookupOutcome& outcome,
                              bool background, std::uint64_t now) {
    if (!ensure_snapshot_loaded(classifier))
        return Evidence{Category::unknown, std::string(labels::storage_unavailable)};
    const ScopedIdentityKey key = scoped_identity_key(account, identity);

    // A failure at 1,000 holds the application until 1,600; the saturating sum keeps a huge clock
    // value from wrapping to an early time.
    if (!outcome) {
        classifier.service_unavailable = true;
        classifier.status_message = outcome.error();
        classifier.cooldowns[key] = Cooldown{.until = saturating_add(now, kFailureCooldownSecs),
                                             .state = IdentificationState::provider_unavailable,
                                             .background = background};
        return Evidence{Category::unknown, std::string(labels::offline)};
    }

    const Decision& decision = outcome->decision;
    classifier.service_unavailable = false;
    if (is_shared_hit(decision.source))
        ++classifier.diagnostics.shared_hits;
    ClassificationDiagnostics& diagnostics = classifier.diagnostics;
    diagnostics.inference_input_tokens =
        saturating_add(diagnostics.inference_input_tokens, decision.input_tokens);
    // Recomputed from the token total instead of added up, so rounding does not accumulate:
    // 1,000,000 tokens give 8,182.
    diagnostics.estimated_neurons =
        static_cast<double>(diagnostics.inference_input_tokens) * kNeuronsPerToken;
    Evidence evidence{decision.category, decision.source};

    // With now at 10,000 the cap is 13,600, so a retry time of 20,000 is cut to 13,600 while
    // 11,000 stays.
    const std::uint64_t cap = saturating_add(now, kRetryCapSecs);
    const auto cool_down = [&](IdentificationState reason, std::uint64_t retry_at) {
        classifier.cooldowns[key] =
            Cooldown{.until = std::min(retry_at, cap), .state = reason, .background = background};
    };
    const bool offline = decision.source == labels::offline;
    if (!outcome->retry) {
        if (offline) {
            // An offline answer is not cached as a decision; its own expiry becomes the end of the
            // hold, without the cap.
            classifier.cooldowns[key] = Cooldown{
                .until = decision.expires_at, .state = std::nullopt, .background = background};
        } else {
            save_decision(classifier, identity, decision);
        }
    } else {
        const Retry& retry = *outcome->retry;
        const bool paused = retry.reason == IdentificationState::inference_paused ||
                            retry.reason == IdentificationState::lookup_paused;
        // A pause scoped to one identity skips this branch and ends in the last one, as a cooldown
        // for that application alone.
        if (paused && retry.scope != RetryScope::identity) {
            // The pause keeps the service's full retry time; only the cooldown below is capped.
            recognition_store::save_pauses(
                classifier.pauses, retry.scope == RetryScope::global, account,
                retry.reason == IdentificationState::inference_paused && background, retry.retry_at,
                now);
            cool_down(retry.reason, retry.retry_at);
        } else if (retry.reason == IdentificationState::provider_unavailable) {
            classifier.service_unavailable = true;
            cool_down(retry.reason, retry.retry_at);
        } else if (retry.reason == IdentificationState::uncertain && !offline) {
            save_decision(classifier, identity, decision);
        } else {
            cool_down(retry.reason, retry.retry_at);
        }
    }

    // An offline answer takes no path into the cache, so the entry found here is the one just
    // written. The relabelling tells a spent background allowance from a plain offline hold.
    if (evidence.label == labels::offline) {
        const auto cooldown = classifier.cooldowns.find(key);
        if (cooldown != classifier.cooldowns.end() && cooldown->second.background &&
            (cooldown->second.state == IdentificationState::inference_paused ||
             cooldown->second.state == IdentificationState::lookup_only))
            evidence.label = labels::background_allowance_cooldown;
    }
    return evidence;
}

}  // namespace classification
