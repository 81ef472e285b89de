/*
 * Builds a memory that only holds the store, and reports every save as successful without writing
 * anything.
 */
#include "window_memory.hpp"

namespace window_memory {

std::shared_ptr<WindowMemory> load(const std::shared_ptr<local_store::LocalStore>& store,
                                   const rt::Handle& /*runtime*/) {
    return std::make_shared<WindowMemory>(store);
}

base::Status save(WindowMemory& /*memory*/) {
    return base::ok();
}

}  // namespace window_memory
