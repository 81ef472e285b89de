// Process evidence: the helper veto and the confirmation of weak launcher
// evidence, the order of the sources for one process, and sampling the
// processes that own visible windows.
#include "native-core/process_evidence/evidence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native-core/game_catalog/lookup.hpp"
#include "native-core/launcher_libraries/scan.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/process_evidence/sampling.hpp"
#include "support/child_process.hpp"
#include "support/fake_signer.hpp"
#include "support/memory_registry.hpp"
#include "support/pe_builder.hpp"
#include "support/private_display.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_known_folders.hpp"

namespace process_evidence {
namespace {
namespace evidence_test {

namespace fs = std::filesystem;
namespace ll = launcher_libraries;
using std::nullopt;

// Lying in an installed package's folder is weak evidence: a crash reporter or a tool can lie
// there as well. The table below shows when combine_evidence raises these two kinds to a confirmed
// title, and the Sampling tests show when a catalog entry takes their place.
constexpr std::string_view steam_package = ll::steam_installed_package;
constexpr std::string_view epic_package = ll::epic_installed_package;

// nullopt stands for a version string the file does not have. Two of the vetoed cases pass nothing
// but a file name, so the name alone must be enough to tell a helper.
Metadata record(std::string executable, std::optional<std::string> product,
                std::optional<std::string> publisher,
                std::optional<std::string> description = nullopt) {
    Metadata metadata;
    metadata.executable = std::move(executable);
    metadata.product = std::move(product);
    metadata.publisher = std::move(publisher);
    metadata.description = std::move(description);
    return metadata;
}

// Leaves steam_app_id unset; the table's loop adds it to each case.
ApplicationEvidence evidence(std::string_view kind, std::optional<std::string> title,
                             bool launch = false) {
    ApplicationEvidence e;
    e.kind = kind;
    e.title = std::move(title);
    e.is_launch_executable = launch;
    return e;
}

TEST(CombineEvidence, HelpersAreVetoedAndMatchingVersionStringsConfirmATitle) {
    // kind, confirmed and launch are what combine_evidence must return. The title and the app id
    // have no expected column, because they must come through unchanged in each case, vetoed or
    // not.
    struct Case {
        const char* name;
        ApplicationEvidence given;
        Metadata metadata;
        std::string kind;
        bool confirmed;
        bool launch;
    };
    // The record in which everything agrees with the title "Star Harbor". Rows that use it and
    // still expect no confirmation fail on the evidence they are given, not on the version
    // strings.
    const Metadata star = record("StarHarbor.exe", "Star Harbor", "Example Studio");
    // The first five rows are vetoes: the launch flag goes, a Steam kind falls back to the Steam
    // package, a catalog kind to the helper kind and the rest to Epic. The other rows start from a
    // full match and mostly break one condition each. Letters are folded and separators dropped
    // before comparing: "Café 2" and "CAFÉ-2" both give "café2", while "G-O" gives "go", which is
    // too short to prove anything.
    const Case cases[] = {
        {"Steam launch kind on a crash reporter",
         evidence(ll::steam_launch_executable, "Star Harbor", true),
         record("CrashReportClient.exe", nullopt, nullopt), std::string(steam_package), false,
         false},
        {"catalog game on a helper by its description",
         evidence(catalog_executable, "Star Harbor", true),
         record("sh.exe", "Star Harbor", "Example Studio", "Crash Reporter"),
         std::string(catalog_helper), false, false},
        {"catalog launcher on a host program", evidence(catalog_launcher, nullopt),
         record("python.exe", nullopt, nullopt), std::string(catalog_helper), false, false},
        {"Epic launch kind on an updater by its product",
         evidence(ll::epic_launch_executable, "Star Harbor", true),
         record("sh.exe", "Star Harbor Updater", "Example Studio"), std::string(epic_package),
         false, false},
        {"a short unknown kind falls to Epic", evidence("Stea", "Star Harbor", true),
         record("CrashReportClient.exe", nullopt, nullopt), std::string(epic_package), false,
         false},
        {"file stem, product and title agree", evidence(steam_package, "Star Harbor"), star,
         std::string(steam_confirmed_title), true, false},
        {"product is publisher and title run together", evidence(epic_package, "Star Harbor"),
         record("StarHarbor.exe", "Example Studio Star Harbor", "Example Studio"),
         std::string(epic_confirmed_title), true, false},
        {"Unicode letters are compared lower-cased", evidence(steam_package, "Caf\xC3\xA9 2"),
         record("CAF\xC3\x89-2.exe", "CAF\xC3\x89 2", "Studio"), std::string(steam_confirmed_title),
         true, false},
        {"the file stem differs", evidence(steam_package, "Star Harbor"),
         record("SH.exe", "Star Harbor", "Example Studio"), std::string(steam_package), false,
         false},
        {"the product differs", evidence(steam_package, "Star Harbor"),
         record("StarHarbor.exe", "Star Harbor Deluxe", "Example Studio"),
         std::string(steam_package), false, false},
        {"a generic title", evidence(epic_package, "Game"), record("Game.exe", "Game", "Studio"),
         std::string(epic_package), false, false},
        {"a title key of two characters", evidence(epic_package, "G-O"),
         record("GO.exe", "GO", "Studio"), std::string(epic_package), false, false},
        {"no publisher", evidence(steam_package, "Star Harbor"),
         record("StarHarbor.exe", "Star Harbor", nullopt), std::string(steam_package), false,
         false},
        {"a publisher without letters", evidence(steam_package, "Star Harbor"),
         record("StarHarbor.exe", "Star Harbor", "---"), std::string(steam_package), false, false},
        {"launch evidence is never re-labelled",
         evidence(ll::steam_launch_executable, "Star Harbor", true), star,
         std::string(ll::steam_launch_executable), false, true},
        {"no title", evidence(steam_package, nullopt), star, std::string(steam_package), false,
         false},
    };
    for (const Case& c : cases) {
        // The table is const, so the app id goes into a copy, and the title can still be compared
        // with the untouched row.
        ApplicationEvidence given = c.given;
        // The same number goes into catalog and Epic cases too, since the point is only that it is
        // carried along.
        given.steam_app_id = 620;
        const ApplicationEvidence combined = combine_evidence(given, c.metadata);
        EXPECT_EQ(combined.kind, c.kind) << c.name;
        EXPECT_EQ(combined.metadata_confirmed, c.confirmed) << c.name;
        EXPECT_EQ(combined.is_launch_executable, c.launch) << c.name;
        EXPECT_EQ(combined.title, c.given.title) << c.name;
        EXPECT_EQ(combined.steam_app_id, 620u) << c.name;
    }
}

// Entries pass through the real validation, because what gets published is the checked index and
// not the raw catalog. A bad entry in a test therefore fails here, rather than later as a match
// that is mysteriously absent.
game_catalog::CatalogIndex catalog_of(std::vector<game_catalog::CatalogEntry> entries) {
    game_catalog::GameCatalog catalog;
    catalog.version = 1;
    catalog.entries = std::move(entries);
    auto index = game_catalog::validate_catalog(catalog);
    EXPECT_TRUE(index);
    return index ? std::move(*index) : game_catalog::CatalogIndex{};
}

// The tests give names in lower case while the files on disk are in mixed case, such as
// "listed.exe" for "Listed.exe", so they also rely on a lookup that ignores case.
game_catalog::CatalogEntry entry(std::string name, std::string title,
                                 game_catalog::CatalogKind kind = game_catalog::CatalogKind::game) {
    return {.platform = game_catalog::CatalogPlatform::windows,
            .name = std::move(name),
            .title = std::move(title),
            .kind = kind};
}

// Scripted processes and windows over executables in a temporary folder,
// a hand-filled launcher scan, and no Riot products.
class Sampling : public ::testing::Test {
  protected:
    // The pid that sources() reports as the companion's own. Tests that number their processes by
    // hand must step over it, which is why one of them goes from 6 to 8.
    static constexpr std::uint32_t own_pid = 7;

    // root_ is canonical so that paths built from it are spelled alike in the scripted processes
    // and in the scan's maps, even if the temporary folder is reached through a link. The
    // published catalog outlives a single test, so each one starts by replacing what the previous
    // one left.
    Sampling()
        : root_(fs::canonical(tmp_.path())),
          scan_(ll::ScanSources{&registry_, &folders_, &clock_}) {
        // Nothing in the catalog unless a test says so.
        services::publish_catalog(catalog_of({entry("unrelated.exe", "Unrelated")}));
    }

    // The content is plain text, not a Windows program, so such a file has no product or
    // publisher. Package evidence for it can never be confirmed; a test that needs that has to
    // write a real version block.
    fs::path executable(const std::string& relative) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "program";
        return path;
    }
    // A start time of 0 stands for a process whose start is not known, and the sampling leaves
    // such a process out.
    void run(std::uint32_t pid, const fs::path& path, std::uint64_t start_time = 1000) {
        processes_.start(pid, path, start_time);
    }
    // The two lambdas read visible_ and foreground_ when they are called, so a test may change the
    // fields between samplings. They and the pointers refer to the fixture, so the result must not
    // outlive it.
    EvidenceSources sources() {
        return {&processes_, [this] { return visible_; }, [this] { return next_foreground(); },
                RiotSources{&folders_, &signer_, &clock_, &cache_}, own_pid};
    }
    // Plays back foreground_ one call at a time and then repeats the last entry: {10, 20} answers
    // 10, 20, 20 and so on, while {10} describes a foreground that stays put. An empty list
    // answers 0, for no foreground process.
    std::uint32_t next_foreground() {
        if (foreground_.empty())
            return 0;
        const std::uint32_t pid = foreground_.front();
        if (foreground_.size() > 1)
            foreground_.erase(foreground_.begin());
        return pid;
    }
    // Gives nullopt both for a process that cannot be described and for one without evidence; a
    // test that must tell them apart calls describe_foreground_process itself.
    std::optional<ApplicationEvidence> evidence_of(std::uint32_t pid) {
        const auto record = describe_foreground_process(pid, scan_, sources());
        return record ? record->evidence : nullopt;
    }
    // An installed Steam package at `folder` titled `title`.
    void steam_package_at(const fs::path& folder, const std::string& title) {
        // The three containers belong together through the folder: the package gives the place and
        // the kind, and the title and app id are found under the same path. The folder must
        // therefore be spelled as it is here in each of them, which building it from root_
        // ensures.
        scan_.packages.push_back({folder, std::string(steam_package)});
        scan_.titles[folder] = title;
        scan_.app_ids[folder] = 620;
    }

    // Members are built in the order declared here: root_ is derived from tmp_, and scan_ is
    // handed the registry, folders and clock, so these must stay above their users.
    test_support::TempDir tmp_;
    fs::path root_;
    test_support::MemoryRegistry registry_;
    test_support::TempKnownFolders folders_;
    base::FakeClock clock_;
    test_support::FakeSigner signer_;
    application_metadata::GuardedSignatureCache cache_;
    ll::LauncherScan scan_;
    test_support::ScriptedProcesses processes_;
    // An empty list means that no window is visible; nullopt means that the display could not be
    // asked.
    std::optional<std::vector<std::uint32_t>> visible_ = std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> foreground_;
};

TEST_F(Sampling, VisibleWindowProcessesComeOncePerPidInAscendingOrder) {
    run(30, executable("c/Thirty.exe"));
    run(10, executable("a/Ten.exe"));
    run(20, executable("b/Twenty.exe"));
    run(own_pid, executable("companion/Walkora"));
    run(40, executable("d/Unstarted.exe"), 0);
    processes_.start(50, test_support::ScriptedProcess{"hidden", 1000, std::nullopt});
    run(60, executable("e/Unwindowed.exe"));
    // Apart from 10, 20 and 30, each number has a reason to be dropped: 0 is no process, 7 is the
    // companion, 40 has no start time, 50 was scripted with nullopt as its last value and 99 does
    // not run. 30 is listed twice and must come back once. 60 runs without a window, so it must
    // not turn up either.
    visible_ = std::vector<std::uint32_t>{30, 0, 10, 30, own_pid, 20, 40, 50, 99};

    const auto records = visible_window_processes(scan_, sources());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].pid, 10u);
    EXPECT_EQ(records[0].process_name, "Ten.exe");
    EXPECT_EQ(records[0].start_time, 1000u);
    EXPECT_EQ(records[0].metadata.executable, "Ten.exe");
    EXPECT_EQ(records[0].evidence, nullopt);
    EXPECT_EQ(records[1].pid, 20u);
    EXPECT_EQ(records[2].pid, 30u);

    visible_ = nullopt;  // the display cannot be asked
    EXPECT_TRUE(visible_window_processes(scan_, sources()).empty());
}

TEST_F(Sampling, LauncherEvidenceCatalogAndHelperVetoMeetInOrder) {
    const fs::path star = root_ / "steam" / "Star Harbor";
    steam_package_at(star, "Star Harbor");
    run(1, executable("steam/Star Harbor/bin/Launch.exe"));
    // The launch kind is looked up by the full path of the executable, so this key must equal the
    // path the process was started with.
    scan_.launch_kinds[star / "bin" / "Launch.exe"] = ll::steam_launch_executable;
    run(2, executable("steam/Star Harbor/bin/Listed.exe"));
    run(3, executable("steam/Star Harbor/bin/Hub.exe"));
    run(4, executable("steam/Star Harbor/bin/CrashReportClient.exe"));
    run(5, executable("steam/Star Harbor/bin/Other.exe"));
    run(6, executable("elsewhere/Listed.exe"));
    const fs::path confirmed = star / "bin" / "StarHarbor.exe";
    fs::create_directories(confirmed.parent_path());
    // Confirmation needs a product and a publisher, so this file is a real program with a version
    // block. The block's name 040904b0 and the pair 0x0409, 0x04b0 give the same language and code
    // page, which is how a reader finds the strings.
    test_support::write_file(
        confirmed.string(),
        test_support::pe_with_version_block(test_support::version_block(
            u"040904b0", {{u"ProductName", u"Star Harbor"}, {u"CompanyName", u"Example Studio"}},
            std::pair{0x0409, 0x04b0})));
    run(8, confirmed);
    // Lists each program of the package except Other.exe, with titles that mostly differ from the
    // package's own, so the title found tells which source won.
    services::publish_catalog(catalog_of(
        {entry("launch.exe", "Catalog Launch"), entry("listed.exe", "Listed Game"),
         entry("hub.exe", "Hub", game_catalog::CatalogKind::launcher),
         entry("crashreportclient.exe", "Crash Game"), entry("starharbor.exe", "Catalog Star")}));

    // A launch executable is final; the catalog is not asked.
    auto found = evidence_of(1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, ll::steam_launch_executable);
    EXPECT_EQ(found->title, "Star Harbor");

    // Weak package evidence gives way to a catalog game...
    found = evidence_of(2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, catalog_executable);
    EXPECT_EQ(found->title, "Listed Game");
    EXPECT_TRUE(found->is_launch_executable);
    // The catalog's evidence replaces the package's as a whole. Had the two been merged, the app
    // id 620 would still be here.
    EXPECT_EQ(found->steam_app_id, nullopt);

    // ...and to a catalog launcher, which carries no title.
    found = evidence_of(3);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, catalog_launcher);
    EXPECT_EQ(found->title, nullopt);
    EXPECT_FALSE(found->is_launch_executable);

    // A catalog game on a helper is dropped; the vetoed package evidence stands.
    found = evidence_of(4);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, steam_package);
    EXPECT_EQ(found->title, "Star Harbor");
    // The app id shows that this is the package's evidence and not a stripped catalog entry.
    EXPECT_EQ(found->steam_app_id, 620u);
    EXPECT_FALSE(found->is_launch_executable || found->metadata_confirmed);

    // Unknown to the catalog: the weak package evidence.
    found = evidence_of(5);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, steam_package);

    // Outside every package: the catalog alone.
    found = evidence_of(6);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, catalog_executable);

    // Confirmed package evidence is final, even though the catalog lists the file.
    found = evidence_of(8);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, steam_confirmed_title);
    EXPECT_TRUE(found->metadata_confirmed);

    EXPECT_EQ(describe_foreground_process(own_pid, scan_, sources()), nullopt);
    EXPECT_EQ(describe_foreground_process(99, scan_, sources()), nullopt);
}

TEST_F(Sampling, TheSampleSaysWhetherTheForegroundStayedPut) {
    run(10, executable("a/Ten.exe"));
    run(20, executable("b/Twenty.exe"));
    visible_ = std::vector<std::uint32_t>{20, 10};
    // A scan of its own, separate from scan_, because the sampling task takes a shared one that it
    // can lock and refresh.
    auto shared = ll::make_shared_launcher_scan(ll::ScanSources{&registry_, &folders_, &clock_});

    foreground_ = {10};
    // The flag asks for the foreground process only, so pid 20 is left out although it has a
    // visible window. The single entry in foreground_ answers each question with 10, hence a
    // stable foreground.
    auto sample = process_evidence::scan_and_sample_task(shared, true, sources());
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->processes.size(), 1u);
    EXPECT_EQ(sample->processes[0].pid, 10u);
    EXPECT_TRUE(sample->foreground_stable);
    EXPECT_EQ(sample->foreground_pid, 10u);
    EXPECT_FALSE(shared->lock()->refreshed_at) << "a foreground-only sampling takes no scan step";

    // The foreground changes between two questions within one sampling. The sample keeps the first
    // answer, 10, and says that it did not hold.
    foreground_ = {10, 20};
    sample = process_evidence::scan_and_sample_task(shared, false, sources());
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->processes.size(), 2u);
    EXPECT_EQ(sample->processes[0].pid, 10u);
    EXPECT_FALSE(sample->foreground_stable);
    EXPECT_EQ(sample->foreground_pid, 10u);
    // A full sampling also moves the launcher scan on, which the foreground-only one before it did
    // not.
    EXPECT_TRUE(shared->lock()->refreshed_at);

    // The answer is 0 each time. It does not change, yet having no foreground must not count as a
    // stable one.
    foreground_ = {};
    sample = process_evidence::scan_and_sample_task(shared, true, sources());
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->processes.empty());
    EXPECT_FALSE(sample->foreground_stable);
    EXPECT_EQ(sample->foreground_pid, 0u);

    // Must stay the last step: from here on the shared scan refuses its users. The task has to
    // return that as an error, not throw.
    shared->poison_for_test();
    const auto refused = process_evidence::scan_and_sample_task(shared, false, sources());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Launcher evidence unavailable.");
}

TEST(SamplingOnADisplay, WindowedChildrenComeBackInPidOrderWithoutTheCompanion) {
    // Windows made over the network, where the server knows no client's
    // process and each window's _NET_WM_PID names it.
    test_support::PrivateDisplay display("800x600x24", /*network=*/true);
    ASSERT_TRUE(display.ready());
    test_support::TestWindows windows(display.network_name());
    ASSERT_TRUE(windows.ok());
    std::vector<std::unique_ptr<test_support::ChildProcess>> children;
    // The children sleep for 30 seconds, well past the two seconds or so of pauses in the loop
    // below, so they do not end while they are being sampled.
    for (int i = 0; i < 3; ++i)
        children.push_back(std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{"/bin/sleep", "30"}));
    // Windows made in reverse pid order, one process with two windows, one
    // window of the companion itself and one that names no process.
    windows.make(static_cast<std::uint32_t>(children[2]->pid()));
    windows.make(static_cast<std::uint32_t>(children[0]->pid()));
    windows.make(static_cast<std::uint32_t>(children[1]->pid()));
    windows.make(static_cast<std::uint32_t>(children[0]->pid()));
    windows.make(static_cast<std::uint32_t>(::getpid()));
    windows.make(std::nullopt);
    // This window is never mapped and so is not visible; its pid must not turn up in the sample.
    windows.make(4'000'000, /*map=*/false);

    // Sorted rather than taken in the order of creation, because the system may start again at low
    // numbers and give a later child a smaller pid.
    std::vector<std::uint32_t> expected;
    for (const auto& child : children) expected.push_back(static_cast<std::uint32_t>(child->pid()));
    std::sort(expected.begin(), expected.end());

    test_support::MemoryRegistry registry;
    test_support::TempKnownFolders folders;
    base::FakeClock clock;
    auto shared = ll::make_shared_launcher_scan(ll::ScanSources{&registry, &folders, &clock});
    // A child shows its start time only once it has execed; wait for that.
    std::vector<std::uint32_t> pids;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Without a third argument the task uses its default sources, so unlike the Sampling tests
        // this one goes through real processes and a real display.
        const auto sample = process_evidence::scan_and_sample_task(shared, false);
        ASSERT_TRUE(sample);
        pids.clear();
        for (const ProcessEvidence& record : sample->processes) {
            pids.push_back(record.pid);
            EXPECT_EQ(record.evidence, nullopt);
        }
        // The pids alone are not enough: until it has execed, a child is still a copy of the test
        // program under that name. The comparison comes first, so front() is reached only when the
        // list holds the three children.
        if (pids == expected && sample->processes.front().metadata.executable == "sleep")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the attempts run out, this compares the last sample and shows which pids were lacking or
    // too many.
    EXPECT_EQ(pids, expected);
}

}  // namespace evidence_test
}  // namespace
}  // namespace process_evidence
