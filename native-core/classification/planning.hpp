// Identification planning: once per classification pass, decides from
// local knowledge alone what is known about every running application (its
// `Evidence`) and which applications the service may be asked about now.
// On the way it keeps the recognition state tidy: the day's counters,
// expired cooldowns, unusable cached decisions and lookups whose
// application has gone away. It sends nothing itself.
//
// Callers: the classification pass, with the `Classifier` mutex held, on
// the blocking pool (it may load the snapshot).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/application_metadata/metadata.hpp"
#include "native-core/classification/evidence.hpp"

namespace classification {

struct Classifier;

// Most lookups one pass takes.
inline constexpr std::size_t kLookupsPerPass = 4;
// A cached "unknown" is offered for a fresh lookup at most this often.
inline constexpr std::uint64_t kRecheckSecs = 3'600;

// One running application, without its evidence.
struct RecognitionCandidate {
    std::string process_name;
    std::uint64_t start_time = 0;  // Unix seconds
    std::uint32_t pid = 0;
    application_metadata::Metadata metadata;
    // May be looked up even when it is not in front.
    bool lookup_eligible = false;
    application_metadata::MetadataState process_flags;
};

struct LookupFlags {
    bool background = false;  // not the foreground application
    bool paused = false;      // a saved pause covers it: look up without inference
    friend bool operator==(const LookupFlags&, const LookupFlags&) = default;
};

struct Plan {
    // The identities to look up now, in taking order.
    std::vector<std::string> lookups;
    // One candidate per identity: the first in input order.
    std::map<std::string, RecognitionCandidate> candidates;
    std::map<std::string, Evidence> evidence;
    std::map<std::string, LookupFlags> lookup_flags;
};

struct PlanInput {
    std::vector<RecognitionCandidate> candidates;  // in the pass's order
    std::optional<std::string> account;            // the signed-in account id
    bool lookups_allowed = false;                  // the account is authenticated
    std::optional<std::uint32_t> foreground_pid;   // when the sample found it stable
    // Identities all of whose processes are named by their launcher as the
    // launch executable (or confirmed by metadata), and those all of whose
    // processes are catalog launchers.
    std::set<std::string> launch_executables;
    std::set<std::string> catalog_launchers;
    std::uint64_t now = 0;
    std::size_t limit = kLookupsPerPass;  // lookups this step may take
};

// Plans one pass. Never fails: without a readable snapshot it decides from
// what the record holds and takes no lookup.
Plan plan_identifications(Classifier& classifier, const PlanInput& input);

}  // namespace classification
