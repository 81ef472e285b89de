// Focus handles: what keyboard focus can rest on. A view keeps a handle for
// as long as its control lives and hands it to the element that draws the
// control (Element::track_focus); copies of a handle are the same focus
// target. A handle says whether Tab stops on it and where (tab index; a
// negative index leaves it out of the Tab order). Elements may also be made
// focusable with a handle the window keeps by element id
// (Element::focusable). The window's Input decides which handle is focused.
// UI thread only.
#pragma once

#include <cstdint>
#include <memory>

namespace ui {

class FocusHandle {
  public:
    // A new focus target: no tab stop, tab index 0.
    FocusHandle();

    std::uint64_t id() const { return state_->id; }
    bool tab_stop() const { return state_->tab_stop; }
    int tab_index() const { return state_->tab_index; }
    // Both setters change every copy of the handle.
    FocusHandle& tab_stop(bool stop) {
        state_->tab_stop = stop;
        return *this;
    }
    FocusHandle& tab_index(int index) {
        state_->tab_index = index;
        return *this;
    }

    friend bool operator==(const FocusHandle& a, const FocusHandle& b) { return a.id() == b.id(); }

  private:
    struct State {
        std::uint64_t id = 0;
        bool tab_stop = false;
        int tab_index = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace ui
