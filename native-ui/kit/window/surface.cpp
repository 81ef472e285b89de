#include "native-ui/kit/window/surface.hpp"

#include <fmt/format.h>

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "native-core/base/panic.hpp"
#include "native-ui/kit/text/text.hpp"
#include "native-ui/kit/text/text_engine.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/window/input.hpp"

namespace ui {

// ----- views -----

View::~View() = default;

void View::notify() {
    ++notifications_;
    if (surface_ != nullptr)
        surface_->notify(*this);
}

Size RenderContext::viewport() const {
    return surface_.viewport_;
}
float RenderContext::scale_factor() const {
    return surface_.scale_;
}
bool RenderContext::dark() const {
    return surface_.dark_;
}
base::MonoTime RenderContext::now() const {
    return surface_.clock_.mono();
}
void RenderContext::redraw_next_frame() {
    surface_.next_frame_.push_back(&view_);
}
void RenderContext::after_frame(std::function<void()> task) {
    surface_.after_frame_.push_back(std::move(task));
}
bool RenderContext::is_focused(const FocusHandle& handle) const {
    return surface_.input_->is_focused(handle);
}
void RenderContext::focus(const FocusHandle& handle) {
    surface_.input_->focus(handle);
}
Input& RenderContext::input() {
    return *surface_.input_;
}
Window* RenderContext::window() const {
    return surface_.input_->window();
}

// ----- surface -----

Surface::Surface(std::shared_ptr<View> root, const base::Clock& clock)
    : root_(std::move(root)),
      clock_(clock),
      input_(std::make_unique<Input>(*this)),
      relayout_hook_(std::make_shared<const std::function<void()>>([this] { relayout(); })) {
    root_text_.family = std::string(kSystemUiFont);
    root_text_.size = 16;
    root_text_.weight = 400;
    root_text_.color = kBlack;
    if (root_)
        root_->surface_ = this;
}

Surface::~Surface() {
    if (root_ && root_->surface_ == this)
        root_->surface_ = nullptr;
    for (auto& [view, entry] : views_) {
        if (view->surface_ == this)
            view->surface_ = nullptr;
    }
}

void Surface::set_root(std::shared_ptr<View> root) {
    base::check(!root_, "a surface's root view is set once");
    root_ = std::move(root);
    if (root_)
        root_->surface_ = this;
    redraw();
}

void Surface::set_viewport(Size size, float scale_factor) {
    if (size == viewport_ && scale_factor == scale_)
        return;
    viewport_ = size;
    scale_ = scale_factor > 0 ? scale_factor : 1;
    full_paint_ = true;
    redraw();
}

void Surface::set_dark(bool dark) {
    if (dark == dark_)
        return;
    dark_ = dark;
    redraw();
}

void Surface::set_root_text(ResolvedTextStyle style) {
    root_text_ = std::move(style);
    redraw();
}

void Surface::redraw() {
    root_dirty_ = true;
    request_frame();
}

void Surface::notify(View& view) {
    if (&view == root_.get()) {
        redraw();
        return;
    }
    dirty_views_.insert(&view);
    request_frame();
}

void Surface::animation_frame() {
    relayout_ = true;
    request_frame();
}

void Surface::relayout() {
    relayout_ = true;
    request_frame();
}

void Surface::run_deferred_frame() {
    if (!std::exchange(frame_deferred_, false))
        return;
    if (frame_pending())
        request_frame();
}

void Surface::restyle(std::vector<std::string>) {
    // The looks reach the layout's styles, which the next frame compares.
    relayout();
}

void Surface::set_tooltip(std::optional<Element> content, Point at) {
    // The current layout points into the old tooltip until the next frame.
    if (tooltip_)
        retired_.push_back(std::move(tooltip_));
    if (content) {
        tooltip_ = std::make_unique<Element>(anchored(
            [at] {
                return std::optional<AnchorPlacement>({{at.x, at.y + 16}, {}});
            },
            std::move(*content)));
    }
    relayout_ = true;
    full_paint_ = true;
    request_frame();
}

bool Surface::frame_pending() const {
    return root_dirty_ || !dirty_views_.empty() || relayout_ || full_paint_;
}

void Surface::request_frame() {
    if (frame_requested_)
        return;
    frame_requested_ = true;
    if (frame_request_)
        frame_request_();
}

std::unique_ptr<Element> Surface::render(View& view) {
    RenderContext cx(*this, view);
    return std::make_unique<Element>(view.render(cx));
}

const Element* Surface::expand(const std::shared_ptr<View>& view) {
    auto [it, inserted] = views_.try_emplace(view.get());
    ViewEntry& entry = it->second;
    if (inserted) {
        entry.view = view;
        view->surface_ = this;
    }
    const bool wanted = !entry.tree || full_frame_now_ || dirty_views_.contains(view.get());
    if (wanted && entry.rendered_frame != frame_) {
        // Cleared first: a notification during the render asks for one more frame.
        dirty_views_.erase(view.get());
        if (entry.tree)
            retired_.push_back(std::move(entry.tree));
        entry.tree = render(*view);
        entry.rendered_frame = frame_;
        rendered_now_.insert(view.get());
    }
    entry.seen_frame = frame_;
    return entry.tree.get();
}

float Surface::progress(const AnimationSpec& spec) {
    const base::MonoTime now = clock_.mono();
    auto [it, inserted] = animations_.try_emplace(spec.id, AnimationState{now, frame_});
    it->second.seen_frame = frame_;
    const double duration = static_cast<double>(spec.timing.duration.count());
    const double elapsed =
        std::chrono::duration<double, std::milli>(now - it->second.start).count();
    double t = duration > 0 ? std::max(0.0, elapsed) / duration : 1.0;
    if (spec.timing.repeat) {
        t = std::fmod(t, 1.0);
        running_now_.insert(spec.id);
    } else if (t < 1.0) {
        running_now_.insert(spec.id);
    } else {
        t = 1.0;
    }
    auto p = static_cast<float>(t);
    if (spec.timing.easing)
        p = spec.timing.easing(p);
    return p;
}

std::optional<Rect> Surface::prepare() {
    // This call answers the request; whatever is asked from here on (also
    // while rendering) asks for a frame of its own.
    frame_requested_ = false;
    const bool full_render = root_dirty_ || !root_tree_;
    if (!full_render && dirty_views_.empty() && !relayout_ && !full_paint_)
        return std::nullopt;
    // Listeners and observers run inside the tree of this frame: a frame
    // they ask for now comes after they return.
    if (preparing_ || input_->dispatching()) {
        frame_deferred_ = true;
        return std::nullopt;
    }
    preparing_ = true;
    const bool full_paint = std::exchange(full_paint_, false);
    const bool relayout = std::exchange(relayout_, false);
    ++frame_;
    full_frame_now_ = full_render;
    rendered_now_.clear();
    running_now_.clear();
    if (full_render) {
        root_dirty_ = false;
        if (root_tree_)
            retired_.push_back(std::move(root_tree_));
        root_tree_ = root_ ? render(*root_) : std::make_unique<Element>();
    }

    LayoutInput input;
    input.viewport = viewport_;
    input.scale_factor = scale_;
    input.root_text = root_text_;
    input.root_view = root_.get();
    input.expand_view = [this](const std::shared_ptr<View>& v) { return expand(v); };
    input.animation_progress = [this](const AnimationSpec& spec) { return progress(spec); };
    input.refine_style = [this](const Element& e, const std::string& key, Style& style) {
        return input_->refine_style(e, key, style);
    };
    input.kept_scroll = [this](const std::string& key) { return input_->kept_scroll(key); };
    input.relayout_request = relayout_hook_;
    if (tooltip_)
        input.extra_overlays.push_back(tooltip_.get());

    const Rect whole{0, 0, viewport_.width, viewport_.height};
    Rect region;
    last_laid_out_nodes_ = 0;
    // Only child views rendered, nothing moves by itself: try laying out
    // just them. A running animation needs the whole tree each frame.
    const bool views_alone = !full_render && !full_paint && !relayout && !animating_ &&
                             !layout_.nodes.empty() && relayout_notified_views(input, region);
    if (views_alone) {
        animating_ = !running_now_.empty();
    } else {
        LayoutTree next = ui::layout(*root_tree_, input);
        // An anchor brought into view moves its container: lay out once
        // more with the new position, in this same frame.
        if (apply_scroll_anchors(next))
            next = ui::layout(*root_tree_, input);
        animating_ = !running_now_.empty();

        // Views and animations not in this frame's tree are gone from the
        // window.
        for (auto it = views_.begin(); it != views_.end();) {
            if (it->second.seen_frame == frame_) {
                ++it;
                continue;
            }
            if (it->first->surface_ == this)
                it->first->surface_ = nullptr;
            if (it->second.tree)
                retired_.push_back(std::move(it->second.tree));
            it = views_.erase(it);
        }
        std::erase_if(animations_,
                      [this](const auto& kv) { return kv.second.seen_frame != frame_; });
        if (full_paint || layout_.nodes.empty()) {
            region = whole;
        } else {
            region = region.united(changed_region(layout_, next));
        }
        layout_ = std::move(next);
        last_laid_out_nodes_ = static_cast<int>(layout_.nodes.size());
        whole_layout_styles_ = layout_.styles.size() + layout_.text_styles.size();
    }
    full_frame_now_ = false;
    last_rendered_views_ = static_cast<int>(rendered_now_.size());
    region = region.intersected(whole);
    // A notified view that is not shown has nothing to redraw; one that
    // notified again after rendering in this frame needs another frame.
    std::erase_if(dirty_views_, [this](View* v) { return !views_.contains(v); });

    // The previous layout pointed into these trees; it is gone now.
    retired_.clear();
    text_engine::end_frame();
    if (!dirty_views_.empty())
        request_frame();
    input_->frame_laid_out();
    preparing_ = false;
    run_deferred_frame();
    if (region.empty()) {
        // Nothing to paint: this frame is on screen as it is.
        frame_done();
        return std::nullopt;
    }
    return region;
}

bool Surface::apply_scroll_anchors(const LayoutTree& tree) {
    bool moved = false;
    for (const LayoutNode& container : tree.nodes) {
        const Handlers* h = container.element->handlers.get();
        if (h == nullptr || !h->scroll)
            continue;
        ScrollHandle::State& state = *h->scroll->state();
        const std::shared_ptr<const void> wanted = state.pending_anchor.lock();
        state.pending_anchor.reset();
        if (!wanted || !container.shown)
            continue;
        for (const LayoutNode& nd : tree.nodes) {
            const Handlers* a = nd.element->handlers.get();
            if (a == nullptr || !a->anchor || a->anchor->state() != wanted || !nd.shown)
                continue;
            // The anchor's top comes to the viewport's top, as far as the
            // content allows.
            const float y = container.scroll.y + (nd.bounds.y - state.bounds.y);
            const float target = std::clamp(y, 0.0f, container.scroll_max.y);
            if (target != container.scroll.y) {
                state.offset.y = target;
                moved = true;
            }
            break;
        }
    }
    return moved;
}

namespace {

// What painting a node can touch, its subtree included.
Rect painted_area(const LayoutNode& nd) {
    return nd.ink.united(nd.bounds.intersected(nd.clip));
}

// Whether two nodes paint the same pixels of their own (children aside):
// the same place, look and content, whichever element carries them. A
// custom element paints from state of its own: the same one counts as
// unchanged (its view did not render it again), a new one as its own
// paints_like answers.
bool draws_same(const LayoutTree& before, const LayoutNode& a, const LayoutTree& after,
                const LayoutNode& b) {
    if (a.bounds != b.bounds || a.clip != b.clip || a.shown != b.shown || a.opacity != b.opacity ||
        a.overlay != b.overlay || !(*a.style == *b.style) ||
        !(before.text_styles[static_cast<std::size_t>(a.text_style)] ==
          after.text_styles[static_cast<std::size_t>(b.text_style)])) {
        return false;
    }
    const Element& x = *a.element;
    const Element& y = *b.element;
    if (&x == &y)
        return true;
    if (x.kind != y.kind)
        return false;
    switch (x.kind) {
        case Element::Kind::Text:
        case Element::Kind::Svg:
            return x.text == y.text;
        case Element::Kind::Image:
            return x.image == y.image;
        case Element::Kind::Custom:
            return x.custom == nullptr || y.custom == nullptr ? x.custom == y.custom
                                                              : y.custom->paints_like(*x.custom);
        default:
            return true;
    }
}

}  // namespace

Rect Surface::changed_region(const LayoutTree& before, const LayoutTree& after) const {
    // The trees are walked side by side from their roots. A node that
    // paints differently is repainted where it was and where it is, with
    // its subtree; a node whose children differ in number has them all
    // repainted. Whatever object drew a node does not matter: a root view
    // rendered again with an unchanged look repaints nothing.
    auto roots = [](const LayoutTree& t) {
        std::vector<int> out;
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            if (t.nodes[i].parent < 0)
                out.push_back(static_cast<int>(i));
        }
        return out;
    };
    const std::vector<int> was = roots(before), is = roots(after);
    if (was.size() != is.size())
        return {0, 0, viewport_.width, viewport_.height};
    Rect region;
    // A subtree repainted whole: its ink leaves out the overlays in it,
    // which are painted apart.
    auto repaint_subtree = [&region](const LayoutTree& t, int n) {
        region = region.united(painted_area(t.nodes[static_cast<std::size_t>(n)]));
        std::vector<int> inside{n};
        while (!inside.empty()) {
            const LayoutNode& nd = t.nodes[static_cast<std::size_t>(inside.back())];
            inside.pop_back();
            if (nd.overlay)
                region = region.united(painted_area(nd));
            inside.insert(inside.end(), nd.children.begin(), nd.children.end());
        }
    };
    std::vector<std::pair<int, int>> pending;
    for (std::size_t k = 0; k < was.size(); ++k) pending.emplace_back(was[k], is[k]);
    while (!pending.empty()) {
        const auto [i, j] = pending.back();
        pending.pop_back();
        const LayoutNode& a = before.nodes[static_cast<std::size_t>(i)];
        const LayoutNode& b = after.nodes[static_cast<std::size_t>(j)];
        if (!draws_same(before, a, after, b))
            region = region.united(painted_area(a)).united(painted_area(b));
        if (a.children.size() != b.children.size()) {
            for (int c : a.children) repaint_subtree(before, c);
            for (int c : b.children) repaint_subtree(after, c);
            continue;
        }
        for (std::size_t k = 0; k < a.children.size(); ++k)
            pending.emplace_back(a.children[k], b.children[k]);
    }
    return region;
}

bool Surface::relayout_notified_views(const LayoutInput& input, Rect& region) {
    // Each view laid out apart may leave styles behind in the layout; a
    // whole layout drops them.
    if (layout_.styles.size() + layout_.text_styles.size() > 2 * whole_layout_styles_ + 64)
        return false;
    const std::vector<View*> notified(dirty_views_.begin(), dirty_views_.end());
    std::vector<LayoutNode> replaced;
    for (View* view : notified) {
        const auto entry_at = views_.find(view);
        if (entry_at == views_.end())
            continue;  // not shown: nothing to lay out
        const auto& views = layout_.views;
        const auto first = std::find(views.begin(), views.end(), view);
        if (first == views.end() || std::find(first + 1, views.end(), view) != views.end())
            return false;
        ViewEntry& entry = entry_at->second;
        if (entry.rendered_frame != frame_) {
            // Cleared first: a notification during the render asks for one
            // more frame.
            dirty_views_.erase(view);
            if (entry.tree)
                retired_.push_back(std::move(entry.tree));
            entry.tree = render(*view);
            entry.rendered_frame = frame_;
            rendered_now_.insert(view);
        }
        entry.seen_frame = frame_;
        const int top = relayout_view(layout_, static_cast<int>(first - views.begin()), *entry.tree,
                                      input, replaced);
        if (top < 0)
            return false;
        last_laid_out_nodes_ += static_cast<int>(replaced.size());
        // Both runs of nodes are in pre-order: with the same number of
        // children everywhere they pair up one to one.
        for (std::size_t k = 0; k < replaced.size(); ++k) {
            const LayoutNode& was = replaced[k];
            const LayoutNode& is = layout_.nodes[static_cast<std::size_t>(top) + k];
            if (was.children.size() != is.children.size()) {
                region = region.united(painted_area(replaced.front()))
                             .united(painted_area(layout_.nodes[static_cast<std::size_t>(top)]));
                break;
            }
            if (!draws_same(layout_, was, layout_, is))
                region = region.united(painted_area(was)).united(painted_area(is));
        }
    }
    return true;
}

namespace {

// Whether the root element paints every pixel of `region` opaque, so that
// clearing it first would be wasted (a full pass over a large window).
bool root_covers(const LayoutTree& tree, const Rect& region) {
    if (tree.nodes.empty())
        return false;
    const LayoutNode& root = tree.nodes.front();
    const Style& s = *root.style;
    const auto* fill = std::get_if<Rgba>(&s.background);
    const bool square = s.radius.top_left.value == 0 && s.radius.top_right.value == 0 &&
                        s.radius.bottom_right.value == 0 && s.radius.bottom_left.value == 0;
    const Rect& b = root.bounds;
    return root.shown && fill != nullptr && fill->a() == 255 && s.opacity >= 1 && square &&
           b.x <= region.x && b.y <= region.y && b.right() >= region.right() &&
           b.bottom() >= region.bottom();
}

// With WALKORA_PAINT_TRACE set in the environment, every paint writes
// "paint-trace <logical pixels>" to the standard error: the tracking
// benchmark counts a running program's repaints and their area with it.
bool paint_trace() {
    static const bool on =
        std::getenv("WALKORA_PAINT_TRACE") != nullptr;  // NOLINT(concurrency-mt-unsafe)
    return on;
}

}  // namespace

void Surface::paint(QPainter& painter, const Rect& region) {
    if (paint_trace()) {
        const Rect shown = region.intersected({0, 0, viewport_.width, viewport_.height});
        fmt::print(stderr, "paint-trace {}\n", std::lround(shown.width * shown.height));
        std::fflush(stderr);
    }
    if (!root_covers(layout_, region)) {
        painter.save();
        const QRectF r(region.x, region.y, region.width, region.height);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(
            r, QColor(clear_color_.r(), clear_color_.g(), clear_color_.b(), clear_color_.a()));
        painter.restore();
    }
    paint_tree(painter, layout_, region, cache_);
    const bool whole_window = region.x <= 0 && region.y <= 0 && region.right() >= viewport_.width &&
                              region.bottom() >= viewport_.height;
    cache_.end_frame(whole_window);
}

void Surface::frame_done() {
    auto tasks = std::move(after_frame_);
    after_frame_.clear();
    for (auto& task : tasks) task();
    auto views = std::move(next_frame_);
    next_frame_.clear();
    for (View* v : views) {
        if (v == root_.get() || views_.contains(v))
            notify(*v);
    }
}

}  // namespace ui
