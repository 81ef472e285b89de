// Display names of running applications: the title the companion gives the
// session of a running process and the applications the background host
// lists. Executables name themselves badly (trademark signs, company
// prefixes, engine names, a trailing "Client", build suffixes such as
// -Win64-Shipping), so a title comes from, in order: the fixed title of the
// Teamfight Tactics gameplay executable, the game catalog, or a cleaned
// name from the executable's metadata.
//
// Callers: the session tracker (`present_process`, on the blocking pool)
// and the presentation batch. `present_process` and
// `present_process_record` read the process list and the executable
// (blocking; they may take the gameplay signature cache's lock and the
// catalog's read lock); every other function is pure and may run anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/local_store/local_store.hpp"

namespace platform {
class ProcessSource;
}
namespace application_metadata {
struct RiotSources;
}

namespace app_presentation {

using local_store::TitleSource;

struct PresentedTitle {
    std::string display_name;
    TitleSource source = TitleSource::Metadata;  // Catalog or Metadata here

    friend bool operator==(const PresentedTitle&, const PresentedTitle&) = default;
};

// The title of the running process `pid`, when the process list still shows
// it with exactly this image name and start time and its executable path is
// known; nothing otherwise (gone, replaced, or no metadata).
std::optional<PresentedTitle> present_process(std::uint32_t pid, std::string_view process_name,
                                              std::uint64_t start_time);
std::optional<PresentedTitle> present_process(std::uint32_t pid, std::string_view process_name,
                                              std::uint64_t start_time,
                                              platform::ProcessSource& processes,
                                              const application_metadata::RiotSources& riot);

// The title of the executable at `executable`, run as `process_name`:
// "Teamfight Tactics" for the gameplay executable, else the catalog's
// title of a game, else the cleaned metadata name. Nothing when the
// executable gives no metadata.
std::optional<PresentedTitle> present_process_record(const std::filesystem::path& executable,
                                                     std::string_view process_name);
std::optional<PresentedTitle> present_process_record(const std::filesystem::path& executable,
                                                     std::string_view process_name,
                                                     const application_metadata::RiotSources& riot);

// The display name of a process that cannot be described: its name without
// extension and build suffix, collapsed.
std::string present_name_only(std::string_view process_name);

// The best of the product (without a leading publisher), the description
// and the fallback name (without extension and build suffix), collapsed.
std::string clean_display_name(const std::optional<std::string>& product,
                               const std::optional<std::string>& publisher,
                               const std::optional<std::string>& description,
                               std::string_view fallback);

// Without trademark marks, white space collapsed to single blanks.
std::string strip_trademarks(std::string_view text);

// Without ".exe" (any case) and at most one build suffix, trimmed of white
// space, hyphens and underscores; the name unchanged when nothing remains.
std::string strip_build_suffixes(std::string_view file_name);

// The client rule (a trailing "Client" dropped unless the publisher is
// named by the rest), then the camel-case split of a name without blanks
// that has at least two word boundaries.
std::string collapse_name(std::string_view name, const std::optional<std::string>& publisher);

// Names never used as a title when a better one exists: shorter than 2
// bytes, or one of the engine and placeholder names, after lower-casing.
bool is_generic_name(std::string_view text);

// Whether a word starts at `position` (1 to size - 1) of `characters`: an
// upper-case character after a lower-case one or an ASCII digit, or the
// last capital of a run followed by a lower-case character.
bool is_word_boundary(std::u32string_view characters, std::size_t position);

}  // namespace app_presentation
