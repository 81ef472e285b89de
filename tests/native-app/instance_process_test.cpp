// The single instance and the crash markers as the built program shows them:
// later launches, a killed instance, and a data folder that is in the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native-app/main/crash_markers.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = test_support::binary_dir() + "/native-app/walkora";
constexpr std::string_view kCallback = "com.walkora.desktop://auth/callback#token=abc_DEF-123=";

// One run of the installed program in its own data home.
class ProgramRun {
  public:
    // Starts the program at once in a hand-made environment. Apart from the sanitizer options
    // nothing is inherited, so the user's real data home and session stay out of the test. A pipe
    // or spawn that fails aborts the test program.
    ProgramRun(const fs::path& home, std::vector<std::string> args = {}) {
        std::vector<std::string> env{
            "PATH=/usr/bin:/bin",
            "QT_QPA_PLATFORM=offscreen",
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
            "HOME=" + home.string(),
            "TMPDIR=" + home.string(),
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        }
        // argv and envp hold raw pointers into these strings. The program name is therefore
        // inserted, and the environment finished, before a pointer is taken, because a later
        // insert could move the strings. Both arrays end with the null pointer that posix_spawn
        // expects.
        args.insert(args.begin(), kProgram);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        // O_CLOEXEC keeps these ends out of programs started later; an inherited write end would
        // hold the pipe open after this run is over. The dup2 actions below give the child copies
        // that survive its exec.
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (::posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
            0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The readers empty the pipes while the program runs, so it cannot block on a full pipe
        // before someone calls wait(). They see the end of the output only because this process
        // closed its own write ends just above.
        out_reader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
        err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    // A run nobody waited for is killed and reaped here. The reader threads have to be joined
    // before the members go, since destroying a joinable std::thread terminates the whole test
    // program.
    ~ProgramRun() {
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    pid_t pid() const { return pid_; }
    bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The exit code once the program ended, or -signal.
    int wait() {
        // Reaps once and keeps the status, so the destructor or a second call can follow. The
        // readers are joined after the process has ended, which makes out() and err() complete
        // when this returns. A run ended by SIGKILL gives -9.
        if (!waited_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            waited_ = true;
            out_reader_.join();
            err_reader_.join();
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
    }
    int quit() {
        ::kill(pid_, SIGTERM);
        return wait();
    }

    // Returns a copy under the lock, because a reader may still be appending.
    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }

  private:
    void drain(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero is the end of the output, a negative count an error other than an interrupted
            // call; either one ends the thread.
            if (n <= 0)
                break;
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool waited_ = false;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class InstanceProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(temp_ / "data");
        fs::create_directories(temp_ / "runtime");
        // Replacing the mode gives exactly 0700 whatever the umask was, so the folder passed as
        // XDG_RUNTIME_DIR is open to its owner alone.
        fs::permissions(temp_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }

    fs::path home() const { return temp_.path(); }
    fs::path data() const { return temp_ / "data" / "com.walkora.desktop"; }
    fs::path marker() const { return data() / main::kActiveMarkerName; }
    fs::path crash() const { return data() / main::kCrashRecordName; }

    // Waits (generously: sanitizers and a busy machine) until `ready`, or
    // the run ends first.
    static bool wait_until(const ProgramRun& run, const std::function<bool()>& ready) {
        // The condition is polled every 10 ms. It is asked once more when the process has ended,
        // since it may have come true between the two looks.
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (ready())
                return true;
            if (!run.running())
                return ready();
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Starts the first instance and waits until it has armed its crash
    // marker, which it does right after taking the lock and starting the
    // launch server. The marker is created and then written, so it counts
    // once it reads whole.
    std::unique_ptr<ProgramRun> start_first() {
        auto run = std::make_unique<ProgramRun>(home());
        EXPECT_TRUE(wait_until(*run, [&] {
            return fs::exists(marker()) && main::parse_active_marker(read_file(marker()));
        })) << run->err();
        return run;
    }

    test_support::TempDir temp_;
};

TEST_F(InstanceProcess, LaterLaunchesHandOverAndExitZeroQuietly) {
    auto first = start_first();
    // Compared again after the launches, so that one which truncated or rewrote the lock file
    // would show up.
    const auto lock_before = fs::last_write_time(data() / "instance.lock");

    const std::vector<std::vector<std::string>> launches = {
        {}, {"--autostart"}, {std::string(kCallback)}};
    for (const auto& args : launches) {
        ProgramRun later(home(), args);
        EXPECT_EQ(later.wait(), 0) << later.err();
        EXPECT_EQ(later.err(), "");
        EXPECT_EQ(later.out(), "");
    }
    EXPECT_TRUE(first->running());
    EXPECT_EQ(fs::file_size(data() / "instance.lock"), 0U);
    EXPECT_EQ(fs::last_write_time(data() / "instance.lock"), lock_before);

    EXPECT_EQ(first->quit(), 0) << first->err();
    // An orderly end takes the marker along and records nothing.
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(crash()));
}

TEST_F(InstanceProcess, AKilledInstanceIsRecordedAsAnUncleanExitByTheNextStart) {
    auto first = start_first();
    // Read before the next start, which arms a marker of its own at the same path. The crash
    // record has to carry this older start time.
    const auto left_behind = main::parse_active_marker(read_file(marker()));
    ASSERT_TRUE(left_behind);
    ::kill(first->pid(), SIGKILL);
    EXPECT_EQ(first->wait(), -SIGKILL);

    // The dead process's lock went with it: the next start runs.
    ProgramRun next(home());
    // The record, too, is created and then written.
    ASSERT_TRUE(wait_until(next, [&] {
        // The record is one JSON object with no newline after it, so a closing brace at the end
        // shows that it was written whole.
        return fs::exists(crash()) && read_file(crash()).ends_with("}");
    })) << next.err();
    ASSERT_TRUE(next.running()) << next.err();
    const std::string record = read_file(crash());
    EXPECT_NE(record.find(R"("reason":"unclean_exit")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("sessionStartedAtMs":)" + std::to_string(left_behind->started_at_ms)),
              std::string::npos)
        << record;
    EXPECT_EQ(next.quit(), 0) << next.err();
}

TEST_F(InstanceProcess, ADirectoryAtTheMarkerPathLeavesTheRunWithoutCrashRecording) {
    // This makes the data folder as well, with a directory standing where the marker file belongs.
    fs::create_directories(marker());
    ProgramRun run(home());
    const std::string line = "Native crash recording is unavailable for this session.\n";
    // The record is read right after this wait, without one of its own, so the program has to
    // write the record before it prints the line.
    ASSERT_TRUE(wait_until(run, [&] { return run.err().find(line) != std::string::npos; }))
        << run.err();
    // Start-up went on.
    EXPECT_TRUE(run.running()) << run.err();
    // The directory counts as a marker left behind, whose start is unknown.
    const std::string record = read_file(crash());
    EXPECT_TRUE(record.starts_with(
        R"({"schemaVersion":1,"reason":"unclean_exit","appVersion":"0.1.11","observedAtMs":)"))
        << record;
    EXPECT_TRUE(record.ends_with(R"(,"sessionStartedAtMs":null})")) << record;
    EXPECT_EQ(run.quit(), 0) << run.err();
    // Nothing else went wrong (the display's own notes may follow).
    EXPECT_TRUE(run.err().starts_with(line)) << run.err();
    // Start-up errors that end the program carry this prefix, as in the symlink test below.
    EXPECT_EQ(run.err().find("Walkora:"), std::string::npos) << run.err();
    // An orderly end takes a marker file along, but this directory has to survive it.
    EXPECT_TRUE(fs::is_directory(marker()));
}

TEST_F(InstanceProcess, ASymlinkedDataFolderIsRefused) {
    // The target is a real, empty folder, so the refusal is due to the link and not to a missing
    // target. That it is still empty afterwards shows that nothing was written through the link.
    fs::create_directories(temp_ / "elsewhere");
    fs::create_directory_symlink(temp_ / "elsewhere", data());
    ProgramRun run(home());
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err(), "Walkora: Native app data must not redirect to another installation.\n");
    EXPECT_TRUE(fs::is_empty(temp_ / "elsewhere"));
}

}  // namespace
