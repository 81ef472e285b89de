// The Teamfight Tactics gameplay and client executables: only the genuine,
// signed gameplay file of an installed product is described, the client
// never is, and the signature answers are kept for a while per file
// version.
#include "native-core/application_metadata/riot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-core/app_presentation/names.hpp"
#include "native-core/application_metadata/evidence.hpp"
#include "native-core/application_metadata/metadata.hpp"
#include "native-core/game_catalog/lookup.hpp"
#include "native-core/platform/process_list.hpp"
#include "support/fake_signer.hpp"
#include "support/memory_registry.hpp"
#include "support/pe_builder.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_known_folders.hpp"

namespace application_metadata {
namespace {
namespace riot_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::pair<std::u16string, std::u16string>>;

// The first string is the certificate's common name and the second its organisation. Both must
// match exactly, as the cases that alter one of them show.
const platform::SignerNames riot_names{"Riot Games, Inc.", "Riot Games, Inc."};
// The product name and the description take part in recognising the gameplay file. The company and
// version are only passed on into the metadata.
const Strings tft_strings = {{u"ProductName", u"TFT"},
                             {u"FileDescription", u"TFT"},
                             {u"CompanyName", u"Riot Games, Inc."},
                             {u"ProductVersion", u"14.24"}};

// Creates missing parent directories and writes an image whose translation matches its table key.
// Calling it again on the same path replaces the content. It does not sign anything; a test that
// needs a signature registers it with the signer.
void write_pe(const fs::path& path, const Strings& strings) {
    fs::create_directories(path.parent_path());
    const auto block = test_support::version_block(u"040904b0", strings, std::pair{0x0409, 0x04b0});
    test_support::write_file(path.string(), test_support::pe_with_version_block(block));
}

// A ProgramData with Teamfight Tactics products, a fake signer, a fake
// clock and a signature cache of its own.
struct RiotWorld {
    RiotWorld() : root(fs::canonical(tmp.path())), folders(root / "ProgramData") {}

    // Installs `product` at root/<folder> and returns its gameplay path.
    fs::path install(const std::string& product, const std::string& folder) {
        // Only the settings file and the install folder are created here. The returned path names
        // a file that does not exist until the caller writes it.
        const fs::path settings = root / "ProgramData" / "Riot Games" / "Metadata" / product;
        fs::create_directories(settings);
        fs::create_directories(root / folder);
        // The stream is a temporary, so the settings are flushed and closed at the end of this
        // statement, before any read can look at them.
        std::ofstream(settings / (product + ".product_settings.yaml"))
            << "product_install_full_path: \"" << (root / folder).string() << "\"\n";
        return root / folder / "TFT" / "Binaries" / "Win64" / "TFTClient-Win64-Shipping.exe";
    }
    // The baseline that passes every check: installed, carrying the expected strings and signed
    // with the expected names. Refusal tests start from it and spoil one thing.
    fs::path genuine_gameplay() {
        const fs::path path = install("teamfighttactics.live", "Riot Games/TFT");
        write_pe(path, tft_strings);
        signer.sign(path, riot_names);
        return path;
    }
    // The sources point at this object's own members, so they must not outlive it. All reads
    // through one world share its cache and clock, which lets a test count how often the signer
    // was asked.
    RiotSources sources() { return {&folders, &signer, &clock, &cache}; }
    std::optional<Metadata> read(const fs::path& path) {
        return read_executable_metadata(path, sources());
    }

    // The declaration order is needed: members are initialised from top to bottom, root is
    // computed from tmp, and folders from root. Destruction runs the other way, so the directory
    // goes last.
    test_support::TempDir tmp;
    fs::path root;
    test_support::TempKnownFolders folders;
    test_support::FakeSigner signer;
    // Time moves only when a test advances it, so cache expiry can be checked to the second
    // without waiting.
    base::FakeClock clock;
    GuardedSignatureCache cache;
};

TEST(RiotNames, GameplayAndClientNamesIgnoreOnlyAsciiCase) {
    EXPECT_TRUE(is_tft_gameplay_name("TFTClient-Win64-Shipping.exe"));
    EXPECT_TRUE(is_tft_gameplay_name("tftclient-win64-shipping.EXE"));
    // The whole name is compared, so a trailing space, a missing extension or an extra suffix is
    // enough to refuse it.
    EXPECT_FALSE(is_tft_gameplay_name("TFTClient-Win64-Shipping.exe "));
    EXPECT_FALSE(is_tft_gameplay_name("TFTClient-Win64-Shipping"));
    EXPECT_TRUE(is_tft_client_name("TFTCLIENT.exe"));
    EXPECT_FALSE(is_tft_client_name("TFTClient.exe.bak"));
}

TEST(RiotGameplay, TheGenuineSignedFileIsDescribedByItsOwnVersionStrings) {
    RiotWorld world;
    const auto metadata = world.read(world.genuine_gameplay());
    ASSERT_TRUE(metadata);
    // The executable name comes from the path; the four fields after it come from the version
    // strings.
    EXPECT_EQ(metadata->executable, "TFTClient-Win64-Shipping.exe");
    EXPECT_EQ(metadata->product, "TFT");
    EXPECT_EQ(metadata->description, "TFT");
    EXPECT_EQ(metadata->publisher, "Riot Games, Inc.");
    EXPECT_EQ(metadata->app_version, "14.24");
    EXPECT_EQ(metadata->identifier, std::nullopt);
}

TEST(RiotGameplay, TheGenuineFileIsTheGameWhateverElseKnowsIt) {
    RiotWorld world;
    const fs::path path = world.genuine_gameplay();
    game_catalog::GameCatalog catalog;
    catalog.version = 1;
    // A competing catalogue entry for the same file name, with a title that would be easy to spot
    // if it won.
    catalog.entries = {{.platform = game_catalog::CatalogPlatform::windows,
                        .name = "tftclient-win64-shipping.exe",
                        .title = "Catalog Title",
                        .kind = game_catalog::CatalogKind::game}};
    services::publish_catalog(*game_catalog::validate_catalog(catalog));
    test_support::MemoryRegistry registry;
    launcher_libraries::LauncherScan scan(
        launcher_libraries::ScanSources{&registry, &world.folders, &world.clock});
    // The launcher scan also knows this path. That knowledge survives as is_launch_executable
    // below, but it supplies neither the title nor an app id.
    scan.launch_kinds[path] = launcher_libraries::steam_launch_executable;
    test_support::ScriptedProcesses processes;
    // The two callbacks return an empty list and zero, so they contribute nothing to the match.
    const EvidenceSources sources{&processes, [] { return std::vector<std::uint32_t>{}; },
                                  [] { return 0u; }, world.sources(), 1};

    const platform::ProcessInfo process{
        .pid = 42, .name = "TFTClient-Win64-Shipping.exe", .executable = path, .start_time = 1000};
    const auto record = game_catalog::match_process(process, scan, sources);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->evidence);
    EXPECT_EQ(record->evidence->kind, "Signed Riot gameplay executable");
    // The title is a fixed one: neither the TFT of the version strings nor the catalogue's title.
    EXPECT_EQ(record->evidence->title, "Teamfight Tactics");
    EXPECT_TRUE(record->evidence->is_launch_executable);
    EXPECT_FALSE(record->evidence->metadata_confirmed);
    EXPECT_EQ(record->evidence->steam_app_id, std::nullopt);

    // The presentation path is given only the file path, the process name and the sources, and
    // must arrive at the same title as the matcher.
    const auto title =
        app_presentation::present_process_record(path, process.name, world.sources());
    EXPECT_EQ(title, (app_presentation::PresentedTitle{"Teamfight Tactics",
                                                       app_presentation::TitleSource::Metadata}));

    // Unsigned, the same file is nothing at all.
    RiotWorld unsigned_world;
    const fs::path look_alike = unsigned_world.install("teamfighttactics.live", "TFT");
    write_pe(look_alike, tft_strings);
    const EvidenceSources unsigned_sources{&processes, [] { return std::vector<std::uint32_t>{}; },
                                           [] { return 0u; }, unsigned_world.sources(), 1};
    // The catalogue published above still lists this file name, yet the result is empty. A
    // gameplay file that fails its check does not fall back to a weaker match.
    EXPECT_EQ(game_catalog::match_process({.pid = 42,
                                           .name = "TFTClient-Win64-Shipping.exe",
                                           .executable = look_alike,
                                           .start_time = 1000},
                                          scan, unsigned_sources),
              std::nullopt);
    EXPECT_EQ(app_presentation::present_process_record(look_alike, process.name,
                                                       unsigned_world.sources()),
              std::nullopt);
}

TEST(RiotGameplay, ThePbeProductCountsWhenLiveIsNotInstalled) {
    RiotWorld world;
    // Only this product has a settings file here, so the install path has to be found without the
    // live one.
    const fs::path path = world.install("teamfighttactics.pbe", "PBE");
    write_pe(path, tft_strings);
    world.signer.sign(path, riot_names);
    EXPECT_TRUE(world.read(path));
}

TEST(RiotGameplay, AnythingButTheGenuineFileGetsNoRecord) {
    struct Case {
        const char* name;
        // Prepares the world it is given and returns the path to read, so each case states just
        // its difference from the genuine setup.
        std::function<fs::path(RiotWorld&)> arrange;
    };
    const Case cases[] = {
        {"a signed copy outside the install path",
         [](RiotWorld& w) {
             // The genuine file is installed too, so the install path is known and the copy fails
             // only because of where it lies.
             w.genuine_gameplay();
             const fs::path copy = w.root / "Downloads" / "TFTClient-Win64-Shipping.exe";
             write_pe(copy, tft_strings);
             w.signer.sign(copy, riot_names);
             return copy;
         }},
        {"unsigned",
         [](RiotWorld& w) {
             const fs::path path = w.install("teamfighttactics.live", "TFT");
             write_pe(path, tft_strings);
             return path;
         }},
        {"another common name",
         [](RiotWorld& w) {
             const fs::path path = w.genuine_gameplay();
             // Signing again replaces the names of the first signature. Here just the comma of the
             // common name is missing.
             w.signer.sign(path, {"Riot Games Inc.", "Riot Games, Inc."});
             return path;
         }},
        {"another organisation",
         [](RiotWorld& w) {
             const fs::path path = w.genuine_gameplay();
             // The organisation differs only in case, which shows that signer names, unlike file
             // names, are compared exactly.
             w.signer.sign(path, {"Riot Games, Inc.", "riot games, inc."});
             return path;
         }},
        {"another product name",
         [](RiotWorld& w) {
             const fs::path path = w.genuine_gameplay();
             // The signature names and the location remain right, so the product string alone
             // decides.
             write_pe(path, {{u"ProductName", u"TFT2"}, {u"FileDescription", u"TFT"}});
             return path;
         }},
        {"a description in other case",
         [](RiotWorld& w) {
             const fs::path path = w.genuine_gameplay();
             write_pe(path, {{u"ProductName", u"TFT"}, {u"FileDescription", u"tft"}});
             return path;
         }},
        {"no version resource",
         [](RiotWorld& w) {
             const fs::path path = w.genuine_gameplay();
             // Truncating leaves a file at the right path with no version block to compare.
             std::ofstream(path, std::ios::trunc) << "not an image";
             return path;
         }},
        {"no ProgramData",
         [](RiotWorld& w) {
             const fs::path path = w.genuine_gameplay();
             // A default set of folders takes the place of the prepared one, so the settings file
             // can no longer be found although it is still on disk.
             w.folders = test_support::TempKnownFolders();
             return path;
         }},
        {"a second install-path line",
         [](RiotWorld& w) {
             const fs::path path = w.genuine_gameplay();
             // Appending leaves the correct first line in place. Two install paths are ambiguous,
             // and the product is refused rather than the first line being used.
             std::ofstream(w.root /
                               "ProgramData/Riot Games/Metadata/teamfighttactics.live/"
                               "teamfighttactics.live.product_settings.yaml",
                           std::ios::app)
                 << "product_install_full_path: \"/opt\"\n";
             return path;
         }},
        {"a directory of that name",
         [](RiotWorld& w) {
             const fs::path path = w.install("teamfighttactics.live", "TFT");
             // Creates a directory at the gameplay path itself, so the name and location match but
             // there is no file to read.
             fs::create_directories(path);
             return path;
         }},
    };
    for (const Case& c : cases) {
        // A new world for each case keeps files, signatures and cached answers from leaking into
        // the next one.
        RiotWorld world;
        const fs::path path = c.arrange(world);
        EXPECT_EQ(world.read(path), std::nullopt) << c.name;
    }

    RiotWorld world;
    const fs::path genuine = world.genuine_gameplay();
    fs::create_directories(world.root / "elsewhere");
    // The link lies outside the install path, just like the refused copy, but it resolves to the
    // genuine file. Location is therefore judged after links are followed.
    fs::create_symlink(genuine, world.root / "elsewhere" / "TFTClient-Win64-Shipping.exe");
    EXPECT_TRUE(world.read(world.root / "elsewhere" / "TFTClient-Win64-Shipping.exe"))
        << "a link is followed to the file it names";
}

TEST(RiotClient, TheInstalledClientAndTheBootstrapperGetNoRecord) {
    RiotWorld world;
    const fs::path gameplay = world.install("teamfighttactics.live", "TFT");
    const fs::path client =
        gameplay.parent_path().parent_path().parent_path().parent_path() / "TFTClient.exe";
    write_pe(client, {{u"ProductName", u"TFT"}, {u"CompanyName", u"Riot Games, Inc."}});
    EXPECT_EQ(world.read(client), std::nullopt);

    // The same file elsewhere is an ordinary executable.
    fs::copy_file(client, world.root / "TFTClient.exe");
    const auto copy = world.read(world.root / "TFTClient.exe");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->product, "TFT");

    // Outside the install path the client's name is refused only together with the bootstrapper
    // marker, which counts in the description here and in the product name in the next case.
    write_pe(world.root / "a" / "TFTClient.exe",
             {{u"ProductName", u"Example"}, {u"FileDescription", u"BootstrapPackagedGame"}});
    EXPECT_EQ(world.read(world.root / "a" / "TFTClient.exe"), std::nullopt);
    write_pe(world.root / "b" / "tftclient.EXE", {{u"ProductName", u"BootstrapPackagedGame"}});
    EXPECT_EQ(world.read(world.root / "b" / "tftclient.EXE"), std::nullopt);
    // The marker is compared with case, so this lower-case spelling leaves an ordinary executable
    // that gets a record.
    write_pe(world.root / "c" / "TFTClient.exe", {{u"ProductName", u"bootstrappackagedgame"}});
    EXPECT_TRUE(world.read(world.root / "c" / "TFTClient.exe"));
}

TEST(RiotSignatureCache, AnswersAreKeptForFiveMinutesPerFileVersion) {
    RiotWorld world;
    const fs::path path = world.genuine_gameplay();
    ASSERT_TRUE(world.read(path));
    ASSERT_TRUE(world.read(path));
    // Two reads cost one verification: the second was answered from the cache.
    EXPECT_EQ(world.signer.verifications(), 1);

    // At 299 seconds the answer still holds and at 300 it has expired. The read in between does
    // not extend it, since the age is counted from the verification and not from the last use.
    world.clock.advance(std::chrono::seconds(299));
    EXPECT_TRUE(world.read(path));
    EXPECT_EQ(world.signer.verifications(), 1);
    world.clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(world.read(path));
    EXPECT_EQ(world.signer.verifications(), 2);

    // Rewritten content is a new version, verified anew: the old answer
    // must not vouch for it.
    write_pe(path, {{u"ProductName", u"TFT"}, {u"FileDescription", u"Changed"}});
    EXPECT_EQ(world.read(path), std::nullopt);
    EXPECT_EQ(world.signer.verifications(), 3);
    // A negative answer is kept as well.
    EXPECT_EQ(world.read(path), std::nullopt);
    EXPECT_EQ(world.signer.verifications(), 3);
}

TEST(RiotSignatureCache, APoisonedCacheAnswersNoWithoutVerifying) {
    RiotWorld world;
    const fs::path path = world.genuine_gameplay();
    // A poisoned cache makes even the genuine file fail, and the signer is not asked at all. The
    // count of 0 tells this apart from a verification that was run and refused.
    world.cache.poison_for_test();
    EXPECT_EQ(world.read(path), std::nullopt);
    EXPECT_EQ(world.signer.verifications(), 0);
}

TEST(RiotSignatureCache, TheFifthFileEvictsTheOldest) {
    SignatureCache cache;
    // The time stays fixed for the whole test, so entries can leave the cache only by eviction and
    // not by age.
    const base::MonoTime now{};
    int verified = 0;
    // Stands in for the signature check and counts its calls. The cache calls it only when it has
    // no answer for the key, so the count is the number of misses.
    const auto verify = [&] {
        ++verified;
        return std::optional<VersionStrings>(VersionStrings{.product = "TFT"});
    };
    const auto key = [](std::uint64_t inode) { return FileKey{.device = 1, .inode = inode}; };
    // Five distinct keys meet a capacity of four. Storing the fifth pushes out inode 1, and the
    // front of the list is then the oldest remaining entry, inode 2.
    for (std::uint64_t inode = 1; inode <= 5; ++inode) cache.answer(key(inode), now, verify);
    EXPECT_EQ(verified, 5);
    ASSERT_EQ(cache.entries().size(), 4u);
    EXPECT_EQ(cache.entries().front().key, key(2));

    // Inode 5 is still held, so the count stays at 5. Inode 1 was evicted and has to be verified
    // again, which makes it 6.
    cache.answer(key(5), now, verify);
    EXPECT_EQ(verified, 5);
    cache.answer(key(1), now, verify);
    EXPECT_EQ(verified, 6);
    // Every key field counts.
    cache.answer(FileKey{.device = 1, .inode = 1, .modify_nsec = 1}, now, verify);
    EXPECT_EQ(verified, 7);
}

}  // namespace riot_test
}  // namespace
}  // namespace application_metadata
