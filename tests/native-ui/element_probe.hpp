// Reading built element trees in the panels' tests: find an element by id,
// the text it shows, its accessibility data and whether it takes clicks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/handlers.hpp"

namespace element_probe {

inline const ui::Element* find(const ui::Element& tree, std::string_view id) {
    if (tree.id == id)
        return &tree;
    for (const ui::Element& child : tree.children) {
        if (const ui::Element* found = find(child, id))
            return found;
    }
    return nullptr;
}

inline const ui::Element& get(const ui::Element& tree, std::string_view id) {
    const ui::Element* found = find(tree, id);
    if (found == nullptr) {
        ADD_FAILURE() << "no element \"" << id << "\"";
        static const ui::Element empty;
        return empty;
    }
    return *found;
}

// Every element id of the tree, in tree order.
inline void collect_ids(const ui::Element& tree, std::vector<std::string>& out) {
    if (!tree.id.empty())
        out.push_back(tree.id);
    for (const ui::Element& child : tree.children) collect_ids(child, out);
}
inline std::vector<std::string> ids(const ui::Element& tree) {
    std::vector<std::string> out;
    collect_ids(tree, out);
    return out;
}

// The text runs of the subtree, joined.
inline std::string text_of(const ui::Element& tree) {
    std::string out = tree.kind == ui::Element::Kind::Text ? tree.text : "";
    for (const ui::Element& child : tree.children) out += text_of(child);
    return out;
}

inline std::string label_of(const ui::Element& e) {
    if (!e.handlers || !e.handlers->accessibility)
        return {};
    return e.handlers->accessibility->label;
}

inline bool clickable(const ui::Element& e) {
    return e.handlers && (!e.handlers->click.empty() || !e.handlers->actions.empty());
}

inline int tab_index_of(const ui::Element& e) {
    return e.handlers && e.handlers->tab_index ? *e.handlers->tab_index : -1;
}

}  // namespace element_probe
