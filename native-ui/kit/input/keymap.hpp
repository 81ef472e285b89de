// The application's key bindings: keystrokes bound to actions, either
// everywhere or only inside elements that declare a key context
// ("WalkoraTextInput"). For one keystroke the binding whose context matches
// the deepest element of the focus path wins; a binding without a context
// counts as matching at the root, so any matching context beats it; among
// bindings at the same depth the one added last wins. Bindings are added in
// batches at start-up and stay for the life of the application. UI thread
// only.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/kit/input/action.hpp"
#include "native-ui/kit/input/keystroke.hpp"

namespace ui {

struct KeyBinding {
    // Parses `keystroke`; one that does not parse stops the program.
    KeyBinding(std::string_view keystroke, const Action& action,
               std::optional<std::string> context = std::nullopt);

    Keystroke keystroke;
    std::shared_ptr<const Action> action;
    std::optional<std::string> context;
};

// Adds one batch of bindings, in order.
void bind_keys(std::vector<KeyBinding> bindings);
// Drops every binding (tests start from an empty key map).
void clear_key_bindings();
std::size_t key_binding_count();

// The actions bound to `typed` in a focus path whose elements declare the
// key contexts `contexts` (root first, one entry per element, empty for an
// element without one), best first.
std::vector<std::shared_ptr<const Action>> actions_for_keystroke(
    const Keystroke& typed, std::span<const std::string_view> contexts);

}  // namespace ui
