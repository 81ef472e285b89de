// The focused element of a drawn root, as a keyboard user sees it: its key,
// its box, and whether all of it lies inside the window and every scroll
// container around it.
#pragma once

#include <cstddef>
#include <string>

#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/layout/layout.hpp"
#include "native-ui/kit/window/input.hpp"

namespace focus_probe {

struct FocusSeen {
    std::string key;
    ui::Rect bounds;
    bool visible = false;
};

// Nothing focused, or a focus no drawn element holds: an empty key.
inline FocusSeen focused(const ui::Input& input, const ui::LayoutTree& tree, ui::Size window) {
    const auto focus = input.focused();
    for (std::size_t i = 0; focus && i < tree.nodes.size(); ++i) {
        const auto h = input.focus_handle_of(static_cast<int>(i));
        if (!h || !(*h == *focus))
            continue;
        FocusSeen seen{tree.nodes[i].key, tree.nodes[i].bounds, true};
        const auto inside = [&](const ui::Rect& r) {
            return seen.bounds.x >= r.x && seen.bounds.y >= r.y &&
                   seen.bounds.right() <= r.right() && seen.bounds.bottom() <= r.bottom();
        };
        seen.visible = inside({0, 0, window.width, window.height});
        for (int p = tree.nodes[i].parent; p >= 0;
             p = tree.nodes[static_cast<std::size_t>(p)].parent) {
            const ui::LayoutNode& nd = tree.nodes[static_cast<std::size_t>(p)];
            if (nd.style->overflow_y == ui::Overflow::Scroll)
                seen.visible = seen.visible && inside(nd.bounds);
        }
        return seen;
    }
    return {};
}

}  // namespace focus_probe
