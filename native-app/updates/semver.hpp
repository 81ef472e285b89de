// Semantic versions: the release's version in a signed manifest and the
// running program's, and their order.
//
// Pure functions of their inputs: no files, no locks, no Qt. Any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

// A semantic version (2.0.0): MAJOR.MINOR.PATCH, then optional "-pre.release"
// and "+build.metadata" identifiers.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // Numbers first, then the pre-release (a release orders above its
    // pre-releases), then the build metadata (none orders lowest;
    // identifiers compare as numbers when both are numeric, numbers below
    // words, a longer list above its prefix).
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace updates
