#include "native-core/platform/known_folders.hpp"

namespace platform {
namespace {

// Linux has no ProgramData: launchers that keep their records there are not
// installed on this system.
class SystemKnownFolders final : public KnownFolders {
  public:
    std::optional<std::filesystem::path> program_data() override { return std::nullopt; }
};

}  // namespace

KnownFolders& system_known_folders() {
    static SystemKnownFolders folders;
    return folders;
}

}  // namespace platform
