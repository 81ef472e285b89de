/*
 * Trims the title, decodes one UTF-8 character to learn its length in bytes, and upper-cases just
 * those bytes.
 */
#include "native-ui/widgets/controls/title_initial.hpp"

#include <cstddef>

#include "native-core/base/text.hpp"

namespace native_ui {

std::string title_initial(std::string_view title) {
    const std::string_view trimmed = base::trim_white_space(title);
    if (trimmed.empty())
        return "?";
    std::size_t end = 0;
    base::decode_utf8(trimmed, end);
    return base::to_upper_full(trimmed.substr(0, end));
}

}  // namespace native_ui
