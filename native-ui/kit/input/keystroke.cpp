/*
 * Turns the written notation for keystrokes into values and back. Parsing first splits off the key
 * at the end of the text and checks it, then eats the modifier words before it from left to right,
 * giving up at the first that is empty, unknown or repeated. The form that stops the program is a
 * thin layer over the one that answers with an empty optional, so both accept exactly the same
 * texts. No state is kept between calls.
 */
#include "native-ui/kit/input/keystroke.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "native-core/base/panic.hpp"

namespace ui {
namespace {

constexpr std::array<std::string_view, 15> kNamedKeys = {
    "enter", "space", "tab",  "backspace", "delete", "escape",   "left",  "right",
    "up",    "down",  "home", "end",       "pageup", "pagedown", "insert"};

// One UTF-8 encoded code point, at least U+0021 (no control characters, no
// space: "space" names that key).
bool is_single_character(std::string_view s) {
    if (s.empty())
        return false;
    const auto lead = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    if (lead < 0x80) {
        len = 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
    } else {
        return false;
    }
    // The lead byte fixes the length, so a second character or a sequence that is cut short fails
    // here, before the loop reads the continuation bytes.
    if (s.size() != len)
        return false;
    for (std::size_t i = 1; i < len; ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            return false;
    }
    if (len == 1) {
        // Upper-case letters are written as shift and the lower-case key.
        return lead > 0x20 && lead < 0x7F && !(lead >= 'A' && lead <= 'Z');
    }
    return true;
}

bool is_function_key(std::string_view s) {
    if (s.size() < 2 || s.size() > 3 || s[0] != 'f')
        return false;
    int n = 0;
    const auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), n);
    // from_chars stops at the first character that is no digit, so the end test turns "f1x" away;
    // the test of s[1] turns "f01" away, which would otherwise parse as 1.
    return ec == std::errc{} && end == s.data() + s.size() && s[1] != '0' && n >= 1 && n <= 24;
}

}  // namespace

bool is_key_name(std::string_view name) {
    for (std::string_view k : kNamedKeys) {
        if (k == name)
            return true;
    }
    return is_function_key(name) || is_single_character(name);
}

std::optional<Keystroke> Keystroke::try_parse(std::string_view text) {
    // The key is what follows the last separator; "ctrl--" binds the minus
    // key and "-" alone is the minus key too.
    std::string_view key, prefix;
    if (text == "-") {
        key = text;
    } else if (text.size() >= 2 && text.substr(text.size() - 2) == "--") {
        key = "-";
        prefix = text.substr(0, text.size() - 1);  // keeps the separator
    } else {
        const std::size_t cut = text.rfind('-');
        if (cut == std::string_view::npos) {
            key = text;
        } else {
            key = text.substr(cut + 1);
            prefix = text.substr(0, cut + 1);
        }
    }
    if (!is_key_name(key))
        return std::nullopt;
    Keystroke out;
    out.key = std::string(key);
    // The prefix is either empty or ends in a separator, and each pass removes one word with its
    // separator. For "ctrl--a" the second pass finds the separator at position 0, an empty word,
    // and the text is rejected.
    while (!prefix.empty()) {
        const std::size_t dash = prefix.find('-');
        if (dash == std::string_view::npos || dash == 0)
            return std::nullopt;
        const std::string_view word = prefix.substr(0, dash);
        prefix.remove_prefix(dash + 1);
        bool* flag = nullptr;
        if (word == "ctrl" || word == "control" || word == "secondary") {
            flag = &out.modifiers.control;
        } else if (word == "alt") {
            flag = &out.modifiers.alt;
        } else if (word == "shift") {
            flag = &out.modifiers.shift;
        } else if (word == "cmd" || word == "super") {
            flag = &out.modifiers.platform;
        } else {
            return std::nullopt;
        }
        if (*flag)
            return std::nullopt;  // a modifier named twice is a typing mistake
        *flag = true;
    }
    // A character key with a modifier keeps key_char empty. matches() does not look at key_char,
    // so this has no effect on bindings.
    if (out.key == "space")
        out.key_char.assign(1, ' ');
    else if (out.key.size() >= 1 && is_single_character(out.key) && !out.modifiers.any())
        out.key_char = out.key;
    return out;
}

Keystroke Keystroke::parse(std::string_view text) {
    std::optional<Keystroke> k = try_parse(text);
    if (!k) {
        std::string message = "unparsable keystroke \"";
        message += text;
        message += "\"";
        base::panic(message);
    }
    return std::move(*k);
}

// Aliases and order are not kept: "super-shift-a" comes back as "shift-cmd-a" and "secondary-q" as
// "ctrl-q". Parsing the result gives an equal key and equal modifiers.
std::string Keystroke::to_string() const {
    std::string out;
    if (modifiers.control)
        out += "ctrl-";
    if (modifiers.alt)
        out += "alt-";
    if (modifiers.shift)
        out += "shift-";
    if (modifiers.platform)
        out += "cmd-";
    out += key;
    return out;
}

}  // namespace ui
