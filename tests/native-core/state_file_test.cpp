/*
 * Checks reading, atomic replacement and exclusive creation of small files against a real
 * temporary folder. The read tests compare an outcome, a refusal reason, the bytes and an error
 * code for various kinds of directory entry. The write tests look past the returned result at what
 * is left on disk: the target's content, its permissions, and the set of names in the folder,
 * where a leftover temporary would show. Obstacles such as links, folders and stale temporaries
 * are put in place before the call, except in one test that trades a link in while reads are
 * running.
 */
#include "native-core/base/files/state_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "support/path_swap.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace state_file_test {

namespace fs = std::filesystem;
using Outcome = base::StateFileRead::Outcome;
using Refusal = base::StateFileRead::Refusal;

// Opening for output truncates an existing file, and binary mode stores the bytes exactly as
// given.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened also reads as an empty string, so absence has to be checked through
// names_in or fs::exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Names starting with a dot are included, since the iterator skips just the "." and ".." entries.
// Comparing the whole set therefore catches hidden temporaries too.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// The cap is inclusive: a file of 16 bytes is returned whole, while 17 bytes give too_large and no
// content, not a truncated prefix.
constexpr std::size_t kCap = 16;

TEST(StateFile, ReaderRefusesAnythingButASmallRegularFile) {
    test_support::TempDir dir;
    write_file(dir / "small", "{}");
    write_file(dir / "empty", "");
    write_file(dir / "exact", std::string(kCap, 'x'));
    write_file(dir / "over", std::string(kCap + 1, 'x'));
    fs::create_symlink(dir / "small", dir / "link");
    fs::create_symlink(dir / "absent", dir / "dangling");
    fs::create_directory(dir / "folder");
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    {
        // A bound Unix socket leaves a socket file behind.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir / "socket";
        // Strictly less leaves room for the terminating zero that the value-initialised address
        // supplies. A temporary folder with a very long path stops the test here.
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }

    // One entry name and the full result expected for it. Rows with an outcome other than bytes
    // expect empty content, so nothing partial may be handed out.
    struct Case {
        const char* name;
        Outcome outcome;
        Refusal refusal;
        std::string_view bytes;
    };
    const Case cases[] = {
        {"small", Outcome::bytes, Refusal::none, "{}"},
        {"empty", Outcome::bytes, Refusal::none, ""},
        {"exact", Outcome::bytes, Refusal::none, "xxxxxxxxxxxxxxxx"},
        {"over", Outcome::too_large, Refusal::none, ""},
        {"absent", Outcome::missing, Refusal::none, ""},
        {"link", Outcome::refused, Refusal::symlink, ""},  // never followed, even to a good file
        {"dangling", Outcome::refused, Refusal::symlink, ""},
        {"folder", Outcome::refused, Refusal::directory, ""},
        {"fifo", Outcome::refused, Refusal::not_regular, ""},  // and the read did not hang
        {"socket", Outcome::refused, Refusal::not_regular, ""},
        {"small/inside", Outcome::io_error, Refusal::none, ""},  // a file used as a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = base::read_state_file(dir / c.name, kCap);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.refusal, c.refusal);
        EXPECT_EQ(read.bytes, c.bytes);
        // The error code accompanies io_error alone. A missing, oversized or refused file is fully
        // described by its outcome and refusal, and must leave the code clear.
        EXPECT_EQ(static_cast<bool>(read.error), c.outcome == Outcome::io_error);
    }
    // A character device is refused like the FIFO and the socket, although reading it would end at
    // once with no bytes.
    EXPECT_EQ(base::read_state_file("/dev/null", kCap).refusal, Refusal::not_regular);
}

// A link traded in for the file between the reader's look at the path and
// its open is refused, never followed. Two seconds of trades at most: with
// an open that follows links, the link's target was read in 30 runs out of
// 30 on a busy machine, each within 30 ms.
TEST(StateFile, ReaderNeverFollowsALinkTradedInWhileItReads) {
    test_support::TempDir dir;
    write_file(dir / "state", "mine");
    write_file(dir / "theirs", "theirs");
    fs::create_symlink(dir / "theirs", dir / "link");
    test_support::PathSwap swap(dir / "state", dir / "link");
    if (!swap.supported())
        GTEST_SKIP() << "This file system cannot exchange two entries.";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Either entry may be at the path in a given round, so both results are accepted. The exchange
    // leaves no moment without an entry, which is why an outcome other than bytes has to be the
    // symlink refusal. Reading "theirs" would mean the link was followed.
    while (std::chrono::steady_clock::now() < end) {
        const auto read = base::read_state_file(dir / "state", kCap);
        if (read.outcome == Outcome::bytes) {
            ASSERT_EQ(read.bytes, "mine");
        } else {
            ASSERT_EQ(read.refusal, Refusal::symlink);
        }
    }
    // With no trades the loop would have read an unchanging file and shown nothing about the race.
    EXPECT_GT(swap.trades(), 0u);
}

TEST(StateFile, AtomicWriteReplacesAndLeavesNoTemporary) {
    for (const auto rule :
         {base::TempName::sibling, base::TempName::random, base::TempName::process}) {
        test_support::TempDir dir;
        const auto target = dir / "recognition-pauses.json";

        // The result converts to true on failure, so ASSERT_FALSE here means that the write
        // succeeded.
        ASSERT_FALSE(base::write_state_file(target, "first", rule));
        EXPECT_EQ(base::read_state_file(target, 64).bytes, "first");
        ASSERT_FALSE(base::write_state_file(target, "second, longer", rule));
        EXPECT_EQ(base::read_state_file(target, 64).bytes, "second, longer");
        // Writing nothing over a longer file must leave an existing, empty file. The outcome is
        // checked as well as the bytes, because a missing file would give empty bytes too.
        ASSERT_FALSE(base::write_state_file(target, "", rule));
        EXPECT_EQ(base::read_state_file(target, 64).outcome, Outcome::bytes);
        EXPECT_EQ(base::read_state_file(target, 64).bytes, "");

        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"recognition-pauses.json"});
        // The mode must be exactly 0600, so access for group or others fails the check as well.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST(StateFile, FailedAtomicWriteDeletesItsTemporary) {
    for (const auto rule :
         {base::TempName::sibling, base::TempName::random, base::TempName::process}) {
        test_support::TempDir dir;
        // A folder in the target's place makes the final rename fail after
        // the temporary has been written and flushed.
        fs::create_directory(dir / "state.json");
        // The file inside shows later that the failed save neither emptied nor replaced the
        // folder.
        write_file(dir / "state.json" / "keep", "kept");

        const auto written = base::write_state_file(dir / "state.json", "new", rule);
        EXPECT_TRUE(written);
        EXPECT_FALSE(written.replaced());
        EXPECT_TRUE(written.error);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
        EXPECT_EQ(read_file(dir / "state.json" / "keep"), "kept");

        // A missing folder fails before anything is created.
        EXPECT_TRUE(base::write_state_file(dir / "absent" / "state.json", "new", rule));
        // The save must not create missing parent folders on its way to failing.
        EXPECT_FALSE(fs::exists(dir / "absent"));
    }
}

TEST(StateFile, FailedFolderFlushAfterTheRenameIsReportedAsReplacedButNotDurable) {
    for (const auto rule : {base::TempName::sibling, base::TempName::random}) {
        test_support::TempDir dir;
        const auto target = dir / "state.json";
        ASSERT_FALSE(base::write_state_file(target, "old", rule));

        base::detail::fail_folder_flush_for_test(EIO);
        const auto written = base::write_state_file(target, "new", rule);
        // Zero switches the injected error off again before the last write, which has to flush
        // normally.
        base::detail::fail_folder_flush_for_test(0);

        // Not a failure: the new content is what everyone reads now.
        EXPECT_FALSE(written);
        EXPECT_TRUE(written.replaced());
        // The injected code must come through unchanged in not_durable, apart from error, so a
        // caller can tell a lost save from one that might not survive a power cut.
        EXPECT_EQ(written.not_durable, std::error_code(EIO, std::system_category()));
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});

        // An earlier flush failure must not stick: a later save that flushes reports clean
        // durability.
        const auto flushed = base::write_state_file(target, "newer", rule);
        EXPECT_TRUE(flushed.replaced());
        EXPECT_FALSE(flushed.not_durable);
    }
}

TEST(StateFile, StaleSiblingTemporaryIsReplacedNeverWrittenThrough) {
    test_support::TempDir dir;
    const auto target = dir / "native-state.json";
    // A crash left the sibling behind, and here it even is a link to a file
    // elsewhere: the save must succeed and the other file stay untouched.
    write_file(dir / "elsewhere", "precious");
    // The sibling rule names its temporary by adding ".tmp" to the target's name. Opening this
    // existing link for writing would overwrite "precious" in the other file.
    fs::create_symlink(dir / "elsewhere", dir / "native-state.json.tmp");

    ASSERT_FALSE(base::write_state_file(target, "saved", base::TempName::sibling));
    EXPECT_EQ(read_file(target), "saved");
    EXPECT_EQ(read_file(dir / "elsewhere"), "precious");
    // The link is gone as well: its name was taken over by the new temporary, which the rename
    // then turned into the target.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"elsewhere", "native-state.json"}));
}

TEST(StateFile, ProcessTemporaryIsNamedByPidAndAStaleOneIsReplaced) {
    test_support::TempDir dir;
    const auto target = dir / "update-trust.json";
    // The name is a dot, the target's name, the process id and ".tmp": process 4242 would use
    // ".update-trust.json.4242.tmp".
    const std::string temp_name = ".update-trust.json." + std::to_string(::getpid()) + ".tmp";
    // An earlier process with this id left its temporary behind.
    write_file(dir / temp_name, "stale");

    ASSERT_FALSE(base::write_state_file(target, "saved", base::TempName::process));
    EXPECT_EQ(read_file(target), "saved");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update-trust.json"});

    // A folder in the temporary's place is not removed: the save fails.
    fs::create_directory(dir / temp_name);
    // A stale file is cleared away but a folder is not, and the content saved before must survive
    // the failure.
    EXPECT_TRUE(base::write_state_file(target, "again", base::TempName::process));
    EXPECT_EQ(read_file(target), "saved");
}

TEST(StateFile, ExclusiveCreate) {
    test_support::TempDir dir;
    const auto marker = dir / "native-session-active.json";

    // This call returns an error code, so false means the file was created with the full content.
    ASSERT_FALSE(base::create_file_exclusive(marker, R"({"schemaVersion":1})"));
    EXPECT_EQ(read_file(marker), R"({"schemaVersion":1})");

    // Anything already there wins: a file, or a link (never followed).
    EXPECT_EQ(base::create_file_exclusive(marker, "again"), std::errc::file_exists);
    EXPECT_EQ(read_file(marker), R"({"schemaVersion":1})");
    // The link's target does not exist, so a create that followed the link would succeed and leave
    // a new file there.
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(base::create_file_exclusive(dir / "link", "x"), std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir / "target"));

    const auto error = base::create_file_exclusive(dir / "absent" / "marker", "x");
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(error.message().empty());  // the system's text, for the caller's record
}

TEST(StateFile, ReplaceAtStaysInTheOpenedFolder) {
    test_support::TempDir dir;
    fs::create_directory(dir / "slot");
    fs::create_directory(dir / "elsewhere");
    write_file(dir / "slot" / "Payload.lua", "old\n");
    // The descriptor refers to the directory itself, so renaming the folder or reusing its old
    // path does not change where names are resolved.
    const int folder = ::open((dir / "slot").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);

    // The folder's path now leads elsewhere; the write still lands in the
    // folder that was opened.
    fs::rename(dir / "slot", dir / "moved");
    fs::create_directory_symlink(dir / "elsewhere", dir / "slot");
    for (const auto flush : {base::Flush::none, base::Flush::to_disk}) {
        const auto replaced =
            base::replace_file_at(folder, "Payload.lua", "new\n", base::TempName::random, flush);
        EXPECT_TRUE(replaced.ok());
    }
    EXPECT_EQ(read_file(dir / "moved" / "Payload.lua"), "new\n");
    EXPECT_EQ(names_in(dir / "moved"), std::set<std::string>{"Payload.lua"});
    // Resolving the path again for the write would have put Payload.lua, or its temporary, in
    // here.
    EXPECT_TRUE(names_in(dir / "elsewhere").empty());
    ::close(folder);
}

TEST(StateFile, ReplaceAtTellsWhichStepFailed) {
    using Step = base::ReplaceOutcome::Step;
    test_support::TempDir dir;
    fs::create_directory(dir / "slot");
    fs::create_directory(dir / "slot" / "Payload.lua");  // a folder in the target's place
    const int folder = ::open((dir / "slot").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto replaced = base::replace_file_at(folder, "Payload.lua", "x", base::TempName::random,
                                                base::Flush::none);
    // The temporary can be created and written, and the failure comes when it is renamed onto a
    // folder. The step has to name that point, and the temporary must be gone afterwards.
    EXPECT_EQ(replaced.failed, Step::replace);
    EXPECT_EQ(names_in(dir / "slot"), std::set<std::string>{"Payload.lua"});

    // A folder removed after it was opened takes no new files.
    fs::remove_all(dir / "slot");
    // The descriptor is still open, but its directory is no longer linked anywhere, so creating
    // the temporary is the step that fails.
    const auto created = base::replace_file_at(folder, "Payload.lua", "x", base::TempName::random,
                                               base::Flush::none);
    EXPECT_EQ(created.failed, Step::create);
    EXPECT_TRUE(created.error);
    ::close(folder);
}

TEST(StateFile, ReplaceAtSetsThePermissionsAsAsked) {
    test_support::TempDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto replace = [&](const char* name, base::Permissions permissions) {
        return base::replace_file_at(folder, name, "x", base::TempName::random, base::Flush::none,
                                     permissions)
            .ok();
    };
    const auto mode_of = [&](const char* name) { return fs::status(dir / name).permissions(); };
    // This mask would cut a file created with 0644 down to 0600. Seeing wider modes below
    // therefore shows that permissions are set explicitly after creation. The mask belongs to the
    // whole process, so it is restored before the checks.
    const mode_t umask_before = ::umask(077);  // narrower than the bits asked for

    write_file(dir / "shared", "old");
    fs::permissions(dir / "shared", fs::perms(0640));
    write_file(dir / "own", "old");
    fs::permissions(dir / "own", fs::perms(0644));
    EXPECT_TRUE(replace("shared", base::Permissions::as_replaced));
    EXPECT_TRUE(replace("new", base::Permissions::as_replaced));
    EXPECT_TRUE(replace("own", base::Permissions::owner_only));
    ::umask(umask_before);

    // "shared" keeps the 0640 of the file it replaced, "new" has nothing to copy and gets 0644,
    // and "own" is narrowed from 0644 to 0600 because owner_only disregards the old mode.
    EXPECT_EQ(mode_of("shared"), fs::perms(0640));
    EXPECT_EQ(mode_of("new"), fs::perms(0644));
    EXPECT_EQ(mode_of("own"), fs::perms(0600));
    EXPECT_EQ(read_file(dir / "shared"), "x");
    ::close(folder);
}

}  // namespace state_file_test
}  // namespace
