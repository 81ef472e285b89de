// The one-letter stand-in for a picture that is missing: a recent session
// without an application icon shows its title's initial in the icon box.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace native_ui {

// The first character of the title without surrounding white space, in its
// full upper-case mapping (so "ß" gives "SS"); "?" for a blank title.
std::string title_initial(std::string_view title);

}  // namespace native_ui
