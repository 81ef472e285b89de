// Why an application is or is not a game: the `Evidence` every running
// application carries, how the local evidence of one application is found
// (the user's corrections first, then a usable cached decision, then a
// cooldown), the two rules that adjust it afterwards (a launcher's own
// evidence and the helper veto), the record published for each running
// application, and the user's corrections (game, not a game, undo).
//
// Corrections are kept per signed-in account and always win.
//
// Callers: planning and the classification pass, the background host
// (explanations and corrections). Every function taking a `Classifier`
// runs with its mutex held; `apply_user_correction` writes the database and
// so runs on the blocking pool. The rest is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/application_metadata/evidence.hpp"
#include "native-core/application_metadata/metadata.hpp"
#include "native-core/base/result.hpp"
#include "native-core/classification/persistence.hpp"
#include "native-core/classification/records.hpp"

namespace classification {

struct Classifier;

// The labels that the later steps and the window compare byte for byte.
namespace labels {
inline constexpr std::string_view your_confirmation = "your confirmation";
inline constexpr std::string_view your_exclusion = "your exclusion";
inline constexpr std::string_view local_cache = "local cache";
inline constexpr std::string_view offline_cooldown = "offline cooldown";
inline constexpr std::string_view background_allowance_cooldown = "background allowance cooldown";
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view insufficient_metadata = "insufficient metadata";
inline constexpr std::string_view not_identified = "not identified";
inline constexpr std::string_view catalog_launcher = "Game catalog launcher";
inline constexpr std::string_view launch_executable = "launcher launch executable";
inline constexpr std::string_view helper_veto = "helper metadata veto";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view storage_unavailable = "storage unavailable";
}  // namespace labels

inline constexpr std::string_view kCorrectionLimit = "Local correction limit reached.";
inline constexpr std::string_view kCorrectionChoice = "Choose game, not a game, or undo.";

// The user's choices for an application.
inline constexpr std::uint8_t kChooseGame = 0;
inline constexpr std::uint8_t kChooseNotGame = 3;
inline constexpr std::uint8_t kChooseUndo = 255;

// What is known about an application, and the short reason.
struct Evidence {
    Category category = Category::unknown;
    std::string label;

    friend bool operator==(const Evidence&, const Evidence&) = default;
};

// One running application as published for the session tracker and the
// manual app chooser.
struct DiscoveredApp {
    std::string process_name;
    std::uint64_t start_time = 0;  // Unix seconds
    std::uint32_t pid = 0;
    std::string label;
    std::string identity;
    std::optional<std::string> launcher_kind;
    bool selectable = false;  // may be offered for manual selection
    // The launcher evidence named this executable as a launch executable or
    // was confirmed by its metadata.
    bool launcher_evidence = false;
    bool unidentified = false;  // an unknown application worth reporting
    Category category = Category::unknown;

    friend bool operator==(const DiscoveredApp&, const DiscoveredApp&) = default;
};

// Windows metadata with product and publisher, or another platform's with
// a bundle id: enough for the service to identify the application.
bool has_sufficient_metadata(const application_metadata::Metadata& metadata);

// The application identity of the metadata, else its identity digest.
std::string candidate_identity(const application_metadata::Metadata& metadata);

// The local evidence of an application: the account's correction, a usable
// cached decision (counted in `local_hits`), or an applying cooldown. A
// background-allowance cooldown does not hold an application in the
// foreground. Nothing while the snapshot is not loaded (this does not load
// it).
std::optional<Evidence> evidence_for_identity(Classifier& classifier,
                                              const application_metadata::Metadata& metadata,
                                              std::optional<std::string_view> account,
                                              std::uint64_t now, bool foreground);

// Why an application is or is not a game, as the background host asks.
std::optional<Evidence> explain_identity(Classifier& classifier,
                                         const application_metadata::Metadata& metadata,
                                         std::optional<std::string_view> account,
                                         std::uint64_t now);

// A launch executable (`launcher`) is a game unless the user, the catalog
// or a cached decision said it is a launcher, a host or something else.
Evidence filter_launcher_evidence(Evidence evidence, bool launcher,
                                  std::optional<std::string_view> replacement_label);

// A catalog match on a helper or host program is not believed.
Evidence apply_helper_veto(Evidence evidence, const application_metadata::Metadata& metadata);

// The published record of one running application from its planned
// evidence. Every published application is one of the plan's candidates.
DiscoveredApp collect_candidate_evidence(
    std::string_view process_name, std::uint64_t start_time, std::uint32_t pid,
    const application_metadata::Metadata& metadata,
    const std::optional<application_metadata::ApplicationEvidence>& application,
    const std::map<std::string, Evidence>& planned);

// Whether the process should be offered to the service for catalog
// evidence.
bool local_evidence_for_candidate(Classifier& classifier,
                                  const application_metadata::Metadata& metadata,
                                  std::optional<std::string_view> account, std::uint64_t now);

// Stores the user's choice for `identity` under `account` (kChooseGame,
// kChooseNotGame or kChooseUndo) and writes it to the database. A choice
// that cannot be kept or written leaves the corrections as they were and
// returns the sentence.
base::Status apply_user_correction(Classifier& classifier, std::string_view account,
                                   std::string_view identity, std::uint8_t choice);

}  // namespace classification
