/*
 * Serves a process list out of a map that the test edits, so process starts, exits and pid reuse
 * happen on demand. Nothing here locks, so a caller must not edit the map while another thread
 * reads it.
 */
#include "support/scripted_processes.hpp"

namespace test_support {

void ScriptedProcesses::start(std::uint32_t pid, const std::filesystem::path& path,
                              std::uint64_t start_time) {
    const std::string name = path.filename().native();
    // Linux keeps at most 15 bytes of a command name, so 'longer-game-name' (16) becomes
    // 'longer-game-nam', while the executable link keeps the whole name.
    start(pid, ScriptedProcess{.command_name = name.substr(0, 15),
                               .start_time = start_time,
                               .executable = platform::ExecutableLink{name, path}});
}

int ScriptedProcesses::executable_reads(std::uint32_t pid) const {
    const auto found = executable_reads_.find(pid);
    return found == executable_reads_.end() ? 0 : found->second;
}

std::vector<std::uint32_t> ScriptedProcesses::running_pids() {
    std::vector<std::uint32_t> pids;
    pids.reserve(processes_.size());
    for (const auto& [pid, process] : processes_) pids.push_back(pid);
    return pids;
}

std::optional<platform::ProcessStatus> ScriptedProcesses::status(std::uint32_t pid) {
    const auto found = processes_.find(pid);
    if (found == processes_.end())
        return std::nullopt;
    return platform::ProcessStatus{.command_name = found->second.command_name,
                                   .start_time = found->second.start_time};
}

std::optional<platform::ExecutableLink> ScriptedProcesses::executable(std::uint32_t pid) {
    // Counted before the lookup, so a read of a pid that has ended counts too.
    ++executable_reads_[pid];
    const auto found = processes_.find(pid);
    if (found == processes_.end())
        return std::nullopt;
    return found->second.executable;
}

}  // namespace test_support
