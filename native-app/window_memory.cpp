#include "window_memory.hpp"

namespace window_memory {

std::shared_ptr<WindowMemory> load(const std::shared_ptr<services::Services>& shared,
                                   const rt::Handle& /*runtime*/) {
    return std::make_shared<WindowMemory>(shared);
}

base::Status save(WindowMemory& /*memory*/) {
    return base::ok();
}

}  // namespace window_memory
