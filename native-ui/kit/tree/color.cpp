/*
 * Keeps one process-wide lookup that set_theme_lookup swaps and theme_color asks on each call.
 */
#include "native-ui/kit/tree/color.hpp"

#include <fmt/format.h>

#include <utility>

#include "native-core/base/panic.hpp"

namespace ui {
namespace {
ThemeLookup& installed_lookup() {
    static ThemeLookup lookup;
    return lookup;
}
}  // namespace

ThemeLookup set_theme_lookup(ThemeLookup lookup) {
    return std::exchange(installed_lookup(), std::move(lookup));
}

Rgba theme_color(bool dark, std::string_view token) {
    const ThemeLookup& lookup = installed_lookup();
    if (lookup) {
        // Tests the optional, not the colour, so a token whose value is 0 still counts as found.
        if (std::optional<Rgba> found = lookup(dark, token))
            return *found;
    }
    base::panic(fmt::format("canonical theme token {} is missing", token));
}

}  // namespace ui
