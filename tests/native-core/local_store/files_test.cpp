/*
 * Drives open_or_create_database along both of its paths: a missing file is built under a
 * temporary name and renamed into place, and an existing one is checked and then opened or
 * refused. A refusal is judged by its exact sentence and by a digest and a folder listing taken
 * before and after, so a changed byte or a stray file beside the database fails the test. Damaged
 * files are mostly made through a raw connection, which skips those checks. Connections are closed
 * before a file's bytes are read, because recent changes may still sit in the log until then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "support/database_probe.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace files_test {

namespace fs = std::filesystem;
using local_store::kLocalApplicationId;
using local_store::kLocalSchema;
using local_store::open_or_create_database;
using test_support::exec;
using test_support::query_integer;
using test_support::query_text;

// The answer for a file whose application id or user_version is not this program's; a zero-byte
// file gets it too, as it carries neither. A file with the right identity but different tables
// gets kUnsupported instead.
constexpr const char* kForeign =
    "Local data belongs to a different or newer version; original retained.";
constexpr const char* kUnsupported = "Local data schema is unsupported; original retained.";

// Sorted because directory_iterator gives no fixed order, and callers compare two listings with
// ==. A missing folder makes the iterator throw, which also fails the calling test.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the application id from bytes 68 to 71 of the 100-byte SQLite header, stored high byte
// first, so 0x574B4353 appears as the letters W, K, C, S. The string is filled with zeros
// beforehand, so a short file gives wrong letters rather than an exception from substr.
std::string header_letters(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string header(100, '\0');
    in.read(header.data(), 100);
    return header.substr(68, 4);
}

// Creates a valid "local.sqlite" and closes it.
void create_valid(const fs::path& path) {
    // The connection is a local, so it closes on return and the caller starts from a file with no
    // other user. A failed ASSERT leaves this helper but does not stop its caller.
    auto created = open_or_create_database(path, kLocalApplicationId, kLocalSchema);
    ASSERT_TRUE(created) << created.error();
}

TEST(DatabaseFiles, NewFileHasItsIdentityWalIncrementalVacuumAndExactSchema) {
    test_support::TempDir dir;
    const auto path = dir / "missing" / "chain" / "local.sqlite";
    {
        // The enclosing block closes this connection before the header and the folder are
        // examined. The last connection to close folds the log into the file and removes the -wal
        // and -shm files; without that the listing below would not be a single name.
        auto created = open_or_create_database(path, kLocalApplicationId, kLocalSchema);
        ASSERT_TRUE(created) << created.error();
        auto& db = *created;
        // The journal mode, vacuum mode, version and application id are stored in the file, while
        // synchronous and busy_timeout belong to one connection. The last two can therefore be
        // checked just on the connection that the call returned.
        EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(query_integer(db, "PRAGMA auto_vacuum"), 2);  // incremental
        EXPECT_EQ(query_integer(db, "PRAGMA user_version"), 1);
        EXPECT_EQ(query_integer(db, "PRAGMA application_id"), 0x574B4353);
        EXPECT_EQ(query_integer(db, "PRAGMA synchronous"), 1);  // NORMAL
        EXPECT_EQ(query_integer(db, "PRAGMA busy_timeout"), 2000);

        // Every object in creation order, each text exactly as written.
        auto rows = db.prepare(
            "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
        ASSERT_TRUE(rows);
        std::vector<std::pair<std::string, std::string>> stored;
        // A read error ends this loop the same way as the last row does; the comparison with the
        // full expected list then fails because rows are absent.
        while (rows->step().value_or(false)) {
            stored.emplace_back(rows->column_text(0).value_or("?"),
                                rows->column_text(1).value_or("?"));
        }
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& entry : kLocalSchema) expected.emplace_back(entry.name, entry.sql);
        EXPECT_EQ(stored, expected);
    }
    EXPECT_EQ(header_letters(path), "WKCS");
    // Nothing of the temporary file is left beside it.
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"local.sqlite"});

    // A later start takes the checked path and accepts the file.
    auto reopened = open_or_create_database(path, kLocalApplicationId, kLocalSchema);
    ASSERT_TRUE(reopened) << reopened.error();
}

// Each file is refused with its sentence, and neither its bytes nor its
// folder change: no log is folded in, no temporary file is left.
TEST(DatabaseFiles, RefusedFilesAreLeftUntouched) {
    // One refusal: make builds the bad file at the given path, and sentence is the exact error
    // expected for it.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* sentence;
    };
    // Builds a valid file, then changes it with one statement. The inner lambda copies the
    // pointer, not the text, so sql must outlive it; the string literals passed below do.
    const auto alter = [](const char* sql) {
        return [sql](const fs::path& path) {
            create_valid(path);
            auto db = test_support::raw_connection(path);
            exec(db, sql);
        };
    };
    const Case cases[] = {
        {"zero-byte file", [](const fs::path& path) { std::ofstream(path, std::ios::binary); },
         kForeign},
        {"user version 2", alter("PRAGMA user_version = 2"), kForeign},
        {"foreign application id", alter("PRAGMA application_id = 1465535064"),  // "WKRX"
         kForeign},
        {"extra index", alter("CREATE INDEX extra ON sessions(app_name)"), kUnsupported},
        {"extra table", alter("CREATE TABLE extra (x)"), kUnsupported},
        {"extra view", alter("CREATE VIEW extra AS SELECT 1"), kUnsupported},
        {"missing table", alter("DROP TABLE movement_recaps"), kUnsupported},
        {"changed column definition",
         [](const fs::path& path) {
             // The file is created by the normal routine from an altered list, so its identity is
             // right and just the schema text differs. This relies on entry 3 being the settings
             // table.
             std::vector<local_store::SchemaEntry> changed(kLocalSchema.begin(),
                                                           kLocalSchema.end());
             changed[3].sql = "CREATE TABLE settings (key TEXT PRIMARY KEY, value INTEGER)";
             auto db = open_or_create_database(path, kLocalApplicationId, changed);
             ASSERT_TRUE(db);
         },
         kUnsupported},
        {"not a database",
         [](const fs::path& path) {
             std::ofstream out(path, std::ios::binary);
             out << std::string(4096, 'x');
         },
         "Local data is unreadable or corrupt; original retained."},
        // A newer program's change still waiting in its log: reading sees it,
        // and closing must not fold it into the refused file.
        {"newer version in the log",
         [](const fs::path& path) {
             // The order matters: checkpoints on close and automatic ones are both switched off
             // before the version is written. The main file then still says version 1 and the log
             // alone holds version 2.
             create_valid(path);
             auto db = test_support::raw_connection(path);
             db.set_checkpoint_on_close(false);
             exec(db, "PRAGMA wal_autocheckpoint = 0");
             exec(db, "PRAGMA user_version = 2");
         },
         kForeign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto path = dir / "local.sqlite";
        c.make(path);
        const auto digest = test_support::sha256_of_file(path);
        const auto entries = folder_entries(dir.path());
        // An empty digest would equal another empty digest, and the comparison after the refusal
        // would prove nothing.
        ASSERT_FALSE(digest.empty());

        const auto refused = open_or_create_database(path, kLocalApplicationId, kLocalSchema);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(test_support::sha256_of_file(path), digest);
        for (const auto& name : folder_entries(dir.path())) {
            // rfind with position 0 can match at the start of the name alone, so this is a test
            // for the prefix ".tmp".
            EXPECT_EQ(name.rfind(".tmp", 0), std::string::npos) << name;
        }
        // Not even an empty log or shared-memory file beside it.
        EXPECT_EQ(folder_entries(dir.path()), entries);
    }
}

// Creation order decides the row order in sqlite_master, so a check that compared rows by position
// would refuse this file. Reversing the list works as long as no entry needs an earlier one, as an
// index needs its table.
TEST(DatabaseFiles, SameSchemaCreatedInAnotherOrderIsAccepted) {
    test_support::TempDir dir;
    const auto path = dir / "local.sqlite";
    std::vector<local_store::SchemaEntry> reversed(kLocalSchema.rbegin(), kLocalSchema.rend());
    // The returned connection is a temporary that ends with this statement, so the next call meets
    // a closed file.
    ASSERT_TRUE(open_or_create_database(path, kLocalApplicationId, reversed));
    const auto opened = open_or_create_database(path, kLocalApplicationId, kLocalSchema);
    EXPECT_TRUE(opened) << opened.error();
}

TEST(DatabaseFiles, FailedCreationLeavesNothingBehind) {
    test_support::TempDir dir;
    const auto path = dir / "data" / "local.sqlite";
    // The first statement is valid and the second lacks its closing parenthesis, so creation fails
    // when one table already exists in the temporary file.
    const local_store::SchemaEntry broken[] = {
        {"a", "CREATE TABLE a (x)"},
        {"b", "CREATE TABLE b (x"},
    };
    const auto failed = open_or_create_database(path, kLocalApplicationId, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Local data schema could not be created.");
    // The folder made on the way stays, but it must be empty: neither the database nor its
    // temporary file may remain.
    EXPECT_TRUE(folder_entries(dir / "data").empty());
}

TEST(DatabaseFiles, PathsThatCannotHoldAFile) {
    test_support::TempDir dir;
    // The stream is a temporary, so the file is written and closed by the end of this line.
    std::ofstream(dir / "plain-file") << "x";
    // A folder on the way is a file: the probe itself fails.
    const auto under_file = open_or_create_database(dir / "plain-file" / "local.sqlite",
                                                    kLocalApplicationId, kLocalSchema);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), "Local data could not be inspected; original retained.");
    // No folder named at all.
    const auto bare =
        open_or_create_database("local-store-test-bare.sqlite", kLocalApplicationId, kLocalSchema);
    // A bare name has an empty parent path. It is refused rather than created in the working
    // directory of the test.
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "Local data directory unavailable.");
    // A folder where the file should be.
    fs::create_directory(dir / "local.sqlite");
    const auto folder =
        open_or_create_database(dir / "local.sqlite", kLocalApplicationId, kLocalSchema);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Local data could not be opened; original retained.");
}

// Several creators find the file missing at once. One rename wins; every
// other creator opens the winner's file, and no temporary file survives.
TEST(DatabaseFiles, CreatorsRacingForOneFileAllSucceed) {
    constexpr int kCreators = 6;
    for (int round = 0; round < 8; ++round) {
        test_support::TempDir dir;
        const auto path = dir / "local.sqlite";
        // The count must equal the number of threads that arrive; with fewer arrivals the waiting
        // threads would never be released.
        std::barrier start(kCreators);
        std::vector<std::string> outcomes(kCreators);
        std::vector<std::thread> creators;
        for (int i = 0; i < kCreators; ++i) {
            creators.emplace_back([&, i] {
                start.arrive_and_wait();
                auto db = open_or_create_database(path, kLocalApplicationId, kLocalSchema);
                // Each thread writes its own element of a vector that was sized beforehand, so no
                // lock is needed. The index is captured by value because the loop goes on changing
                // it.
                outcomes[i] = db ? "ok" : db.error();
            });
        }
        // Joining comes first because the outcomes are read next, and because the threads refer to
        // locals of this round.
        for (auto& creator : creators) creator.join();
        for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "ok");
        // Connections closing at the same moment may each leave the log to
        // the other; its files are SQLite's own. No temporary file stays.
        for (const auto& name : folder_entries(dir.path())) {
            EXPECT_TRUE(name == "local.sqlite" || name == "local.sqlite-wal" ||
                        name == "local.sqlite-shm")
                << name;
        }
        EXPECT_TRUE(fs::exists(path));
    }
}

TEST(DatabaseFiles, PragmaRoutinesQuoteTextAndQualifyTheSchema) {
    test_support::TempDir dir;
    auto db = open_or_create_database(dir / "local.sqlite", kLocalApplicationId, kLocalSchema);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        local_store::set_pragma(*db, "main", "user_version", local_store::PragmaInteger{1}));
    EXPECT_EQ(local_store::read_pragma_integer(*db, "main", "application_id").value_or(0),
              0x574B4353);
    ASSERT_TRUE(
        local_store::set_pragma(*db, std::nullopt, "foreign_keys", local_store::PragmaFlag{true}));
    EXPECT_EQ(query_integer(*db, "PRAGMA foreign_keys"), 1);
    // A quote inside a text value stays inside the literal: unquoted, this
    // value would end the literal early and switch syncing off.
    ASSERT_TRUE(local_store::set_pragma(*db, std::nullopt, "synchronous",
                                        local_store::PragmaText{"NORMAL"}));
    (void)local_store::set_pragma(*db, std::nullopt, "synchronous",
                                  local_store::PragmaText{"OFF' --"});
    // The result of the call above is ignored, since what counts is the effect: 0 would mean OFF
    // had been taken as the value.
    EXPECT_NE(query_integer(*db, "PRAGMA synchronous"), 0);
    // An unknown schema name is an error; it does not fall back to main.
    EXPECT_FALSE(local_store::read_pragma_integer(*db, "nowhere", "user_version"));
}

}  // namespace files_test
}  // namespace
