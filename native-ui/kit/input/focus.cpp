#include "native-ui/kit/input/focus.hpp"

namespace ui {

FocusHandle::FocusHandle() : state_(std::make_shared<State>()) {
    // Handles are made and compared on the UI thread only.
    static std::uint64_t next = 1;
    state_->id = next++;
}

}  // namespace ui
