/*
 * Changes scroll state that copies of a handle share, then asks the window for a new layout.
 */
#include "native-ui/kit/tree/scroll.hpp"

#include <algorithm>

namespace ui {
namespace {

void ask_for_layout(const ScrollHandle::State& state) {
    // No window may have laid the container out yet; the state is still kept.
    if (auto relayout = state.relayout.lock())
        (*relayout)();
}

}  // namespace

ScrollHandle::ScrollHandle() : state_(std::make_shared<State>()) {}

void ScrollHandle::set_offset(Point offset) const {
    state_->offset = {std::max(0.0f, offset.x), std::max(0.0f, offset.y)};
    ask_for_layout(*state_);
}

void ScrollHandle::scroll_to_top() const {
    set_offset({state_->offset.x, 0});
}

ScrollAnchor::ScrollAnchor(ScrollHandle handle)
    : handle_(std::move(handle)), state_(std::make_shared<State>()) {}

void ScrollAnchor::scroll_into_view() const {
    // One slot per container, so the latest request wins.
    handle_.state()->pending_anchor = state_;
    ask_for_layout(*handle_.state());
}

}  // namespace ui
