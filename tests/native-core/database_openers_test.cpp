// The three database openers against a damaged or hostile data folder: a
// foreign or newer file is refused without a byte of it, its journal or its
// log changing and without a new file beside it; a special file in place of
// the database or a sibling is refused at once instead of blocking; a file
// the program may not write is refused instead of opening read-only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "native-core/recognition_store.hpp"
#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace database_openers_test {

namespace fs = std::filesystem;
using test_support::sha256_of_file;

// One opener, named by the file it opens, and how it answers.
struct Opener {
    const char* file;
    std::function<base::Status(const fs::path&)> open;
};

std::vector<Opener> openers() {
    const auto local = [](std::uint32_t id, std::span<const local_store::SchemaEntry> schema) {
        return [id, schema](const fs::path& path) -> base::Status {
            auto opened = local_store::open_or_create_database(path, id, schema);
            if (!opened)
                return tl::unexpected(opened.error());
            return base::ok();
        };
    };
    return {
        {"local.sqlite", local(local_store::kLocalApplicationId, local_store::kLocalSchema)},
        {"walkingpad.sqlite",
         local(local_store::kMovementApplicationId, local_store::kMovementSchema)},
        {"recognition.sqlite",
         [](const fs::path& path) -> base::Status {
             auto opened = recognition_store::open_recognition_store(path);
             if (!opened)
                 return tl::unexpected(opened.error());
             return base::ok();
         }},
    };
}

// Every file in the folder with its digest.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = sha256_of_file(entry.path());
    return files;
}

constexpr std::uint32_t kForeignId = 0x58585858;  // "XXXX"

// A database in the journal mode given, with an identity and version, and a
// transaction that a killed writer left behind: a hot rollback journal, or a
// log holding a committed change that was never folded into the file.
void make_interrupted(const fs::path& path, std::uint32_t id, int version, bool wal) {
    {
        sqlite::OpenOptions create;
        create.create = true;
        ASSERT_TRUE(sqlite::Connection::open(path.string(), create));
        auto db = test_support::raw_connection(path);
        test_support::exec(db, wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
        test_support::exec(db, "CREATE TABLE t (x TEXT)");
        test_support::exec(
            db, "PRAGMA application_id = " + std::to_string(static_cast<std::int32_t>(id)));
        test_support::exec(db, "PRAGMA user_version = " + std::to_string(version));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto db = sqlite::Connection::open(path.string(), {});
        if (!db || !db->exec("PRAGMA cache_size = 16") ||
            !db->exec("PRAGMA wal_autocheckpoint = 0"))
            ::_exit(10);
        if (!db->exec("BEGIN IMMEDIATE"))
            ::_exit(11);
        auto insert = db->prepare("INSERT INTO t VALUES (?1)");
        if (!insert)
            ::_exit(12);
        const std::string row(1000, 'r');
        for (int i = 0; i < 1000; ++i) {
            if (!insert->bind_text(1, row) || !insert->run() || !insert->reset())
                ::_exit(13);
        }
        if (wal && !db->exec("COMMIT"))
            ::_exit(14);
        ::_exit(0);  // no rollback, no checkpoint, no close
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(path.native() + (wal ? "-wal" : "-journal")));
}

TEST(DatabaseOpeners, ForeignOrNewerFilesWithJournalOrLogAreRefusedUntouched) {
    struct Case {
        const char* name;
        std::uint32_t id;  // 0: the opener's own
        int version;
        bool wal;
    };
    const Case cases[] = {
        {"foreign id, hot journal", kForeignId, 1, false},
        {"user version 2, hot journal", 0, 2, false},
        {"foreign id, log with a newer change", kForeignId, 1, true},
    };
    const std::map<std::string, std::uint32_t> own_ids{
        {"local.sqlite", local_store::kLocalApplicationId},
        {"walkingpad.sqlite", local_store::kMovementApplicationId},
        {"recognition.sqlite", local_store::kRecognitionApplicationId},
    };
    for (const auto& opener : openers()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(opener.file) + ": " + c.name);
            test_support::TempDir dir;
            const auto path = dir / opener.file;
            make_interrupted(path, c.id != 0 ? c.id : own_ids.at(opener.file), c.version, c.wal);
            const auto before = snapshot(dir.path());

            const auto opened = opener.open(path);
            ASSERT_FALSE(opened);
            EXPECT_TRUE(opened.error().ends_with("original retained.")) << opened.error();
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

// Runs the opener in a child process and waits a bounded time for its
// answer, so that an opener that blocks (opening a FIFO, say) fails the test
// at once instead of hanging it: "opened", the refusal's sentence, or
// "blocked".
std::string answer_within_bound(const Opener& opener, const fs::path& path) {
    constexpr auto kBound = std::chrono::seconds(20);
    int answer_pipe[2];
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        ::close(answer_pipe[0]);
        const auto opened = opener.open(path);
        const std::string answer = opened ? "opened" : opened.error();
        const bool sent =
            ::write(answer_pipe[1], answer.data(), answer.size()) == std::ssize(answer);
        ::_exit(sent ? 0 : 1);
    }
    ::close(answer_pipe[1]);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{answer_pipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
            ::kill(child, SIGKILL);
            answer = "blocked";
            break;
        }
        char chunk[512];
        const ssize_t got = ::read(answer_pipe[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(answer_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// A FIFO, a socket and a folder in place of the database or of one of the
// files SQLite opens beside it: each is refused, and at once.
TEST(DatabaseOpeners, SpecialFilesAreRefusedAtOnce) {
    const std::map<std::string, std::string> refusals{
        {"local.sqlite", "Local data could not be opened; original retained."},
        {"walkingpad.sqlite", "Local data could not be opened; original retained."},
        {"recognition.sqlite", "Recognition database could not be read; original retained."},
    };
    const auto make_fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const auto make_socket = [](const fs::path& p) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(p.native().size(), sizeof address.sun_path);
        std::copy(p.native().begin(), p.native().end(), address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    };
    const auto make_folder = [](const fs::path& p) { fs::create_directory(p); };
    const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
        {"fifo", make_fifo}, {"socket", make_socket}, {"folder", make_folder}};

    for (const auto& opener : openers()) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            for (const auto& [kind, make] : kinds) {
                SCOPED_TRACE(std::string(opener.file) + suffix + " as a " + kind);
                test_support::TempDir dir;
                const auto path = dir / opener.file;
                if (*suffix != '\0') {
                    ASSERT_TRUE(opener.open(path));  // a healthy file of ours
                }
                make(fs::path(path.native() + suffix));

                EXPECT_EQ(answer_within_bound(opener, path), refusals.at(opener.file));
            }
        }
    }
}

TEST(DatabaseOpeners, APathWithANulByteTouchesNothing) {
    const std::map<std::string, std::string> refusals{
        {"local.sqlite", "Local data could not be inspected; original retained."},
        {"walkingpad.sqlite", "Local data could not be inspected; original retained."},
        {"recognition.sqlite", "Recognition database could not be inspected; original retained."},
    };
    for (const auto& opener : openers()) {
        SCOPED_TRACE(opener.file);
        test_support::TempDir dir;
        const fs::path path((dir / "cut").native() + std::string(1, '\0') + "/" + opener.file);
        const auto opened = opener.open(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), refusals.at(opener.file));
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// SQLite opens a file it may not write read-only without a word; the program
// would then fail at its first write with a sentence about something else.
TEST(DatabaseOpeners, AFileThatCannotBeWrittenIsNotOpened) {
    const std::map<std::string, std::string> refusals{
        {"local.sqlite", "Local data could not be opened; original retained."},
        {"walkingpad.sqlite", "Local data could not be opened; original retained."},
        {"recognition.sqlite", "Recognition database could not be opened for persistence."},
    };
    for (const auto& opener : openers()) {
        SCOPED_TRACE(opener.file);
        test_support::TempDir dir;
        const auto path = dir / opener.file;
        ASSERT_TRUE(opener.open(path));
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

        if (::geteuid() != 0) {
            const auto opened = opener.open(path);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), refusals.at(opener.file));
            continue;
        }
        // The superuser may write anything: the opening runs as nobody, in a
        // folder that user may enter and read.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(20);
            const auto opened = opener.open(path);
            ::_exit(opened ? 21 : opened.error() == refusals.at(opener.file) ? 0 : 22);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A file system whose files offer no shared memory keeps the old journal mode
// when asked for WAL, without an error. A file made there would not be the
// file the program promises, so creation must notice and give up.
sqlite3_io_methods g_without_shared_memory{};
sqlite3_vfs g_no_wal_vfs{};
sqlite3_vfs* g_unix_vfs = nullptr;

int open_without_shared_memory(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                               int* out_flags) {
    const int rc = g_unix_vfs->xOpen(g_unix_vfs, name, file, flags, out_flags);
    if (rc == SQLITE_OK && file->pMethods != nullptr) {
        g_without_shared_memory = *file->pMethods;
        g_without_shared_memory.iVersion = 1;  // no xShmMap and friends
        file->pMethods = &g_without_shared_memory;
    }
    return rc;
}

TEST(DatabaseOpeners, CreationRefusesAFileThatDidNotTakeTheLog) {
    g_unix_vfs = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_unix_vfs, nullptr);
    g_no_wal_vfs = *g_unix_vfs;
    g_no_wal_vfs.zName = "walkora-no-wal";
    g_no_wal_vfs.pNext = nullptr;
    g_no_wal_vfs.xOpen = open_without_shared_memory;
    ASSERT_EQ(sqlite3_vfs_register(&g_no_wal_vfs, 1), SQLITE_OK);

    test_support::TempDir dir;
    const auto created = local_store::open_or_create_database(
        dir / "local.sqlite", local_store::kLocalApplicationId, local_store::kLocalSchema);
    sqlite3_vfs_register(g_unix_vfs, 1);
    sqlite3_vfs_unregister(&g_no_wal_vfs);

    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Local data could not be created.");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace database_openers_test
}  // namespace
