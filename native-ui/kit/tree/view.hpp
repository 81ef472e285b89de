// Views: objects that render an element tree. A window has one root view;
// child views are placed in a tree with ui::view(...) and can redraw alone
// (the session clock, the text fields) without the root rendering again.
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "native-core/base/clock.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace ui {

class FocusHandle;
class Input;
class Surface;
class Window;

// What a render function may ask of the window while it renders.
class RenderContext {
  public:
    RenderContext(Surface& surface, View& view) : surface_(surface), view_(view) {}

    // The window's content size in logical pixels.
    Size viewport() const;
    float scale_factor() const;
    // The window's appearance (dark or light) in force.
    bool dark() const;
    base::MonoTime now() const;
    // Renders the view that is rendering now once more after this frame.
    void redraw_next_frame();
    // Runs `task` after this frame has been painted, on the UI thread.
    void after_frame(std::function<void()> task);
    // The window's focus, for views that draw it themselves (a field's
    // border) or move it while rendering (a requested focus).
    bool is_focused(const FocusHandle& handle) const;
    void focus(const FocusHandle& handle);
    // Focus, keys, pointer and scrolling of the window.
    Input& input();
    // The window that shows the view; nothing for a surface drawn without
    // one (tests, benchmarks).
    Window* window() const;

  private:
    Surface& surface_;
    View& view_;
};

class View {
  public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    virtual ~View();

    virtual Element render(RenderContext& cx) = 0;

    // Asks the window that shows this view to render it again on the next
    // frame. Only this view renders; its parent keeps its last tree. Does
    // nothing while the view is not shown.
    void notify();
    // How many times the view was notified; a view whose state changes
    // only with a notification looks the same while this number holds.
    std::uint64_t notifications() const { return notifications_; }

    // Expires when this view is destroyed; callbacks that may outlive the
    // view check it before they touch it (see listener.hpp).
    std::weak_ptr<const void> lifetime() const { return lifetime_; }

  private:
    friend class Surface;
    Surface* surface_ = nullptr;
    std::uint64_t notifications_ = 0;
    std::shared_ptr<const void> lifetime_ = std::make_shared<const bool>(true);
};

}  // namespace ui
