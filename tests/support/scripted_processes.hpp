// The test form of the process list's source: processes that a test starts,
// ends, renames and hands pids over between, and a count of executable
// reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "native-core/platform/process_list.hpp"

namespace test_support {

struct ScriptedProcess {
    std::string command_name;
    std::uint64_t start_time = 0;
    // Nothing: the executable cannot be read at all.
    std::optional<platform::ExecutableLink> executable;
};

class ScriptedProcesses final : public platform::ProcessSource {
  public:
    // Starts a process, or replaces the one under `pid` (pid reuse).
    void start(std::uint32_t pid, ScriptedProcess process) { processes_[pid] = std::move(process); }
    // A process whose executable is `path`, named by its file name.
    void start(std::uint32_t pid, const std::filesystem::path& path, std::uint64_t start_time);
    void exit(std::uint32_t pid) { processes_.erase(pid); }
    ScriptedProcess& at(std::uint32_t pid) { return processes_.at(pid); }

    // How often the executable of `pid` was read.
    int executable_reads(std::uint32_t pid) const;

    std::vector<std::uint32_t> running_pids() override;
    std::optional<platform::ProcessStatus> status(std::uint32_t pid) override;
    std::optional<platform::ExecutableLink> executable(std::uint32_t pid) override;

  private:
    std::map<std::uint32_t, ScriptedProcess> processes_;
    std::map<std::uint32_t, int> executable_reads_;
};

}  // namespace test_support
