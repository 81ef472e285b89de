/*
 * Runs the session marker and crash record code against real files in a temporary folder and
 * compares the bytes left on disk. The first tests call the marker parser and the record writer
 * directly; the middle ones plant an old marker, open a recorder and look at what the two files
 * hold afterwards. With the fake clock the expected JSON can be rebuilt exactly. The last tests
 * end a real child process, by a panic or by SIGKILL, and the parent then reads what that process
 * left in the shared folder.
 */
#include "native-app/main/crash_markers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "native-core/base/panic.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"

namespace main {
namespace {
namespace crash_markers_test {

namespace fs = std::filesystem;

// Lies 500,000 ms before kNow, so a marker that carries it reads as an older session; a start
// later than the clock would be unusable instead.
constexpr std::uint64_t kEarlier = 1'700'000'000'000ULL;
constexpr std::uint64_t kNow = 1'700'000'500'000ULL;

// Gives an empty string for a file that cannot be opened, so where absence matters the tests ask
// fs::exists as well.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes can be read back at once.
// Old content is cut off first, and the parent folder has to exist already.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whole files are compared with this text, so key order, spacing and version must match what the
// recorder writes. For 42 it gives {"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":42}.
std::string marker_json(std::uint64_t started) {
    return R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":)" + std::to_string(started) +
           "}";
}

// The session start is pasted in as raw JSON, so a caller can pass digits or the bare word null;
// nothing adds quotes around it.
std::string unclean_record(const std::string& session_started) {
    return R"({"schemaVersion":1,"reason":"unclean_exit","appVersion":"0.1.11","observedAtMs":)" +
           std::to_string(kNow) + R"(,"sessionStartedAtMs":)" + session_started + "}";
}

// The fixture only names the data folder and does not create it. A test that plants a file there
// makes the folder first; opening a recorder creates it by itself.
class CrashMarkers : public ::testing::Test {
  protected:
    fs::path data() const { return temp_ / "data"; }
    // File names are spelled out here, so a recorder that moved to another name would fail these
    // tests.
    fs::path marker() const { return data() / "native-session-active.json"; }
    fs::path crash() const { return data() / "native-crash.json"; }

    test_support::TempDir temp_;
    // Stands still at kNow unless a test moves it, so every recorder opened with it in one test
    // gets the same start time.
    base::FakeClock clock_{kNow};
};

// ---- reading the marker ------------------------------------------------------

TEST(ParseActiveMarker, AcceptsTheObjectOrTheArrayAndNothingElse) {
    // Both accepted shapes, and the object with its keys in another order, must decode to this one
    // value.
    const ActiveMarker expected{1, "0.1.11", 42};
    struct Case {
        const char* text;
        bool readable;
    };
    // An object may list its keys in any order with white space around them; an array needs
    // exactly three items in fixed order. Unknown, repeated or missing keys, wrong types and
    // trailing text make the whole marker unreadable. Start times are refused at -1, at 42.0 and
    // at 18446744073709551616, which is one more than a 64-bit unsigned integer can hold.
    const Case cases[] = {
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":42})", true},
        {R"( { "startedAtMs" : 42 , "appVersion":"0.1.11", "schemaVersion":1 } )"
         "\n\t",
         true},
        {R"([1,"0.1.11",42])", true},
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":42,"extra":0})", false},
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":42,"startedAtMs":42})", false},
        {R"({"schemaVersion":1,"appVersion":"0.1.11"})", false},
        {R"({"schemaVersion":1,"appVersion":7,"startedAtMs":42})", false},
        {R"({"schemaVersion":"1","appVersion":"0.1.11","startedAtMs":42})", false},
        {R"({"schemaVersion":256,"appVersion":"0.1.11","startedAtMs":42})", false},
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":-1})", false},
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":42.0})", false},
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":18446744073709551616})", false},
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":null})", false},
        {R"({"schemaVersion":1,"appVersion":["0.1.11"],"startedAtMs":42})", false},
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":42} x)", false},
        {R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":42}{})", false},
        {R"([1,"0.1.11"])", false},
        {R"([1,"0.1.11",42,0])", false},
        {R"(["0.1.11",1,42])", false},
        {"\xEF\xBB\xBF[1,\"0.1.11\",42]", false},
        {"[1,\"\xC3\x28\",42]", false},
        {"42", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto marker = parse_active_marker(c.text);
        EXPECT_EQ(marker.has_value(), c.readable) << c.text;
        // A case that was wrongly accepted has already failed above, so the value is compared only
        // where one is expected.
        if (marker && c.readable) {
            EXPECT_EQ(*marker, expected) << c.text;
        }
    }
    // The version text is compared with nothing.
    EXPECT_EQ(parse_active_marker(R"([0,"anything",7])"), (ActiveMarker{0, "anything", 7}));
}

// ---- writing a record --------------------------------------------------------

TEST_F(CrashMarkers, WriteCrashRecordReplacesAFileOrALinkButNotADirectory) {
    fs::create_directories(data());
    // The missing session start has to come out as JSON null, not as a dropped key.
    const CrashRecord record{1, "panic", "0.1.11", 5, std::nullopt};
    const std::string json =
        R"({"schemaVersion":1,"reason":"panic","appVersion":"0.1.11","observedAtMs":5,"sessionStartedAtMs":null})";

    // Covers the plain case, where no file exists at the target yet.
    ASSERT_TRUE(write_crash_record(crash(), record));
    EXPECT_EQ(read_file(crash()), json);

    // 600 bytes are more than the record needs, so writing over the old file without cutting it
    // would leave a tail of x behind.
    write_file(crash(), std::string(600, 'x'));
    ASSERT_TRUE(write_crash_record(crash(), record));
    EXPECT_EQ(read_file(crash()), json);

    // The link itself is replaced; what it pointed at stays as it was.
    const auto elsewhere = temp_ / "elsewhere.json";
    write_file(elsewhere, "keep");
    // Creating a link fails on an existing path, so the record from the previous step has to go
    // first.
    fs::remove(crash());
    fs::create_symlink(elsewhere, crash());
    ASSERT_TRUE(write_crash_record(crash(), record));
    EXPECT_FALSE(fs::is_symlink(crash()));
    EXPECT_EQ(read_file(crash()), json);
    EXPECT_EQ(read_file(elsewhere), "keep");

    fs::remove(crash());
    fs::create_directory(crash());
    // A directory is refused with an error and stays in place, since replacing it could take its
    // contents along.
    EXPECT_EQ(write_crash_record(crash(), record).error(), "crash record target is not a file");
    EXPECT_TRUE(fs::is_directory(crash()));

    // Leaves no temporary sibling behind.
    for (const auto& entry : fs::directory_iterator(data()))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

TEST_F(CrashMarkers, AnOversizedRecordIsRefusedAndNothingIsTouched) {
    fs::create_directories(data());
    write_file(crash(), "old");
    // The reason alone is 600 characters. Since the old file must survive, the size has to be
    // checked before the target is replaced.
    const CrashRecord record{1, std::string(600, 'r'), "0.1.11", 5, 4};
    EXPECT_EQ(write_crash_record(crash(), record).error(), "oversized crash record");
    EXPECT_EQ(read_file(crash()), "old");

    // The byte 0xFF never occurs in valid UTF-8, so the record cannot be written as JSON text. It
    // gets a message of its own, apart from the one for size.
    const CrashRecord bad_text{1, "\xFF", "0.1.11", 5, 4};
    EXPECT_EQ(write_crash_record(crash(), bad_text).error(), "invalid crash record");
}

// ---- opening the recorder ----------------------------------------------------

TEST_F(CrashMarkers, FirstRunWritesOnlyTheMarker) {
    // The data folder does not exist yet. Opening creates it, and without an earlier marker there
    // is no run to report.
    const auto recorder = open_crash_recorder(data(), clock_);
    ASSERT_TRUE(recorder) << recorder.error();
    EXPECT_EQ(read_file(marker()), marker_json(kNow));
    EXPECT_FALSE(fs::exists(crash()));
    EXPECT_EQ((*recorder)->started_at_ms(), kNow);
}

TEST_F(CrashMarkers, AnOrderlyExitLeavesNothingToRecord) {
    {
        auto recorder = open_crash_recorder(data(), clock_);
        ASSERT_TRUE(recorder);
        // The marker goes during this call, while the recorder is still alive. The release at the
        // end of the block then finds nothing left to do.
        mark_clean_exit(**recorder);
        EXPECT_FALSE(fs::exists(marker()));
    }
    {
        // Releasing the recorder is a clean exit too.
        auto recorder = open_crash_recorder(data(), clock_);
        ASSERT_TRUE(recorder);
    }
    EXPECT_FALSE(fs::exists(marker()));
    // This recorder is a temporary and is released at the end of the statement. Had one of the
    // earlier runs left its marker, a later start would have turned it into a crash record.
    ASSERT_TRUE(open_crash_recorder(data(), clock_));
    EXPECT_FALSE(fs::exists(crash()));
}

TEST_F(CrashMarkers, AMarkerLeftBehindBecomesAnUncleanExitRecord) {
    fs::create_directories(data());
    write_file(marker(), marker_json(kEarlier));
    const auto recorder = open_crash_recorder(data(), clock_);
    ASSERT_TRUE(recorder) << recorder.error();
    // The two times come from different runs: sessionStartedAtMs is the old marker's
    // 1700000000000, observedAtMs the new start's 1700000500000.
    EXPECT_EQ(read_file(crash()), unclean_record(std::to_string(kEarlier)));
    EXPECT_EQ(read_file(marker()), marker_json(kNow));
}

TEST_F(CrashMarkers, AnUnusableOldMarkerStillGivesARecordWithoutAStart) {
    // Each of these shows that a run left something behind without saying reliably when it began,
    // so the record carries null instead of a guessed time. A number running into a letter, as in
    // 12x, cannot be the beginning of a valid marker; that sets it apart from the cut-off texts in
    // the next test.
    const std::string cases[] = {
        "not json",
        std::string(513, ' '),
        R"({"schemaVersion":2,"appVersion":"0.1.11","startedAtMs":1})",
        R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":1,"pid":3})",
        marker_json(kNow + 1),  // started after "now"
        // Not the start of a marker: something else wrote these.
        R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":12x)",
        R"({"schemaVersion":1,"startedAtMs":1)",
        std::string(8, '\0'),
    };
    for (const auto& old : cases) {
        // Wiping the folder keeps the crash record of one round from satisfying the check in the
        // next.
        fs::remove_all(data());
        fs::create_directories(data());
        write_file(marker(), old);
        {
            // Releasing this recorder removes its marker; the crash record must outlast that.
            const auto recorder = open_crash_recorder(data(), clock_);
            ASSERT_TRUE(recorder) << old;
        }
        EXPECT_EQ(read_file(crash()), unclean_record("null")) << old;
    }
}

// A marker whose own write stopped part way (a full disk when it was
// created) belongs to a run that never had a recorder to remove it: it says
// nothing about how that run ended.
TEST_F(CrashMarkers, AnEmptyOrCutOffMarkerIsReplacedWithoutARecord) {
    const std::string whole = marker_json(kEarlier);
    // The cuts fall before the first byte, after the brace, inside a key, before a value, inside a
    // text and before the closing brace. In the fifth one the text is still open after an escaped
    // quote; a check that took that quote for the end would see a stray 1 and report a crash.
    const std::string cases[] = {
        "",
        "{",
        R"({"schemaVersion":1,"app)",
        R"({"schemaVersion":1,"appVersion":"0.1.11","startedAtMs":)",
        R"({"schemaVersion":1,"appVersion":"0.1.\"1)",
        whole.substr(0, whole.size() - 1),
    };
    for (const auto& old : cases) {
        fs::remove_all(data());
        fs::create_directories(data());
        write_file(marker(), old);
        // Stays alive until the end of the round, because its release would remove the marker that
        // is compared below.
        const auto recorder = open_crash_recorder(data(), clock_);
        ASSERT_TRUE(recorder) << old;
        EXPECT_FALSE(fs::exists(crash())) << old;
        EXPECT_EQ(read_file(marker()), marker_json(kNow)) << old;
    }
}

// On a full disk the marker cannot be written: nothing is left at its path,
// start-up goes on without a recorder, and the next start (with room again)
// records no unclean exit for that run, which ended in order.
TEST_F(CrashMarkers, AMarkerThatCannotBeWrittenLeavesNothingForTheNextStart) {
    for (const auto kind : test_support::small_file_system_kinds()) {
        test_support::SmallFileSystem disk(kind);
        SCOPED_TRACE(disk.name());
        const auto folder = disk / "data";
        // Made while there is still room, so that the failure comes from writing the marker and
        // not from creating the folder.
        fs::create_directories(folder);
        disk.fill();
        const auto full = open_crash_recorder(folder, clock_);
        ASSERT_FALSE(full);
        // The expected text is taken from the system's own message for ENOSPC, so it follows the
        // platform's wording.
        EXPECT_EQ(full.error(), std::error_code(ENOSPC, std::system_category()).message());
        EXPECT_FALSE(fs::exists(folder / kActiveMarkerName));

        disk.free_space();
        {
            const auto recorder = open_crash_recorder(folder, clock_);
            ASSERT_TRUE(recorder) << recorder.error();
            EXPECT_FALSE(fs::exists(folder / kCrashRecordName));
            EXPECT_EQ(read_file(folder / kActiveMarkerName), marker_json(kNow));
        }
        EXPECT_FALSE(fs::exists(folder / kActiveMarkerName));
    }
}

TEST_F(CrashMarkers, AMarkerThatIsALinkIsNeitherFollowedNorKept) {
    fs::create_directories(data());
    const auto elsewhere = temp_ / "elsewhere.json";
    // The link leads to a valid marker, so a null session start in the record proves that the link
    // was not read through.
    write_file(elsewhere, marker_json(kEarlier));
    fs::create_symlink(elsewhere, marker());
    const auto recorder = open_crash_recorder(data(), clock_);
    ASSERT_TRUE(recorder) << recorder.error();
    EXPECT_EQ(read_file(crash()), unclean_record("null"));
    EXPECT_FALSE(fs::is_symlink(marker()));
    EXPECT_EQ(read_file(marker()), marker_json(kNow));
    EXPECT_EQ(read_file(elsewhere), marker_json(kEarlier));
}

TEST_F(CrashMarkers, ADirectoryAtTheMarkerPathRecordsACrashAndThenFails) {
    fs::create_directories(marker());
    const auto recorder = open_crash_recorder(data(), clock_);
    ASSERT_FALSE(recorder);
    // The same text as for a blocked crash path, though here the directory sits at the marker's
    // path. The record is already on disk by then, which shows the order: first the record, then
    // the new marker.
    EXPECT_EQ(recorder.error(), "crash record target is not a file");
    EXPECT_EQ(read_file(crash()), unclean_record("null"));
    EXPECT_TRUE(fs::is_directory(marker()));
}

TEST_F(CrashMarkers, ADirectoryAtTheCrashPathMattersOnlyAfterAnUncleanExit) {
    fs::create_directories(crash());
    {
        // With no old marker there is nothing to write at the crash path, so the directory there
        // goes unnoticed.
        const auto recorder = open_crash_recorder(data(), clock_);
        ASSERT_TRUE(recorder) << recorder.error();
    }
    EXPECT_TRUE(fs::is_directory(crash()));

    // The first recorder took its own marker away on release, so the unclean run is planted by
    // hand. Now the record must be written, and the failure has to stop the start before the
    // marker is replaced.
    write_file(marker(), marker_json(kEarlier));
    const auto recorder = open_crash_recorder(data(), clock_);
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error(), "crash record target is not a file");
    // The old marker stays as the only trace of that run.
    EXPECT_EQ(read_file(marker()), marker_json(kEarlier));
}

TEST_F(CrashMarkers, CleanExitDeletesTheMarkerOnlyOnce) {
    auto recorder = open_crash_recorder(data(), clock_);
    ASSERT_TRUE(recorder);
    mark_clean_exit(**recorder);
    // Stands for another process that has started in the same folder. Neither the second call nor
    // the release may delete it, so the recorder has to remember that its own marker is already
    // gone.
    write_file(marker(), "a newer run's marker");
    mark_clean_exit(**recorder);
    recorder->reset();
    EXPECT_EQ(read_file(marker()), "a newer run's marker");
}

TEST_F(CrashMarkers, AClockBefore1970WritesZero) {
    base::FakeClock before_1970(0);
    fs::create_directories(data());
    // A start of 0 is not later than a clock of 0, so it counts as usable and is recorded as 0,
    // not as null.
    write_file(marker(), marker_json(0));
    const auto recorder = open_crash_recorder(data(), before_1970);
    ASSERT_TRUE(recorder);
    EXPECT_EQ(read_file(marker()), marker_json(0));
    EXPECT_EQ(
        read_file(crash()),
        R"({"schemaVersion":1,"reason":"unclean_exit","appVersion":"0.1.11","observedAtMs":0,"sessionStartedAtMs":0})");
}

TEST_F(CrashMarkers, CreatesTheDataFolderWithItsParents) {
    // Neither data nor the two levels below it exist beforehand.
    const auto recorder = open_crash_recorder(data() / "a" / "b", clock_);
    ASSERT_TRUE(recorder);
    EXPECT_TRUE(fs::exists(data() / "a" / "b" / "native-session-active.json"));
}

// ---- the panic hook ----------------------------------------------------------

TEST_F(CrashMarkers, APanicOnAnyThreadWritesAPanicRecordThatTheNextStartKeeps) {
    // In the fast style the child is a fork that goes straight into the statement. It keeps this
    // fixture's temp_ path, so the parent can read the files it wrote.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A recorder that fails to open makes the child abort without the expected text, so the match
    // fails. The panic is raised off the main thread to show that the hook is not tied to the
    // thread that installed it.
    EXPECT_DEATH(
        {
            auto recorder = open_crash_recorder(data(), clock_);
            if (!recorder)
                std::abort();
            install_crash_panic_hook(*recorder);
            std::thread([] { base::panic("boom"); }).join();
        },
        "Walkora: boom");

    // Both times are kNow because the child inherits the fake clock, which does not move.
    EXPECT_EQ(read_file(crash()),
              R"({"schemaVersion":1,"reason":"panic","appVersion":"0.1.11","observedAtMs":)" +
                  std::to_string(kNow) + R"(,"sessionStartedAtMs":)" + std::to_string(kNow) + "}");
    // The process ended at the panic; the marker went with the record, so
    // the next start does not mistake the panic for an unclean exit.
    EXPECT_FALSE(fs::exists(marker()));
    const auto recorder = open_crash_recorder(data(), clock_);
    ASSERT_TRUE(recorder);
    EXPECT_NE(read_file(crash()).find(R"("reason":"panic")"), std::string::npos);
}

TEST_F(CrashMarkers, ThePanicHookChainsThePreviousHookAndHoldsNoRecorder) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // The earlier hook is set before the recorder's, so that there is one to chain to. The pattern
    // also fixes the order of output: the panic's own line first, then the earlier hook's.
    EXPECT_DEATH(
        {
            base::set_panic_hook(
                [](std::string_view) noexcept { std::fputs("previous hook ran\n", stderr); });
            auto recorder = open_crash_recorder(data(), clock_);
            if (!recorder)
                std::abort();
            install_crash_panic_hook(*recorder);
            recorder->reset();  // the hook's weak reference does not keep it
            base::panic("late");
        },
        "Walkora: late\nprevious hook ran");
    // The release counted as a clean exit and removed the marker, and the hook found no recorder
    // to write a record with.
    EXPECT_FALSE(fs::exists(crash()));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(CrashMarkers, AKilledRunIsNoticedByTheNextStart) {
    // The pipe tells the parent that the child has opened its recorder, so the kill cannot come
    // too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // Runs without the fake clock, so the start time is not known beforehand; the parent reads
        // it back from the marker.
        auto recorder = open_crash_recorder(data());
        const char byte = recorder ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        // The child must not return into the test runner. SIGKILL ends it here without running
        // destructors, which is why the marker stays.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives a read of 0 bytes
    // and a failure instead of an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
    const auto left_behind = parse_active_marker(read_file(marker()));
    ASSERT_TRUE(left_behind);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // waitpid has collected the child by now, so the next recorder opens over a run that is surely
    // over.
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto recorder = open_crash_recorder(data());
    ASSERT_TRUE(recorder) << recorder.error();
    const std::string record = read_file(crash());
    // The observed time is unknown here, so the record is searched for its parts instead of being
    // compared whole.
    EXPECT_NE(record.find(R"("reason":"unclean_exit")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("sessionStartedAtMs":)" + std::to_string(left_behind->started_at_ms)),
              std::string::npos)
        << record;
}

}  // namespace crash_markers_test
}  // namespace
}  // namespace main
