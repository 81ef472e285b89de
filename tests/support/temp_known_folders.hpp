// Known folders for tests: ProgramData is a folder inside a temporary
// folder of the test, or missing altogether.
#pragma once

#include <filesystem>
#include <optional>

#include "native-core/platform/known_folders.hpp"

namespace test_support {

class TempKnownFolders final : public platform::KnownFolders {
  public:
    // Nothing: the system has no ProgramData.
    TempKnownFolders() = default;
    explicit TempKnownFolders(std::filesystem::path program_data)
        : program_data_(std::move(program_data)) {}

    std::optional<std::filesystem::path> program_data() override { return program_data_; }

  private:
    std::optional<std::filesystem::path> program_data_;
};

}  // namespace test_support
