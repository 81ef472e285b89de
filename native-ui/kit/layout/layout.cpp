/*
 * Works out where the elements of a tree go in the window, along the lines of CSS flexbox.
 * Elements are first flattened into a pre-order list of nodes with resolved styles; boxes are then
 * sized from the root down, with children asked for their content widths and heights on the way; a
 * last pass turns boxes relative to the parent into window rectangles, clips, scroll offsets and
 * ink. Overlays follow once the main tree is placed. A single view can be exchanged in a finished
 * tree if its new content answers the recorded size questions as the old content did. Hit testing
 * reads the finished tree.
 */
#include "native-ui/kit/layout/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "native-ui/kit/layout/shape.hpp"
#include "native-ui/kit/text/text.hpp"
#include "native-ui/kit/text/text_engine.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/tree/image.hpp"
#include "native-ui/kit/tree/view.hpp"

namespace ui {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN stands for a length that is not known or left automatic, and kInf for a maximum that is not
// set. NaN is unequal even to itself, so test for it with defined(), not with ==.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool defined(float v) {
    return !std::isnan(v);
}
// For places where an unknown length counts as none, such as margins, padding, gaps and minimum
// sizes.
float or0(float v) {
    return defined(v) ? v : 0.0f;
}

// A length in px against `ref`; NaN when automatic or a percentage of an
// unknown length.
float resolve(Length l, float ref) {
    switch (l.unit) {
        case Length::Unit::Auto:
            return kNaN;
        case Length::Unit::Px:
            return l.value;
        case Length::Unit::Rem:
            return l.value * kRootFontSize;
        case Length::Unit::Percent:
            // 50 percent of 200 is 100, while 50 percent of an unknown height stays NaN, which
            // lets the caller fall back to the automatic size.
            return defined(ref) ? ref * l.value / 100.0f : kNaN;
    }
    return kNaN;
}

// CSS clamping: the minimum wins over the maximum.
float clamp_size(float v, float lo, float hi) {
    // With v 50, lo 80 and hi 60 the inner call gives 50 and the result is 80, above the maximum.
    return std::max(lo, std::min(v, hi));
}

// One axis that is not Visible is enough, because place() cuts the children to the padding box on
// both axes.
bool clips(const Style& s) {
    return s.overflow_x != Overflow::Visible || s.overflow_y != Overflow::Visible;
}

struct Box {
    float l = 0, t = 0, r = 0, b = 0;
    float x() const { return l + r; }
    float y() const { return t + b; }
};

// One reference serves all four sides, so percentages at the top and bottom are measured against a
// width too, as in CSS. With NaN as the reference, percentage padding counts as zero.
Box padding_box(const Style& s, float ref) {
    return {or0(resolve(s.padding.left, ref)), or0(resolve(s.padding.top, ref)),
            or0(resolve(s.padding.right, ref)), or0(resolve(s.padding.bottom, ref))};
}
Box border_box(const Style& s) {
    return {s.border.left, s.border.top, s.border.right, s.border.bottom};
}

// Working values of one child while flex() lays out its container. "Main" is the horizontal axis
// in a row and the vertical one otherwise, and "cross" is the other axis; flex() translates back
// to x, y, w and h when it stores the boxes.
struct Item {
    int node = 0;
    float ms = 0, me = 0, cs = 0, ce = 0;  // margins: main start/end, cross start/end
    bool auto_ms = false, auto_me = false, auto_cs = false, auto_ce = false;
    float grow_factor = 0, shrink_factor = 1;
    // `base` is the size before flexing, `hyp` is `base` held within min_main and max_main, and
    // `target` is the size the item ends up with. Line breaking goes by `hyp`, positioning by
    // `target`.
    float base = 0, hyp = 0, min_main = 0, max_main = kInf, target = 0;
    bool frozen = false;
    float cross = 0, min_cross = 0, max_cross = kInf;
    bool stretch = false;
    Align align = Align::Stretch;
    float main_pos = 0, cross_pos = 0;
    int line = 0;

    float outer_hyp() const { return hyp + ms + me; }
    float outer_target() const { return target + ms + me; }
    float outer_cross() const { return cross + cs + ce; }
};

// Serves one call on one tree and keeps references to both the input and the tree. run() fills an
// empty tree; splice() exchanges one view in a finished one. The node list grows in add() and
// nowhere else, so references to nodes stay good during measuring and placing but not across a
// call to add().
class Engine {
  public:
    Engine(const LayoutInput& input, LayoutTree& tree) : in_(input), tree_(tree) {}

    void run(const Element& root) {
        tree_.viewport = in_.viewport;
        tree_.scale_factor = in_.scale_factor > 0 ? in_.scale_factor : 1;
        // Entry 0 of `views` and of `text_styles` belongs to the root. Nodes of the root view
        // therefore have owner 0, and views found later count from 1.
        tree_.views.push_back(in_.root_view);
        tree_.text_styles.push_back(in_.root_text);
        tree_.text_styles[0].family = resolve_family(tree_.text_styles[0].family);
        // A root with display none, or a view that renders nothing, gives no node. The tree then
        // stays without nodes and the extra overlays are left out as well.
        if (add(root, -1, 0, 0) < 0)
            return;
        for (const Element* extra : in_.extra_overlays) {
            // Extra overlays have no parent: they take the root's text style and, without an id, a
            // key made from their node index. Other kinds of element in this list are ignored.
            if (extra != nullptr && extra->kind == Element::Kind::Anchored)
                add(*extra, -1, 0, 0);
        }
        layout_root();
        const Rect window{0, 0, in_.viewport.width, in_.viewport.height};
        place(0, 0, 0, window, 1);
        // Overlays wait until place() has gone through the main tree, because it fills the bounds
        // cells and anchor handles there. An anchor callback that reads one of them gets the
        // bounds of this layout and not of the previous one.
        for (std::size_t i = 0; i < tree_.overlays.size(); ++i) place_overlay(tree_.overlays[i]);
    }

    // See relayout_view.
    int splice(int view, const Element& rendered, std::vector<LayoutNode>& replaced) {
        // The new rendering is built at the end of the node list and compared with the old subtree
        // there; it moves into the old slots only after the checks have passed. A result of -1
        // means the view could not be exchanged on its own, with nodes, styles and overlays as
        // they were before.
        std::vector<LayoutNode>& nodes = tree_.nodes;
        const int before = static_cast<int>(nodes.size());
        int top = 0;
        while (top < before && !(node(top).view_root && node(top).owner == view)) ++top;
        if (top == before)
            return -1;
        // In pre-order, the subtree ends at the first node whose parent
        // lies before its top.
        int end = top + 1;
        while (end < before && node(end).parent >= top) ++end;
        // A nested view or an overlay inside the old subtree rules the exchange out: nested views
        // have entries of their own in `views`, and overlays are listed by node index in
        // `overlays`.
        for (int i = top; i < end; ++i) {
            if (node(i).owner != view || node(i).overlay)
                return -1;
        }
        const int parent = node(top).parent;
        // Copied, not referenced: add() is handed this key and grows the node list, which can move
        // the node that holds the original.
        const std::string key = node(top).key;
        const std::size_t text_styles = tree_.text_styles.size();
        const std::size_t styles = tree_.styles.size();
        const std::size_t overlays = tree_.overlays.size();
        // Cuts the lists back to their recorded lengths. It is called only while the old subtree
        // is still untouched, so dropping the additions is enough to restore the tree.
        auto undo = [&] {
            nodes.resize(static_cast<std::size_t>(before));
            tree_.text_styles.resize(text_styles);
            tree_.styles.resize(styles);
            tree_.overlays.resize(overlays);
            return -1;
        };
        // While this is set, add() does not expand views; it notes in nested_view_ that it met
        // one, and the attempt is given up below.
        splicing_ = true;
        nested_view_ = false;
        const int fresh =
            add(rendered, parent, parent >= 0 ? node(parent).text_style : 0, view, &key);
        splicing_ = false;
        // The new nodes must fill the old slots exactly, since nodes further on are known by index
        // to their parents and to the overlay list. An old subtree from 4 up to 9 takes five new
        // nodes, neither more nor fewer.
        if (fresh < 0 || nested_view_ || tree_.overlays.size() != overlays ||
            static_cast<int>(nodes.size()) - before != end - top) {
            return undo();
        }
        // The parent laid the old top out from its style and the answers
        // below; the same answers give the same box, and the rest of the
        // tree stays as it is.
        const LayoutNode was = node(top);
        // The parent read margins, flex factors and size limits from this style. It is compared by
        // value, so a refined or animated copy at another address still counts as the same.
        if (node(fresh).element->kind != was.element->kind || !(*node(fresh).style == *was.style) ||
            !(text_style(fresh) == text_style(top))) {
            return undo();
        }
        // A negative value means the parent never asked for the content widths, so a change in
        // them cannot have influenced its layout.
        if (was.min_content >= 0 &&
            (min_content(fresh) != was.min_content || max_content(fresh) != was.max_content)) {
            return undo();
        }
        // Heights depend on the width asked for, so each recorded question is put again. If the
        // old content answered 48 at width 300, the new content has to answer 48 at 300 as well.
        if (static_cast<std::size_t>(view) < tree_.heights_asked.size()) {
            for (const auto& [w, h] : tree_.heights_asked[static_cast<std::size_t>(view)]) {
                if (content_height(fresh, w) != h)
                    return undo();
            }
        }
        LayoutNode& nd = node(fresh);
        nd.x = was.x;
        nd.y = was.y;
        nd.w = was.w;
        nd.h = was.h;
        layout_box(fresh, was.w, was.h);
        // `origin` is the corner the parent passed down, with its scrolling already taken off, so
        // the parent itself need not be placed again. Opacity starts from the parent's value
        // because the node's own factor is multiplied in by place().
        place(fresh, was.origin.x, was.origin.y, was.clip, parent >= 0 ? node(parent).opacity : 1);

        const int count = end - top;
        // The old nodes go to the caller before their slots are overwritten.
        replaced.assign(std::make_move_iterator(nodes.begin() + top),
                        std::make_move_iterator(nodes.begin() + end));
        // Translates an index at the end of the list into its final slot. With `before` 20 and
        // `top` 4, node 22 becomes node 6.
        const auto moved = [&](int i) { return i - before + top; };
        for (int k = 0; k < count; ++k) {
            LayoutNode& from = node(before + k);
            // The parent of the topmost node lies outside the moved range, so its index must stay
            // as it is; the other parents and all children lie inside and are shifted.
            from.parent = k == 0 ? parent : moved(from.parent);
            for (int& c : from.children) c = moved(c);
            node(top + k) = std::move(from);
        }
        // Set this late on purpose: content_height() records answers for view roots, and the trial
        // questions above must not be added to the list they were read from. The mark also lets
        // the next splice() find the view.
        node(top).view_root = true;
        nodes.resize(static_cast<std::size_t>(before));
        // What the ancestors' painting can touch, as place() works it out.
        for (int a = parent; a >= 0; a = node(a).parent) {
            LayoutNode& up = node(a);
            Rect ink = own_ink(up.bounds, up.clip);
            for (int c : up.children) {
                if (!node(c).overlay)
                    ink = ink.united(node(c).ink);
            }
            up.ink = ink;
        }
        return top;
    }

  private:
    // What a node's own painting can touch: its box within its clip.
    static Rect own_ink(const Rect& bounds, const Rect& clip) {
        if (bounds.empty() || !bounds.intersects(clip))
            return {};
        return bounds.intersected(clip);
    }

    // The reference points into a vector, so it must not be kept across a call to add().
    LayoutNode& node(int n) { return tree_.nodes[static_cast<std::size_t>(n)]; }
    const Style& style(int n) { return *node(n).style; }
    const ResolvedTextStyle& text_style(int n) {
        return tree_.text_styles[static_cast<std::size_t>(node(n).text_style)];
    }
    Element::Kind kind(int n) { return node(n).element->kind; }
    // Absolute children and overlays take no room in their container and are left out of its flex
    // lines and content sizes.
    bool in_flow(int c) { return !node(c).overlay && style(c).position != Position::Absolute; }

    // ----- building the node list -----

    int resolve_text(const TextStyle& t, int parent) {
        // A node that sets no text property shares its parent's entry, so a subtree without text
        // settings adds nothing to the list.
        if (!t.family && !t.size && !t.weight && !t.line_height && !t.color && !t.align &&
            !t.wrap && !t.line_clamp && !t.truncate) {
            return parent;
        }
        // A copy, because push_back below can move the entries of the list it comes from.
        ResolvedTextStyle r = tree_.text_styles[static_cast<std::size_t>(parent)];
        if (t.family)
            r.family = resolve_family(*t.family);
        if (t.size) {
            // Percentages refer to the inherited size: 150 percent under a 16 px parent gives 24
            // px. An automatic size resolves to NaN and leaves the inherited one in place.
            const float v = resolve(*t.size, r.size);
            if (defined(v))
                r.size = v;
        }
        if (t.weight)
            r.weight = *t.weight;
        // Must follow the size, since a percentage here refers to the node's own font size: 150
        // percent at 20 px gives 30 px.
        if (t.line_height)
            r.line_height = or0(resolve(*t.line_height, r.size));
        if (t.color)
            r.color = *t.color;
        if (t.align)
            r.align = *t.align;
        if (t.wrap)
            r.wrap = *t.wrap;
        if (t.line_clamp)
            r.line_clamp = *t.line_clamp;
        if (t.truncate)
            r.truncate = *t.truncate;
        tree_.text_styles.push_back(std::move(r));
        return static_cast<int>(tree_.text_styles.size()) - 1;
    }

    // With `key`, the node takes that key and is not listed among its
    // parent's children: it stands in for a child already there.
    int add(const Element& e, int parent, int parent_text, int owner,
            const std::string* key = nullptr) {
        // -1 means that no node was made. The element is not listed with its parent, and its
        // children are not visited.
        if (e.style.display == Display::None)
            return -1;
        if (e.kind == Element::Kind::View) {
            if (splicing_) {
                nested_view_ = true;
                return -1;
            }
            if (!e.view || !in_.expand_view)
                return -1;
            const Element* rendered = in_.expand_view(e.view);
            if (rendered == nullptr)
                return -1;
            // A view gets no node of its own. What it renders takes its place under the same
            // parent, and those nodes carry the view's index in `views` as their owner.
            tree_.views.push_back(e.view.get());
            const int top =
                add(*rendered, parent, parent_text, static_cast<int>(tree_.views.size()) - 1);
            if (top >= 0)
                node(top).view_root = true;
            return top;
        }
        // The index is taken before the children are added, so a parent comes before its
        // descendants and a subtree is one unbroken run. splice() relies on both.
        const int index = static_cast<int>(tree_.nodes.size());
        tree_.nodes.emplace_back();
        {
            LayoutNode& nd = node(index);
            // The node points at the element and its style and copies neither. `nd` ends with this
            // block, as the children added further down can move the node.
            nd.element = &e;
            nd.style = &e.style;
            nd.parent = parent;
            nd.owner = owner;
            nd.text_style = resolve_text(e.style.text, parent_text);
            nd.overlay = e.kind == Element::Kind::Anchored;
            if (key != nullptr) {
                nd.key = *key;
            } else if (!e.id.empty()) {
                nd.key = e.id;
            } else if (parent >= 0) {
                // The number is that of the siblings listed so far, so the third child of "list"
                // becomes "list/2". It has to be read before the node lists itself below. Siblings
                // with display none are not counted, so hiding one changes the generated keys
                // after it.
                nd.key = node(parent).key + "/" + std::to_string(node(parent).children.size());
            } else {
                nd.key = fmt::format("/{}", index);
            }
        }
        if (parent >= 0 && key == nullptr)
            node(parent).children.push_back(index);
        if (e.handlers && in_.refine_style) {
            Style copy = e.style;
            if (in_.refine_style(e, node(index).key, copy)) {
                // Nodes keep pointers to these copies while more are added, so `styles` needs a
                // container whose elements stay put as it grows.
                Style& kept = tree_.styles.emplace_back(std::move(copy));
                node(index).style = &kept;
                // Resolved from the parent's text style again and not from the node's first
                // result. Otherwise a size of 150 percent would apply twice, giving 36 px under a
                // 16 px parent in place of 24.
                if (kept.text != e.style.text)
                    node(index).text_style = resolve_text(kept.text, parent_text);
            }
        }
        if (e.animation && e.animation->frame) {
            // Without a progress source the animation is shown at its end. The frame works on a
            // copy of the style as refined above, so animated values win over refined ones.
            const float t = in_.animation_progress ? in_.animation_progress(*e.animation) : 1.0f;
            const Style* before = node(index).style;
            Style& copy = tree_.styles.emplace_back(*before);
            e.animation->frame(copy, t);
            node(index).style = &copy;
            if (copy.text != before->text)
                node(index).text_style = resolve_text(copy.text, parent_text);
        }
        if (e.kind == Element::Kind::Custom && e.custom) {
            Style& copy = tree_.styles.emplace_back(*node(index).style);
            // Comes after refinement and animation so that the custom element sees the final text
            // style and line height. It may change its own copy of the style, and layout then
            // follows that copy.
            const ElementContext cx{text_style(index), tree_.scale_factor,
                                    text_engine::line_height(text_style(index))};
            e.custom->request_layout(copy, cx);
            node(index).style = &copy;
        }
        // Overlays are listed in tree order; they are placed in that order and hit-tested in the
        // reverse one.
        if (node(index).overlay)
            tree_.overlays.push_back(index);
        const int text = node(index).text_style;
        for (const Element& child : e.children) add(child, index, text, owner);
        return index;
    }

    // ----- intrinsic widths (border box) -----

    float min_content(int n) {
        intrinsic(n);
        return node(n).min_content;
    }
    float max_content(int n) {
        intrinsic(n);
        return node(n).max_content;
    }

    // The room a child asks for when its container's content width is worked out: its set width,
    // or else its narrowest or widest content, held within its limits, plus margins. Percentages
    // count as unset because the container's width is not known yet. A width of 100 with a maximum
    // of 80 and margins of 5 on both sides gives 90.
    float contribution(int c, bool max) {
        const Style& s = style(c);
        const float margins =
            or0(resolve(s.margin.left, kNaN)) + or0(resolve(s.margin.right, kNaN));
        const float def = resolve(s.width, kNaN);
        float v = defined(def) ? def : (max ? max_content(c) : min_content(c));
        const float hi = resolve(s.max_width, kNaN), lo = resolve(s.min_width, kNaN);
        if (defined(hi))
            v = std::min(v, hi);
        if (defined(lo))
            v = std::max(v, lo);
        return v + margins;
    }

    void intrinsic(int n) {
        LayoutNode& nd = node(n);
        // Both widths are stored together, so a minimum that is not negative shows that both are
        // ready. Without this, nested containers would measure their subtrees again at each level.
        if (nd.min_content >= 0)
            return;
        const Style& s = style(n);
        const float pb = padding_box(s, kNaN).x() + border_box(s).x();
        float lo = 0, hi = 0;
        switch (kind(n)) {
            case Element::Kind::Text: {
                const auto widths = text_engine::intrinsic(nd.element->text, text_style(n));
                lo = widths.min_width;
                hi = widths.max_width;
                break;
            }
            case Element::Kind::Image:
                if (nd.element->image)
                    lo = hi = nd.element->image->pixel_size().width;
                break;
            // Nothing is known about a natural width for these kinds, so padding and borders alone
            // count here. A width set in the style is picked up by contribution().
            case Element::Kind::Svg:
            case Element::Kind::Custom:
            case Element::Kind::View:
                break;
            case Element::Kind::Div:
            case Element::Kind::Anchored: {
                const bool row = s.display == Display::Flex && s.direction == Direction::Row;
                const float gap = or0(resolve(s.gap_x, kNaN));
                int count = 0;
                for (int c : node(n).children) {
                    if (!in_flow(c))
                        continue;
                    const float cmin = contribution(c, false), cmax = contribution(c, true);
                    const float g = count > 0 ? gap : 0;
                    if (row) {
                        hi += cmax + g;
                        // A wrapping row can put each item on a line of its own, so it needs no
                        // more than its widest item. Items of 40 and 60 with a gap of 10 need 60
                        // when wrapping and 110 when not.
                        lo = s.wrap ? std::max(lo, cmin) : lo + cmin + g;
                    } else {
                        hi = std::max(hi, cmax);
                        lo = std::max(lo, cmin);
                    }
                    ++count;
                }
                break;
            }
        }
        LayoutNode& again = node(n);
        again.min_content = lo + pb;
        again.max_content = std::max(hi, lo) + pb;
    }

    // ----- heights -----

    // The height the content needs at border-box width `w`, plus padding
    // and borders; the node's own height settings are not applied.
    float content_height(int n, float w) {
        // The node remembers the answer for the last width asked, and a different width replaces
        // it.
        if (node(n).measured_for == w)
            return node(n).measured;
        const Style& s = style(n);
        const Box pad = padding_box(s, w), border = border_box(s);
        const float inner_w = std::max(0.0f, w - pad.x() - border.x());
        float h = 0;
        switch (kind(n)) {
            case Element::Kind::Text:
                h = text_engine::block_height(
                    *text_engine::layout(node(n).element->text, text_style(n), inner_w));
                break;
            case Element::Kind::Image:
                if (const auto& img = node(n).element->image) {
                    const Size px = img->pixel_size();
                    // Height follows from the picture's proportions: 400 by 200 pixels in a
                    // content width of 100 gives 50. A picture without width leaves the height at
                    // 0, which avoids dividing by zero.
                    if (px.width > 0)
                        h = inner_w * px.height / px.width;
                }
                break;
            case Element::Kind::Div:
            case Element::Kind::Anchored:
                // A trial run with unknown height and without `commit`, so it answers a height but
                // stores no boxes and can be repeated at other widths.
                h = flex(n, inner_w, kNaN, false);
                break;
            default:
                break;
        }
        LayoutNode& nd = node(n);
        nd.measured_for = w;
        nd.measured = h + pad.y() + border.y();
        // Answers given for the top node of a view are part of what its surroundings were laid out
        // from. They are kept with the width they were given for, so that splice() can check a new
        // rendering against them.
        if (nd.view_root) {
            const auto view = static_cast<std::size_t>(nd.owner);
            if (tree_.heights_asked.size() <= view)
                tree_.heights_asked.resize(view + 1);
            tree_.heights_asked[view].emplace_back(w, nd.measured);
        }
        return nd.measured;
    }

    // The border-box height of `n` at width `w` when nothing stretches or
    // flexes it; percentages resolve against `ref_h`.
    float auto_height(int n, float w, float ref_h) {
        const Style& s = style(n);
        // A box is never lower than its own padding and borders, whatever its height settings say.
        const float floor_h = padding_box(s, w).y() + border_box(s).y();
        const float lo = std::max(floor_h, or0(resolve(s.min_height, ref_h)));
        const float hi_raw = resolve(s.max_height, ref_h);
        const float hi = defined(hi_raw) ? hi_raw : kInf;
        const float def = resolve(s.height, ref_h);
        // A percentage height against an unknown `ref_h` counts as automatic and the content
        // decides. Content of 120 under a maximum of 100 gives 100.
        return clamp_size(defined(def) ? def : content_height(n, w), lo, hi);
    }

    // ----- flex -----

    // Lays the in-flow children of `n` out in its content box. Answers the
    // height the children take (the container's automatic content height).
    // With `commit`, the children's boxes are stored and laid out in turn.
    float flex(int n, float inner_w, float inner_h, bool commit) {
        const Style& s = style(n);
        // A display other than Flex is stacked as a column, and it does not wrap.
        const bool row = s.display == Display::Flex && s.direction == Direction::Row;
        const Align items_align = s.align_items == Align::Auto ? Align::Stretch : s.align_items;
        const float gap_main = or0(resolve(row ? s.gap_x : s.gap_y, row ? inner_w : inner_h));
        const float gap_cross = or0(resolve(row ? s.gap_y : s.gap_x, row ? inner_h : inner_w));
        const float avail_main = row ? inner_w : inner_h;
        // Lines can break only where the available length is known. A column that is being
        // measured has no height yet and stays in one line.
        const bool wrap = s.display == Display::Flex && s.wrap && defined(avail_main);

        std::vector<Item> items;
        items.reserve(node(n).children.size());
        for (int c : node(n).children) {
            if (!in_flow(c))
                continue;
            items.push_back(make_item(c, row, items_align, inner_w, inner_h));
        }

        // Lines.
        std::vector<std::pair<std::size_t, std::size_t>> lines;  // [begin, end)
        {
            std::size_t begin = 0;
            float used = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
                const float add = items[i].outer_hyp() + (i > begin ? gap_main : 0);
                // The first item of a line stays even if it is too long, so a line is never empty
                // while there are items. The small allowance absorbs rounding: items adding up to
                // 100.005 still fit into 100.
                if (wrap && i > begin && used + add > avail_main + 0.01f) {
                    lines.emplace_back(begin, i);
                    begin = i;
                    used = items[i].outer_hyp();
                } else {
                    used += add;
                }
            }
            // A container without items still gets one empty line, which the code below needs when
            // it reads line_cross[0].
            if (begin < items.size() || lines.empty())
                lines.emplace_back(begin, items.size());
        }

        // Main sizes.
        for (std::size_t li = 0; li < lines.size(); ++li) {
            auto [b, e] = lines[li];
            for (std::size_t i = b; i < e; ++i) items[i].line = static_cast<int>(li);
            // Growing and shrinking need a known length to fill. Without one, items keep their
            // unflexed size.
            if (defined(avail_main)) {
                resolve_flexible(items, b, e, avail_main, gap_main);
            } else {
                for (std::size_t i = b; i < e; ++i) items[i].target = items[i].hyp;
            }
        }

        // Cross sizes.
        std::vector<float> line_cross(lines.size(), 0.0f);
        // Heights of row items are asked for only now because they depend on the final widths;
        // text given less width may need more lines. Column items already have their cross size
        // from make_item().
        for (Item& it : items) {
            if (row) {
                const Style& cs = style(it.node);
                const float def = resolve(cs.height, inner_h);
                it.cross = defined(def) ? clamp_size(def, it.min_cross, it.max_cross)
                                        : clamp_size(content_height(it.node, it.target),
                                                     it.min_cross, it.max_cross);
            }
            line_cross[static_cast<std::size_t>(it.line)] =
                std::max(line_cross[static_cast<std::size_t>(it.line)], it.outer_cross());
        }
        const float avail_cross = row ? inner_h : inner_w;
        // A container that does not wrap has one line, and that line fills the known cross size.
        // Alignment and stretching then work against the container and not against its tallest or
        // widest item.
        if (!wrap && defined(avail_cross))
            line_cross[0] = avail_cross;

        float cross_used = 0;
        for (std::size_t li = 0; li < lines.size(); ++li) {
            cross_used += line_cross[li] + (li > 0 ? gap_cross : 0);
        }
        // Lines of a wrapping container share the free cross space.
        std::vector<float> line_offset(lines.size(), 0.0f);
        {
            // Stays 0 unless the container wraps and its cross size is known, so align_content has
            // no effect otherwise. It is negative when the lines do not fit: End and Center then
            // begin before the box, at -10 for Center with -20 free, while the spacing modes treat
            // it as zero.
            float free = defined(avail_cross) && wrap ? avail_cross - cross_used : 0;
            float start = 0, between = 0;
            const auto count = static_cast<float>(lines.size());
            switch (s.align_content) {
                case Justify::Stretch:
                    if (free > 0) {
                        // With 30 free and three lines, each line becomes 10 larger.
                        for (float& lc : line_cross) lc += free / count;
                    }
                    break;
                case Justify::End:
                    start = free;
                    break;
                case Justify::Center:
                    start = free / 2;
                    break;
                case Justify::SpaceBetween:
                    between = count > 1 ? std::max(0.0f, free) / (count - 1) : 0;
                    break;
                case Justify::SpaceAround:
                    between = std::max(0.0f, free) / count;
                    start = between / 2;
                    break;
                case Justify::SpaceEvenly:
                    between = std::max(0.0f, free) / (count + 1);
                    start = between;
                    break;
                case Justify::Start:
                    break;
            }
            float pos = start;
            for (std::size_t li = 0; li < lines.size(); ++li) {
                line_offset[li] = pos;
                pos += line_cross[li] + gap_cross + between;
            }
        }

        // Stretch.
        for (Item& it : items) {
            // Has to wait until the line sizes are final, since align_content may have enlarged
            // them. The item's own limits still win, so a maximum height keeps it from filling the
            // line.
            if (it.stretch) {
                it.cross = clamp_size(line_cross[static_cast<std::size_t>(it.line)] - it.cs - it.ce,
                                      it.min_cross, it.max_cross);
            }
        }

        float content;
        // The answer is a height in both cases: the lines with their gaps for a row, and the
        // longest line of stacked items for a column.
        if (row) {
            content = cross_used;
        } else {
            content = 0;
            for (auto [b, e] : lines) {
                float used = 0;
                for (std::size_t i = b; i < e; ++i)
                    used += items[i].outer_target() + (i > b ? gap_main : 0);
                content = std::max(content, used);
            }
        }
        // Measuring ends here. Below this point the boxes of the children are written.
        if (!commit)
            return content;

        const Box pad = padding_box(s, inner_w), border = border_box(s);
        // Positions count from the corner of the container's border box, which is the corner
        // place() adds them to.
        const float origin_x = border.l + pad.l, origin_y = border.t + pad.t;
        for (std::size_t li = 0; li < lines.size(); ++li) {
            auto [b, e] = lines[li];
            position_line(items, b, e, defined(avail_main) ? avail_main : content, gap_main,
                          s.justify, line_cross[li]);
            for (std::size_t i = b; i < e; ++i) {
                Item& it = items[i];
                LayoutNode& cn = node(it.node);
                if (row) {
                    cn.x = origin_x + it.main_pos;
                    cn.y = origin_y + line_offset[li] + it.cross_pos;
                    cn.w = it.target;
                    cn.h = it.cross;
                } else {
                    cn.x = origin_x + line_offset[li] + it.cross_pos;
                    cn.y = origin_y + it.main_pos;
                    cn.w = it.cross;
                    cn.h = it.target;
                }
                // The child's size is settled now, so its own content can be laid out. This
                // carries the committing pass down the tree.
                layout_box(it.node, cn.w, cn.h);
            }
        }
        return content;
    }

    // Gathers margins, limits and starting sizes of one child. The order matters: a column item's
    // width must be fixed first, because its minimum and starting heights are measured at that
    // width.
    Item make_item(int c, bool row, Align items_align, float inner_w, float inner_h) {
        const Style& cs = style(c);
        Item it;
        it.node = c;
        it.grow_factor = std::max(0.0f, cs.grow);
        it.shrink_factor = std::max(0.0f, cs.shrink);
        it.align = cs.align_self == Align::Auto ? items_align : cs.align_self;
        // Percent margins refer to the container's width on both axes.
        auto margin = [&](Length l, float& out, bool& is_auto) {
            // An automatic margin counts as 0 for now and is only flagged; position_line() hands
            // it a share of the free space later.
            is_auto = l.is_auto();
            out = or0(resolve(l, inner_w));
        };
        if (row) {
            margin(cs.margin.left, it.ms, it.auto_ms);
            margin(cs.margin.right, it.me, it.auto_me);
            margin(cs.margin.top, it.cs, it.auto_cs);
            margin(cs.margin.bottom, it.ce, it.auto_ce);
        } else {
            margin(cs.margin.top, it.ms, it.auto_ms);
            margin(cs.margin.bottom, it.me, it.auto_me);
            margin(cs.margin.left, it.cs, it.auto_cs);
            margin(cs.margin.right, it.ce, it.auto_ce);
        }
        const Box pad = padding_box(cs, inner_w), border = border_box(cs);
        const float floor_main = row ? pad.x() + border.x() : pad.y() + border.y();
        const float floor_cross = row ? pad.y() + border.y() : pad.x() + border.x();
        const float main_ref = row ? inner_w : inner_h;
        const float cross_ref = row ? inner_h : inner_w;
        const Length main_len = row ? cs.width : cs.height;
        const Length min_main_len = row ? cs.min_width : cs.min_height;
        const Length max_main_len = row ? cs.max_width : cs.max_height;
        const Length min_cross_len = row ? cs.min_height : cs.min_width;
        const Length max_cross_len = row ? cs.max_height : cs.max_width;

        it.min_cross = std::max(floor_cross, or0(resolve(min_cross_len, cross_ref)));
        const float max_cross = resolve(max_cross_len, cross_ref);
        it.max_cross = defined(max_cross) ? max_cross : kInf;
        const float max_main = resolve(max_main_len, main_ref);
        it.max_main = defined(max_main) ? max_main : kInf;

        // An automatic margin across the line takes up the spare room itself, so such an item is
        // not stretched.
        const bool auto_cross_margin = it.auto_cs || it.auto_ce;
        if (!row) {
            // The cross size (width) of a column item is known before its height.
            const float def = resolve(cs.width, inner_w);
            it.stretch = it.align == Align::Stretch && !defined(def) && !auto_cross_margin;
            const float room = inner_w - it.cs - it.ce;
            if (defined(def)) {
                it.cross = clamp_size(def, it.min_cross, it.max_cross);
            } else if (it.stretch) {
                it.cross = clamp_size(room, it.min_cross, it.max_cross);
            } else {
                // Takes the room available, but no more than the widest content needs and no less
                // than the narrowest. With content between 80 and 300, a room of 200 gives 200, a
                // room of 50 gives 80 and a room of 400 gives 300.
                it.cross = clamp_size(std::min(max_content(c), std::max(min_content(c), room)),
                                      it.min_cross, it.max_cross);
            }
        } else {
            it.stretch = it.align == Align::Stretch && !defined(resolve(cs.height, inner_h)) &&
                         !auto_cross_margin;
        }

        const float def_main = resolve(main_len, main_ref);
        const bool scrolls =
            row ? cs.overflow_x != Overflow::Visible : cs.overflow_y != Overflow::Visible;
        if (min_main_len.is_auto()) {
            // A flex item does not shrink below its content unless it clips.
            float content_min = 0;
            if (!scrolls) {
                // A set size or maximum smaller than the content lowers this limit. With a longest
                // word of 70 and a width of 50, the item may shrink to 50 but not below.
                content_min = row ? min_content(c) : content_height(c, it.cross);
                if (defined(def_main))
                    content_min = std::min(content_min, def_main);
                content_min = std::min(content_min, it.max_main);
            }
            it.min_main = std::max(floor_main, content_min);
        } else {
            it.min_main = std::max(floor_main, or0(resolve(min_main_len, main_ref)));
        }

        // The starting size comes from the flex basis, then from the width or height, then from
        // the content. A percentage of an unknown length is passed over like an automatic value.
        float basis = resolve(cs.basis, main_ref);
        if (!defined(basis))
            basis = def_main;
        if (!defined(basis))
            basis = row ? max_content(c) : content_height(c, it.cross);
        it.base = std::max(basis, floor_main);
        // The clamped size decides where lines break and whether a line grows or shrinks; `base`
        // is kept as well, because free space is handed out from there.
        it.hyp = clamp_size(it.base, it.min_main, it.max_main);
        return it;
    }

    // Shares out the free space of one line in rounds, after the CSS rules for flexible lengths.
    // Take two items of base 100 that grow equally in 300, the first with a maximum of 120. Both
    // reach 150, the first is cut to 120 and frozen, and the next round gives the remaining 80 to
    // the second, which ends at 180.
    static void resolve_flexible(std::vector<Item>& items, std::size_t b, std::size_t e,
                                 float avail, float gap) {
        const float gaps = e > b ? gap * static_cast<float>(e - b - 1) : 0;
        float used = gaps;
        for (std::size_t i = b; i < e; ++i) used += items[i].outer_hyp();
        // Decided once for the whole line; clamping in later rounds does not turn growing into
        // shrinking.
        const bool growing = used < avail;
        auto factor = [&](const Item& it) { return growing ? style_grow(it) : style_shrink(it); };
        for (std::size_t i = b; i < e; ++i) {
            Item& it = items[i];
            it.target = it.base;
            // Items that cannot move in the chosen direction are fixed at their clamped size from
            // the start: those with factor 0, and those whose limits already pulled them the other
            // way.
            it.frozen =
                factor(it) == 0 || (growing && it.base > it.hyp) || (!growing && it.base < it.hyp);
            if (it.frozen)
                it.target = it.hyp;
        }
        auto free_space = [&]() {
            float f = avail - gaps;
            for (std::size_t i = b; i < e; ++i) {
                const Item& it = items[i];
                f -= (it.frozen ? it.target : it.base) + it.ms + it.me;
            }
            return f;
        };
        const float initial_free = free_space();
        // A round that finds unfrozen items freezes at least one of them, so one round per item
        // and a last one to notice the end are enough.
        for (std::size_t round = 0; round <= e - b; ++round) {
            bool all_frozen = true;
            float sum_factor = 0, sum_scaled = 0;
            for (std::size_t i = b; i < e; ++i) {
                if (items[i].frozen)
                    continue;
                all_frozen = false;
                sum_factor += factor(items[i]);
                sum_scaled += style_shrink(items[i]) * items[i].base;
            }
            if (all_frozen)
                break;
            float free = free_space();
            // Factors that add up to less than 1 claim only that part of the free space. A single
            // item with grow 0.5 and 100 free becomes 50 larger, not 100.
            if (sum_factor < 1) {
                const float limited = initial_free * sum_factor;
                if (std::abs(limited) < std::abs(free))
                    free = limited;
            }
            for (std::size_t i = b; i < e; ++i) {
                Item& it = items[i];
                if (it.frozen)
                    continue;
                if (growing) {
                    it.target = it.base + (sum_factor > 0 ? free * style_grow(it) / sum_factor : 0);
                } else {
                    // Shrinking is weighted by size, so small items do not vanish before large
                    // ones. With 60 too much and equal factors, bases of 200 and 100 give up 40
                    // and 20.
                    const float scaled = style_shrink(it) * it.base;
                    it.target = it.base + (sum_scaled > 0 ? free * scaled / sum_scaled : 0);
                }
            }
            float total = 0;
            std::vector<signed char> violation(e - b, 0);
            for (std::size_t i = b; i < e; ++i) {
                Item& it = items[i];
                if (it.frozen)
                    continue;
                const float clamped = clamp_size(it.target, it.min_main, it.max_main);
                const float diff = clamped - it.target;
                if (diff > 0)
                    violation[i - b] = 1;
                if (diff < 0)
                    violation[i - b] = -1;
                total += diff;
                it.target = clamped;
            }
            for (std::size_t i = b; i < e; ++i) {
                Item& it = items[i];
                if (it.frozen)
                    continue;
                // If clamping added more than it removed, the items raised to their minimum are
                // frozen; in the opposite case those cut to their maximum are. The others are
                // shared out again. When the two sides cancel out, the sizes fit and the whole
                // line is frozen.
                if (std::abs(total) < 1e-4f || (total > 0 && violation[i - b] > 0) ||
                    (total < 0 && violation[i - b] < 0)) {
                    it.frozen = true;
                }
            }
        }
    }

    static float style_grow(const Item& it) { return it.grow_factor; }
    static float style_shrink(const Item& it) { return it.shrink_factor; }

    // Sets main_pos and cross_pos for one line, measured from the start of the content box and of
    // the line. Shares of automatic margins are added to the items' own margins, so it must run
    // just once for a given set of items.
    void position_line(std::vector<Item>& items, std::size_t b, std::size_t e, float avail,
                       float gap, Justify justify, float line_cross) {
        float free = avail;
        int auto_margins = 0;
        for (std::size_t i = b; i < e; ++i) {
            free -= items[i].outer_target() + (i > b ? gap : 0);
            auto_margins += (items[i].auto_ms ? 1 : 0) + (items[i].auto_me ? 1 : 0);
        }
        float start = 0, between = 0;
        const auto count = static_cast<float>(e - b);
        // Automatic margins take the free space before `justify` gets a chance. With 60 free and
        // three automatic margins in the line, each becomes 20. If nothing is free they stay at 0
        // and `justify` applies.
        if (free > 0 && auto_margins > 0) {
            const float each = free / static_cast<float>(auto_margins);
            for (std::size_t i = b; i < e; ++i) {
                if (items[i].auto_ms)
                    items[i].ms += each;
                if (items[i].auto_me)
                    items[i].me += each;
            }
        } else {
            // With 60 free and three items, SpaceBetween puts 30 between them, SpaceAround 20 with
            // 10 at each end, and SpaceEvenly 15 everywhere. When the items do not fit, these
            // three begin at the start, while End and Center let them stick out before it.
            switch (justify) {
                case Justify::End:
                    start = free;
                    break;
                case Justify::Center:
                    start = free / 2;
                    break;
                case Justify::SpaceBetween:
                    between = count > 1 ? std::max(0.0f, free) / (count - 1) : 0;
                    break;
                case Justify::SpaceAround:
                    between = count > 0 ? std::max(0.0f, free) / count : 0;
                    start = between / 2;
                    break;
                case Justify::SpaceEvenly:
                    between = std::max(0.0f, free) / (count + 1);
                    start = between;
                    break;
                case Justify::Start:
                // Main sizes are settled by now, so Stretch leaves nothing to do and behaves as
                // Start.
                case Justify::Stretch:
                    break;
            }
        }
        float pos = start;
        for (std::size_t i = b; i < e; ++i) {
            Item& it = items[i];
            pos += it.ms;
            it.main_pos = pos;
            pos += it.target + it.me + gap + between;

            const float room = line_cross - it.cross - it.cs - it.ce;
            // Automatic cross margins win over the alignment. They never pull an item backwards:
            // one larger than its line begins at its leading margin, whereas Center would let it
            // stick out on both sides.
            if (it.auto_cs || it.auto_ce) {
                const float lead =
                    room <= 0 ? 0 : (it.auto_cs && it.auto_ce ? room / 2 : (it.auto_cs ? room : 0));
                it.cross_pos = it.cs + lead;
            } else {
                switch (it.align) {
                    case Align::End:
                        it.cross_pos = it.cs + room;
                        break;
                    case Align::Center:
                        it.cross_pos = it.cs + room / 2;
                        break;
                    default:
                        it.cross_pos = it.cs;
                        break;
                }
            }
        }
    }

    // ----- committing boxes -----

    void layout_box(int n, float w, float h) {
        LayoutNode& nd = node(n);
        nd.w = w;
        nd.h = h;
        const Style& s = style(n);
        const Box pad = padding_box(s, w), border = border_box(s);
        const float inner_w = std::max(0.0f, w - pad.x() - border.x());
        const float inner_h = std::max(0.0f, h - pad.y() - border.y());
        if (kind(n) == Element::Kind::Text) {
            // Laid out at the final content width, which can differ from the widths tried while
            // measuring.
            node(n).text = text_engine::layout(node(n).element->text, text_style(n), inner_w);
        }
        if (kind(n) == Element::Kind::Div || kind(n) == Element::Kind::Anchored) {
            flex(n, inner_w, inner_h, true);
            // Both calls must come before the extent is taken, because the loop below reads the
            // children's finished boxes.
            layout_absolute_children(n, w, h);
        }
        // Extent of the children, measured in the padding box.
        float right = w - border.x(), bottom = h - border.y();
        for (int c : node(n).children) {
            if (node(c).overlay)
                continue;
            const Style& cs = style(c);
            // In-flow children are followed by the container's padding, so scrolling to the end
            // shows it. With a border of 1 and padding of 10, a child at 11 that is 300 wide
            // reaches to 11 - 1 + 300 + 10 = 320.
            right = std::max(right, node(c).x - border.l + node(c).w +
                                        or0(resolve(cs.margin.right, inner_w)) +
                                        (in_flow(c) ? pad.r : 0));
            bottom = std::max(bottom, node(c).y - border.t + node(c).h +
                                          or0(resolve(cs.margin.bottom, inner_w)) +
                                          (in_flow(c) ? pad.b : 0));
        }
        // Starts from the padding box itself, so content that fits gives place() a scroll range of
        // zero.
        node(n).content = {right, bottom};
    }

    void layout_absolute_children(int n, float w, float h) {
        const Style& s = style(n);
        const Box border = border_box(s), pad = padding_box(s, w);
        // Insets and percentage sizes of absolute children refer to the padding box, so the
        // container's padding does not push them inwards.
        const float pw = std::max(0.0f, w - border.x()), ph = std::max(0.0f, h - border.y());
        for (int c : node(n).children) {
            if (node(c).overlay || style(c).position != Position::Absolute)
                continue;
            const Style& cs = style(c);
            const float l = resolve(cs.inset.left, pw), r = resolve(cs.inset.right, pw);
            const float t = resolve(cs.inset.top, ph), b = resolve(cs.inset.bottom, ph);
            const float ml = or0(resolve(cs.margin.left, pw)),
                        mr = or0(resolve(cs.margin.right, pw));
            const float mt = or0(resolve(cs.margin.top, pw)),
                        mb = or0(resolve(cs.margin.bottom, pw));
            const Box cpad = padding_box(cs, pw), cborder = border_box(cs);
            const float lo_w = std::max(cpad.x() + cborder.x(), or0(resolve(cs.min_width, pw)));
            const float hi_w_raw = resolve(cs.max_width, pw);
            const float hi_w = defined(hi_w_raw) ? hi_w_raw : kInf;
            float cw = resolve(cs.width, pw);
            if (!defined(cw)) {
                if (defined(l) && defined(r)) {
                    // Two opposite insets fix the width between them: left 10 and right 30 in 200
                    // leave 160.
                    cw = pw - l - r - ml - mr;
                } else {
                    const float room = pw - or0(l) - or0(r) - ml - mr;
                    cw = std::min(max_content(c), std::max(min_content(c), room));
                }
            }
            cw = clamp_size(cw, lo_w, hi_w);
            float ch;
            // A set height wins over the pair of top and bottom insets. Without a height, the pair
            // stretches the child, and with one inset or none its content decides.
            if (defined(resolve(cs.height, ph))) {
                ch = auto_height(c, cw, ph);
            } else if (defined(t) && defined(b)) {
                const float lo_h =
                    std::max(cpad.y() + cborder.y(), or0(resolve(cs.min_height, ph)));
                const float hi_h_raw = resolve(cs.max_height, ph);
                ch = clamp_size(ph - t - b - mt - mb, lo_h, defined(hi_h_raw) ? hi_h_raw : kInf);
            } else {
                ch = auto_height(c, cw, ph);
            }
            LayoutNode& cn = node(c);
            cn.w = cw;
            cn.h = ch;
            // The left inset wins if both are given. With only a right inset of 10, a child 50
            // wide in 200 sits at 140; with neither, it starts at the corner of the content box.
            // The vertical axis follows the same rule.
            cn.x = border.l + (defined(l) ? l + ml : (defined(r) ? pw - r - mr - cw : pad.l + ml));
            cn.y = border.t + (defined(t) ? t + mt : (defined(b) ? ph - b - mb - ch : pad.t + mt));
            layout_box(c, cw, ch);
        }
    }

    // The root has no flex container to size it. An automatic width fills the viewport less the
    // margins, while an automatic height follows the content; a percentage height refers to the
    // viewport, so 100 percent fills it.
    void layout_root() {
        const Style& s = style(0);
        const float vw = in_.viewport.width, vh = in_.viewport.height;
        const float ml = or0(resolve(s.margin.left, vw)), mr = or0(resolve(s.margin.right, vw));
        const float mt = or0(resolve(s.margin.top, vw));
        const float lo =
            std::max(padding_box(s, vw).x() + border_box(s).x(), or0(resolve(s.min_width, vw)));
        const float hi_raw = resolve(s.max_width, vw);
        float w = resolve(s.width, vw);
        if (!defined(w))
            w = vw - ml - mr;
        w = clamp_size(w, lo, defined(hi_raw) ? hi_raw : kInf);
        const float h = auto_height(0, w, vh);
        LayoutNode& root = node(0);
        root.x = ml;
        root.y = mt;
        root.w = w;
        root.h = h;
        layout_box(0, w, h);
    }

    // ----- window coordinates, clips and ink -----

    void place(int n, float parent_x, float parent_y, const Rect& clip, float parent_opacity) {
        LayoutNode& nd = node(n);
        const Style& s = style(n);
        float x = parent_x + nd.x, y = parent_y + nd.y;
        // A relative offset moves the node and its content after layout, so its siblings keep
        // their places. Left wins over right and top over bottom; percentages resolve to nothing
        // here and cause no shift.
        if (s.position == Position::Relative) {
            const float l = resolve(s.inset.left, kNaN), t = resolve(s.inset.top, kNaN);
            x += defined(l) ? l : -or0(resolve(s.inset.right, kNaN));
            y += defined(t) ? t : -or0(resolve(s.inset.bottom, kNaN));
        }
        const float scale = tree_.scale_factor;
        const float left = snap(x, scale), top = snap(y, scale);
        // The two edges are snapped and the size is taken from them. Snapping the size by itself
        // could open a gap or an overlap between boxes that touch.
        nd.bounds = {left, top, snap(x + nd.w, scale) - left, snap(y + nd.h, scale) - top};
        nd.clip = clip;
        nd.origin = {parent_x, parent_y};
        // Factors multiply down the tree: 0.5 inside 0.5 gives 0.25.
        nd.opacity = parent_opacity * std::clamp(s.opacity, 0.0f, 1.0f);
        Rect child_clip = clip;
        float scroll_x = 0, scroll_y = 0;
        if (clips(s)) {
            const Rect padding_rect{nd.bounds.x + s.border.left, nd.bounds.y + s.border.top,
                                    nd.bounds.width - s.border.left - s.border.right,
                                    nd.bounds.height - s.border.top - s.border.bottom};
            // Only the children are held to the padding box. The node itself keeps the clip it was
            // given, as its border lies outside that box.
            child_clip = clip.intersected(padding_rect);
            const Handlers* h = nd.element->handlers.get();
            Point offset = nd.element->scroll_offset;
            // A scroll handle has the first say on the offset, then a position kept under the
            // node's key, and last the element's own scroll_offset.
            if (h != nullptr && h->scroll) {
                offset = h->scroll->offset();
            } else if (in_.kept_scroll) {
                if (const std::optional<Point> kept = in_.kept_scroll(nd.key))
                    offset = *kept;
            }
            const float max_x = s.overflow_x == Overflow::Scroll
                                    ? std::max(0.0f, nd.content.width - padding_rect.width)
                                    : 0.0f;
            const float max_y = s.overflow_y == Overflow::Scroll
                                    ? std::max(0.0f, nd.content.height - padding_rect.height)
                                    : 0.0f;
            // Content may have become shorter since the offset was stored. An offset of 300 with
            // content of 500 in a box of 400 is brought back to 100. An axis that is not set to
            // Scroll has a maximum of 0 and stays at the start.
            scroll_x = std::clamp(offset.x, 0.0f, max_x);
            scroll_y = std::clamp(offset.y, 0.0f, max_y);
            nd.scroll = {scroll_x, scroll_y};
            nd.scroll_max = {max_x, max_y};
            if (h != nullptr && h->scroll) {
                ScrollHandle::State& state = *h->scroll->state();
                // The offset is written back after clamping, so the handle agrees with what was
                // laid out.
                state.offset = nd.scroll;
                state.max_offset = nd.scroll_max;
                state.bounds = padding_rect;
                state.relayout = in_.relayout_request;
            }
        }
        Rect ink = own_ink(nd.bounds, clip);
        const float opacity = nd.opacity;
        const std::vector<int> children = nd.children;
        for (int c : children) {
            if (node(c).overlay)
                continue;
            // Children start from the unsnapped corner, so rounding does not add up from level to
            // level.
            place(c, x - scroll_x, y - scroll_y, child_clip, opacity);
            // A child may reach beyond a box that does not clip, so a node's ink can be larger
            // than its own bounds.
            ink = ink.united(node(c).ink);
        }
        LayoutNode& after = node(n);
        after.ink = ink;
        // Makes the result known outside the tree. For the main tree this happens before the
        // overlays are placed.
        if (after.element->bounds_cell)
            after.element->bounds_cell->bounds = after.bounds;
        if (const Handlers* h = after.element->handlers.get(); h != nullptr && h->anchor)
            h->anchor->state()->bounds = after.bounds;
    }

    void place_overlay(int n) {
        const Element& e = *node(n).element;
        std::optional<AnchorPlacement> where;
        if (e.anchor)
            where = e.anchor();
        // No anchor callback, or one that answers nothing, means the overlay is not on show in
        // this layout.
        if (!where) {
            hide(n);
            return;
        }
        const float vw = in_.viewport.width, vh = in_.viewport.height;
        // Without a set width the overlay is as wide as its content wants, up to the window's
        // width, but not narrower than its narrowest content.
        float w =
            where->width ? *where->width : std::min(max_content(n), std::max(min_content(n), vw));
        const float h = auto_height(n, w, vh);
        w = std::max(0.0f, w);
        float x = where->origin.x, y = where->origin.y;
        // Keep the overlay inside the window, preferring its top-left corner.
        x = std::max(0.0f, std::min(x, vw - w));
        // In a window 600 high, an overlay of 200 at 500 moves up to 400. One of 700 gives a
        // negative limit and ends at 0, so its top stays visible.
        y = std::max(0.0f, std::min(y, vh - h));
        LayoutNode& nd = node(n);
        nd.x = x;
        nd.y = y;
        nd.w = w;
        nd.h = h;
        layout_box(n, w, h);
        // Clip and opacity start afresh from the window, so an overlay is not cut off or faded by
        // the elements around the place where it was declared.
        place(n, 0, 0, Rect{0, 0, vw, vh}, 1);
    }

    void hide(int n) {
        LayoutNode& nd = node(n);
        // find() and hit_test() pass over nodes that are not shown, and empty ink adds nothing to
        // a united area. The descendants are marked as well, because find() looks at each node by
        // itself.
        nd.shown = false;
        nd.bounds = {};
        nd.ink = {};
        const std::vector<int> children = nd.children;
        for (int c : children) hide(c);
    }

    const LayoutInput& in_;
    LayoutTree& tree_;
    bool splicing_ = false;
    bool nested_view_ = false;
};

}  // namespace

// The tree points to the elements and their styles, including those that views rendered, so they
// must stay alive and in place for as long as the tree is used.
LayoutTree layout(const Element& root, const LayoutInput& input) {
    LayoutTree tree;
    Engine(input, tree).run(root);
    return tree;
}

int relayout_view(LayoutTree& tree, int view, const Element& rendered, const LayoutInput& input,
                  std::vector<LayoutNode>& replaced) {
    // Index 0 is the root view, which is not exchanged this way. An index past the list belongs to
    // no view of this tree.
    if (view <= 0 || static_cast<std::size_t>(view) >= tree.views.size())
        return -1;
    return Engine(input, tree).splice(view, rendered, replaced);
}

const LayoutNode* LayoutTree::find(std::string_view id) const {
    // If several shown nodes have the same id, the first in tree order is returned. An id that
    // belongs to a hidden overlay is not found.
    for (const LayoutNode& n : nodes) {
        if (n.shown && n.element->id == id)
            return &n;
    }
    return nullptr;
}

std::optional<Rect> LayoutTree::bounds_of(std::string_view id) const {
    if (const LayoutNode* n = find(id))
        return n->bounds;
    return std::nullopt;
}

// Answers the node indexes from the outermost to the deepest one hit, or an empty path. Nodes are
// put in front as the recursion returns, which gives that order.
std::vector<int> LayoutTree::hit_test(Point point) const {
    std::vector<int> path;
    // Depth-first, topmost (last painted) first.
    auto visit = [&](auto&& self, int n) -> bool {
        const LayoutNode& nd = nodes[static_cast<std::size_t>(n)];
        // This ends the search for the whole subtree: a click-through element also lets clicks on
        // its children pass to what lies behind.
        if (!nd.shown || nd.element->click_through || !nd.clip.contains(point))
            return false;
        // A clipping box with rounded corners: what its corners cut away
        // is neither the box nor its children.
        bool children_hit = true;
        if (clips(*nd.style)) {
            const Corners<float> outer = used_radii(*nd.style, nd.bounds);
            if (any_round(outer)) {
                if (!rounded_contains(nd.bounds, outer, point))
                    return false;
                // The children are tested against the inner edge of the border. A point on a
                // rounded border therefore hits the box itself but none of its children.
                children_hit = rounded_contains(padding_box(nd.bounds, nd.style->border),
                                                inner_radii(outer, nd.style->border), point);
            }
        }
        for (auto it = nd.children.rbegin(); children_hit && it != nd.children.rend(); ++it) {
            if (nodes[static_cast<std::size_t>(*it)].overlay)
                continue;
            // Children are tried before the node's own bounds, as they may stick out of a box that
            // does not clip. The node joins the path even if the point lies outside its own box.
            if (self(self, *it)) {
                path.insert(path.begin(), n);
                return true;
            }
        }
        if (nd.bounds.contains(point)) {
            path.insert(path.begin(), n);
            return true;
        }
        return false;
    };
    if (nodes.empty())
        return path;
    // Overlays lie above the main tree, so they are asked first, the last listed before the
    // others. Such a path begins at the overlay and does not contain the elements around its
    // declaration.
    for (auto it = overlays.rbegin(); it != overlays.rend(); ++it) {
        if (visit(visit, *it))
            return path;
    }
    visit(visit, 0);
    return path;
}

}  // namespace ui
