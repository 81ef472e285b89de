// Builders for children that come and go: an element only while a condition
// holds, and one element per item of a range. Both answer a list for
// Element::add_children, so a tree reads as one expression:
//
//   ui::div().flex_col()
//       .add_children(ui::when(open, [&] { return option_list(); }))
//       .add_children(ui::children(rows, [](const Row& r) { return row(r); }))
//
// `build` runs only when its element is wanted. Plain functions of their
// arguments; any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include "native-ui/kit/tree/element.hpp"

namespace ui {

// The element `build()` makes when `condition` holds, else nothing.
template <std::invocable Build>
std::vector<Element> when(bool condition, Build&& build) {
    std::vector<Element> out;
    if (condition)
        out.push_back(std::forward<Build>(build)());
    return out;
}

// One element per item, in order: `build(item)` or `build(index, item)`. A
// `build` that answers std::optional<Element> leaves out the items it
// answers nothing for.
template <std::ranges::input_range Range, typename Build>
std::vector<Element> children(Range&& range, Build&& build) {
    using Item = std::ranges::range_reference_t<Range>;
    constexpr bool with_index = std::is_invocable_v<Build&, std::size_t, Item>;
    std::vector<Element> out;
    if constexpr (std::ranges::sized_range<Range>)
        out.reserve(std::ranges::size(range));
    std::size_t index = 0;
    for (auto&& item : range) {
        auto made = [&] {
            if constexpr (with_index) {
                return build(index, std::forward<decltype(item)>(item));
            } else {
                return build(std::forward<decltype(item)>(item));
            }
        }();
        if constexpr (std::is_same_v<decltype(made), std::optional<Element>>) {
            if (made)
                out.push_back(std::move(*made));
        } else {
            out.push_back(std::move(made));
        }
        ++index;
    }
    return out;
}

}  // namespace ui
