/*
 * Accepts a launcher title whole or not at all: one that is over the limit is refused, not cut
 * short.
 */
#include "native-core/launcher_libraries/paths.hpp"

#include "native-core/launcher_libraries/appinfo.hpp"

namespace launcher_libraries {

std::optional<std::string> accept_title(std::optional<std::string_view> title) {
    if (!title || title->empty() || title->size() > max_title_bytes ||
        has_control_character(*title))
        return std::nullopt;
    return std::string(*title);
}

}  // namespace launcher_libraries
