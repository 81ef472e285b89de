// The Windows known folder ProgramData, where the Epic Games launcher keeps
// its manifests and the Riot Client its installation records.
//
// This system has no such folder: the system form answers nothing, so what
// lives there contributes nothing. Tests hand a temporary folder
// (tests/support/temp_known_folders.hpp).
//
// Any thread; no state.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

class KnownFolders {
  public:
    virtual ~KnownFolders() = default;
    // The ProgramData folder, or nothing when the system has none.
    virtual std::optional<std::filesystem::path> program_data() = 0;
};

// The known folders of this system.
KnownFolders& system_known_folders();

}  // namespace platform
