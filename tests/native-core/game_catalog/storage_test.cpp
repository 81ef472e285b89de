// The catalog in "recognition.sqlite": what a reload gives back, what each
// failure leaves behind, and the operations each step records.
#include "native-core/game_catalog/storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "native-core/operations.hpp"
#include "native-core/recognition_store.hpp"
#include "support/database_probe.hpp"
#include "support/foreign_lock.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace storage_test {

using game_catalog::CatalogAlias;
using game_catalog::CatalogEntry;
using game_catalog::CatalogKind;
using game_catalog::CatalogPlatform;
using game_catalog::GameCatalog;
using operations::Operation;
using operations::Outcome;
using test_support::exec;
using test_support::query_integer;

// Compared whole below, so a change to the store's wording fails the busy test.
constexpr std::string_view kBusy = "Recognition database is busy or not writable; retry available.";

// Builds the catalog most tests here store and compare against. Only the first entry's title
// depends on the argument, so sample("New") differs from sample() in one field and comparing whole
// catalogs shows which of the two is stored.
GameCatalog sample(std::string title = "Game") {
    GameCatalog catalog;
    catalog.version = 1;
    catalog.etag = "\"v1\"";
    catalog.checked_at_ms = 1'800'000'000'000;
    catalog.source = "service";
    catalog.fetched_at = 1'700'000'000;
    catalog.attribution = "Data";
    catalog.entries = {
        {CatalogPlatform::windows, "game.exe", title, CatalogKind::game},
        // Skipped by the index, stored all the same.
        {CatalogPlatform::windows, "Upper.exe", "Upper", CatalogKind::game},
        {CatalogPlatform::macos, "foo.app", "Foo", CatalogKind::launcher},
    };
    // The second alias has a title but no names, so it survives a reload only if titles are stored
    // apart from the names that belong to them.
    catalog.aliases = {
        {"Game", {"g.exe", "h.exe", "i.exe"}},
        {"Empty", {}},
    };
    return catalog;
}

// The recorder that operation tests read, installed once for this program.
operations::OperationsRecorder& recorder() {
    // A function-local static is initialized on the first call only, so the recorder is installed
    // once however many fixtures ask for it. The static pointer keeps it alive until the program
    // ends.
    static const std::shared_ptr<operations::OperationsRecorder> installed = [] {
        auto made = std::make_shared<operations::OperationsRecorder>();
        operations::install_recorder(made);
        return made;
    }();
    return *installed;
}

// The recorded (operation, outcome, count) triples, and forgets them.
std::vector<std::tuple<Operation, Outcome, std::uint32_t>> take_records() {
    auto aggregator = recorder().aggregator().lock();
    std::vector<std::tuple<Operation, Outcome, std::uint32_t>> out;
    for (const auto& entry : aggregator->entries)
        out.emplace_back(entry.operation, entry.outcome, entry.count);
    // Clearing after the copy makes each call return only what was recorded since the previous
    // one, so a test can check its steps one group at a time.
    aggregator->entries.clear();
    return out;
}

// Googletest builds a new fixture for each test, so no test sees a catalog stored by another. The
// recorder is the exception: it is shared by the whole program, and its records carry over until
// they are taken.
class CatalogStorage : public ::testing::Test {
  protected:
    // Installs the recorder before the test body can touch the database; a step run earlier would
    // leave nothing for take_records to find.
    CatalogStorage() { recorder(); }

    test_support::TempDir dir;
    // Must stay below dir: members are initialized in declaration order, and the path is built
    // from the directory.
    std::filesystem::path database = dir / "recognition.sqlite";

    // The result has two layers. The outer one says whether reading worked, the inner one whether
    // a catalog was there, so tests write **loaded to reach the catalog itself.
    base::Result<std::optional<GameCatalog>> load() {
        return game_catalog::load_stored_catalog(database);
    }

    // Changes the file behind the program's back.
    void alter(std::string_view sql) {
        auto connection = test_support::raw_connection(database);
        exec(connection, sql);
    }
};

// Having nothing stored is a normal state and not an error: the load succeeds and carries an empty
// optional. The first check looks at the outer result only.
TEST_F(CatalogStorage, EmptyDatabaseLoadsAsNoCatalog) {
    const auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, std::nullopt);
}

TEST_F(CatalogStorage, StoredCatalogReloadsWhole) {
    ASSERT_TRUE(game_catalog::persist_catalog(database, sample()));
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, sample());
    EXPECT_TRUE((*loaded)->aliases[1].names.empty());

    // A download replaces the catalog as a whole; no tag is stored as NULL.
    GameCatalog next = sample("Next");
    // The second catalog is smaller in every part: no tag, two entries instead of three, no
    // aliases. A store that only inserted or updated rows would leave old ones behind, and the
    // comparison below would fail.
    next.etag.reset();
    next.entries.pop_back();
    next.aliases.clear();
    ASSERT_TRUE(game_catalog::persist_catalog(database, next));
    loaded = load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, next);
    auto connection = test_support::raw_connection(database);
    // Asks the table directly, because name rows left without a title might not show in a loaded
    // catalog.
    EXPECT_EQ(query_integer(connection, "SELECT count(*) FROM catalog_aliases"), 0);
    EXPECT_EQ(query_integer(connection, "SELECT etag IS NULL FROM catalog_metadata"), 1);
}

TEST_F(CatalogStorage, CheckTimeChangesAloneAndNeedsAStoredCatalog) {
    // There is no row to update yet. The call has to fail, and the load after it proves that no
    // partial catalog was created just to hold the time.
    const auto missing = game_catalog::save_checked_at(database, 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Catalog returned unchanged without a persisted copy; retry available.");
    EXPECT_EQ(*load(), std::nullopt);

    ASSERT_TRUE(game_catalog::persist_catalog(database, sample()));
    ASSERT_TRUE(game_catalog::save_checked_at(database, 1'900'000'000'000));
    // Everything but the check time must equal the first store, which shows that the update leaves
    // the entries, aliases and tag alone.
    GameCatalog expected = sample();
    expected.checked_at_ms = 1'900'000'000'000;
    EXPECT_EQ(**load(), expected);

    // A time beyond what SQLite can hold is a failed update.
    const auto too_late = game_catalog::save_checked_at(database, 9'223'372'036'854'775'808u);
    ASSERT_FALSE(too_late);
    EXPECT_EQ(too_late.error(), "Catalog check timestamp could not be saved.");
    EXPECT_EQ(**load(), expected);
}

// Covers two kinds of refusal with different sentences: a catalog whose content is not accepted,
// and one whose numbers cannot be stored. In both, the catalog stored first must still load
// unchanged.
TEST_F(CatalogStorage, RefusedStoresKeepThePreviousCatalog) {
    ASSERT_TRUE(game_catalog::persist_catalog(database, sample()));
    struct Case {
        const char* name;
        GameCatalog catalog;
        std::string_view sentence;
    };
    GameCatalog unusable = sample("Unusable");
    // Every name is changed, for example to "../game.exe", so that no usable entry is left.
    for (CatalogEntry& entry : unusable.entries) entry.name = "../" + entry.name;
    GameCatalog other_version = sample("Other");
    other_version.version = 2;
    GameCatalog too_large = sample("Too large");
    too_large.fetched_at = 9'223'372'036'854'775'808u;
    GameCatalog late_check = sample("Late");
    // Taken as a signed number this would be -1, so a plain cast would store a wrong time instead
    // of failing.
    late_check.checked_at_ms = UINT64_MAX;
    const Case cases[] = {
        {"no usable entry", unusable, "Catalog format not recognized."},
        {"another version", other_version, "Catalog format not recognized."},
        {"fetchedAt beyond a signed 64-bit integer", too_large, "Catalog could not be saved."},
        {"check time beyond a signed 64-bit integer", late_check, "Catalog could not be saved."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = game_catalog::persist_catalog(database, c.catalog);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), c.sentence);
        // Checked inside the loop, so each case also starts from the intact sample and needs no
        // new store.
        EXPECT_EQ(**load(), sample());
    }
}

TEST_F(CatalogStorage, UnreadableRowsFailEveryLoadAndAreNeverOverwritten) {
    // Each statement spoils one stored value: an unknown platform or kind, a negative number, text
    // where a number belongs, text that is not valid UTF-8 (the byte ff never occurs in it), or a
    // blob where text belongs.
    const char* alterations[] = {
        // Only a file changed by hand can break the table's own checks.
        "PRAGMA ignore_check_constraints=ON; UPDATE catalog_entries SET platform='linux' WHERE "
        "position=0",
        "PRAGMA ignore_check_constraints=ON; UPDATE catalog_entries SET kind='tool' WHERE "
        "position=2",
        "UPDATE catalog_metadata SET fetched_at=-1",
        "UPDATE catalog_metadata SET checked_at_ms='soon'",
        "UPDATE catalog_entries SET title=CAST(x'47ff' AS TEXT) WHERE position=0",
        "UPDATE catalog_aliases SET name=x'41' WHERE position=1",
        "UPDATE catalog_alias_titles SET title=x'41' WHERE position=1",
    };
    for (const char* alteration : alterations) {
        SCOPED_TRACE(alteration);
        // Starts each case from a new file, so damage from the previous alteration cannot cause
        // the failure seen in this one.
        std::filesystem::remove(database);
        ASSERT_TRUE(game_catalog::persist_catalog(database, sample()));
        alter(alteration);
        // Taken after the alteration, so the comparison at the end covers what the load and the
        // refused store did to the damaged file.
        const std::string digest = test_support::sha256_of_file(database);

        const auto loaded = load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "Catalog database values could not be read; original retained.");
        // The new catalog is valid in itself. It is refused because of the rows already there,
        // which keeps the damaged data for a later look instead of replacing it.
        const auto stored = game_catalog::persist_catalog(database, sample("New"));
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), "Catalog database values could not be read; original retained.");
        EXPECT_EQ(test_support::sha256_of_file(database), digest);
    }
}

TEST_F(CatalogStorage, BusyDatabaseGivesItsSentenceAndChangesNothing) {
    ASSERT_TRUE(game_catalog::persist_catalog(database, sample()));
    test_support::ForeignWriteLock lock(database);
    // Without the lock the store would simply succeed, so the test stops here if it was not
    // obtained.
    ASSERT_TRUE(lock.held());
    const auto stored = game_catalog::persist_catalog(database, sample("New"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), kBusy);
    // Released before the load, so that the check reads the database without a competing holder.
    lock.release();
    EXPECT_EQ(**load(), sample());
}

TEST_F(CatalogStorage, EachStepRecordsItsOperationAndItsOpening) {
    // Drops whatever earlier tests in this program left in the shared recorder.
    take_records();
    ASSERT_TRUE(load());
    // The order matters in this comparison: the opening is recorded before the load that needed
    // it.
    EXPECT_EQ(take_records(), (std::vector<std::tuple<Operation, Outcome, std::uint32_t>>{
                                  {Operation::SqliteOpen, Outcome::Success, 1},
                                  {Operation::CatalogLoad, Outcome::Success, 1}}));

    ASSERT_TRUE(game_catalog::persist_catalog(database, sample()));
    ASSERT_TRUE(game_catalog::save_checked_at(database, 1));
    // Equal pairs of operation and outcome are merged into one entry with a count. Saving the
    // check time counts as a persist, so two steps give two openings and two persists in two
    // entries.
    EXPECT_EQ(take_records(), (std::vector<std::tuple<Operation, Outcome, std::uint32_t>>{
                                  {Operation::SqliteOpen, Outcome::Success, 2},
                                  {Operation::CatalogPersist, Outcome::Success, 2}}));

    // A refusal before the database is touched opens nothing.
    GameCatalog unusable = sample();
    unusable.version = 2;
    ASSERT_FALSE(game_catalog::persist_catalog(database, unusable));
    EXPECT_EQ(take_records(), (std::vector<std::tuple<Operation, Outcome, std::uint32_t>>{
                                  {Operation::CatalogPersist, Outcome::Failure, 1}}));

    // A file that is not a database fails its opening.
    std::filesystem::remove(database);
    {
        // The inner scope closes the stream, which writes the text out before the load opens the
        // file.
        std::ofstream junk(database);
        junk << std::string(4096, 'x');
    }
    ASSERT_FALSE(load());
    EXPECT_EQ(take_records(), (std::vector<std::tuple<Operation, Outcome, std::uint32_t>>{
                                  {Operation::SqliteOpen, Outcome::Failure, 1},
                                  {Operation::CatalogLoad, Outcome::Failure, 1}}));
}

}  // namespace storage_test
}  // namespace
