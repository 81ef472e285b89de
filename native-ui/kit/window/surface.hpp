// The frame engine of one window: renders the root view and its child
// views, lays the tree out, keeps animations by id, works out which part of
// the window changed, and paints that part. The window host drives it; tests
// and benchmarks drive it directly against an image. A frame is
// prepare() (render and layout), paint() over the changed region, then
// frame_done(). A child view that notifies renders alone. Whatever rendered,
// the changed region is where the new layout paints differently from the
// last one (compared by place, look and content, not by which element
// object draws it), so a redraw repaints no more than what changed. A
// frame in which only child views rendered lays out only those views when
// they keep their place and size (a clock's digits), and the whole tree
// otherwise. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-ui/kit/layout/layout.hpp"
#include "native-ui/kit/paint/paint.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"

class QPainter;

namespace ui {

class Input;

class Surface {
  public:
    explicit Surface(std::shared_ptr<View> root, const base::Clock& clock = base::system_clock());
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // Gives a surface made without a root view its root view; a surface
    // shows one root view for its whole life.
    void set_root(std::shared_ptr<View> root);

    // The content size in logical pixels and the device pixels per logical
    // pixel. A change renders the root view again.
    void set_viewport(Size size, float scale_factor);
    Size viewport() const { return viewport_; }
    float scale_factor() const { return scale_; }
    // The appearance views see through RenderContext::dark.
    void set_dark(bool dark);
    bool dark() const { return dark_; }
    // Text properties at the root before any element sets them (default: the
    // system UI font at 16 px, weight 400, black).
    void set_root_text(ResolvedTextStyle style);
    // What the window shows where no element paints.
    void set_clear_color(Rgba color) { clear_color_ = color; }
    // Called whenever the surface wants a frame: a view was notified, an
    // animation moved, a redraw was asked for the next frame.
    void set_frame_request(std::function<void()> request) { frame_request_ = std::move(request); }

    // Renders the root view and every child view on the next frame.
    void redraw();
    // Renders `view` alone on the next frame (View::notify lands here).
    void notify(View& view);
    // Renders the root view once more after the coming frame is painted.
    void redraw_after_frame() { next_frame_.push_back(root_.get()); }
    // Lays the tree out again on the next frame so running animations move.
    void animation_frame();
    // Lays the tree out again on the next frame (a scroll position moved).
    void relayout();
    // Lays the tree out again on the next frame with the interaction looks
    // of the elements under `keys` changed.
    void restyle(std::vector<std::string> keys);

    // Asks for the frame that prepare() put off because listeners or
    // observers were running in the current tree.
    void run_deferred_frame();

    // Focus, keys, pointer and text input of this surface's window.
    Input& input() { return *input_; }
    const Input& input() const { return *input_; }

    // Brings the frame up to date and answers the window region to paint
    // again; nothing when nothing changed, and then the frame counts as
    // done (frame_done() has run).
    std::optional<Rect> prepare();
    // Paints `region` (window coordinates) of the current frame.
    void paint(QPainter& painter, const Rect& region);
    // After the frame is on screen: runs after-frame tasks and the redraws
    // asked for the next frame.
    void frame_done();

    bool frame_pending() const;
    // Counts layouts; a new number means a new tree.
    std::uint64_t frame_number() const { return frame_; }
    // An animation has not finished; the host keeps a frame timer running.
    bool animating() const { return animating_; }
    const LayoutTree& layout() const { return layout_; }
    std::optional<Rect> bounds_of(std::string_view id) const { return layout_.bounds_of(id); }
    // Shows `content` as an overlay near `at` (a tooltip); nothing hides it.
    void set_tooltip(std::optional<Element> content, Point at);
    // How many child views rendered in the last prepare (for tests).
    int last_rendered_views() const { return last_rendered_views_; }
    // How many nodes the last prepare laid out (for tests).
    int last_laid_out_nodes() const { return last_laid_out_nodes_; }

  private:
    friend class RenderContext;
    friend class View;

    struct ViewEntry {
        std::shared_ptr<View> view;
        std::unique_ptr<Element> tree;
        std::uint64_t seen_frame = 0;
        std::uint64_t rendered_frame = 0;
    };
    struct AnimationState {
        base::MonoTime start;
        std::uint64_t seen_frame = 0;
    };

    std::unique_ptr<Element> render(View& view);
    // Scrolls the containers whose anchor asked to be brought into view;
    // answers whether one moved.
    static bool apply_scroll_anchors(const LayoutTree& tree);
    const Element* expand(const std::shared_ptr<View>& view);
    float progress(const AnimationSpec& spec);
    void request_frame();
    Rect changed_region(const LayoutTree& before, const LayoutTree& after) const;
    // Renders the notified views and lays each out again in place of its
    // old nodes, adding what they paint differently to `region`; false
    // when one cannot be laid out apart and the whole tree must be.
    bool relayout_notified_views(const LayoutInput& input, Rect& region);

    std::shared_ptr<View> root_;
    const base::Clock& clock_;
    std::unique_ptr<Element> root_tree_;
    std::unordered_map<View*, ViewEntry> views_;
    std::unordered_set<View*> dirty_views_;
    std::unordered_set<const View*> rendered_now_;
    // Animations that moved in this frame.
    std::unordered_set<std::string> running_now_;
    std::vector<std::unique_ptr<Element>> retired_;
    std::unique_ptr<Input> input_;
    std::shared_ptr<const std::function<void()>> relayout_hook_;
    std::unordered_map<std::string, AnimationState> animations_;
    std::vector<View*> next_frame_;
    std::vector<std::function<void()>> after_frame_;
    std::function<void()> frame_request_;
    std::unique_ptr<Element> tooltip_;
    LayoutTree layout_;
    PaintCache cache_;
    ResolvedTextStyle root_text_;
    Size viewport_;
    float scale_ = 1;
    Rgba clear_color_ = kWhite;
    std::uint64_t frame_ = 0;
    bool dark_ = false;
    bool root_dirty_ = true;
    bool relayout_ = false;
    bool full_paint_ = true;
    bool animating_ = false;
    bool frame_requested_ = false;
    bool full_frame_now_ = false;
    bool preparing_ = false;
    bool frame_deferred_ = false;
    int last_rendered_views_ = 0;
    int last_laid_out_nodes_ = 0;
    // Styles the layout held after its last whole layout; views laid out
    // apart add theirs, and a whole layout starts afresh once they pile up.
    std::size_t whole_layout_styles_ = 0;
};

}  // namespace ui
