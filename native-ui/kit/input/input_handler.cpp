/*
 * Counts UTF-16 units from UTF-8 lead bytes, without validating the text.
 */
#include "native-ui/kit/input/input_handler.hpp"

namespace ui {

std::size_t utf16_length(std::string_view utf8) {
    std::size_t n = 0;
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) == 0x80)
            continue;  // a continuation byte
        // A four-byte lead means a surrogate pair.
        n += (b & 0xF8) == 0xF0 ? 2 : 1;
    }
    return n;
}

}  // namespace ui
