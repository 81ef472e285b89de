// The remembered placements of the main window.
//
// This is the minimal form start-up loads: it remembers nothing and saves
// successfully. The window-placement subsystem replaces it with the rows of
// the local settings table and the persist task. Shared across threads; one
// lock, the state mutex.
#pragma once

#include <memory>

#include "app_channels.hpp"
#include "base/result.hpp"
#include "services/services.hpp"

namespace window_memory {

class WindowMemory {
  public:
    explicit WindowMemory(std::shared_ptr<local_store::LocalStore> store)
        : store_(std::move(store)) {}

  private:
    std::shared_ptr<local_store::LocalStore> store_;
};

// Reads the remembered placements (none here) and starts the persist task.
std::shared_ptr<WindowMemory> load(const std::shared_ptr<local_store::LocalStore>& store,
                                   const rt::Handle& runtime);

// Writes the changed placements; the error is the sentence start-up prints.
base::Status save(WindowMemory& memory);

}  // namespace window_memory
