// A staged installer stand-in, an installation registered for it, a
// private runtime folder and the environment of the hand-off, for the tests
// that start the compiled installer stand-in.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "native-app/platform/installer_launcher.hpp"
#include "native-app/update_install/update_install.hpp"
#include "native-core/base/bytes.hpp"
#include "support/memory_registry.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace handoff_fixture {

namespace fs = std::filesystem;
using platform::RegistryHive;
using platform::RegistryView;

// The compiled installer stand-in, built next to the tests.
inline std::string fake_installer() {
    return test_support::binary_dir() + "/tests/walkora_fake_installer";
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::u16string widen(std::string_view text) {
    return std::u16string(text.begin(), text.end());  // the tests' paths are ASCII
}

// Waits for the child's end without collecting it.
inline void wait_for_end(pid_t pid) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// Collects the child.
inline void reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// How long a test lets the stand-in take to start, watch its signals or
// end. Only a failure waits this long.
inline constexpr std::chrono::seconds kInstallerBound{60};

// Whether `pid` holds a descriptor of a file whose name ends with `suffix`.
inline bool holds_file(pid_t pid, std::string_view suffix) {
    std::error_code error;
    fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry->path(), unreadable).string().ends_with(suffix))
            return true;
    }
    return false;
}

// The system's launcher, which keeps the id of each installer it starts so
// that a test can wait for that installer's end. A start returns once the
// stand-in holds its signals (or has ended): the ready deadline then runs
// while the installer watches, never while a loaded machine is still
// starting it, so a short deadline that lapses always ends in a
// cancellation the installer sees.
class WatchedLauncher final : public platform::InstallerLauncher {
  public:
    base::Result<platform::StartedInstaller> start(int program,
                                                   std::span<const std::string> argv) override {
        auto started = platform::system_installer_launcher().start(program, argv);
        if (!started)
            return started;
        {
            std::lock_guard lock(mutex_);
            last_ = started->pid;
        }
        const auto give_up = std::chrono::steady_clock::now() + kInstallerBound;
        pollfd ended{started->process.get(), POLLIN, 0};
        while (!holds_file(started->pid, ".Cancellation") && ::poll(&ended, 1, 0) == 0 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return started;
    }

    // The installer started last; -1 before the first.
    pid_t last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    std::mutex mutex_;
    pid_t last_ = -1;
};

// A launcher that stays blocked, as an elevation prompt left open would,
// until the watchdog has spoken; or one that fails at once.
class PromptLauncher final : public platform::InstallerLauncher {
  public:
    bool fail = false;
    std::mutex mutex;
    std::condition_variable cv;
    bool watchdog_spoke = false;

    void speak() {
        std::lock_guard lock(mutex);
        watchdog_spoke = true;
        cv.notify_all();
    }
    base::Result<platform::StartedInstaller> start(int program,
                                                   std::span<const std::string> argv) override {
        if (fail)
            return base::fail(std::string(platform::kInstallerNotStarted));
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return watchdog_spoke; });
        return platform::system_installer_launcher().start(program, argv);
    }
};

class HandoffFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app_);
        write_text(app_ / "walkora", "program");
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        fs::create_directories(staged_.path.parent_path());
        fs::copy_file(fake_installer(), staged_.path);
        const std::string bytes = read_text(staged_.path);
        staged_.version = "0.1.12";
        staged_.artifact_length = bytes.size();
        staged_.artifact_sha256 = base::sha256(bytes);
        staged_.expires_at_ms = UINT64_MAX;
        register_installation(app_.string());

        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::setenv("FAKE_INSTALLER_LOG", log_.c_str(), 1);
        mode("ready");

        env_.registry = &registry_;
        env_.launcher = &launcher_;
        env_.ready_deadline = kInstallerBound;
        // A start that waits for the stand-in is no elevation prompt.
        env_.prompt_watchdog = 2 * kInstallerBound;
        env_.running_executable = app_ / "walkora";
        env_.runtime_folder = runtime_;
        env_.on_slow_prompt = [this] { ++slow_prompts_; };
    }

    void mode(const char* value) { ::setenv("FAKE_INSTALLER_MODE", value, 1); }

    void set(std::string_view key, std::string_view name, std::string_view value) {
        registry_.set_string(RegistryHive::current_user, RegistryView::default_view, key, name,
                             widen(value));
    }
    void register_installation(const std::string& location) {
        set(update_install::kAppKey, "InstallLocation", location);
        set(update_install::kUninstallKey, "InstallLocation", location);
        set(update_install::kUninstallKey, "UninstallString", "\"" + location + "/Uninstall.exe\"");
        set(update_install::kUninstallKey, "DisplayVersion", "0.1.11");
    }

    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        std::istringstream in(read_text(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // What the installer started last finally saw: the last line of its log
    // once it has ended ("permission", "cancellation", ...). The stand-in
    // gives up by itself after a minute, so this wait is bounded.
    std::string installer_outcome() {
        const pid_t pid = launcher_.last();
        if (pid <= 0)
            return "(no installer)";
        wait_for_end(pid);
        reap(pid);
        const auto lines = log_lines();
        return lines.empty() ? "(nothing)" : lines.back();
    }

    // One of a hand-off's signals as the installer watches it: through a
    // descriptor of its own, which outlives the folder.
    static base::UniqueFd watch(const update_install::InstallerHandoff& handoff,
                                std::string_view which) {
        const fs::path path =
            handoff.folder() / ("Walkora.Update." + handoff.id() + "." + std::string(which));
        return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    static bool is_set(const base::UniqueFd& signal) {
        struct stat info {};
        return ::fstat(signal.get(), &info) == 0 && info.st_size > 0;
    }

    test_support::TempDir temp_;
    fs::path app_ = temp_ / "app";
    fs::path runtime_ = temp_ / "run";
    fs::path log_ = temp_ / "installer.log";
    updates::StagedUpdate staged_{.path = temp_ / "updates" / "installer-1-2-3-4" /
                                          "Walkora Update.exe"};
    test_support::MemoryRegistry registry_;
    WatchedLauncher launcher_;
    update_install::InstallEnvironment env_;
    int slow_prompts_ = 0;
};

}  // namespace handoff_fixture
