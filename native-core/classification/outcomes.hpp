// What one answered (or failed) service lookup leaves behind: a cached
// decision, a cooldown that stops asking about the application for a while,
// a saved pause when the service asks for one, the day's usage counters and
// the service-unavailable flag.
//
// Callers: the classification pass, with the `Classifier` mutex held, on
// the blocking pool (a pause is written to the pause file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/result.hpp"
#include "native-core/classification/evidence.hpp"
#include "native-core/classification/persistence.hpp"
#include "native-core/classification/records.hpp"

namespace classification {

struct Classifier;

// How long a failed request keeps the application from being asked again.
inline constexpr std::uint64_t kFailureCooldownSecs = 600;
// A retry request never holds an application longer than this from now.
inline constexpr std::uint64_t kRetryCapSecs = 3'600;
// Estimated inference cost per input token.
inline constexpr double kNeuronsPerToken = 8'182.0 / 1'000'000.0;

// The reply of one lookup, or the sentence of its failure.
using LookupOutcome = base::Result<ClassificationReply>;

// Turns the outcome of the lookup of `identity` into recognition state and
// returns the evidence shown for the application until the next planning.
// `background`: the lookup was made for an application not in front.
Evidence apply_lookup_outcome(Classifier& classifier, std::string_view identity,
                              std::optional<std::string_view> account, const LookupOutcome& outcome,
                              bool background, std::uint64_t now);

}  // namespace classification
