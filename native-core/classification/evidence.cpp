/*
 * Decides what is already known about an application without a new lookup, and turns that into the
 * entry shown for it. Evidence has a fixed precedence: the account's own correction, then a usable
 * cached decision, then a cooldown that explains why nothing is known. When an entry is collected,
 * planned evidence passes the launcher filter first and the helper veto second, and both can
 * change its category and label. Corrections are keyed by account and application identity,
 * decisions by the metadata digest, so an application without an identity can have a decision but
 * no correction.
 */
#include "native-core/classification/evidence.hpp"

#include "native-core/application_metadata/identity.hpp"
#include "native-core/base/panic.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/launcher_libraries/filters.hpp"

namespace classification {

namespace {

bool is_catalog_label(std::string_view label) {
    return label.starts_with("catalog_match:") || label.starts_with("shared_catalog:");
}

// A background-allowance cooldown: a background lookup was allowed only
// without inference, which does not hold the application once in front.
bool is_background_allowance(const Cooldown& cooldown) {
    return cooldown.background && (cooldown.state == IdentificationState::inference_paused ||
                                   cooldown.state == IdentificationState::lookup_only);
}

}  // namespace

// On Windows both product and publisher are needed, and one alone is not enough; on other
// platforms the bundle id decides.
bool has_sufficient_metadata(const application_metadata::Metadata& metadata) {
    if (metadata.platform == "windows")
        return metadata.product.has_value() && metadata.publisher.has_value();
    return metadata.bundle_id.has_value();
}

// Falls back to the digest so that an application without an identity still has a key to be
// planned and found under.
std::string candidate_identity(const application_metadata::Metadata& metadata) {
    if (auto identity = application_metadata::application_identity(metadata))
        return std::move(*identity);
    return application_metadata::identity_digest(metadata);
}

// An empty result means that nothing local settles the question, or that the classifier is not
// loaded yet. A decision found here also raises `local_hits`, so the call changes the classifier's
// diagnostics.
std::optional<Evidence> evidence_for_identity(Classifier& classifier,
                                              const application_metadata::Metadata& metadata,
                                              std::optional<std::string_view> account,
                                              std::uint64_t now, bool foreground) {
    if (!classifier.loaded)
        return std::nullopt;
    const std::string digest = application_metadata::identity_digest(metadata);
    const auto identity = application_metadata::application_identity(metadata);

    // Checked before the cache, so a user's choice wins over any stored decision, catalog matches
    // included. Without an account no correction applies.
    if (account && identity) {
        const auto found = classifier.corrections.find(correction_key(*account, *identity));
        if (found != classifier.corrections.end()) {
            if (found->second == Category::game)
                return Evidence{Category::game, std::string(labels::your_confirmation)};
            return Evidence{Category::other, std::string(labels::your_exclusion)};
        }
    }

    const auto decision = classifier.decisions.find(digest);
    if (decision != classifier.decisions.end() && decision->second.is_usable(digest, now)) {
        ++classifier.diagnostics.local_hits;
        const Decision& cached = decision->second;
        // A catalog match keeps its own source as the label because the launcher filter and the
        // helper veto recognise it by that prefix; other decisions are labelled as cache hits.
        return Evidence{cached.category, cached.is_catalog_match()
                                             ? cached.source
                                             : std::string(labels::local_cache)};
    }

    const auto cooldown = classifier.cooldowns.find(scoped_identity_key(account, digest));
    // The end is exclusive: with `until` at 100 the cooldown holds at 99 and no longer at 100.
    if (cooldown != classifier.cooldowns.end() && now < cooldown->second.until) {
        if (!is_background_allowance(cooldown->second))
            return Evidence{Category::unknown, std::string(labels::offline_cooldown)};
        // In front, a background allowance counts as no evidence at all; in the background the
        // same cooldown yields `unknown`. Other cooldowns hold in both cases.
        if (foreground)
            return std::nullopt;
        return Evidence{Category::unknown, std::string(labels::background_allowance_cooldown)};
    }
    return std::nullopt;
}

std::optional<Evidence> explain_identity(Classifier& classifier,
                                         const application_metadata::Metadata& metadata,
                                         std::optional<std::string_view> account,
                                         std::uint64_t now) {
    return evidence_for_identity(classifier, metadata, account, now, false);
}

// Lets launcher evidence turn a weak result into a game. For a launcher entry, `unknown` under an
// ordinary label becomes `game` with the replacement label, while user choices, catalog labels and
// the categories launcher, host and other stay as they are.
Evidence filter_launcher_evidence(Evidence evidence, bool launcher,
                                  std::optional<std::string_view> replacement_label) {
    const bool kept = !launcher || evidence.label.starts_with("your ") ||
                      is_catalog_label(evidence.label) || evidence.category == Category::launcher ||
                      evidence.category == Category::host || evidence.category == Category::other;
    if (kept)
        return evidence;
    return Evidence{Category::game,
                    std::string(replacement_label.value_or(labels::launch_executable))};
}

// Only catalog labels can be vetoed, so a user's confirmation of something that looks like a
// helper stands.
Evidence apply_helper_veto(Evidence evidence, const application_metadata::Metadata& metadata) {
    if (is_catalog_label(evidence.label) &&
        !launcher_libraries::passes_helper_and_host_filters(metadata))
        return Evidence{Category::unknown, std::string(labels::helper_veto)};
    return evidence;
}

DiscoveredApp collect_candidate_evidence(
    std::string_view process_name, std::uint64_t start_time, std::uint32_t pid,
    const application_metadata::Metadata& metadata,
    const std::optional<application_metadata::ApplicationEvidence>& application,
    const std::map<std::string, Evidence>& planned) {
    DiscoveredApp app;
    app.process_name = process_name;
    app.start_time = start_time;
    app.pid = pid;
    app.identity = candidate_identity(metadata);

    const bool launcher =
        application && (application->is_launch_executable || application->metadata_confirmed);
    std::optional<std::string_view> replacement;
    if (application)
        replacement = application->kind;

    // `planned` must have been keyed with `candidate_identity` over the same metadata. A missing
    // entry is a broken contract between the caller's steps, not a state to recover from, hence
    // the panic.
    const auto found = planned.find(app.identity);
    if (found == planned.end())
        base::panic("a published application was not planned");
    Evidence evidence = filter_launcher_evidence(found->second, launcher, replacement);
    evidence = apply_helper_veto(std::move(evidence), metadata);

    const bool passes = launcher_libraries::passes_helper_and_host_filters(metadata);
    // Only an unknown application that may be looked up, may be reported and passes the filters
    // counts as unidentified. The evidence is judged after both filters, so one that launcher
    // evidence turned into a game does not count.
    app.unidentified = evidence.category == Category::unknown && metadata.state.lookup_eligible &&
                       metadata.state.report && evidence.label != labels::helper_veto && passes;
    // A choice is stored under the identity, so without one there is nothing to select. An
    // application the user has already ruled on stays selectable even if the filters reject it,
    // which keeps the choice open to change; the rest must pass the filters and not be a catalog
    // launcher.
    if (!application_metadata::application_identity(metadata))
        app.selectable = false;
    else if (evidence.label == labels::your_exclusion ||
             evidence.label == labels::your_confirmation)
        app.selectable = true;
    else
        app.selectable = passes && evidence.label != labels::catalog_launcher;
    app.launcher_evidence = launcher;
    if (application)
        app.launcher_kind = application->kind;
    // Moved only here, after the comparisons above have read the label.
    app.label = std::move(evidence.label);
    app.category = evidence.category;
    return app;
}

// The order of the checks matters: a correction answers true even before the snapshot is loaded,
// and an active hold answers false before any decision is read. With no hold and no usable
// decision the answer is true.
bool local_evidence_for_candidate(Classifier& classifier,
                                  const application_metadata::Metadata& metadata,
                                  std::optional<std::string_view> account, std::uint64_t now) {
    const std::string digest = application_metadata::identity_digest(metadata);
    const auto identity = application_metadata::application_identity(metadata);
    if (identity && account && classifier.corrections.contains(correction_key(*account, *identity)))
        return true;
    if (!classifier.loaded)
        return identity.has_value();
    if (!has_sufficient_metadata(metadata))
        return false;
    const auto hold = classifier.evidence_holds.find(scoped_identity_key(account, digest));
    if (hold != classifier.evidence_holds.end() && now < hold->second)
        return false;
    const auto decision = classifier.decisions.find(digest);
    if (decision != classifier.decisions.end() && decision->second.is_usable(digest, now)) {
        // A usable catalog match always answers false, even for a game. Other decisions answer
        // true for `game` and `unknown` and false for the rest.
        if (decision->second.is_catalog_match())
            return false;
        const Category category = decision->second.category;
        return category == Category::game || category == Category::unknown;
    }
    return true;
}

// Changes the correction in memory, saves, and takes the change back if the save fails, so memory
// does not keep a choice that was reported as failed.
base::Status apply_user_correction(Classifier& classifier, std::string_view account,
                                   std::string_view identity, std::uint8_t choice) {
    if (auto loaded = ensure_snapshot_loaded(classifier); !loaded)
        return loaded;
    CorrectionKey key = correction_key(account, identity);
    const auto existing = classifier.corrections.find(key);
    std::optional<Category> previous;
    if (existing != classifier.corrections.end())
        previous = existing->second;

    if (choice == kChooseGame || choice == kChooseNotGame) {
        // The limit stops only new entries; at the limit an existing correction can still be
        // switched or undone.
        if (!previous && classifier.corrections.size() >= kMaxCorrections)
            return base::fail(std::string(kCorrectionLimit));
        classifier.corrections[key] = choice == kChooseGame ? Category::game : Category::other;
    } else if (choice == kChooseUndo) {
        classifier.corrections.erase(key);
    } else {
        return base::fail(std::string(kCorrectionChoice));
    }

    classifier.status_message.reset();
    save_decisions(classifier);
    // The outcome of the save is read from `load_error`. If undoing a `game` correction fails to
    // save, `previous` puts `game` back; a new correction is erased again.
    if (classifier.load_error) {
        if (previous)
            classifier.corrections[key] = *previous;
        else
            classifier.corrections.erase(key);
        return base::fail(*classifier.load_error);
    }
    return base::ok();
}

}  // namespace classification
