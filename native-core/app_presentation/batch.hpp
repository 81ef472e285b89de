// The display names and icons of applications that the background host
// lists, asked for by process name in batches. Answers built from a running
// process are kept in a process-wide cache, so the host's repeated
// questions (it asks again whenever its lists change) do not read
// executables and icons again; names that cannot be described well (no
// such process, generic names such as Game.exe, the Teamfight Tactics
// gameplay executable) are answered afresh every time.
//
// Threads: `present_applications` is blocking work (process list,
// executables) for the blocking pool, and may run in several tasks at once.
// The cache lock is held only to read the cached answers and to insert the
// new ones, never while processes or files are read; two batches building
// the same name both insert it, and the later answer stays.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native-core/application_metadata/riot.hpp"
#include "native-core/base/guarded.hpp"

namespace platform {
class ProcessSource;
}

namespace app_presentation {

// At most this many names are answered per batch, the rest dropped.
inline constexpr std::size_t max_batch_names = 64;
// The cache stops growing at this many entries; nothing is ever removed.
inline constexpr std::size_t max_cached_presentations = 256;
inline constexpr std::size_t max_process_name_bytes = 260;

struct ApplicationPresentation {
    std::string name;  // the process name asked for
    std::string display_name;
    std::optional<std::string> icon_data_url;  // "data:image/png;base64,…"
    bool from_process = false;                 // a running process supplied it
    bool cacheable = false;

    friend bool operator==(const ApplicationPresentation&,
                           const ApplicationPresentation&) = default;
};

using PresentationCache = base::Guarded<std::map<std::string, ApplicationPresentation>>;

// The process-wide cache, empty at first use.
PresentationCache& presentation_cache();

// Whether a name may be asked for: 1 to 260 bytes, no control character
// (below U+0020 or U+007F to U+009F), no slash, colon or backslash.
bool is_presentable_name(std::string_view name);

// Answers the first 64 acceptable names: cached answers first, then new
// ones, each group in the order asked (duplicates answered each time).
// Never fails: what cannot be described gets its name-only display name.
std::vector<ApplicationPresentation> present_applications(std::span<const std::string> names);
std::vector<ApplicationPresentation> present_applications(
    std::span<const std::string> names, PresentationCache& cache,
    platform::ProcessSource& processes, const application_metadata::RiotSources& riot);

}  // namespace app_presentation
