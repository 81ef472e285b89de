/*
 * Checks how a record is built from an executable: its strings are cleaned, its version data is
 * read, and an identifier from the file is added where product and publisher do not suffice. The
 * process tests then reach the same reading through a pid, which counts only while the name and
 * start time still match. The last test adds the foreground check, made before and after the
 * reading. Most cases work on copies or generated executables in a temporary folder, or on
 * scripted processes; one starts a real child.
 */
#include "native-core/application_metadata/metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>

#include "native-core/application_metadata/identity.hpp"
#include "native-core/application_metadata/pe_resources.hpp"
#include "native-core/platform/process_list.hpp"
#include "support/child_process.hpp"
#include "support/paths.hpp"
#include "support/pe_builder.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"

namespace application_metadata {
namespace {
namespace metadata_test {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) {
    return fs::path(test_support::test_data_dir()) / "pe" / name;
}

// Cleaning either returns a tidy name or refuses the value as a whole. Bad characters are not cut
// out, so "AC/DC" gives nothing rather than "ACDC".
TEST(CleanTextValue, CollapsesWhiteSpaceAndRefusesWhatANameCannotHold) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // The limit is 160 bytes and is applied after trimming, so 160 letters between two blanks
    // pass. 159 letters and an "é" are 160 characters but 161 bytes, and are refused. The literal
    // with U+200B is split in two because a hex escape would otherwise take the following "B" as
    // another digit.
    const Case cases[] = {
        {"Example Game", "Example Game"},
        {"  Example  \t Game\n", "Example Game"},
        // U+3000, U+00A0 and U+0085 are white space; U+200B is not.
        {"Example\xE3\x80\x80Game\xC2\xA0X\xC2\x85Y", "Example Game X Y"},
        {"A\xE2\x80\x8B"
         "B",
         "A\xE2\x80\x8B"
         "B"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"Star Harbor: Deluxe", std::nullopt},
        {"AC/DC", std::nullopt},
        {"C\\Game", std::nullopt},
        {"Game\x01", std::nullopt},
        {"Game\x7F", std::nullopt},
        {"Game\xC2\x80", std::nullopt},  // U+0080
        {"Game\xC2\x9F", std::nullopt},  // U+009F
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {std::string(160, 'x'), std::string(160, 'x')},
        {std::string(161, 'x'), std::nullopt},
        {" " + std::string(160, 'x') + " ", std::string(160, 'x')},
        {std::string(159, 'x') + "\xC3\xA9", std::nullopt},  // 161 bytes
        {"Game\xFF", std::nullopt},                          // not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(clean_text_value(c.text), c.expected) << c.text;
}

class ExecutableMetadata : public ::testing::Test {
  protected:
    // Tests get a copy under a name of their choice, since the file name becomes part of the
    // record and the fixture itself must stay unchanged.
    fs::path copy(const fs::path& from, const std::string& name) {
        const fs::path to = dir_ / name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    fs::path write(const std::string& name, base::ByteView bytes) {
        const fs::path to = dir_ / name;
        test_support::write_file(to, bytes);
        return to;
    }

    test_support::TempDir dir_;
};

TEST_F(ExecutableMetadata, ReadsAGameByItsVersionStrings) {
    const auto metadata = read_executable_metadata(copy(fixture("game.exe"), "Game.exe"));
    ASSERT_TRUE(metadata.has_value());
    // The identifier is left unset in the expected record: with product and publisher both
    // present, none is added.
    Metadata expected;
    expected.executable = "Game.exe";
    expected.product = "Example Game";
    expected.publisher = "Example Studio";
    expected.app_version = "1.0.2";
    expected.description = "Example Game";
    EXPECT_EQ(*metadata, expected);
    // The description is set here and does not change the digest, because it is not among the
    // hashed fields.
    EXPECT_EQ(application_identity(*metadata),
              "64c6f33714a8e7426471f4cbe6b8c403d2a0e063f14523139d05cbe1b28fb461");
}

TEST_F(ExecutableMetadata, NamesTheRecordByTheCleanedFileName) {
    // The same valid executable is used for every name, so the file name alone decides between a
    // record and none.
    const auto pe = test_support::pe_with_version_block(
        test_support::version_block(u"040904b0", {{u"ProductName", u"Game"}}, std::nullopt));
    struct Case {
        std::string file_name;
        std::optional<std::string> executable;
    };
    // The name with its extension may have 160 bytes: 156 + 4 fits and 157 + 4 does not. A name
    // that cannot be cleaned gives no record at all, unlike a bad product name, which only leaves
    // its field empty.
    const Case cases[] = {
        {"Two  Words.exe", "Two Words.exe"},
        {"Star Harbor: Deluxe.exe", std::nullopt},
        {"Game\x01.exe", std::nullopt},
        {"Game\x7F.exe", std::nullopt},
        {"Game\xFF.exe", std::nullopt},  // not UTF-8
        {std::string(156, 'g') + ".exe", std::string(156, 'g') + ".exe"},
        {std::string(157, 'g') + ".exe", std::nullopt},  // 161 bytes
    };
    for (const Case& c : cases) {
        const auto metadata = read_executable_metadata(write(c.file_name, pe));
        EXPECT_EQ(metadata ? std::optional(metadata->executable) : std::nullopt, c.executable)
            << c.file_name;
    }
    EXPECT_EQ(read_executable_metadata(fs::path("/")), std::nullopt);  // no file name
}

TEST_F(ExecutableMetadata, IdentifiesAnIncompleteExecutableByItsFile) {
    // A product name with a colon is dropped, so the publisher alone does
    // not identify the application.
    const auto harbor = read_executable_metadata(copy(fixture("harbor.exe"), "Harbor.exe"));
    ASSERT_TRUE(harbor.has_value());
    EXPECT_EQ(harbor->product, std::nullopt);
    EXPECT_EQ(harbor->publisher, "Harbor Works");
    ASSERT_TRUE(harbor->identifier.has_value());
    // Without a product the identity falls back to the identifier made from the file.
    EXPECT_EQ(application_identity(*harbor), harbor->identifier);

    // An oversized version block is ignored as a whole.
    auto block = test_support::version_block(
        u"040904b0", {{u"ProductName", u"Game"}, {u"CompanyName", u"Studio"}}, std::nullopt);
    // Zeros are added after intact strings until the block is one byte over the limit. Both names
    // could still be read from it, so their absence below is due to the size alone.
    block.resize(max_version_block_bytes + 1, 0);
    const auto big =
        read_executable_metadata(write("Big.exe", test_support::pe_with_version_block(block)));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->product, std::nullopt);
    EXPECT_EQ(big->publisher, std::nullopt);
    EXPECT_EQ(big->app_version, std::nullopt);
    EXPECT_EQ(big->description, std::nullopt);
    EXPECT_TRUE(big->identifier.has_value());
}

TEST_F(ExecutableMetadata, AProgramWithoutVersionStringsChangesIdentityWithItsFile) {
    // A copy, because the test rewrites, touches and moves the file.
    const fs::path tool = copy("/bin/true", "tool");
    const auto first = read_executable_metadata(tool);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->executable, "tool");
    EXPECT_EQ(first->product, std::nullopt);
    ASSERT_TRUE(first->identifier.has_value());
    // Reading an unchanged file twice must give the same identifier, or the comparisons below
    // would prove nothing.
    EXPECT_EQ(read_executable_metadata(tool)->identifier, first->identifier);

    // Rewritten with new contents.
    auto bytes = base::Bytes(fs::file_size(tool), 0);
    // One byte longer than before, so the size differs even if both writes fall on the same clock
    // tick.
    bytes.push_back(1);
    test_support::write_file(tool, bytes);
    const auto rewritten = read_executable_metadata(tool);
    ASSERT_TRUE(rewritten.has_value());
    ASSERT_TRUE(rewritten->identifier.has_value());
    EXPECT_NE(rewritten->identifier, first->identifier);

    // Touched only.
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{1'000'000'000, 5}};
    // Sets the write time only; path and size stay the same, so the new identifier comes from the
    // time.
    ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), times.data(), 0), 0);
    const auto touched = read_executable_metadata(tool);
    ASSERT_TRUE(touched.has_value());
    EXPECT_NE(touched->identifier, rewritten->identifier);

    // Moved.
    fs::create_directory(dir_ / "moved");
    fs::rename(tool, dir_ / "moved" / "tool");
    // A rename keeps the size and write time and changes the path alone.
    EXPECT_NE(read_executable_metadata(dir_ / "moved" / "tool")->identifier, touched->identifier);

    // A folder has no identifier.
    fs::create_directory(dir_ / "Folder.exe");
    const auto folder = read_executable_metadata(dir_ / "Folder.exe");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->identifier, std::nullopt);
}

TEST(DescribeProcess, DescribesARunningChildOnlyUnderItsOwnStartTimeAndName) {
    test_support::ChildProcess child({"/bin/sleep", "60"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    platform::ProcessList processes(platform::system_process_source());
    const std::array<std::uint32_t, 1> pids{pid};
    // The list must be refreshed for this pid before `find` can return its entry.
    processes.refresh(pids);
    const platform::ProcessInfo* info = processes.find(pid);
    ASSERT_NE(info, nullptr);
    // Name and start time are taken from the running system, since the start time is not known
    // before the child runs.
    const ProcessKey key{.process_name = info->name, .start_time = info->start_time, .pid = pid};

    const auto metadata = describe_process(key);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->executable, "sleep");
    EXPECT_TRUE(metadata->identifier.has_value());

    ProcessKey later = key;
    // The smallest possible difference is enough: a start time off by one means another process.
    later.start_time += 1;
    EXPECT_EQ(describe_process(later), std::nullopt);
    ProcessKey renamed = key;
    // Process names are compared with their case.
    renamed.process_name = "Sleep";
    EXPECT_EQ(describe_process(renamed), std::nullopt);

    // Once the child has ended, a key that was valid a moment ago describes nothing.
    child.stop();
    EXPECT_EQ(describe_process(key), std::nullopt);
}

TEST(DescribeProcess, RefusesAReusedPidAndAnUnknownExecutable) {
    test_support::ScriptedProcesses processes;
    processes.start(40, fixture("game.exe"), 1000);
    const ProcessKey key{.process_name = "game.exe", .start_time = 1000, .pid = 40};
    const auto described = describe_process(key, processes);
    ASSERT_TRUE(described.has_value());
    EXPECT_EQ(described->product, "Example Game");

    // Another program under the same pid.
    processes.start(40, fixture("game.exe"), 1500);
    // The pid, name and file are all as before. The start time 1500 against the key's 1000 is the
    // one sign that this is a different process.
    EXPECT_EQ(describe_process(key, processes), std::nullopt);

    // The file is gone: the name is known, the path is not.
    processes.start(40, {.command_name = "game.exe",
                         .start_time = 1000,
                         .executable = platform::ExecutableLink{"game.exe", std::nullopt}});
    EXPECT_EQ(describe_process(key, processes), std::nullopt);

    processes.exit(40);
    EXPECT_EQ(describe_process(key, processes), std::nullopt);
}

// The foreground application is confirmed only while it stays in front, is
// the same process, and still has the identity the lookup was made for.
TEST(DescribeProcessTask, ConfirmsOnlyTheSameApplicationStillInFront) {
    test_support::ScriptedProcesses processes;
    processes.start(40, fixture("game.exe"), 1000);
    const auto record =
        describe_process({.process_name = "game.exe", .start_time = 1000, .pid = 40}, processes);
    ASSERT_TRUE(record);
    // This executable is complete, so its identity is the digest; the fallback is there for a
    // record without any identity.
    const std::string identity = application_identity(*record).value_or(identity_digest(*record));
    const ProcessKey key{
        .process_name = "game.exe", .start_time = 1000, .pid = 40, .expected_identity = identity};

    struct Case {
        const char* name;
        std::vector<std::uint32_t> foreground;  // answers of the probe, in order
        std::string expected_identity;
        bool confirmed;
    };
    // The probe is asked once before the reading and once after it, so a confirmed case needs two
    // matching answers. {40, 41} passes the first check and fails the second. The last row stays
    // in front throughout and fails on the identity alone, which is one character too long.
    const Case cases[] = {
        {"in front before and after", {40, 40}, identity, true},
        {"nothing in front", {0}, identity, false},
        {"another process in front", {41}, identity, false},
        {"switched away while reading", {40, 41}, identity, false},
        {"another identity", {40, 40}, identity + "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t asked = 0;
        // Gives the listed answers in order and then 0, which stands for nothing in front. The
        // counter is declared inside the loop so that every case starts with its first answer.
        const ForegroundProbe probe = [&] {
            return asked < c.foreground.size() ? c.foreground[asked++] : 0u;
        };
        ProcessKey asked_key = key;
        asked_key.expected_identity = c.expected_identity;
        EXPECT_EQ(describe_process_task(asked_key, probe, processes), c.confirmed);
    }
}

}  // namespace metadata_test
}  // namespace
}  // namespace application_metadata
