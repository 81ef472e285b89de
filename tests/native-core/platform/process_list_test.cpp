#include "native-core/platform/process_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/paths.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {
namespace process_list_test {

namespace fs = std::filesystem;

TEST(ProcessList, RefreshesTheGivenPidsAndDropsThoseThatExited) {
    test_support::ScriptedProcesses system;
    system.start(10, fs::path("/games/Game.exe"), 100);
    system.start(11, fs::path("/games/Tool.exe"), 200);
    system.start(12, fs::path("/games/Other.exe"), 300);
    ProcessList list(system);
    EXPECT_TRUE(list.processes().empty());

    const std::array<std::uint32_t, 3> pids{10, 11, 99};
    list.refresh(pids);
    ASSERT_EQ(list.processes().size(), 2U);
    EXPECT_EQ(*list.find(10), (ProcessInfo{10, "Game.exe", fs::path("/games/Game.exe"), 100}));
    EXPECT_EQ(list.find(12), nullptr);  // not asked for
    EXPECT_EQ(list.find(99), nullptr);  // never existed

    system.exit(11);
    system.exit(10);
    const std::array<std::uint32_t, 1> only_11{11};
    list.refresh(only_11);
    EXPECT_EQ(list.find(11), nullptr);
    EXPECT_NE(list.find(10), nullptr);  // not asked for, kept as it was

    list.refresh_all();
    ASSERT_EQ(list.processes().size(), 1U);
    EXPECT_EQ(list.processes().begin()->second.name, "Other.exe");
}

TEST(ProcessList, ReadsTheExecutableOnlyWhileItIsUnknown) {
    test_support::ScriptedProcesses system;
    system.start(20, fs::path("/games/Game.exe"), 100);
    system.start(21, {.command_name = "Hidden", .start_time = 100, .executable = std::nullopt});
    ProcessList list(system);
    const std::array<std::uint32_t, 2> pids{20, 21};
    list.refresh(pids);
    list.refresh(pids);
    EXPECT_EQ(system.executable_reads(20), 1);
    EXPECT_EQ(system.executable_reads(21), 2);
    // Unreadable: the short name stands in.
    EXPECT_EQ(list.find(21)->name, "Hidden");
    EXPECT_EQ(list.find(21)->executable, std::nullopt);

    // Once readable, the path and its name are taken.
    system.at(21).executable = ExecutableLink{"Hidden Game.exe", fs::path("/x/Hidden Game.exe")};
    list.refresh(pids);
    EXPECT_EQ(list.find(21)->name, "Hidden Game.exe");
    EXPECT_EQ(list.find(21)->executable, fs::path("/x/Hidden Game.exe"));
}

TEST(ProcessList, TakesAReusedPidAsANewProcess) {
    test_support::ScriptedProcesses system;
    system.start(30, fs::path("/games/Game.exe"), 100);
    ProcessList list(system);
    const std::array<std::uint32_t, 1> pids{30};
    list.refresh(pids);

    // Another program under the same pid, started later.
    system.start(30, fs::path("/usr/bin/Editor"), 150);
    list.refresh(pids);
    EXPECT_EQ(*list.find(30), (ProcessInfo{30, "Editor", fs::path("/usr/bin/Editor"), 150}));

    // A new program run in place keeps pid and start time, not its name.
    system.start(30, fs::path("/games/Launcher"), 150);
    list.refresh(pids);
    EXPECT_EQ(list.find(30)->executable, fs::path("/games/Launcher"));

    // A file deleted while it runs keeps its name; its path is unknown.
    system.start(30, {.command_name = "Patched.exe",
                      .start_time = 160,
                      .executable = ExecutableLink{"Patched.exe", std::nullopt}});
    list.refresh(pids);
    EXPECT_EQ(*list.find(30), (ProcessInfo{30, "Patched.exe", std::nullopt, 160}));

    // Names that are not UTF-8 are made so.
    system.start(30, {.command_name = "x",
                      .start_time = 170,
                      .executable = ExecutableLink{"G\xFF\xC3me", fs::path("/g")}});
    list.refresh(pids);
    EXPECT_EQ(list.find(30)->name, "G\xEF\xBF\xBD\xEF\xBF\xBDme");
}

TEST(SystemProcessList, SeesChildrenStartAndEnd) {
    ProcessList list(system_process_source());
    list.refresh_all();
    const ProcessInfo* self = list.find(current_pid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->executable, fs::read_symlink("/proc/self/exe"));

    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    test_support::ChildProcess child({"/bin/sleep", "60"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const std::array<std::uint32_t, 1> pids{pid};
    list.refresh(pids);
    const ProcessInfo* info = list.find(pid);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "sleep");
    ASSERT_TRUE(info->executable.has_value());
    EXPECT_EQ(info->executable, fs::canonical("/bin/sleep"));
    // Whole seconds from the boot time: a second of rounding either way.
    EXPECT_GE(info->start_time + 2, before);
    EXPECT_LE(info->start_time, static_cast<std::uint64_t>(std::time(nullptr)) + 2);

    child.stop();
    list.refresh(pids);
    EXPECT_EQ(list.find(pid), nullptr);
}

// A process looked at again is read afresh, also one that runs another
// program in its place or has gone.
TEST(SystemProcessList, ReadsAProcessAfreshAtEveryLook) {
    test_support::TempDir dir;
    const fs::path go = dir / "go";
    test_support::ChildProcess child(
        {"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec /bin/sleep 60",
         go.native()});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const std::array<std::uint32_t, 1> pids{pid};
    ProcessList list(system_process_source());
    list.refresh(pids);
    ASSERT_NE(list.find(pid), nullptr);
    EXPECT_EQ(list.find(pid)->name, fs::canonical("/bin/sh").filename().native());

    std::ofstream{go};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (list.find(pid) != nullptr && list.find(pid)->name != "sleep" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        list.refresh(pids);
    }
    ASSERT_NE(list.find(pid), nullptr);
    EXPECT_EQ(list.find(pid)->name, "sleep");

    child.stop();
    list.refresh(pids);
    EXPECT_EQ(list.find(pid), nullptr);
}

TEST(SystemProcessList, KeepsTheNameOfADeletedExecutable) {
    test_support::TempDir dir;
    const fs::path program = dir / "Game Build (deleted)";
    fs::copy_file("/bin/sleep", program);
    test_support::ChildProcess child({program.native(), "60"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const std::array<std::uint32_t, 1> pids{pid};

    // A name that merely ends like the kernel's mark is still a path.
    ProcessList list(system_process_source());
    list.refresh(pids);
    ASSERT_NE(list.find(pid), nullptr);
    EXPECT_EQ(list.find(pid)->name, "Game Build (deleted)");
    EXPECT_EQ(list.find(pid)->executable, program);

    fs::remove(program);
    ProcessList fresh(system_process_source());
    fresh.refresh(pids);
    ASSERT_NE(fresh.find(pid), nullptr);
    EXPECT_EQ(fresh.find(pid)->name, "Game Build (deleted)");
    EXPECT_EQ(fresh.find(pid)->executable, std::nullopt);
}

// A game killed while its parent does not wait for it stays a zombie until
// the parent collects it: it is gone at once, for a list that knew it and
// for a fresh one. A process whose first thread ended while another runs
// on reads as a zombie too, and still runs.
TEST(SystemProcessList, AnEndedProcessIsGoneBeforeItsParentCollectsIt) {
    const std::string idle = test_support::binary_dir() + "/tests/walkora_idle_program";
    test_support::ChildProcess ended({"/bin/sleep", "60"});
    test_support::ChildProcess threaded(idle, {idle}, {"WALKORA_IDLE_FIRST_THREAD_ENDS=1"});
    const auto gone = static_cast<std::uint32_t>(ended.pid());
    const auto runs = static_cast<std::uint32_t>(threaded.pid());
    const std::array<std::uint32_t, 2> pids{gone, runs};
    ProcessList list(system_process_source());
    list.refresh(pids);
    ASSERT_NE(list.find(gone), nullptr);

    ended.end_unreaped();
    ASSERT_EQ(test_support::process_state(ended.pid()), 'Z');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test_support::process_state(threaded.pid()) != 'Z' &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(test_support::process_state(threaded.pid()), 'Z') << "the first thread did not end";

    list.refresh(pids);
    EXPECT_EQ(list.find(gone), nullptr);
    ASSERT_NE(list.find(runs), nullptr);
    EXPECT_EQ(list.find(runs)->name, "walkora_idle_program");
    ProcessList fresh(system_process_source());
    fresh.refresh_all();
    EXPECT_EQ(fresh.find(gone), nullptr);
    EXPECT_NE(fresh.find(runs), nullptr);
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The files kept open between reads are bounded: reading many processes
// leaves no more descriptors behind than the few kept, however many
// processes the program looks at over its life.
TEST(SystemProcessList, KeepsTheFilesOfOnlyTheLastProcessesItRead) {
    std::vector<std::unique_ptr<test_support::ChildProcess>> children;
    for (int i = 0; i < 40; ++i)
        children.push_back(std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{"/bin/sleep", "60"}));
    const std::size_t before = open_descriptors();
    for (const auto& child : children)
        EXPECT_TRUE(system_process_source().status(static_cast<std::uint32_t>(child->pid())));
    EXPECT_LE(open_descriptors(), before + kKeptProcessFiles);
}

}  // namespace process_list_test
}  // namespace
}  // namespace platform
