// Keystrokes and their written notation: "ctrl-shift-z", "secondary-q",
// "shift-tab", "cmd-a". Modifiers come first, joined by "-", and the key
// last. "secondary" is the platform's usual shortcut modifier (Ctrl here),
// "cmd" and "super" the Super/Meta key. Key bindings are written this way;
// the window host builds typed keystrokes from the platform's key events.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ui {

struct Modifiers {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool platform = false;  // Super/Meta

    bool any() const { return control || alt || shift || platform; }
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct Keystroke {
    Modifiers modifiers;
    // The key's name: a lower-case letter or digit, a punctuation character,
    // or one of "enter", "space", "tab", "backspace", "delete", "escape",
    // "left", "right", "up", "down", "home", "end", "pageup", "pagedown",
    // "insert", "f1" … "f24".
    std::string key;
    // The text the key types ("A" for shift-a, " " for space); empty for
    // keys that type nothing. Not part of what a binding matches.
    std::string key_char;

    // Parses the notation; a text that does not parse is a programming
    // error and stops the program.
    static Keystroke parse(std::string_view text);
    static std::optional<Keystroke> try_parse(std::string_view text);

    // The notation, modifiers in the order ctrl, alt, shift, cmd.
    std::string to_string() const;

    // Same key and same modifiers; the typed text does not count.
    bool matches(const Keystroke& typed) const {
        return key == typed.key && modifiers == typed.modifiers;
    }
};

// Whether `name` is a key name the notation accepts.
bool is_key_name(std::string_view name);

}  // namespace ui
