// The round portrait of an account or a player: a 34 px circle holding
// either a picture (clipped to the circle) or the first letter of the name.
// A plain builder of an element; UI thread (colours come from the theme).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native-app/host/preferences/locale_tables.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace native_ui {

inline constexpr float kPortraitSize = 34;

// The letter a portrait without a picture shows: the first character of the
// trimmed name in upper case (a mapping may give up to three characters),
// or "?" for a blank name.
std::string portrait_initial(std::string_view name);

// Element "avatar-<id>". With `image` the picture fills the circle and the
// accessible label is "native.companionPortrait" with the name; without it
// the circle shows `portrait_initial(name)` and the accessible label is the
// name, followed by " · " and `detail` when a detail is given.
ui::Element companion_portrait(std::string_view id, std::string_view name,
                               std::optional<std::string_view> detail, ui::ImageRef image,
                               resources::Language language, bool dark);

}  // namespace native_ui
