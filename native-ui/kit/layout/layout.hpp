// The layout pass: turns an element tree into boxes in window coordinates
// with a flexbox-like algorithm (border-box sizes; grow, shrink and basis;
// wrapping rows; min and max sizes, with the content's minimum as the
// automatic minimum of flex items; gaps; auto margins; percentages of the
// parent's content box; absolute boxes against the parent's padding box;
// relative offsets; anchored overlays kept inside the window). Edges are
// snapped to device pixels. Needs the Qt application for text metrics. UI
// thread only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-ui/kit/tree/element.hpp"

namespace ui {

namespace text_engine {
struct Block;
}

struct LayoutNode {
    const Element* element = nullptr;
    const Style* style = nullptr;  // the element's, or a copy an animation or request changed
    int parent = -1;
    std::vector<int> children;  // tree order
    // What the window keeps interaction state under (hover, press, focus,
    // scroll): the element's id, or else its parent's key and its place
    // among the parent's children ("list/2").
    std::string key;
    int text_style = 0;      // index into LayoutTree::text_styles
    int owner = 0;           // index into LayoutTree::views of the view that rendered it
    bool overlay = false;    // an anchored overlay, painted after the rest
    bool shown = true;       // false: an anchored overlay without a placement
    bool view_root = false;  // the top node of a child view's tree
    Rect bounds;             // border box, window coordinates, device-pixel snapped
    Rect clip;               // the clip in force for this node's own painting
    Rect ink;                // what painting this subtree can touch
    Size content;            // extent of the children (scroll containers)
    Point scroll;            // the scroll position applied to the children
    Point scroll_max;        // the largest position the content allows
    float opacity = 1;       // product of the ancestors' and own opacity
    Point origin;            // where the parent placed this node from (before snapping)
    std::shared_ptr<const text_engine::Block> text;

    // Working values of the layout pass.
    float x = 0, y = 0, w = 0, h = 0;  // relative to the parent's border box
    float min_content = -1, max_content = -1;
    float measured_for = -1, measured = 0;
};

class LayoutTree {
  public:
    std::vector<LayoutNode> nodes;  // pre-order; node 0 is the root
    std::vector<ResolvedTextStyle> text_styles;
    std::deque<Style> styles;        // styles changed for this frame
    std::vector<const View*> views;  // views[0] is the root view (may be null)
    std::vector<int> overlays;       // anchored overlays, in tree order
    // By view (as `views`): the heights its top node was asked for, as
    // (border-box width, height) pairs.
    std::vector<std::vector<std::pair<float, float>>> heights_asked;
    Size viewport;
    float scale_factor = 1;

    const LayoutNode* find(std::string_view id) const;
    std::optional<Rect> bounds_of(std::string_view id) const;
    // The nodes under `point`, from the root to the topmost, deepest one;
    // overlays first. Clipped-away parts of a box are not hit (the corners
    // a clipping box's radii cut away included), nor are pointer-transparent
    // elements and their subtrees.
    std::vector<int> hit_test(Point point) const;
};

struct LayoutInput {
    Size viewport;
    float scale_factor = 1;
    ResolvedTextStyle root_text;
    // The current tree of a child view; unset: child views lay out empty.
    std::function<const Element*(const std::shared_ptr<View>&)> expand_view;
    // Progress 0..1 of an animation; unset: finished.
    std::function<float(const AnimationSpec&)> animation_progress;
    // The root view, recorded as views[0].
    const View* root_view = nullptr;
    // Anchored overlays that belong to no tree (a tooltip), laid out after
    // the tree's own.
    std::vector<const Element*> extra_overlays;
    // Interaction looks (hover, press, keyboard focus) of an element with
    // behaviour under `key`; answers whether it changed `style`.
    std::function<bool(const Element&, const std::string& key, Style& style)> refine_style;
    // The position the window keeps for a scroll container without a
    // handle; nothing: the element's own scroll_offset.
    std::function<std::optional<Point>(const std::string& key)> kept_scroll;
    // Given to the scroll handles laid out, so that moving one lays the
    // window out again.
    std::weak_ptr<const std::function<void()>> relayout_request;
};

// The tree points into `root` (and the expanded views' trees): keep them
// alive and unchanged while the layout is used.
LayoutTree layout(const Element& root, const LayoutInput& input);
LayoutTree layout(Element&& root, const LayoutInput& input) = delete;

// Lays out in place the nodes of child view `views[view]` from its new tree
// `rendered`, when the rest of the tree cannot tell the difference: the
// view is laid out once in the tree, with no view or overlay inside it,
// and its new tree has as many nodes, the same top style, and answers every
// size question its parent asked of the old one (content widths, heights)
// the same. Answers the index of the view's top node, its old nodes (from
// there on) in `replaced`; -1, changing nothing, when it cannot, and then
// the tree is laid out whole. `input` is that of the tree's layout; its
// expand_view is not called.
int relayout_view(LayoutTree& tree, int view, const Element& rendered, const LayoutInput& input,
                  std::vector<LayoutNode>& replaced);

}  // namespace ui
