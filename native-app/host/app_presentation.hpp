// The host's cache of application names and icons: kept by the worker in
// the shared cells, filled by the presentation loads and applied to the
// overview's rows.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "native-app/host/view_state.hpp"

namespace host {

// An application's display name and icon, keyed by its key text.
struct AppPresentation {
    std::string display_name;
    std::optional<SharedImage> icon;
};
using PresentationMap = std::map<std::string, AppPresentation, std::less<>>;

}  // namespace host
