// Local evidence, explanations, the launcher and helper rules, the
// published record of a running application, and the user's corrections.
#include "native-core/classification/evidence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "native-core/classification/state.hpp"
#include "recognition_fixture.hpp"

namespace {
namespace evidence_test {

using namespace recognition_test;
using classification::Cooldown;
using classification::Evidence;
using classification::IdentificationState;

// Most tests here use this one application; its digest keys the cache entries, corrections,
// cooldowns and plans set up for it.
const auto kGame = described("Quest");
const std::string kAlice = "alice";
const std::string kBob = "bob";

// Fixes the application and the current time, so a test varies only the state, the account and
// whether the application is in front. An empty result means that nothing local answers for it.
std::optional<Evidence> evidence(Classifier& state, std::optional<std::string_view> account,
                                 bool foreground = false) {
    return classification::evidence_for_identity(state, kGame, account, kNow, foreground);
}

using EvidenceRules = Recognition;

// All three sources are filled for the same application: the cache says unknown, one account has a
// running cooldown, and that account also has a correction. Only the correction may answer for
// that account, while the other account and the signed-out case fall through to the shared cache
// entry.
TEST_F(EvidenceRules, ACorrectionBelongsToItsAccountAndOutranksCacheAndCooldown) {
    cache(cached(digest(kGame), Category::unknown));
    state().cooldowns[classification::scoped_identity_key(kAlice, digest(kGame))] =
        Cooldown{.until = kNow + 60, .state = std::nullopt, .background = false};
    state().corrections[classification::correction_key(kAlice, digest(kGame))] = Category::game;

    EXPECT_EQ(evidence(state(), kAlice), (Evidence{Category::game, "your confirmation"}));
    EXPECT_EQ(evidence(state(), kBob), (Evidence{Category::unknown, "local cache"}));
    EXPECT_EQ(evidence(state(), std::nullopt), (Evidence{Category::unknown, "local cache"}));

    // The category of the correction also picks the label: game reads as a confirmation and other
    // as an exclusion.
    state().corrections[classification::correction_key(kAlice, digest(kGame))] = Category::other;
    EXPECT_EQ(evidence(state(), kAlice), (Evidence{Category::other, "your exclusion"}));
}

TEST_F(EvidenceRules, UsableCachedDecisionsCountAsLocalHitsAlsoWhenExplained) {
    cache(cached(digest(kGame), Category::game, "catalog_match:steam:570:v1"));
    // The decision's source comes back as the label, so an explanation names the catalog match and
    // not just the cache.
    EXPECT_EQ(classification::explain_identity(state(), kGame, kAlice, kNow),
              (Evidence{Category::game, "catalog_match:steam:570:v1"}));
    // Explaining counts as a hit as well, so the counter is 1 here. The expired entry below must
    // leave it at 1.
    EXPECT_EQ(state().diagnostics.local_hits, 1u);

    // The entry ends exactly at kNow, so a decision is usable up to its expiry but no longer at
    // that instant.
    cache(cached(digest(kGame), Category::game, "inference", kNow));  // expired
    EXPECT_EQ(evidence(state(), kAlice), std::nullopt);
    EXPECT_EQ(state().diagnostics.local_hits, 1u);

    // The entry cached next is usable in itself, which leaves the missing load as the reason for
    // the empty result.
    state().loaded = false;  // an unloaded snapshot explains nothing
    cache(cached(digest(kGame), Category::game));
    EXPECT_EQ(evidence(state(), kAlice), std::nullopt);
}

// A cooldown that comes from the background allowance holds an application only while it is
// behind; one from an outage, or without a state, holds it in front too.
TEST_F(EvidenceRules, CooldownsByKindForegroundAndAccount) {
    struct Case {
        const char* name;
        // The values are the end time, the state and whether background work caused it. An end of
        // kNow + 1 is still running at kNow, while an end of kNow is already over.
        Cooldown cooldown;
        bool foreground;
        // No label means that the cooldown must not produce any evidence.
        std::optional<std::string_view> label;
    };
    using S = IdentificationState;
    const Case cases[] = {
        {"foreground lookup failed",
         {kNow + 1, S::provider_unavailable, false},
         true,
         "offline cooldown"},
        {"background allowance, in front",
         {kNow + 1, S::inference_paused, true},
         true,
         std::nullopt},
        {"background allowance, behind",
         {kNow + 1, S::lookup_only, true},
         false,
         "background allowance cooldown"},
        {"background outage", {kNow + 1, S::provider_unavailable, true}, true, "offline cooldown"},
        {"background, no state", {kNow + 1, std::nullopt, true}, true, "offline cooldown"},
        {"ended", {kNow, std::nullopt, false}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the cooldown of the previous case would remain in the map if a later case
        // used another key.
        state().cooldowns.clear();
        state().cooldowns[classification::scoped_identity_key(kAlice, digest(kGame))] = c.cooldown;
        const auto found = evidence(state(), kAlice, c.foreground);
        // The view points into found, which outlives the comparison. Turning a missing result into
        // nullopt lets one check cover both outcomes.
        EXPECT_EQ(found ? std::optional<std::string_view>(found->label) : std::nullopt, c.label);
        // Another account's cooldown does not hold this one.
        EXPECT_EQ(evidence(state(), kBob, c.foreground), std::nullopt);
    }
}

// Two rules are checked on plain values, without a classifier. The launcher rule turns unknown or
// weaker game evidence into a game, and the helper veto takes a catalog match away from a helper
// executable.
TEST(LauncherAndHelperRules, KeepWhatTheUserOrCatalogSaidAndVetoHelpers) {
    struct Case {
        Evidence in;
        // When this is false the evidence has to pass through untouched.
        bool launcher;
        // Becomes the new label when the rule applies; without it the label is "launcher launch
        // executable".
        std::optional<std::string_view> replacement;
        Evidence out;
    };
    // The user's own labels and shared catalog labels are kept, and so are the launcher and host
    // categories. The label "yours" guards the match on the user's labels: it begins with the same
    // four letters but is not one of them, so the rule still replaces it.
    const Case cases[] = {
        {{Category::unknown, "pending"},
         true,
         std::nullopt,
         {Category::game, "launcher launch executable"}},
        {{Category::unknown, "pending"},
         true,
         "Steam game title + executable metadata",
         {Category::game, "Steam game title + executable metadata"}},
        {{Category::unknown, "pending"}, false, std::nullopt, {Category::unknown, "pending"}},
        {{Category::game, "local cache"}, true, "Epic", {Category::game, "Epic"}},
        {{Category::other, "your exclusion"},
         true,
         std::nullopt,
         {Category::other, "your exclusion"}},
        {{Category::unknown, "your confirmation"},
         true,
         std::nullopt,
         {Category::unknown, "your confirmation"}},
        {{Category::unknown, "yours"},
         true,
         std::nullopt,
         {Category::game, "launcher launch executable"}},
        {{Category::game, "shared_catalog:steam:1:v1"},
         true,
         "x",
         {Category::game, "shared_catalog:steam:1:v1"}},
        {{Category::launcher, "local cache"},
         true,
         std::nullopt,
         {Category::launcher, "local cache"}},
        {{Category::host, "local cache"}, true, std::nullopt, {Category::host, "local cache"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.label);
        EXPECT_EQ(classification::filter_launcher_evidence(c.in, c.launcher, c.replacement), c.out);
    }

    // The same match is given to a helper and to an ordinary application, so only the metadata can
    // explain the different results.
    const Evidence match{Category::game, "catalog_match:steam:570:v1"};
    const auto reporter = described("UnityCrashHandler64");
    EXPECT_EQ(classification::apply_helper_veto(match, reporter),
              (Evidence{Category::unknown, "helper metadata veto"}));
    EXPECT_EQ(classification::apply_helper_veto(match, kGame), match);
    // For the same helper, evidence labelled as local cache stays a game: the veto looks at where
    // the evidence came from and not only at the category.
    const Evidence cache{Category::game, "local cache"};
    EXPECT_EQ(classification::apply_helper_veto(cache, reporter), cache);
}

// The order matters. A veto applied first would leave unknown evidence, which the launcher rule
// could turn back into a game; applied last, the veto stands even when launcher evidence is
// present.
TEST(PublishedApplication, LauncherRuleThenHelperVetoThenFlags) {
    const auto reporter = described("UnityCrashHandler64");
    // Has the same digest as kGame, so it finds the same plan entry, and only the two report flags
    // set it apart.
    auto flagged = described("Quest");
    flagged.state.lookup_eligible = true;
    flagged.state.report = true;
    const auto loose = bare("tool");  // no identity at all
    // Evidence is worked out beforehand and looked up by digest, so each application collected
    // below needs an entry for its own digest.
    const std::map<std::string, Evidence> plan = {
        {digest(kGame), {Category::unknown, "pending"}},
        {digest(reporter), {Category::game, "catalog_match:steam:570:v1"}},
        {digest(loose), {Category::unknown, "insufficient metadata"}},
    };
    application_metadata::ApplicationEvidence steam;
    steam.kind = "Steam game title + executable metadata";
    // Confirmation is what gives the launcher evidence its weight; the hint further down leaves it
    // unset and is not acted on.
    steam.metadata_confirmed = true;

    // The plan says pending, and the confirmed launcher evidence lifts it to a game under the
    // launcher's own label. None of the report flags are needed for it to be selectable.
    const auto game =
        classification::collect_candidate_evidence("Quest.exe", kNow - 10, 7, kGame, steam, plan);
    EXPECT_EQ(game.category, Category::game);
    EXPECT_EQ(game.label, steam.kind);
    EXPECT_EQ(game.launcher_kind, steam.kind);
    EXPECT_TRUE(game.launcher_evidence && game.selectable);
    EXPECT_EQ(game.identity, digest(kGame));
    // The process name, start time and process number must come through exactly as they were
    // passed in.
    EXPECT_EQ(std::tie(game.process_name, game.start_time, game.pid),
              std::make_tuple(std::string("Quest.exe"), kNow - 10, 7u));

    // With no launcher evidence the plan's entry stands. The flags alone then make the application
    // count as unidentified, and that makes it selectable.
    const auto unknown = classification::collect_candidate_evidence("Quest.exe", kNow, 8, flagged,
                                                                    std::nullopt, plan);
    EXPECT_EQ(unknown.label, "pending");
    EXPECT_TRUE(unknown.unidentified && unknown.selectable && !unknown.launcher_evidence);
    EXPECT_FALSE(unknown.launcher_kind);

    // A weak launcher hint (neither launch executable nor confirmed) changes nothing.
    application_metadata::ApplicationEvidence weak;
    weak.kind = "Steam game title";
    const auto hinted =
        classification::collect_candidate_evidence("Quest.exe", kNow, 8, kGame, weak, plan);
    EXPECT_EQ(hinted.label, "pending");
    // The kind is still recorded for display or diagnosis of the result, even though it does not
    // change the category or the label.
    EXPECT_EQ(hinted.launcher_kind, "Steam game title");
    EXPECT_FALSE(hinted.launcher_evidence);
    EXPECT_FALSE(hinted.unidentified);  // its report flags are not set

    // Carries the same flags that made the flagged application selectable, so the opposite result
    // below comes from the veto and not from missing flags.
    auto flagged_reporter = reporter;
    flagged_reporter.state = flagged.state;
    const auto vetoed = classification::collect_candidate_evidence(
        "UnityCrashHandler64.exe", kNow, 9, flagged_reporter, steam, plan);
    EXPECT_EQ(vetoed.category, Category::unknown);
    EXPECT_EQ(vetoed.label, "helper metadata veto");
    EXPECT_FALSE(vetoed.unidentified || vetoed.selectable);

    const auto nameless =
        classification::collect_candidate_evidence("tool.exe", kNow, 10, loose, std::nullopt, plan);
    // Having an entry in the plan is not enough: without an identity there is nothing a choice
    // could be attached to.
    EXPECT_FALSE(nameless.selectable);
}

// Neither application is a game. The one the user has excluded stays selectable because its
// evidence is a correction, while the catalog's launcher does not.
TEST(PublishedApplication, SelectableByCorrectionButNeverAsCatalogLauncher) {
    const auto helper = described("EpicWebHelper");
    const auto launcher = described("Launcher");
    const std::map<std::string, Evidence> plan = {
        {digest(helper), {Category::other, "your exclusion"}},
        {digest(launcher), {Category::launcher, "Game catalog launcher"}},
    };
    EXPECT_TRUE(
        classification::collect_candidate_evidence("h.exe", kNow, 1, helper, std::nullopt, plan)
            .selectable);
    EXPECT_FALSE(
        classification::collect_candidate_evidence("l.exe", kNow, 2, launcher, std::nullopt, plan)
            .selectable);
}

// The result says whether local evidence should be offered for a candidate. The steps go from
// identity to corrections, timed holds, cached decisions and finally a snapshot that is not
// loaded.
TEST_F(EvidenceRules, OfferForCatalogEvidence) {
    const auto loose = bare("tool", std::string(64, 'f'));  // identified by its file only
    const auto nameless = bare("tool");
    EXPECT_FALSE(classification::local_evidence_for_candidate(state(), loose, kAlice, kNow));
    EXPECT_TRUE(classification::local_evidence_for_candidate(state(), kGame, kAlice, kNow));

    // The key uses the file's hash, which is this candidate's digest. The correction makes it
    // offerable although it has no descriptive metadata.
    state().corrections[classification::correction_key(kAlice, std::string(64, 'f'))] =
        Category::game;
    EXPECT_TRUE(classification::local_evidence_for_candidate(state(), loose, kAlice, kNow));

    const auto held = classification::scoped_identity_key(kAlice, digest(kGame));
    // The hold applies to one account and ends at kNow + 1 exactly: it blocks at kNow, leaves the
    // other account alone, and no longer blocks at its end time.
    state().evidence_holds[held] = kNow + 1;
    EXPECT_FALSE(classification::local_evidence_for_candidate(state(), kGame, kAlice, kNow));
    EXPECT_TRUE(classification::local_evidence_for_candidate(state(), kGame, kBob, kNow));
    EXPECT_TRUE(classification::local_evidence_for_candidate(state(), kGame, kAlice, kNow + 1));
    // The cases below run for the same account at kNow, so a hold left in place would turn every
    // expected offer into a refusal.
    state().evidence_holds.clear();

    struct Case {
        Decision decision;
        bool offered;
    };
    // A current decision of game or unknown still leaves room for an offer, but launcher, other or
    // an existing catalog match settles the matter. The expired entry would refuse as other if it
    // were current; once over, it no longer counts.
    const Case cases[] = {
        {cached(digest(kGame), Category::game), true},
        {cached(digest(kGame), Category::unknown), true},
        {cached(digest(kGame), Category::launcher), false},
        {cached(digest(kGame), Category::other), false},
        {cached(digest(kGame), Category::game, "catalog_match:steam:570:v1"), false},
        {cached(digest(kGame), Category::other, "inference", kNow), true},  // expired
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(classification::category_text(c.decision.category)) + " " +
                     c.decision.source);
        cache(c.decision);
        EXPECT_EQ(classification::local_evidence_for_candidate(state(), kGame, kAlice, kNow),
                  c.offered);
    }

    // Before loading, corrections and cached decisions cannot decide, so any candidate with an
    // identity is offered. The file-only candidate passes even for the account without a
    // correction, and the one without any identity is still refused.
    state().loaded = false;
    EXPECT_TRUE(classification::local_evidence_for_candidate(state(), kGame, kAlice, kNow));
    EXPECT_TRUE(classification::local_evidence_for_candidate(state(), loose, kBob, kNow));
    EXPECT_FALSE(classification::local_evidence_for_candidate(state(), nameless, kBob, kNow));
}

TEST_F(EvidenceRules, CorrectionsAreStoredCappedAndUndone) {
    using classification::apply_user_correction;
    const std::string id = digest(kGame);
    ASSERT_TRUE(apply_user_correction(state(), kAlice, id, classification::kChooseNotGame));
    // Reads the persisted copy and not the working map, which shows that the correction is stored
    // within the call itself.
    EXPECT_EQ(state().persisted.corrections.at(classification::correction_key(kAlice, id)),
              Category::other);
    // The value 1 is none of the three choices, so it is refused with a message and not mapped to
    // a nearby one.
    EXPECT_EQ(apply_user_correction(state(), kAlice, id, 1).error(),
              "Choose game, not a game, or undo.");

    // Undo of something never corrected succeeds and changes nothing.
    ASSERT_TRUE(apply_user_correction(state(), kBob, id, classification::kChooseUndo));
    EXPECT_EQ(state().corrections.size(), 1u);

    // Adds 511 entries to the one already there. Padding to 64 hex digits gives the keys the shape
    // of real digests, and starting at 1 keeps them distinct from one another.
    for (int i = 1; i < 512; ++i) {
        const std::string other = fmt::format("{:064x}", i);
        state().corrections[classification::correction_key(kBob, other)] = Category::game;
    }
    ASSERT_EQ(state().corrections.size(), 512u);
    // Comparing the whole map, and not just its size, also catches an entry swapped or altered by
    // the refused call.
    const auto before = state().corrections;
    // The limit covers all accounts together: this account has only 511 entries, and the other
    // account's single one makes it full.
    EXPECT_EQ(apply_user_correction(state(), kBob, id, classification::kChooseGame).error(),
              "Local correction limit reached.");
    EXPECT_EQ(state().corrections, before);
    // One of the 512 may still change, or go.
    ASSERT_TRUE(apply_user_correction(state(), kAlice, id, classification::kChooseGame));
    EXPECT_EQ(state().corrections.at(classification::correction_key(kAlice, id)), Category::game);
    ASSERT_TRUE(apply_user_correction(state(), kAlice, id, classification::kChooseUndo));
    EXPECT_EQ(state().corrections.size(), 511u);
    // The 511 entries went straight into the working map, so finding them here shows that a
    // correction stores the full map and not only its own entry.
    EXPECT_EQ(state().persisted.corrections.size(), 511u);
}

TEST_F(EvidenceRules, AFailedWriteRollsTheCorrectionBack) {
    using classification::apply_user_correction;
    const std::string id = digest(kGame);
    ASSERT_TRUE(apply_user_correction(state(), kAlice, id, classification::kChooseGame));
    // A decision the database refuses makes the next write fail.
    Decision refused = cached(std::string(64, 'b'), Category::game);
    refused.confidence = 0.5;
    cache(refused);

    // One choice overwrites the stored value and the other removes it; after the failed write both
    // must leave the earlier game correction in place.
    for (std::uint8_t choice : {classification::kChooseNotGame, classification::kChooseUndo}) {
        const auto result = apply_user_correction(state(), kAlice, id, choice);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().ends_with(". Tracking is unaffected.")) << result.error();
        // The same text goes to the caller and to the status message, so both report the failure
        // alike.
        EXPECT_EQ(state().status_message, result.error());
        EXPECT_EQ(state().corrections.at(classification::correction_key(kAlice, id)),
                  Category::game);
    }
    // Here there is no earlier value to restore, so rolling back has to erase the new entry.
    const auto added = apply_user_correction(state(), kBob, id, classification::kChooseGame);
    ASSERT_FALSE(added);
    EXPECT_FALSE(state().corrections.contains(classification::correction_key(kBob, id)));
}

}  // namespace evidence_test
}  // namespace
