// The process list of this system, read from /proc: the short name and the
// start time from /proc/<pid>/stat, the executable from the /proc/<pid>/exe
// link, or for a Wine loader the Windows program it runs (wine_program.hpp).
// Files are read through plain descriptors: a process that exits while it
// is read is simply gone, never an error, and so is one that has exited
// but is not yet reaped by its parent.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "native-core/base/files/fd.hpp"
#include "native-core/base/files/small_file.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/platform/wine_program.hpp"

namespace platform {

namespace {

// The kernel marks the link of an executable whose file is gone this way.
constexpr std::string_view deleted_suffix = " (deleted)";

// Nothing past this is a path we could use.
constexpr std::size_t max_link_bytes = 65536;

// One line of a few hundred bytes; the name in it is at most 64.
constexpr std::size_t max_stat_bytes = 4096;
// Its interrupt lines grow with the number of processors and devices.
constexpr std::size_t max_system_stat_bytes = 4194304;

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The boot time in seconds since 1970, read once: it does not change while
// the system runs.
std::optional<std::uint64_t> boot_time() {
    static const std::optional<std::uint64_t> cached = []() -> std::optional<std::uint64_t> {
        const auto text = base::read_small_file("/proc/stat", max_system_stat_bytes);
        if (!text)
            return std::nullopt;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (line.starts_with("btime "))
                return parse_u64(line.substr(6));
        }
        return std::nullopt;
    }();
    return cached;
}

// The stat files of the processes asked about last, kept open: a tracked
// game is looked at every few seconds, and reading its kept file again is
// one system call where opening it afresh takes five. A read of a file
// whose process has gone fails; the file is closed and the pid opened
// afresh, which finds the process that may have taken the pid since. Only
// a few are kept, so a look at every process leaves no descriptors behind.
class StatFiles {
  public:
    std::optional<std::string> read(std::uint32_t pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto kept = std::find_if(open_.begin(), open_.end(),
                                       [pid](const auto& entry) { return entry.first == pid; });
        if (kept != open_.end()) {
            auto text = read_whole(kept->second.get());
            base::UniqueFd fd = std::move(kept->second);
            open_.erase(kept);
            if (text) {
                open_.emplace_back(pid, std::move(fd));  // the most recent last
                return text;
            }
        }
        const std::string path = "/proc/" + std::to_string(pid) + "/stat";
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd.valid())
            return std::nullopt;
        auto text = read_whole(fd.get());
        if (!text)
            return std::nullopt;
        if (open_.size() >= kKeptProcessFiles)
            open_.erase(open_.begin());
        open_.emplace_back(pid, std::move(fd));
        return text;
    }

  private:
    // The kernel writes the whole line at once; one that fills the buffer
    // is not a stat line.
    static std::optional<std::string> read_whole(int fd) {
        std::string text(max_stat_bytes, '\0');
        ssize_t length = -1;
        do {
            length = ::pread(fd, text.data(), text.size(), 0);
        } while (length < 0 && errno == EINTR);
        if (length <= 0 || static_cast<std::size_t>(length) >= text.size())
            return std::nullopt;
        text.resize(static_cast<std::size_t>(length));
        return text;
    }

    std::mutex mutex_;
    std::vector<std::pair<std::uint32_t, base::UniqueFd>> open_;
};

class SystemProcessSource final : public ProcessSource {
  public:
    std::vector<std::uint32_t> running_pids() override {
        std::vector<std::uint32_t> pids;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr)
            return pids;
        // The stream is this call's own; readdir is safe on it.
        while (const dirent* entry = ::readdir(proc)) {  // NOLINT(concurrency-mt-unsafe)
            const std::string_view name = entry->d_name;
            const auto pid = parse_u64(name);
            if (pid && *pid > 0 && *pid <= UINT32_MAX)
                pids.push_back(static_cast<std::uint32_t>(*pid));
        }
        ::closedir(proc);
        return pids;
    }

    std::optional<ProcessStatus> status(std::uint32_t pid) override {
        const auto text = stat_files_.read(pid);
        if (!text)
            return std::nullopt;
        // "pid (name) state ppid ...": the name may hold blanks and
        // parentheses of its own, so it ends at the last ")".
        const std::size_t open = text->find('(');
        const std::size_t close = text->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            return std::nullopt;
        ProcessStatus status;
        status.command_name = text->substr(open + 1, close - open - 1);

        // After the name: the state is the first field, the number of
        // threads the eighteenth, the start time in clock ticks since boot
        // the twentieth.
        std::string_view rest = std::string_view(*text).substr(close + 1);
        constexpr int state_field = 0;
        constexpr int threads_field = 17;
        constexpr int start_time_field = 19;
        std::string_view state;
        std::optional<std::uint64_t> threads;
        std::optional<std::uint64_t> ticks;
        for (int field = -1; field < start_time_field && !rest.empty();) {
            const std::size_t begin = rest.find_first_not_of(' ');
            if (begin == std::string_view::npos)
                break;
            rest.remove_prefix(begin);
            const std::size_t end = std::min(rest.find(' '), rest.size());
            const std::string_view value = rest.substr(0, end);
            ++field;
            if (field == state_field)
                state = value;
            else if (field == threads_field)
                threads = parse_u64(value);
            else if (field == start_time_field)
                ticks = parse_u64(value);
            rest.remove_prefix(end);
        }
        // A process that has ended stays a zombie (Z, or X on its way out)
        // until its parent collects it: its windows are gone and it runs no
        // more, so it is gone here too. The state is that of the first
        // thread, which also reads so when only that thread has ended and
        // the others run on: such a process still runs.
        if ((state == "Z" || state == "X") && threads.value_or(0) <= 1)
            return std::nullopt;
        const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
        const auto boot = boot_time();
        if (ticks && boot && ticks_per_second > 0)
            status.start_time = *boot + *ticks / static_cast<std::uint64_t>(ticks_per_second);
        return status;
    }

    std::optional<ExecutableLink> executable(std::uint32_t pid) override {
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        std::string target(4096, '\0');
        for (;;) {
            const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
            if (length < 0)
                return std::nullopt;
            if (static_cast<std::size_t>(length) < target.size()) {
                target.resize(static_cast<std::size_t>(length));
                break;
            }
            if (target.size() >= max_link_bytes)
                return std::nullopt;
            target.resize(target.size() * 2);
        }
        if (target.empty() || target.front() != '/')
            return std::nullopt;

        ExecutableLink result;
        result.path = std::filesystem::path(target);
        // A file deleted or replaced while the program runs (a game updated
        // in place) keeps its name; its path is unknown. A file whose name
        // really ends so still has links.
        if (target.ends_with(deleted_suffix)) {
            struct stat info {};
            if (::stat(link.c_str(), &info) != 0 || info.st_nlink == 0) {
                target.resize(target.size() - deleted_suffix.size());
                result.path.reset();
            }
        }
        result.file_name = target.substr(target.rfind('/') + 1);
        // A Windows program under Wine is the program, not the loader;
        // when it cannot be told, the loader stays.
        if (result.path && is_wine_loader(result.file_name)) {
            WineProgram program = wine_program(pid);
            if (program.file) {
                result.file_name = program.file->filename().native();
                result.path = std::move(program.file);
            } else if (program.starting) {
                result.path.reset();  // unknown for now: read again at the next refresh
            }
        }
        return result;
    }

  private:
    StatFiles stat_files_;
};

}  // namespace

ProcessSource& system_process_source() {
    static SystemProcessSource source;
    return source;
}

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace platform
