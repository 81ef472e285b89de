// Scroll handles and anchors. A view keeps a ScrollHandle for a scrolling
// container (Element::track_scroll) to read and set its position; the
// layout clamps the position to the content and records the container's
// viewport. A ScrollAnchor marks an element inside that container
// (Element::scroll_anchor); scroll_into_view brings the element's top to
// the top of the viewport on the next frame. Setting a position or asking
// for an anchor makes the window that shows the container lay out again.
// UI thread only.
#pragma once

#include <functional>
#include <memory>

#include "native-ui/kit/geometry.hpp"

namespace ui {

class ScrollAnchor;

class ScrollHandle {
  public:
    ScrollHandle();

    // How far the content is moved up and left (never negative).
    Point offset() const { return state_->offset; }
    // Takes effect at the next layout, clamped to the content.
    void set_offset(Point offset) const;
    void scroll_to_top() const;
    // The largest offset the content allows, as of the last layout.
    Point max_offset() const { return state_->max_offset; }
    // The container's viewport (inside its borders) in window coordinates,
    // as of the last layout.
    Rect bounds() const { return state_->bounds; }

    friend bool operator==(const ScrollHandle& a, const ScrollHandle& b) {
        return a.state_ == b.state_;
    }

    struct State {
        Point offset;
        Point max_offset;
        Rect bounds;
        // The anchor to bring into view at the next frame.
        std::weak_ptr<const void> pending_anchor;
        // Asks the window that laid the container out last for a layout.
        std::weak_ptr<const std::function<void()>> relayout;
    };
    const std::shared_ptr<State>& state() const { return state_; }

  private:
    std::shared_ptr<State> state_;
};

class ScrollAnchor {
  public:
    explicit ScrollAnchor(ScrollHandle handle);

    // On the next frame, scrolls the handle's container so that the
    // anchored element's top is at the top of the viewport (as far as the
    // content allows). Nothing happens when that frame does not draw the
    // element.
    void scroll_into_view() const;
    const ScrollHandle& handle() const { return handle_; }
    // The anchored element's box at the last layout.
    Rect bounds() const { return state_->bounds; }

    struct State {
        Rect bounds;
    };
    const std::shared_ptr<State>& state() const { return state_; }

  private:
    ScrollHandle handle_;
    std::shared_ptr<State> state_;
};

}  // namespace ui
