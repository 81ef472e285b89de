/*
 * Follows update telemetry from a JSON line to a counted operation. Entries are appended to a live
 * file, a claim turns that file into a numbered claimed file, and a drain reads the claimed files,
 * removes the ones it could read and forwards their entries to the operations recorder. The order
 * matters: appends are dropped until a first claim has set the folder. That folder and the
 * recorder are shared by the whole process, so tests that use them clear them before relying on
 * them.
 */
#include "native-app/updates/telemetry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "native-app/updates/network_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace telemetry_test {

namespace fs = std::filesystem;
using operations::Operation;
using operations::Outcome;
using update_fixture::read_file;
using update_fixture::write_file;
using updates::Entry;

using Pairs = std::vector<std::pair<Operation, Outcome>>;

// The number is passed as text so that tests can also build malformed names, such as one with "+"
// or "1a" in its place.
std::string claimed_name(std::string_view number) {
    return "update-telemetry.claimed." + std::string(number) + ".jsonl";
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// `extra` goes in unescaped just before the closing brace, so it has to begin with a comma. The
// line ends with a newline, as in the log itself.
std::string line(std::string_view operation, std::string_view outcome,
                 std::string_view extra = "") {
    return "{\"operation\":\"" + std::string(operation) + "\",\"outcome\":\"" +
           std::string(outcome) + "\"" + std::string(extra) + "}\n";
}

TEST(UpdateTelemetryEntry, WrittenCompactlyAndReadBackByName) {
    EXPECT_EQ(updates::write_entry({Operation::UpdatePrompt, Outcome::Success, std::nullopt}),
              R"({"operation":"update.prompt","outcome":"success"})");
    EXPECT_EQ(updates::write_entry({Operation::UpdateInstall, Outcome::Success, "0.2.0"}),
              R"({"operation":"update.install","outcome":"success","target":"0.2.0"})");
    // Round-trips operation values 0 to 20 with outcomes 0 to 2. The bounds are written out, so a
    // new enumerator is covered only once they are raised.
    for (std::uint8_t op = 0; op < 21; ++op) {
        for (std::uint8_t outcome = 0; outcome < 3; ++outcome) {
            const Entry entry{static_cast<Operation>(op), static_cast<Outcome>(outcome), "t"};
            EXPECT_EQ(updates::parse_entry(updates::write_entry(entry)), entry);
        }
    }

    struct Case {
        std::string_view text;
        std::optional<Entry> entry;
    };
    // Key order and unknown keys do not matter, and a null target reads as no target. A missing
    // operation or outcome, an unknown name, a different letter case or a target that is not a
    // string discards the whole entry.
    const Case cases[] = {
        {R"({"outcome":"failure","operation":"app.start","since":3})",
         Entry{Operation::AppStart, Outcome::Failure, std::nullopt}},
        {R"({"operation":"update.check","outcome":"unavailable","target":null})",
         Entry{Operation::UpdateCheck, Outcome::Unavailable, std::nullopt}},
        {R"({"operation":"update.check"})", std::nullopt},
        {R"({"outcome":"success"})", std::nullopt},
        {R"({"operation":"update.reboot","outcome":"success"})", std::nullopt},
        {R"({"operation":"update.check","outcome":"Success"})", std::nullopt},
        {R"(["update.check","success"])", std::nullopt},
        {R"({"operation":"update.check","outcome":"success","target":7})", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updates::parse_entry(c.text), c.entry) << c.text;
}

TEST(UpdateTelemetryLog, ClaimedNamesAreUnsigned64BitNumbers) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> number;
    };
    // One leading plus and leading zeros are allowed, so "+7" and "007" both give 7. The largest
    // 64-bit value still parses; one more must give no number, as a wrapped 0 would make the
    // newest file look like the oldest.
    const std::vector<Case> cases = {
        {claimed_name("0"), 0},
        {claimed_name("+7"), 7},
        {claimed_name("007"), 7},
        {claimed_name("18446744073709551615"), UINT64_MAX},
        {claimed_name("18446744073709551616"), std::nullopt},
        {claimed_name("-1"), std::nullopt},
        {claimed_name(""), std::nullopt},
        {claimed_name("+"), std::nullopt},
        {claimed_name("++1"), std::nullopt},
        {claimed_name("1a"), std::nullopt},
        {claimed_name(" 1"), std::nullopt},
        {"update-telemetry.claimed.1.json", std::nullopt},
        {"update-telemetry.jsonl", std::nullopt},
        {"update-telemetry.claimed.jsonl", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updates::parse_claimed_telemetry_name(fs::path("/data") / c.name), c.number)
            << c.name;
}

TEST(UpdateTelemetryLog, ClaimTakesTheNextNumberAndKeepsEight) {
    // `claimed` holds the number texts of the files present beforehand and `live` says whether
    // there is a live file to claim. `after` leaves out the two decoy files, which are added to
    // the expectation in the loop.
    struct Case {
        const char* name;
        std::vector<std::string> claimed;
        bool live;
        std::set<std::string> after;
    };
    const auto names = [](std::initializer_list<const char*> numbers) {
        std::set<std::string> out;
        for (const auto* n : numbers) out.insert(claimed_name(n));
        return out;
    };
    const std::vector<Case> cases = {
        {"no live file", {"3"}, false, names({"3"})},
        {"first claim", {}, true, names({"0"})},
        {"after the highest", {"3", "10"}, true, names({"3", "10", "11"})},
        {"the oldest goes past eight",
         {"0", "1", "2", "3", "4", "5", "6", "7"},
         true,
         names({"1", "2", "3", "4", "5", "6", "7", "8"})},
        {"a sign counts", {"+4"}, true, names({"+4", "5"})},
        {"no number after the largest",
         {"18446744073709551615"},
         true,
         [] {
             // Nothing can follow the largest number, so the live file stays under its own name
             // and its entries are not lost.
             auto out = std::set<std::string>{"update-telemetry.jsonl"};
             out.insert(claimed_name("18446744073709551615"));
             return out;
         }()},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        for (const auto& n : c.claimed) write_file(dir.path() / claimed_name(n), "");
        if (c.live)
            write_file(dir.path() / "update-telemetry.jsonl", line("update.prompt", "success"));
        // Files that are not claimed files are never touched.
        write_file(dir.path() / claimed_name("-1"), "");
        // Both decoys carry the claimed prefix but no valid number. They must neither count
        // towards the eight nor affect the next number: in the case with files 0 to 7, the ninth
        // file pushes out 0 and nothing else.
        write_file(dir.path() / claimed_name("x"), "");
        auto expected = c.after;
        expected.insert(claimed_name("-1"));
        expected.insert(claimed_name("x"));

        updates::claim_update_telemetry_in(dir.path());
        EXPECT_EQ(names_in(dir.path()), expected) << c.name;
    }
}

TEST(UpdateTelemetryLog, AppendsLandInTheFolderOfTheFirstClaim) {
    // The folder is process-wide and the first claim fixes it, so it is reset here against earlier
    // claims and again at the end for later tests.
    updates::detail::reset_telemetry_folder_for_test();
    test_support::TempDir first;
    test_support::TempDir second;
    // Before any claim nothing is written anywhere.
    EXPECT_FALSE(updates::append_install_success("0.2.0"));
    EXPECT_TRUE(fs::is_empty(first.path()));

    updates::claim_update_telemetry(first.path());
    // A later claim must not redirect the appends, which is why the second folder is still empty
    // at the end.
    updates::claim_update_telemetry(second.path());
    // False means no error. The append before the first claim returned the same, so a caller
    // cannot tell from the result that nothing was written.
    EXPECT_FALSE(updates::append_install_success("0.2.0"));
    EXPECT_FALSE(updates::append_update_telemetry(
        {Operation::UpdatePrompt, Outcome::Success, std::nullopt}));
    EXPECT_EQ(read_file(first.path() / "update-telemetry.jsonl"),
              line("update.install", "success", R"(,"target":"0.2.0")") +
                  line("update.prompt", "success"));
    EXPECT_TRUE(fs::is_empty(second.path()));
    updates::detail::reset_telemetry_folder_for_test();
}

TEST(UpdateTelemetryLog, DrainForwardsWhatTheClaimedFilesSay) {
    test_support::TempDir dir;
    const auto folder = dir.path();
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += line("update.check", i < 16 ? "success" : "failure");
    write_file(folder / claimed_name("1"), twenty);
    write_file(folder / claimed_name("2"),
               line("update.install", "success", R"(,"target":"0.1.10")") +
                   line("update.install", "success", R"(,"target":"0.1.11")") +
                   line("update.install", "success") + "\n" +
                   line("update.install", "failure", R"(,"target":"0.1.10")") +
                   "{\"operation\":\"update.reboot\",\"outcome\":\"success\"}\r\n" +
                   "{\"operation\":\"update.prompt\",\"outcome\":\"success\"}\r\n" +
                   line("update.download", "unavailable", R"(,"target":"x")"));
    // Unreadable files stay for a later start and are not forwarded.
    write_file(folder / claimed_name("3"), line("update.prompt", "success") + "\xFF\n");
    // One byte more than 64 KiB. Blank lines are harmless in file 2, so the size alone makes this
    // file unreadable.
    write_file(folder / claimed_name("4"), std::string(65'537, '\n'));

    // Without the acknowledgement nothing is read.
    updates::drain_claimed_telemetry(folder, false);
    EXPECT_EQ(names_in(folder).size(), 4u);

    Pairs expected(16, {Operation::UpdateCheck, Outcome::Success});
    // The target can change an install outcome: the success recorded for 0.1.10 is forwarded as a
    // failure, the one for 0.1.11 stays a success. The unknown update.reboot line is skipped
    // without stopping the rest, and the prompt line shows that a carriage return before the
    // newline is accepted.
    expected.insert(expected.end(), {{Operation::UpdateInstall, Outcome::Failure},
                                     {Operation::UpdateInstall, Outcome::Success},
                                     {Operation::UpdateInstall, Outcome::Failure},
                                     {Operation::UpdatePrompt, Outcome::Success},
                                     {Operation::UpdateDownload, Outcome::Unavailable}});
    EXPECT_EQ(updates::collect_claimed_telemetry(folder), expected);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{claimed_name("3"), claimed_name("4")}));

    // The kept files still count towards the eight.
    for (const char* n : {"5", "6", "7", "8", "9", "10"}) write_file(folder / claimed_name(n), "");
    write_file(folder / "update-telemetry.jsonl", line("update.prompt", "success"));
    // Files 3 to 10 make eight, and the claim adds 11 as the ninth, so the lowest number goes.
    // This keeps files that can never be read from piling up.
    updates::claim_update_telemetry_in(folder);
    EXPECT_FALSE(fs::exists(folder / claimed_name("3")));
    EXPECT_TRUE(fs::exists(folder / claimed_name("4")));
    EXPECT_TRUE(fs::exists(folder / claimed_name("11")));
}

TEST(UpdateTelemetryLog, ForwardedOutcomesReachTheOperationsTelemetry) {
    test_support::TempDir dir;
    write_file(dir.path() / claimed_name("0"),
               line("update.prompt", "success") +
                   line("update.install", "success", R"(,"target":"0.1.11")") +
                   line("update.prompt", "success"));
    // Discards what earlier tests have recorded, since the counters below must match exactly.
    update_fixture::take_records();
    updates::drain_claimed_telemetry(dir.path(), true);
    // Equal outcomes are merged into one counter: the two prompts give a count of 2, although an
    // install lies between them.
    EXPECT_EQ(
        update_fixture::take_records(),
        (std::vector<update_fixture::Record>{{Operation::UpdatePrompt, Outcome::Success, 2},
                                             {Operation::UpdateInstall, Outcome::Success, 1}}));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // At most eight files are read at one start, the oldest first.
    for (int n = 0; n < 10; ++n)
        write_file(dir.path() / claimed_name(std::to_string(n)), line("update.prompt", "failure"));
    // Ten files with one entry each yield eight entries from files 0 to 7. Files 8 and 9 are left
    // in place for the next start.
    EXPECT_EQ(updates::collect_claimed_telemetry(dir.path()),
              Pairs(8, {Operation::UpdatePrompt, Outcome::Failure}));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{claimed_name("8"), claimed_name("9")}));
}

}  // namespace telemetry_test
}  // namespace
