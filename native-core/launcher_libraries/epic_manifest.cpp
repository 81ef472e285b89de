/*
 * Lists which JSON members fill an `Epic` record and reads a manifest's text into one through
 * `strict_json`.
 */
#include "native-core/launcher_libraries/epic_manifest.hpp"

#include "native-core/launcher_libraries/vdf.hpp"

namespace launcher_libraries {

strict_json::Record<Epic> json_record(strict_json::Tag<Epic>) {
    using strict_json::Presence;
    // The two members marked optional may be absent; the defaults in `Epic`, an empty list and
    // false, then stand.
    return strict_json::Record<Epic>("Epic", {.unknown_keys = strict_json::UnknownKeys::skip,
                                              .array_form = strict_json::ArrayForm::refused})
        .field("InstallLocation", &Epic::InstallLocation)
        .field("LaunchExecutable", &Epic::LaunchExecutable)
        .field("AppCategories", &Epic::AppCategories, Presence::optional)
        .field("bIsIncompleteInstall", &Epic::bIsIncompleteInstall, Presence::optional)
        .field("DisplayName", &Epic::DisplayName);
}

base::Result<Epic> deserialize_epic_manifest(std::string_view text) {
    // The size cap is the shared limit for small text files.
    return strict_json::read<Epic>(text, {.max_bytes = max_small_text_file_bytes});
}

}  // namespace launcher_libraries
