// The catalog refresh on virtual time against a local HTTPS server: when it
// asks, what it sends, and what each reply leaves in the database, the
// published index and the catalog status.
#include "native-core/game_catalog/refresh.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "native-core/backend.hpp"
#include "native-core/game_catalog/lookup.hpp"
#include "native-core/game_catalog/storage.hpp"
#include "native-core/recognition_store.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/api_client.hpp"
#include "support/database_probe.hpp"
#include "support/foreign_lock.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace refresh_test {

using namespace std::chrono_literals;
using game_catalog::CatalogEntry;
using game_catalog::CatalogKind;
using game_catalog::CatalogPlatform;
using game_catalog::GameCatalog;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// Wall clock at the start of each test's runtime, far enough from zero for the unsigned
// subtractions that date a stored copy back by up to 100 hours.
constexpr std::uint64_t kStartMs = 1'800'000'000'000;
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::string_view kBusy = "Recognition database is busy or not writable; retry available.";

// A catalog document with one Windows game.
std::string document(std::string_view name, std::string_view title, int version = 1) {
    // Doubled braces are literal ones for fmt. `name` and `title` go in unescaped, so they must
    // need no JSON escapes. "Skipped.exe" has an upper-case letter, so it is stored but not
    // indexed: the catalog keeps two entries while one can match.
    return fmt::format(
        R"({{"version":{},"source":"service","fetchedAt":1700000000,"attribution":"Data",)"
        R"("entries":[["windows","{}","{}","game"],["windows","Skipped.exe","S","game"]],)"
        R"("aliases":[["{}",["{}"]]]}})",
        version, name, title, title, name);
}

HttpResponse reply(int status, std::string body = "",
                   std::optional<std::string> etag = std::nullopt) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    if (etag)
        response.headers.emplace_back("ETag", *etag);
    response.body = std::move(body);
    return response;
}

// A stored catalog with one game, confirmed at `checked_at_ms`.
GameCatalog stored(std::string name, std::string title, std::uint64_t checked_at_ms,
                   std::optional<std::string> etag = "\"old\"") {
    GameCatalog catalog;
    catalog.version = 1;
    catalog.etag = std::move(etag);
    catalog.checked_at_ms = checked_at_ms;
    catalog.source = "service";
    catalog.fetched_at = 1;
    catalog.attribution = "Data";
    catalog.entries = {
        {CatalogPlatform::windows, std::move(name), std::move(title), CatalogKind::game}};
    return catalog;
}

// Asks the process-wide index, which outlives a test, so the tests use file names of their own.
std::optional<std::string> title_of(std::string_view path) {
    const auto match = game_catalog::match_executable(path);
    return match ? std::optional<std::string>(match->title) : std::nullopt;
}

// A refresh task on virtual time, a server that answers "/desktop/game-catalog"
// from a script and notes when (in virtual seconds since the task started)
// each request arrived, and a data folder.
class CatalogRefresh : public ::testing::Test {
  protected:
    using Script = std::function<HttpResponse(std::size_t request)>;  // counts from 1

    CatalogRefresh() = default;
    // With `busy`, another process holds the database's write lock from
    // before any thread of the test starts (it forks).
    explicit CatalogRefresh(bool busy) : busy_(busy) {}

    bool busy_ = false;
    test_support::TempDir dir;
    std::filesystem::path database = dir / "recognition.sqlite";
    // Members are initialized in declaration order: the lock needs `busy_` and `database` before
    // it, and the server and runtime must come after it because of the fork. It is null unless
    // `busy_` is set.
    std::unique_ptr<test_support::ForeignWriteLock> lock = busy_ ? hold(database) : nullptr;
    HttpServer server{HttpServer::Scheme::https};
    rt::TestRuntime runtime{kStartMs};
    rt::JoinHandle<void> task;

    // The destructor body runs while the members still exist, so the task is stopped before the
    // runtime, server and folder go.
    ~CatalogRefresh() override { task.abort(); }

    std::shared_ptr<const https::Client> client() const {
        auto settings = test_support::pointed_at(server, backend::api_client_settings());
        settings.connect_timeout = backend::kCatalogConnectTimeout;
        settings.request_timeout = backend::kCatalogRequestTimeout;
        return https::Client::build(settings);
    }

    void serve(Script script) {
        script_ = std::move(script);
        server.handle("GET", std::string(game_catalog::kCatalogPath), [this](const HttpRequest&) {
            std::size_t request = 0;
            {
                // The lock covers only the bookkeeping; the script runs after its release. The
                // request's number is the length of the list after the push, so it counts from 1.
                std::lock_guard<std::mutex> lock(mutex_);
                times_.push_back(
                    std::chrono::duration_cast<std::chrono::seconds>(runtime.now() - started_));
                request = times_.size();
            }
            return script_(request);
        });
    }

    // A second call acts as a restart on the same database. The old task is aborted first so that
    // it cannot go on asking beside the new one. Clearing the times also starts the script's count
    // again at 1. The final run_until_idle() lets the load and an immediate request finish, so
    // tests can check right after start().
    void start(bool network_access = true,
               game_catalog::StorageSteps steps = game_catalog::StorageSteps::database()) {
        task.abort();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            times_.clear();
        }
        before_ = server.requests().size();
        game_catalog::RefreshSettings settings;
        settings.database = database;
        settings.network_access = network_access;
        settings.client = client();
        settings.storage = std::move(steps);
        started_ = runtime.now();
        task = runtime.spawn(game_catalog::refresh_catalog(std::move(settings)));
        runtime.run_until_idle();
    }

    std::vector<std::chrono::seconds> request_times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

    // The requests of the current task.
    std::vector<HttpRequest> requests() const {
        auto all = server.requests();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before_));
        return all;
    }

    // A failed load and an empty database both return nothing, but only the failure also fails the
    // test.
    std::optional<GameCatalog> load() {
        auto loaded = game_catalog::load_stored_catalog(database);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : std::nullopt;
    }

    void store(const GameCatalog& catalog) {
        const auto stored = game_catalog::persist_catalog(database, catalog);
        ASSERT_TRUE(stored) << stored.error();
    }

  private:
    // Opening the store first has the database set up before the lock is taken. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    static std::unique_ptr<test_support::ForeignWriteLock> hold(
        const std::filesystem::path& database) {
        EXPECT_TRUE(recognition_store::open_recognition_store(database));
        auto held = std::make_unique<test_support::ForeignWriteLock>(database);
        EXPECT_TRUE(held->held());
        return held;
    }

    Script script_;
    std::mutex mutex_;
    rt::MonoTime started_{};
    std::vector<std::chrono::seconds> times_;
    std::size_t before_ = 0;
};

TEST_F(CatalogRefresh, DownloadsOnceThenStaysQuietForTwentyHoursThenRevalidates) {
    // start() resets the count, so the first request after the restart is number 1 again and
    // brings the same document and tag. The 304 answers the question 20 hours after that.
    serve([](std::size_t request) {
        if (request == 1)
            return reply(200, document("first.exe", "First"), "\"v1\"");
        return reply(304);
    });
    start();

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/desktop/game-catalog");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[0].header("Origin"), "com.walkora.desktop:/");
    EXPECT_EQ(sent[0].header("User-Agent"), "Walkora-Companion/0.1.0");
    EXPECT_EQ(sent[0].header("If-None-Match"), std::nullopt);
    EXPECT_EQ(sent[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_EQ(title_of("C:\\Games\\First.exe"), "First");
    EXPECT_EQ(services::catalog_status(), std::nullopt);
    auto kept = load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->etag, "\"v1\"");
    EXPECT_EQ(kept->checked_at_ms, kStartMs);
    EXPECT_EQ(kept->entries.size(), 2u);
    ASSERT_EQ(kept->aliases.size(), 1u);
    EXPECT_EQ(kept->aliases[0].title, "First");

    // A restart 19 h 59 min later loads the stored copy and asks nothing ...
    runtime.advance(19h + 59min);
    start();
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(title_of("C:\\Games\\First.exe"), "First");

    // ... until its first hourly wake-up, which finds the copy stale.
    runtime.advance(1h);
    sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{3600s}));
    EXPECT_EQ(sent[0].header("If-None-Match"), "\"v1\"");
    GameCatalog expected = *kept;
    // The 19 h 59 min before the restart and the hour after it make 20 h 59 min. Tag, entries and
    // aliases must come back unchanged.
    expected.checked_at_ms = kStartMs + 20 * kHourMs + 59 * 60'000;
    EXPECT_EQ(load(), expected);

    // Confirmed: the next question goes out at the first hourly wake-up that
    // is 20 hours after the confirmation.
    runtime.advance(19h);
    EXPECT_EQ(requests().size(), 1u);
    runtime.advance(1h);
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{3600s, 3600s + 20h}));
}

// A copy goes stale once the clock reaches its check time plus 20 hours, and a waiting task looks
// once an hour. Checked 19 h 59 min ago, it is fresh at the start and stale at the first wake-up,
// 3600 s. Checked exactly 20 h ago, it is stale at once.
TEST_F(CatalogRefresh, FreshnessFollowsTheWallClockOfTheLastCheck) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> checked_ago_ms;  // none: nothing stored
        std::chrono::seconds first_request;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, 0s},
        {"confirmed 19 h 59 min ago", 19 * kHourMs + 59 * 60'000, 3600s},
        {"confirmed exactly 20 h ago", 20 * kHourMs, 0s},
        // The clock was set back: fresh until it passes the check plus 20 h.
        {"confirmed 5 h in the future", -5 * static_cast<std::int64_t>(kHourMs), 25h},
    };
    serve([](std::size_t) { return reply(200, document("fresh.exe", "Fresh"), "\"f\""); });
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        database = dir / fmt::format("recognition-{}.sqlite", round++);
        // For the check in the future the cast of -5 h wraps, and the unsigned subtraction wraps
        // back, which adds 5 h. The clock is read anew because each round moves it on by 26 h.
        if (c.checked_ago_ms)
            store(
                stored("fresh.exe", "Fresh",
                       runtime.clock().wall_ms() - static_cast<std::uint64_t>(*c.checked_ago_ms)));
        start();
        runtime.advance(26h);
        const auto times = request_times();
        ASSERT_FALSE(times.empty());
        // Just the first time is compared, since 26 hours leave room for a second request, for
        // example at 0 s and again at 20 h.
        EXPECT_EQ(times[0], c.first_request);
    }
}

TEST_F(CatalogRefresh, BodyOfEightMebibytesIsReadAndOneByteMoreIsNot) {
    const std::string body = document("large.exe", "Large");
    // Written out, so that a changed cap in the code is caught here.
    constexpr std::size_t eight_mebibytes = 8'388'608;
    // Spaces after the JSON value are allowed, so padding changes the size without making the
    // document unreadable.
    const std::string exact = body + std::string(eight_mebibytes - body.size(), ' ');
    serve([&](std::size_t request) {
        // The longer body comes first, while nothing is stored, so the checks after start() can
        // see that it left no trace.
        return reply(200, request == 1 ? exact + " " : exact, "\"big\"");
    });
    start();
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_EQ(title_of("C:\\large.exe"), std::nullopt);

    // A body over the cap counts as a failed cycle, so the retry comes after 900 s and not after
    // 20 h.
    runtime.advance(900s);
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{0s, 900s}));
    const auto kept = load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->etag, "\"big\"");
    EXPECT_EQ(title_of("C:\\large.exe"), "Large");
}

TEST_F(CatalogRefresh, FailedCyclesChangeNothingAndRetryEveryFifteenMinutes) {
    const GameCatalog old = stored("kept.exe", "Kept", kStartMs - 21 * kHourMs);
    store(old);
    serve([](std::size_t request) {
        // In turn: a good document under an error status, a version that gives no index, a body
        // that is not JSON, and a redirect. The fifth reply is accepted, since a bad tag costs
        // only the tag and not the document.
        switch (request) {
            case 1:
                return reply(503, document("new.exe", "New"));
            case 2:
                return reply(200, document("new.exe", "New", 2), "\"v2\"");
            case 3:
                return reply(200, "not a catalog", "\"v3\"");
            case 4: {
                HttpResponse moved = reply(302);
                moved.headers.emplace_back("Location", "/elsewhere");
                return moved;
            }
            case 5:
                // A tag with a byte above 0x7E is dropped, not stored.
                return reply(200, document("new.exe", "New"), "\"caf\xC3\xA9\"");
            default:
                return reply(304);
        }
    });
    start();
    // Set after start(), so that it stands through cycles two to four: these failures neither
    // clear nor replace it, and the first stored download clears it.
    services::set_catalog_status(std::string("Earlier sentence."));

    runtime.advance(2700s);
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{0s, 900s, 1800s, 2700s}));
    // The tags "v2" and "v3" came with refused bodies and must not replace the stored one;
    // otherwise a later 304 would confirm a document that was never kept.
    for (const HttpRequest& request : requests())
        EXPECT_EQ(request.header("If-None-Match"), "\"old\"");
    EXPECT_EQ(load(), old);
    EXPECT_EQ(title_of("C:\\kept.exe"), "Kept");
    EXPECT_EQ(services::catalog_status(), "Earlier sentence.");

    runtime.advance(900s);
    ASSERT_EQ(requests().size(), 5u);
    const auto kept = load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->etag, std::nullopt);
    EXPECT_EQ(title_of("C:\\new.exe"), "New");
    EXPECT_EQ(title_of("C:\\kept.exe"), std::nullopt);
    EXPECT_EQ(services::catalog_status(), std::nullopt);

    // Stored without a tag: the next question has no If-None-Match.
    runtime.advance(21h);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[5].header("If-None-Match"), std::nullopt);
}

TEST_F(CatalogRefresh, UnchangedWithoutAStoredCopyFailsWithItsSentence) {
    // A 304 can only confirm a stored copy, and here there is none. The cycle therefore fails with
    // a sentence of its own, stores nothing and is retried after 900 s.
    serve([](std::size_t) { return reply(304); });
    testing::internal::CaptureStderr();
    start();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Game catalog persistence: Catalog returned unchanged without a persisted copy; "
              "retry available.\n");
    EXPECT_EQ(services::catalog_status(),
              "Catalog returned unchanged without a persisted copy; retry available.");
    runtime.advance(900s);
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{0s, 900s}));
    EXPECT_EQ(load(), std::nullopt);
}

TEST_F(CatalogRefresh, NetworkDisabledLoadsPublishesAndEnds) {
    // 100 hours is far past the 20-hour limit, yet without network access the old copy is still
    // published.
    store(stored("offline.exe", "Offline", kStartMs - 100 * kHourMs));
    serve([](std::size_t) { return reply(200, document("x.exe", "X")); });
    start(false);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(title_of("C:\\offline.exe"), "Offline");
    EXPECT_EQ(services::catalog_status(), std::nullopt);
    runtime.advance(48h);
    EXPECT_TRUE(requests().empty());
}

// An exception from a storage step must not end the refresh. The failed load is handled like an
// empty store, so the download starts at 0 s, and the failed persist still leaves the index
// published. Each throw writes its own line, hence the same sentence twice.
TEST_F(CatalogRefresh, StorageStepThatNeverFinishesIsReportedAndTheIndexStillPublished) {
    serve([](std::size_t) { return reply(200, document("broken.exe", "Broken"), "\"b\""); });
    auto steps = game_catalog::StorageSteps::database();
    steps.load = [](const std::filesystem::path&) -> base::Result<std::optional<GameCatalog>> {
        throw std::runtime_error("load");
    };
    steps.persist = [](const std::filesystem::path&, const GameCatalog&) -> base::Status {
        throw std::runtime_error("persist");
    };
    testing::internal::CaptureStderr();
    start(true, std::move(steps));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Game catalog persistence: Catalog storage task failed.\n"
              "Game catalog persistence: Catalog storage task failed.\n");
    EXPECT_EQ(services::catalog_status(), "Catalog storage task failed.");
    // The download went out at once and is used though it was not stored.
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{0s}));
    EXPECT_EQ(title_of("C:\\broken.exe"), "Broken");
    // A download that could not be stored counts as a failed cycle, so the next request comes
    // after 900 s although the index is in use.
    runtime.advance(900s);
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{0s, 900s}));
}

TEST_F(CatalogRefresh, StoredTagThatIsNotHeaderTextIsNotSent) {
    EXPECT_THAT(game_catalog::catalog_request("https://a.invalid", "\"ok\"").headers,
                testing::Contains(testing::Field(&https::Header::value, "\"ok\"")));
    // A line break inside a tag would start another header line, and the bytes C3 A9 lie outside
    // ASCII.
    for (const char* tag : {"a\r\nX-Other: 1", "caf\xC3\xA9", "a\nb"}) {
        SCOPED_TRACE(tag);
        const auto request = game_catalog::catalog_request("https://a.invalid", tag);
        EXPECT_EQ(request.url, "https://a.invalid/desktop/game-catalog");
        // Counting the headers also catches a tag sent in a shortened or escaped form: it would
        // make three.
        EXPECT_EQ(request.headers.size(), 2u);
    }
}

class BusyCatalogRefresh : public CatalogRefresh {
  protected:
    // gtest builds a fixture by its default constructor, so the flag needs a class of its own. The
    // base takes the lock while it initializes its members.
    BusyCatalogRefresh() : CatalogRefresh(true) {}
};

TEST_F(BusyCatalogRefresh, BusyDatabaseIsReportedWhileTheDownloadIsStillPublished) {
    serve([](std::size_t) { return reply(200, document("busy.exe", "Busy"), "\"busy\""); });
    // The other process holds the write lock during this call, so the document cannot be saved and
    // the index comes straight from the download.
    start();
    EXPECT_EQ(services::catalog_status(), kBusy);
    EXPECT_EQ(title_of("C:\\busy.exe"), "Busy");
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{0s}));

    // The lock is gone before the retry, which downloads again, stores the copy and clears the
    // status.
    lock->release();
    runtime.advance(900s);
    EXPECT_EQ(request_times(), (std::vector<std::chrono::seconds>{0s, 900s}));
    EXPECT_EQ(services::catalog_status(), std::nullopt);
    const auto kept = load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->etag, "\"busy\"");
}

}  // namespace refresh_test
}  // namespace
