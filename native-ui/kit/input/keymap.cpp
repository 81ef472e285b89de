/*
 * Stores key bindings in one shared list and answers which actions a typed keystroke may trigger,
 * best candidate first. A lookup filters the list by keystroke and context, then ranks the matches
 * by context depth and by how recently they were bound. It runs none of the actions itself.
 */
#include "native-ui/kit/input/keymap.hpp"

#include <algorithm>

namespace ui {
namespace {

struct Bound {
    KeyBinding binding;
    std::size_t order = 0;
};

std::vector<Bound>& bindings() {
    static auto& b = *new std::vector<Bound>;
    return b;
}

}  // namespace

KeyBinding::KeyBinding(std::string_view text, const Action& a, std::optional<std::string> ctx)
    : keystroke(Keystroke::parse(text)), action(a.clone()), context(std::move(ctx)) {}

void bind_keys(std::vector<KeyBinding> batch) {
    for (KeyBinding& b : batch) {
        // The list shrinks only by a full clear, so its size is a unique, rising order number.
        const std::size_t order = bindings().size();
        bindings().push_back({std::move(b), order});
    }
}

void clear_key_bindings() {
    bindings().clear();
}

std::size_t key_binding_count() {
    return bindings().size();
}

std::vector<std::shared_ptr<const Action>> actions_for_keystroke(
    const Keystroke& typed, std::span<const std::string_view> contexts) {
    struct Match {
        int depth;
        std::size_t order;
        std::shared_ptr<const Action> action;
    };
    std::vector<Match> matches;
    for (const Bound& b : bindings()) {
        if (!b.binding.keystroke.matches(typed))
            continue;
        int depth = 0;
        if (b.binding.context) {
            depth = -1;
            // Searching from the end gives a repeated context its deepest place: with contexts A,
            // B, A, a binding for A gets depth 3.
            for (std::size_t d = contexts.size(); d-- > 0;) {
                if (contexts[d] == *b.binding.context) {
                    // Above every context-free binding, which sits at 0.
                    depth = static_cast<int>(d) + 1;
                    break;
                }
            }
            if (depth < 0)
                continue;
        }
        matches.push_back({depth, b.order, b.binding.action});
    }
    // At equal depth the later binding comes first. Orders are unique, so the unstable sort has no
    // ties to shuffle.
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        return a.depth != b.depth ? a.depth > b.depth : a.order > b.order;
    });
    std::vector<std::shared_ptr<const Action>> out;
    out.reserve(matches.size());
    for (Match& m : matches) out.push_back(std::move(m.action));
    return out;
}

}  // namespace ui
