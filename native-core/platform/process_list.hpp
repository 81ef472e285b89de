// The process list: a snapshot of running processes with, for each, its
// pid, image name, executable path (when known) and start time. Executable
// metadata, the session tracker and the presentation batch read it.
//
// A `ProcessList` starts empty and is refreshed either for a list of pids
// or for every process. A refresh drops processes that have exited, also
// those their parent has not collected yet (zombies), and reads a
// process's executable path only while it is unknown. A pid that
// the system has handed to another program (a different start time or
// name) is taken as a new process, so the old program's path never sticks
// to it.
//
// Below the list sits a `ProcessSource`: the system's form reads /proc
// (`system_process_source`; a Wine loader process is described as the
// Windows program it runs, see wine_program.hpp), tests script processes,
// exits and pid reuse (tests/support/scripted_processes.hpp).
//
// Threads: reading /proc is blocking work for the blocking pool. A list
// belongs to one owner at a time and takes no locks; the system source
// holds only the boot time it reads once (a function-local static) and its
// kept files, behind a mutex of its own held for one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    // The executable's file name, or the kernel's short command name when
    // the executable cannot be read; UTF-8, with U+FFFD for bytes that are
    // not.
    std::string name;
    std::optional<std::filesystem::path> executable;  // unknown: nothing
    std::uint64_t start_time = 0;  // seconds since 1970-01-01 UTC; 0 when unknown

    friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// What the system tells of one process, in its own bytes.
struct ProcessStatus {
    std::string command_name;      // the short name, when the executable cannot be read
    std::uint64_t start_time = 0;  // seconds since 1970-01-01 UTC; 0 when unknown
};

struct ExecutableLink {
    std::string file_name;  // the executable's file name, as bytes
    // Nothing when the file is gone (deleted or replaced while the process
    // runs): the name stays, the path is unknown.
    std::optional<std::filesystem::path> path;
};

class ProcessSource {
  public:
    virtual ~ProcessSource() = default;
    virtual std::vector<std::uint32_t> running_pids() = 0;
    // Nothing when the process has exited (or never existed), also when its
    // parent has not collected it yet.
    virtual std::optional<ProcessStatus> status(std::uint32_t pid) = 0;
    // Nothing when the executable cannot be read (another user's process,
    // a kernel thread, an exit meanwhile).
    virtual std::optional<ExecutableLink> executable(std::uint32_t pid) = 0;
};

class ProcessList {
  public:
    explicit ProcessList(ProcessSource& source) : source_(&source) {}

    // Brings the given pids up to date: an exited one is dropped, a new one
    // added; other processes in the list stay as they are.
    void refresh(std::span<const std::uint32_t> pids);
    // Brings every running process up to date and drops every exited one.
    void refresh_all();

    const ProcessInfo* find(std::uint32_t pid) const;
    // Every process in the list, by pid.
    const std::map<std::uint32_t, ProcessInfo>& processes() const { return processes_; }

  private:
    void refresh_one(std::uint32_t pid);

    ProcessSource* source_;
    std::map<std::uint32_t, ProcessInfo> processes_;
    std::map<std::uint32_t, std::string> command_names_;  // as last seen, to notice a new program
};

// The processes of this system, read from /proc. A process that has
// exited but is not yet reaped by its parent is gone. The source keeps the
// files of the last kKeptProcessFiles processes it read open, so that a
// game read at every tick costs one system call; a look at every process
// leaves no more descriptors behind than these.
ProcessSource& system_process_source();
inline constexpr std::size_t kKeptProcessFiles = 16;

// This program's own pid.
std::uint32_t current_pid();

}  // namespace platform
