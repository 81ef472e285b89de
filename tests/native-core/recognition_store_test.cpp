#include "native-core/recognition_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace recognition_store_test {

namespace fs = std::filesystem;
using recognition_store::journal_path;
using recognition_store::open_recognition_store;
using recognition_store::OpenObservers;
using recognition_store::RecoveryRecord;
using test_support::exec;
using test_support::query_integer;
using test_support::query_text;
using test_support::sha256_of_file;

constexpr std::int64_t kWkrc = 0x574B5243;
constexpr int kSeedRows = 5;

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Collects what openings report, from any thread.
struct Observed {
    std::mutex mutex;
    std::vector<RecoveryRecord> records;
    int rehearsals = 0;
    std::function<void()> during_rehearsal;

    OpenObservers observers() {
        return {
            .record_recovery =
                [this](const RecoveryRecord& record) {
                    const std::lock_guard lock(mutex);
                    records.push_back(record);
                },
            .after_rehearsal =
                [this] {
                    ++rehearsals;
                    if (during_rehearsal)
                        during_rehearsal();
                },
        };
    }
};

// A healthy file holding kSeedRows committed catalog entries.
void create_seeded(const fs::path& path) {
    {
        auto store = open_recognition_store(path);
        ASSERT_TRUE(store) << store.error();
    }
    auto db = test_support::raw_connection(path);
    for (int i = 0; i < kSeedRows; ++i) {
        exec(db,
             "INSERT INTO catalog_entries (platform, name, title, kind) "
             "VALUES ('windows', 'seed.exe', 'Seed', 'game')");
    }
}

// A writer in another process starts a transaction far larger than its page
// cache, so that changed pages spill into the database file, and ends its
// process in the middle of it: the journal it leaves is hot. With
// `orphan_aliases` the lost transaction also broke a foreign key.
void interrupt_large_write(const fs::path& path, bool orphan_aliases = false) {
    const auto before = sha256_of_file(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto db = sqlite::Connection::open(path.string(), {});
        if (!db || !db->exec("PRAGMA cache_size = 16") || !db->exec("BEGIN IMMEDIATE"))
            ::_exit(10);
        if (orphan_aliases &&
            !db->exec("INSERT INTO catalog_aliases (title_position, position, name) "
                      "VALUES (404, 1, 'orphan.exe')")) {
            ::_exit(11);
        }
        auto insert = db->prepare(
            "INSERT INTO catalog_entries (platform, name, title, kind) "
            "VALUES ('windows', ?1, ?2, 'game')");
        if (!insert)
            ::_exit(12);
        const std::string title(1000, 't');
        for (int i = 0; i < 1000; ++i) {
            if (!insert->bind_text(1, "game" + std::to_string(i) + ".exe") ||
                !insert->bind_text(2, title) || !insert->run() || !insert->reset()) {
                ::_exit(13);
            }
        }
        ::_exit(0);  // no COMMIT, no ROLLBACK, no close
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(journal_path(path)));
    // The database itself already holds part of the lost transaction.
    ASSERT_NE(sha256_of_file(path), before);
}

std::int64_t catalog_rows(const fs::path& path) {
    auto db = test_support::raw_connection(path);
    return query_integer(db, "SELECT count(*) FROM catalog_entries");
}

TEST(RecognitionStore, MissingFileIsCreatedWithItsSevenTablesAndOpensHealthy) {
    test_support::TempDir dir;
    const auto path = dir / "data" / "recognition.sqlite";
    Observed observed;
    {
        auto store = open_recognition_store(path, observed.observers());
        ASSERT_TRUE(store) << store.error();
        auto& db = store->connection();
        EXPECT_EQ(query_integer(db, "PRAGMA user_version"), 1);
        EXPECT_EQ(query_integer(db, "PRAGMA application_id"), kWkrc);
        EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "delete");
        EXPECT_EQ(query_integer(db, "PRAGMA auto_vacuum"), 0);
        EXPECT_EQ(query_integer(db, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(query_integer(db, "PRAGMA busy_timeout"), 2000);

        auto rows = db.prepare("SELECT name, sql FROM sqlite_master ORDER BY rowid");
        ASSERT_TRUE(rows);
        std::vector<std::pair<std::string, std::string>> stored;
        while (rows->step().value_or(false)) {
            stored.emplace_back(rows->column_text(0).value_or("?"),
                                rows->column_text(1).value_or("?"));
        }
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& entry : recognition_store::kSchema) {
            expected.emplace_back(entry.name, entry.sql);
        }
        // The primary keys' automatic indexes come with their tables.
        stored.erase(
            std::remove_if(stored.begin(), stored.end(),
                           [](const auto& row) { return row.first.starts_with("sqlite_"); }),
            stored.end());
        EXPECT_EQ(stored, expected);
    }
    EXPECT_EQ(read_bytes(path).substr(68, 4), "WKRC");
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"recognition.sqlite"});

    const auto again = open_recognition_store(path, observed.observers());
    EXPECT_TRUE(again) << again.error();
    EXPECT_TRUE(observed.records.empty());
}

// Every refusal of a healthy-looking file leaves it byte for byte as it was,
// with nothing beside it.
TEST(RecognitionStore, RefusedFilesAreLeftUntouched) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* sentence;
    };
    const auto edit = [](const char* sql) {
        return [sql](const fs::path& path) {
            create_seeded(path);
            auto db = test_support::raw_connection(path);
            exec(db, sql);
        };
    };
    const Case cases[] = {
        {"newer version", edit("PRAGMA user_version = 2"),
         "Recognition database version is unsupported; original retained."},
        {"foreign identity", edit("PRAGMA application_id = 1464550227"),  // "WKCS"
         "Recognition database identity is unsupported; original retained."},
        {"extra table", edit("CREATE TABLE extra (x)"),
         "Recognition schema is unsupported; original retained."},
        {"extra index", edit("CREATE INDEX by_title ON catalog_entries(title)"),
         "Recognition schema is unsupported; original retained."},
        {"orphan alias",
         edit("INSERT INTO catalog_aliases (title_position, position, name) "
              "VALUES (7, 1, 'orphan.exe')"),
         "Recognition database is corrupt; original retained."},
        {"statement differs by one blank",
         [](const fs::path& path) {
             write_bytes(path, "");
             auto db = test_support::raw_connection(path);
             for (const auto& entry : recognition_store::kSchema) {
                 std::string sql(entry.sql);
                 if (entry.name == "diagnostics")
                     sql.replace(sql.find(" ("), 2, "  (");
                 exec(db, sql);
             }
             exec(db, "PRAGMA application_id = 1464554051");
             exec(db, "PRAGMA user_version = 1");
         },
         "Recognition schema is unsupported; original retained."},
        {"empty file", [](const fs::path& path) { write_bytes(path, ""); },
         "Recognition database version is unsupported; original retained."},
        {"not a database", [](const fs::path& path) { write_bytes(path, std::string(4096, 'x')); },
         "Recognition database is unreadable or corrupt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto path = dir / "recognition.sqlite";
        c.make(path);
        const auto before = sha256_of_file(path);
        Observed observed;
        const auto opened = open_recognition_store(path, observed.observers());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.sentence);
        EXPECT_EQ(sha256_of_file(path), before);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"recognition.sqlite"});
        EXPECT_TRUE(observed.records.empty());
    }
}

TEST(RecognitionStore, InterruptedWriteIsRehearsedThenRolledBackInPlace) {
    test_support::TempDir dir;
    const auto path = dir / "recognition.sqlite";
    create_seeded(path);
    // The lost transaction also broke a foreign key; the rehearsal judges the
    // rolled-back copy, in which that row never existed.
    interrupt_large_write(path, /*orphan_aliases=*/true);

    Observed observed;
    // While the rehearsal folder still exists, its copy shows the rollback:
    // the copied journal was played back and removed.
    observed.during_rehearsal = [&] {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.is_directory())
                folders.push_back(entry.path());
        }
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_TRUE(folders[0].filename().string().starts_with(".tmp"));
        EXPECT_EQ(folder_entries(folders[0]), std::vector<std::string>{"recognition.sqlite"});
        EXPECT_EQ(catalog_rows(folders[0] / "recognition.sqlite"), kSeedRows);
    };
    const auto before = std::chrono::steady_clock::now();
    {
        auto store = open_recognition_store(path, observed.observers());
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(query_integer(store->connection(), "SELECT count(*) FROM catalog_entries"),
                  kSeedRows);
        EXPECT_EQ(query_integer(store->connection(), "SELECT count(*) FROM catalog_aliases"), 0);
        EXPECT_EQ(recognition_store::quick_check(store->connection()).value_or(""), "ok");
    }
    EXPECT_EQ(observed.rehearsals, 1);
    ASSERT_EQ(observed.records.size(), 1u);
    EXPECT_TRUE(observed.records[0].success);
    EXPECT_GE(observed.records[0].started, before);
    // The journal went with the rollback; the rehearsal folder went too.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"recognition.sqlite"});

    const auto again = open_recognition_store(path, observed.observers());
    EXPECT_TRUE(again) << again.error();
    EXPECT_EQ(observed.records.size(), 1u);
}

// A recovery that is refused leaves the database, its journal and nothing
// else: no copy of the user's data stays behind in the data folder.
TEST(RecognitionStore, RefusedRecoveriesLeaveBothFilesAndNoCopies) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before_write;  // on the healthy file
        std::function<void(const fs::path&)> after_write;   // on the hot journal
        const char* sentence;
    };
    const auto raw_sql = [](const char* sql) {
        return [sql](const fs::path& path) {
            auto db = test_support::raw_connection(path);
            exec(db, sql);
        };
    };
    const auto journal = [](const fs::path& path) { return journal_path(path); };
    const Case cases[] = {
        {"super-journal named", nullptr,
         [&](const fs::path& path) {
             std::string bytes = read_bytes(journal(path));
             bytes.replace(bytes.size() - 8, 8, "\xD9\xD5\x05\xF9\x20\xA1\x63\xD7");
             write_bytes(journal(path), bytes);
         },
         "Recognition multi-database journal is unsupported; original retained."},
        {"journal shorter than 8 bytes", nullptr,
         [&](const fs::path& path) { write_bytes(journal(path), "\xD9\xD5\x05\xF9\x20"); },
         "Recognition journal is corrupt; original retained."},
        {"header version 2", raw_sql("PRAGMA user_version = 2"), nullptr,
         "Recognition recovery identity/version is unsupported; original retained."},
        {"header identity WKCS", raw_sql("PRAGMA application_id = 1464550227"), nullptr,
         "Recognition recovery identity/version is unsupported; original retained."},
        {"header magic broken", nullptr,
         [](const fs::path& path) {
             std::string bytes = read_bytes(path);
             bytes.replace(0, 6, "SQLabc");
             write_bytes(path, bytes);
         },
         "Recognition database header is corrupt; original retained."},
        {"rolled-back copy fails its checks",
         raw_sql("INSERT INTO catalog_aliases (title_position, position, name) "
                 "VALUES (9, 1, 'orphan.exe')"),
         nullptr, "Recognition database is corrupt; original retained."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto path = dir / "recognition.sqlite";
        create_seeded(path);
        if (c.before_write)
            c.before_write(path);
        interrupt_large_write(path);
        if (c.after_write)
            c.after_write(path);
        const auto database_before = sha256_of_file(path);
        const auto journal_before = sha256_of_file(journal(path));

        Observed observed;
        const auto opened = open_recognition_store(path, observed.observers());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.sentence);
        EXPECT_EQ(sha256_of_file(path), database_before);
        EXPECT_EQ(sha256_of_file(journal(path)), journal_before);
        EXPECT_EQ(folder_entries(dir.path()),
                  (std::vector<std::string>{"recognition.sqlite", "recognition.sqlite-journal"}));
        ASSERT_EQ(observed.records.size(), 1u);
        EXPECT_FALSE(observed.records[0].success);
    }
}

TEST(RecognitionStore, JournalChangedDuringTheRehearsalIsRefusedThenRehearsedAgain) {
    test_support::TempDir dir;
    const auto path = dir / "recognition.sqlite";
    create_seeded(path);
    interrupt_large_write(path);
    const auto journal = journal_path(path);
    const std::string original = read_bytes(journal);

    Observed observed;
    // Another writer appends to the journal while the copy is being checked.
    observed.during_rehearsal = [&] { write_bytes(journal, original + "more"); };
    const auto refused = open_recognition_store(path, observed.observers());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Recognition recovery files changed; retry available.");
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{"recognition.sqlite", "recognition.sqlite-journal"}));
    ASSERT_EQ(observed.records.size(), 1u);
    EXPECT_FALSE(observed.records[0].success);

    // Once the journal holds still, the next opening rehearses again and
    // rolls it back.
    write_bytes(journal, original);
    observed.during_rehearsal = nullptr;
    const auto retried = open_recognition_store(path, observed.observers());
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(observed.rehearsals, 2);
    ASSERT_EQ(observed.records.size(), 2u);
    EXPECT_TRUE(observed.records[1].success);
    EXPECT_EQ(catalog_rows(path), kSeedRows);
}

// Openings from several threads at once: one recovers, the others find the
// file healthy; no raw read of one opening disturbs another's locks.
TEST(RecognitionStore, ConcurrentOpeningsRecoverOnce) {
    constexpr int kOpeners = 4;
    test_support::TempDir dir;
    const auto path = dir / "recognition.sqlite";
    create_seeded(path);
    interrupt_large_write(path);

    Observed observed;
    std::barrier start(kOpeners);
    std::vector<std::string> outcomes(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
        openers.emplace_back([&, i] {
            start.arrive_and_wait();
            auto store = open_recognition_store(path, observed.observers());
            outcomes[i] = store ? "ok" : store.error();
        });
    }
    for (auto& opener : openers) opener.join();
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "ok");
    ASSERT_EQ(observed.records.size(), 1u);
    EXPECT_TRUE(observed.records[0].success);
    EXPECT_EQ(catalog_rows(path), kSeedRows);
}

TEST(RecognitionStore, BeginWriteChecksIdentityAndSchemaInsideItsTransaction) {
    test_support::TempDir dir;
    const auto path = dir / "recognition.sqlite";
    auto store = open_recognition_store(path);
    ASSERT_TRUE(store) << store.error();

    {
        auto write = recognition_store::begin_write(*store);
        ASSERT_TRUE(write) << write.error();
        exec(store->connection(),
             "INSERT INTO catalog_alias_titles (position, title) VALUES (1, 'A')");
        // Foreign keys are enforced on the store's connection.
        EXPECT_FALSE(store->connection().exec(
            "INSERT INTO catalog_aliases (title_position, position, name) VALUES (2, 1, 'x')"));
        ASSERT_TRUE(write->commit());
    }
    {
        // Dropped without a commit: rolled back.
        auto write = recognition_store::begin_write(*store);
        ASSERT_TRUE(write) << write.error();
        exec(store->connection(), "DELETE FROM catalog_alias_titles");
    }
    EXPECT_FALSE(store->connection().in_transaction());
    EXPECT_EQ(query_integer(store->connection(), "SELECT count(*) FROM catalog_alias_titles"), 1);

    // A violation written behind the store's back: beginning a write does
    // not look for it, the next opening does.
    {
        auto other = test_support::raw_connection(path);
        exec(other,
             "INSERT INTO catalog_aliases (title_position, position, name) VALUES (5, 1, 'x')");
    }
    {
        auto write = recognition_store::begin_write(*store);
        EXPECT_TRUE(write) << write.error();
    }
    const auto reopened = open_recognition_store(path);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), "Recognition database is corrupt; original retained.");

    // A schema that changed since the opening: refused, and the transaction
    // is already gone.
    {
        auto other = test_support::raw_connection(path);
        exec(other, "CREATE TABLE extra (x)");
    }
    const auto changed = recognition_store::begin_write(*store);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Recognition schema is unsupported; original retained.");
    EXPECT_FALSE(store->connection().in_transaction());
}

TEST(RecognitionStore, BeginWriteGivesUpWhileAnotherWriterHoldsTheLock) {
    test_support::TempDir dir;
    const auto path = dir / "recognition.sqlite";
    auto store = open_recognition_store(path);
    ASSERT_TRUE(store) << store.error();
    auto other = test_support::raw_connection(path);
    exec(other, "BEGIN IMMEDIATE");
    const auto write = recognition_store::begin_write(*store);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "Recognition database is busy or not writable; retry available.");
    exec(other, "ROLLBACK");
}

TEST(RecognitionStore, FingerprintsStreamWholeFiles) {
    test_support::TempDir dir;
    // Longer than two blocks and not a multiple of one.
    std::string content;
    for (int i = 0; content.size() < 200'000; ++i) content += std::to_string(i) + ",";
    write_bytes(dir / "large", content);
    write_bytes(dir / "empty", "");

    const auto large = recognition_store::fingerprint_file(dir / "large");
    ASSERT_TRUE(large) << large.error();
    EXPECT_EQ(*large, base::sha256(content));
    EXPECT_EQ(recognition_store::fingerprint_file(dir / "empty").value(), base::sha256(""));

    const auto missing = recognition_store::fingerprint_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Recognition recovery files unavailable; retry available.");
    // A folder opens but cannot be read.
    const auto folder = recognition_store::fingerprint_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Recognition recovery files unreadable; original retained.");

    EXPECT_EQ(journal_path("/data/recognition.sqlite"),
              fs::path("/data/recognition.sqlite-journal"));
}

TEST(RecognitionStore, CreationFailuresLeaveNothingBehind) {
    test_support::TempDir dir;
    // The creation path with one broken statement: the temporary file goes.
    const local_store::SchemaEntry broken[] = {
        {"a", "CREATE TABLE a (x)"},
        {"b", "CREATE TABLE b (x"},
    };
    const auto failed = local_store::create_database_file(dir / "data" / "recognition.sqlite",
                                                          recognition_store::kApplicationId, broken,
                                                          recognition_store::kCreation);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Recognition schema could not be created.");
    EXPECT_TRUE(folder_entries(dir / "data").empty());

    write_bytes(dir / "plain-file", "x");
    const auto under_file = open_recognition_store(dir / "plain-file" / "recognition.sqlite");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(),
              "Recognition database could not be inspected; original retained.");
    const auto bare = open_recognition_store("recognition-store-test-bare.sqlite");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "Recognition directory unavailable.");
}

}  // namespace recognition_store_test
}  // namespace
