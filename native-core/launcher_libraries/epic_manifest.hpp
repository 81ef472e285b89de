// The manifest that the Epic Games launcher writes for each installed item
// (a JSON file with the extension "item" in
// "Epic/EpicGamesLauncher/Data/Manifests" under ProgramData), as the launcher
// scan uses it: five members, everything else ignored.
//
// The manifest is read strictly: exactly one JSON object, each of the five
// members at most once and of its own JSON type, `InstallLocation` and
// `LaunchExecutable` present. A manifest that fails is dropped without a
// message. Pure functions; any thread; no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"

namespace launcher_libraries {

// Member names are the manifest's own, matched case-sensitively.
struct Epic {
    std::string InstallLocation;             // install directory; the scan needs it absolute
    std::string LaunchExecutable;            // relative to InstallLocation
    std::vector<std::string> AppCategories;  // "games" marks a game; empty when absent
    bool bIsIncompleteInstall = false;       // true: the item is not usable yet
    std::optional<std::string> DisplayName;  // absent or null: none

    bool operator==(const Epic&) const = default;
};

strict_json::Record<Epic> json_record(strict_json::Tag<Epic>);

// Reads the whole text of a manifest (at most 262144 bytes) as an `Epic`
// record. The failure is a short reason for developers; the scan shows it
// nowhere.
base::Result<Epic> deserialize_epic_manifest(std::string_view text);

}  // namespace launcher_libraries
