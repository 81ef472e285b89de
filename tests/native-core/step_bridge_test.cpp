/*
 * Exercises a publisher that writes step counts as one Lua line into the Payload.lua of several
 * slot folders beside an add-on. Opening it validates the folder name, the paths, the manifest and
 * the slots, and takes a lock; publishing then rewrites the slots in order and advances a sequence
 * within a run. The fixture builds a valid add-on for its tests, which damage one part and compare
 * the exact error text. Several tests change the disk between opening and publishing, since paths
 * are checked again then. Resource limits and the second-process lock check run in forked
 * children, which report through their exit status.
 */
#include "native-core/step_bridge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include "support/path_swap.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace step_bridge_test {

namespace fs = std::filesystem;
using ble::DeviceState;

// The stale limit is three times the interval here, 3 * 5 = 15, which is also the smallest limit
// accepted. ManifestValidation shows both rules.
constexpr std::string_view kManifest =
    R"({"schemaVersion":1,"slots":3,"intervalSeconds":5,"staleSeconds":15,"interface":110002})";

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A missing file gives an empty string, so the tests compare with known text such as the waiting
// line.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Dot-named entries count as well, so a hidden temporary in a slot folder breaks the comparison.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// A generated add-on in <temp>/AddOns: Walkora with its manifest, and the
// slot folders beside it.
class StepBridge : public ::testing::Test {
  protected:
    // The order of these three members matters: members are initialised in the order declared, and
    // each path is built from the one before it.
    test_support::TempDir temp;
    fs::path addons = temp / "AddOns";
    fs::path addon = addons / "Walkora";

    void SetUp() override { generate(kManifest, 3); }

    // Nothing ties the number of slots to the manifest text, so a caller must keep the two in
    // step. The payloads have to exist already, because opening refuses a slot without one.
    void generate(std::string_view manifest, std::uint32_t slots) {
        fs::create_directories(addon);
        write_file(addon / "step-bridge-manifest.json", manifest);
        for (std::uint32_t n = 1; n <= slots; ++n) {
            fs::create_directories(addons / step_bridge::slot_folder_name(n));
            write_file(payload(n), "-- waiting\n");
        }
    }
    fs::path payload(std::uint32_t slot) const {
        return addons / step_bridge::slot_folder_name(slot) / "Payload.lua";
    }
    // Gives an empty string on success. The opened publisher is destroyed on return and its lock
    // goes with it, so a test can call this repeatedly on the same add-on.
    std::string open_error(const fs::path& folder) {
        auto opened = step_bridge::open_publisher(folder);
        return opened ? "" : opened.error();
    }
};

// Describes a reading taken one second before now, with an age of 1 that agrees with its
// timestamp. That makes it available for the manifest's limit of 15. The time must be at least 1,
// since the subtraction is unsigned.
step_bridge::Values live_values(std::uint64_t generation, std::uint64_t now) {
    return {generation, DeviceState::Live, 1234, 1, now - 1};
}

TEST_F(StepBridge, PublishesTheSameLineIntoEverySlot) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher) << publisher.error();
    EXPECT_TRUE(fs::exists(addon / ".walkora-step-publisher.lock"));
    // Opening writes no payload and starts no run: the sequence is still 0 and the run id is made
    // by the first publication.
    EXPECT_EQ(publisher->sequence, 0u);
    EXPECT_TRUE(publisher->run_id.empty());

    const std::uint64_t now = 1'760'000'000;
    ASSERT_TRUE(step_bridge::publish_payload(*publisher, live_values(4, now), now));
    const std::string run = publisher->run_id;
    // The run id is 32 lowercase hex digits, the text form of 16 bytes.
    ASSERT_EQ(run.size(), 32u);
    EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (std::uint32_t slot = 1; slot <= 3; ++slot) {
        // Doubled braces print as single ones in fmt. The slot number is the one part that differs
        // between the files, and observedAt is the time of the reading, now - 1, not the time of
        // publishing.
        EXPECT_EQ(
            read_file(payload(slot)),
            fmt::format("Walkora.Receive({{ schemaVersion = 1, source = \"kingsmith-wilink\", "
                        "slot = {}, run = \"{}\", sequence = 1, observedAt = {}, "
                        "steps = 1234, available = true }})\n",
                        slot, run, now - 1));
        // One rename per slot: no temporary is left behind.
        EXPECT_EQ(names_in(payload(slot).parent_path()), std::set<std::string>{"Payload.lua"});
    }

    // Same generation: same run, next sequence.
    ASSERT_TRUE(step_bridge::publish_payload(*publisher, live_values(4, now + 5), now + 5));
    EXPECT_EQ(publisher->run_id, run);
    EXPECT_NE(read_file(payload(2)).find("sequence = 2,"), std::string::npos);

    // The pad was reconnected: a new run starting at 1.
    ASSERT_TRUE(step_bridge::publish_payload(*publisher, live_values(5, now + 10), now + 10));
    EXPECT_NE(publisher->run_id, run);
    EXPECT_EQ(publisher->sequence, 1u);
    EXPECT_NE(read_file(payload(3)).find("sequence = 1,"), std::string::npos);
}

TEST_F(StepBridge, PayloadLine) {
    // The fields are slot, run, sequence, observation time, steps and availability, in the order
    // they are printed.
    EXPECT_EQ(step_bridge::payload_line({12, "00ff", 7, 1700000000, 0, false}),
              "Walkora.Receive({ schemaVersion = 1, source = \"kingsmith-wilink\", slot = 12, "
              "run = \"00ff\", sequence = 7, observedAt = 1700000000, steps = 0, "
              "available = false })\n");
    // Numbers are padded to four digits, enough for 3600, the highest slot count a manifest may
    // ask for.
    EXPECT_EQ(step_bridge::slot_folder_name(1), "WalkoraSlot0001");
    EXPECT_EQ(step_bridge::slot_folder_name(12), "WalkoraSlot0012");
    EXPECT_EQ(step_bridge::slot_folder_name(3600), "WalkoraSlot3600");
}

TEST(StepBridgeAvailability, OnlyAFreshLiveReading) {
    const std::uint64_t now = 1000;
    struct Case {
        const char* what;
        step_bridge::Values values;
        bool available;
    };
    // The reading's age and its timestamp are tested separately. With now at 1000, a timestamp of
    // 996 passes and 995 fails although its age of 4 is far below 15. In the row at the stale
    // limit the timestamp equals now, so just the age of 15 can refuse it: that limit is
    // exclusive.
    const Case cases[] = {
        {"fresh live", {1, DeviceState::Live, 10, 4, 996}, true},
        {"observed 5 seconds ago", {1, DeviceState::Live, 10, 4, 995}, false},
        {"observed in the future", {1, DeviceState::Live, 10, 0, 1001}, false},
        {"stale", {1, DeviceState::Stale, std::nullopt, 6, 994}, false},
        {"no steps", {1, DeviceState::Live, std::nullopt, 0, 1000}, false},
        {"no age", {1, DeviceState::Live, 10, std::nullopt, 1000}, false},
        {"age at the stale limit", {1, DeviceState::Live, 10, 15, 1000}, false},
        {"no reading", {1, DeviceState::Waiting, std::nullopt, std::nullopt, std::nullopt}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(step_bridge::is_available(c.values, now, 15), c.available) << c.what;
}

TEST_F(StepBridge, StaleOrAbsentReadingPublishesZeroStepsAtNow) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    const step_bridge::Values none{2, DeviceState::Disconnected, std::nullopt, std::nullopt,
                                   std::nullopt};
    // There is no observation time to print, so the line falls back to the publishing time, and
    // the absent step count becomes 0.
    ASSERT_TRUE(step_bridge::publish_payload(*publisher, none, 1'760'000'123));
    const std::string line = read_file(payload(1));
    EXPECT_NE(line.find("observedAt = 1760000123, steps = 0, available = false })\n"),
              std::string::npos)
        << line;
}

TEST_F(StepBridge, FolderMustBeNamedWalkora) {
    for (const char* name : {"walkora", "Walkora ", "WALKORA", "Other"}) {
        // The folder is created first, so the refusal is about the name and not about a missing
        // path. The match is exact, including case and a trailing space.
        fs::create_directories(addons / name);
        EXPECT_EQ(open_error(addons / name), "Select a generated Walkora addon directory.") << name;
    }
    EXPECT_EQ(open_error(""), "Select a generated Walkora addon directory.");
    // A trailing separator names the same folder.
    EXPECT_EQ(open_error(addon.string() + "/"), "");
    // A relative path cannot be checked up to the root.
    EXPECT_EQ(open_error("Walkora"), "A step bridge path is missing.");
}

TEST_F(StepBridge, ManifestValidation) {
    struct Case {
        std::string manifest;
        std::string_view error;  // empty: accepted
    };
    // Writes the keys in the reverse of the order used in kManifest, showing that key order is
    // free. The parameters follow the order of the array form, which has no keys to go by.
    const auto with = [](std::uint64_t schema, std::uint64_t slots, std::uint64_t interval,
                         std::uint64_t stale, std::uint64_t iface) {
        return fmt::format(
            R"({{"interface":{},"staleSeconds":{},"intervalSeconds":{},"slots":{},"schemaVersion":{}}})",
            iface, stale, interval, slots, schema);
    };
    // Invalid means the text does not parse into the expected fields and integer types.
    // Unsupported means it parsed, but a value is outside the accepted range.
    constexpr std::string_view invalid = "Invalid step bridge manifest.";
    constexpr std::string_view unsupported = "Unsupported step bridge manifest.";
    // The accepted stale limit is the larger of 15 and three times the interval: intervals 1 and 5
    // need 15, 6 needs 18 and 30 needs 90. Hence 4 with 12 and 6 with 15 are both unsupported. The
    // other rows mark the edges: slots from 1 to 3600, intervals from 1 to 30, interface from
    // 10000 to 999999, schema exactly 1. The slot count 4294967296 is 2^32, one more than 32 bits
    // can hold, so it is invalid.
    const Case cases[] = {
        {with(1, 1, 5, 15, 10000), ""},
        {with(1, 1, 6, 18, 999999), ""},
        {with(1, 1, 1, 15, 110002), ""},
        {with(1, 1, 30, 90, 110002), ""},
        {"[1, 1, 5, 15, 110002]", ""},
        {" \n" + with(1, 1, 5, 15, 110002) + "\n\t ", ""},
        {with(1, 1, 4, 12, 110002), unsupported},
        {with(1, 1, 6, 15, 110002), unsupported},
        {with(1, 1, 5, 16, 110002), unsupported},
        {with(1, 0, 5, 15, 110002), unsupported},
        {with(1, 3601, 5, 15, 110002), unsupported},
        {with(1, 1, 0, 15, 110002), unsupported},
        {with(1, 1, 31, 93, 110002), unsupported},
        {with(1, 1, 5, 15, 9999), unsupported},
        {with(1, 1, 5, 15, 1000000), unsupported},
        {with(2, 1, 5, 15, 110002), unsupported},
        {with(0, 1, 5, 15, 110002), unsupported},
        {"[2, 1, 5, 15, 110002]", unsupported},
        {with(256, 1, 5, 15, 110002), invalid},  // beyond its 8 bits
        {with(1, 4294967296, 5, 15, 110002), invalid},
        {R"({"schemaVersion":1,"slots":-1,"intervalSeconds":5,"staleSeconds":15,"interface":110002})",
         invalid},
        {R"({"schemaVersion":1,"slots":1.5,"intervalSeconds":5,"staleSeconds":15,"interface":110002})",
         invalid},
        {R"({"schemaVersion":1,"slots":"1","intervalSeconds":5,"staleSeconds":15,"interface":110002})",
         invalid},
        {R"({"schemaVersion":1,"slots":1,"intervalSeconds":5,"staleSeconds":15,"interface":110002,"x":0})",
         invalid},
        {R"({"schemaVersion":1,"slots":1,"intervalSeconds":5,"staleSeconds":15})", invalid},
        {R"({"schemaVersion":1,"slots":1,"slots":1,"intervalSeconds":5,"staleSeconds":15,"interface":110002})",
         invalid},
        {"[1, 1, 5, 15]", invalid},
        {"[1, 1, 5, 15, 110002, 0]", invalid},
        {with(1, 1, 5, 15, 110002) + " {}", invalid},
        {"", invalid},
        {"null", invalid},
        {"\xEF\xBB\xBF" + with(1, 1, 5, 15, 110002), invalid},
    };
    for (const auto& c : cases) {
        // The accepted rows ask for a single slot, which the fixture has already made, so the
        // manifest alone decides the result.
        write_file(addon / "step-bridge-manifest.json", c.manifest);
        EXPECT_EQ(open_error(addon), c.error) << c.manifest;
    }
}

TEST_F(StepBridge, ManifestMustBeAReadableRealFile) {
    // Trailing spaces are legal JSON, as the accepted row with whitespace shows, so the size
    // beyond 64 KiB is the sole reason for this refusal.
    write_file(addon / "step-bridge-manifest.json",
               std::string(kManifest) + std::string(64 * 1024, ' '));
    EXPECT_EQ(open_error(addon), "Cannot read the step bridge manifest.");

    fs::remove(addon / "step-bridge-manifest.json");
    EXPECT_EQ(open_error(addon), "A step bridge path is missing.");

    write_file(temp / "manifest.json", kManifest);
    // The link leads to a manifest that would be accepted, so it is refused for being a link and
    // not for its content.
    fs::create_symlink(temp / "manifest.json", addon / "step-bridge-manifest.json");
    EXPECT_EQ(open_error(addon), "Symlinked step bridge paths are not supported.");
    fs::remove(addon / "step-bridge-manifest.json");

    fs::create_directory(addon / "step-bridge-manifest.json");
    EXPECT_EQ(open_error(addon), "Cannot read the step bridge manifest.");
}

TEST_F(StepBridge, SlotsMustExistAsRealFolders) {
    fs::remove(payload(3));
    EXPECT_EQ(open_error(addon), "A step bridge path is missing.");
    // Something now exists at the payload's path but is not a file, which gets its own message
    // instead of the one for a missing path.
    fs::create_directory(payload(3));
    EXPECT_EQ(open_error(addon), "A generated step bridge slot is missing.");
    fs::remove(payload(3));
    // Makes slot 3 complete again, so the linked slot 2 is what the next check trips over. An
    // empty payload is enough, as its content is not examined on opening.
    write_file(payload(3), "");

    // A slot folder that is a link to a real one.
    fs::rename(addons / "WalkoraSlot0002", temp / "real-slot");
    fs::create_directory_symlink(temp / "real-slot", addons / "WalkoraSlot0002");
    EXPECT_EQ(open_error(addon), "Symlinked step bridge paths are not supported.");
    // The lock file is created after the slots have been checked, so a refused add-on is left
    // without one.
    EXPECT_FALSE(fs::exists(addon / ".walkora-step-publisher.lock"));
}

TEST_F(StepBridge, AddonReachedThroughALinkIsRefused) {
    fs::create_directory_symlink(addons, temp / "linked");
    EXPECT_EQ(open_error(temp / "linked" / "Walkora"),
              "Symlinked step bridge paths are not supported.");
    EXPECT_TRUE(step_bridge::ensure_real_path(addon));
    // This path both runs through a link and ends in nothing. Being missing is reported ahead of
    // the link.
    EXPECT_EQ(step_bridge::ensure_real_path(temp / "linked" / "Walkora" / "nothing").error(),
              "A step bridge path is missing.");
    EXPECT_EQ(step_bridge::ensure_real_path(temp / "linked").error(),
              "Symlinked step bridge paths are not supported.");
    EXPECT_EQ(step_bridge::ensure_real_path("relative/path").error(),
              "A step bridge path is missing.");
}

TEST_F(StepBridge, DanglingLinkAtTheLockPathIsRefusedAndCreatesNothing) {
    // A check that follows links would find nothing here, and creating the lock through the link
    // would then make the file at its far end.
    fs::create_symlink(temp / "planted", addon / ".walkora-step-publisher.lock");
    EXPECT_EQ(open_error(addon), "Symlinked step bridge paths are not supported.");
    EXPECT_FALSE(fs::exists(temp / "planted"));

    fs::remove(addon / ".walkora-step-publisher.lock");
    // A folder is not a link, so it passes that check and fails when the lock is opened.
    fs::create_directory(addon / ".walkora-step-publisher.lock");
    EXPECT_EQ(open_error(addon), "Cannot open the step publisher lock.");
}

TEST_F(StepBridge, OnePublisherPerAddon) {
    auto first = step_bridge::open_publisher(addon);
    ASSERT_TRUE(first);
    // The second attempt comes from the same process, so the lock must exclude by opened
    // publisher. POSIX record locks, which belong to the process, would not refuse it.
    EXPECT_EQ(open_error(addon), "Another step publisher owns this addon directory.");

    // Another process is refused too.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips destructors and the test framework's own exit
    // work. Otherwise it would delete the temporary folder that the parent is still using.
    if (child == 0) {
        auto second = step_bridge::open_publisher(addon);
        ::_exit(!second && second.error() == "Another step publisher owns this addon directory."
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    *first = step_bridge::StepPublisher{};  // dropping the publisher releases the lock
    EXPECT_EQ(open_error(addon), "");
}

TEST_F(StepBridge, SequenceRunsOutAtOneBillion) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    // This first publication ties the run to generation 3. Without it, the next call would begin a
    // new run and reset the sequence set below to 1.
    ASSERT_TRUE(step_bridge::publish_payload(*publisher, live_values(3, 100), 100));
    // The field is set directly to avoid a billion publications. The next call uses 1,000,000,000,
    // which is still a valid number; the one after it is refused.
    publisher->sequence = 999'999'999;
    ASSERT_TRUE(step_bridge::publish_payload(*publisher, live_values(3, 100), 100));
    EXPECT_NE(read_file(payload(1)).find("sequence = 1000000000,"), std::string::npos);

    const std::string before = read_file(payload(1));
    // Exhaustion is found before a slot is touched: the payload and the sequence both stay as they
    // were.
    const auto exhausted = step_bridge::publish_payload(*publisher, live_values(3, 101), 101);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), "Step publisher sequence exhausted.");
    EXPECT_EQ(publisher->sequence, 1'000'000'000u);
    EXPECT_EQ(read_file(payload(1)), before);

    // A new generation starts over.
    ASSERT_TRUE(step_bridge::publish_payload(*publisher, live_values(4, 102), 102));
    EXPECT_EQ(publisher->sequence, 1u);
}

TEST_F(StepBridge, SlotRemovedAfterOpeningStopsAtThatSlot) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    fs::remove(payload(2));
    const auto published = step_bridge::publish_payload(*publisher, live_values(1, 100), 100);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "A step bridge path is missing.");
    // Slots are written in order with no rollback, so slot 1 has the new line, slot 2 failed, and
    // slot 3 still has its waiting text.
    EXPECT_NE(read_file(payload(1)).find("Walkora.Receive"), std::string::npos);
    EXPECT_EQ(read_file(payload(3)), "-- waiting\n");
    EXPECT_EQ(publisher->sequence, 1u);  // the attempt counts
}

// The game reads the add-on, perhaps as another user or group: a rewrite
// keeps whatever access the payload it replaces gave.
TEST_F(StepBridge, ARewriteKeepsThePayloadsPermissions) {
    // The modes differ between slots, so writing with one fixed mode would fail the check for at
    // least two of them.
    const fs::perms modes[] = {fs::perms(0644), fs::perms(0640), fs::perms(0604)};
    for (std::uint32_t slot = 1; slot <= 3; ++slot) fs::permissions(payload(slot), modes[slot - 1]);
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    // The first round replaces the fixture's files. The second replaces files the publisher wrote
    // itself, so a mode lost in the first round could not come back unnoticed.
    for (std::uint64_t now : {100, 105}) {
        ASSERT_TRUE(step_bridge::publish_payload(*publisher, live_values(1, now), now));
        for (std::uint32_t slot = 1; slot <= 3; ++slot) {
            SCOPED_TRACE(slot);
            EXPECT_NE(read_file(payload(slot)).find("Walkora.Receive"), std::string::npos);
            EXPECT_EQ(fs::status(payload(slot)).permissions(), modes[slot - 1]);
        }
    }
}

TEST_F(StepBridge, LinksSwappedInAfterOpeningAreRefused) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    fs::create_directory(temp / "elsewhere");
    // The linked folder has a payload of its own, so a check that followed the link would find
    // everything in place.
    write_file(temp / "elsewhere" / "Payload.lua", "theirs");
    fs::rename(addons / "WalkoraSlot0001", temp / "moved");
    fs::create_directory_symlink(temp / "elsewhere", addons / "WalkoraSlot0001");

    const auto published = step_bridge::publish_payload(*publisher, live_values(1, 100), 100);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "Symlinked step bridge paths are not supported.");
    EXPECT_EQ(read_file(temp / "elsewhere" / "Payload.lua"), "theirs");
    EXPECT_EQ(names_in(temp / "elsewhere"), std::set<std::string>{"Payload.lua"});

    // The payload itself turned into a link is refused too.
    fs::remove(addons / "WalkoraSlot0001");
    fs::rename(temp / "moved", addons / "WalkoraSlot0001");
    fs::remove(payload(1));
    fs::create_symlink(temp / "elsewhere" / "Payload.lua", payload(1));
    EXPECT_EQ(step_bridge::publish_payload(*publisher, live_values(1, 100), 100).error(),
              "Symlinked step bridge paths are not supported.");
    EXPECT_EQ(read_file(temp / "elsewhere" / "Payload.lua"), "theirs");
}

// A slot folder traded for a link to another folder, over and over while
// payloads are published: whatever each publication meets, nothing is
// written through the link. Two seconds of trades at most: with a slot
// opened through links, a payload landed in the other folder in 30 runs out
// of 30 on a busy machine, each within half a second.
TEST_F(StepBridge, ASlotTradedForALinkWhilePublishingNeverWritesThroughIt) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directory(elsewhere);
    // The link sits beside the slot folders, so the trade is an exchange of two entries in one
    // directory.
    fs::create_directory_symlink(elsewhere, addons / "link");
    test_support::PathSwap swap(addons / step_bridge::slot_folder_name(1), addons / "link");
    if (!swap.supported())
        GTEST_SKIP() << "This file system cannot exchange two entries.";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The time advances with the publications, and live_values derives its timestamp from it, so
    // the reading stays one second old however long the loop runs.
    for (std::uint64_t now = 100; std::chrono::steady_clock::now() < end; ++now) {
        // Refused as a link, or missing when the check looked through it.
        (void)step_bridge::publish_payload(*publisher, live_values(1, now), now);
        // Testing for emptiness catches a temporary written through the link as well as a finished
        // payload.
        ASSERT_TRUE(fs::is_empty(elsewhere));
    }
    // The loop has tested the race just if the two entries really changed places while it ran.
    EXPECT_GT(swap.trades(), 0u);
}

TEST_F(StepBridge, FailedReplaceLeavesNoTemporary) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    fs::remove(payload(1));
    // Something still exists at the payload's path when publishing starts, so the attempt gets as
    // far as the rename, which cannot put a file in a folder's place.
    fs::create_directory(payload(1));
    const auto published = step_bridge::publish_payload(*publisher, live_values(1, 100), 100);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "Cannot replace a step payload.");
    EXPECT_EQ(names_in(payload(1).parent_path()), std::set<std::string>{"Payload.lua"});
}

TEST_F(StepBridge, FailedWriteLeavesNoTemporary) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    // In a child whose files may not grow past 16 bytes, every write fails.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Going past the file size limit raises SIGXFSZ, which would end the child. With the
        // signal ignored, the write fails with an error that the publisher can report. The payload
        // line is far longer than 16 bytes.
        const rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const auto published = step_bridge::publish_payload(*publisher, live_values(1, 100), 100);
        ::_exit(!published && published.error() == "Cannot write a step payload." ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent looks at the folder once the child has exited, so it sees exactly what the failed
    // publication left on disk.
    EXPECT_EQ(read_file(payload(1)), "-- waiting\n");
    EXPECT_EQ(names_in(payload(1).parent_path()), std::set<std::string>{"Payload.lua"});
}

TEST_F(StepBridge, FailedCreateChangesNothing) {
    auto publisher = step_bridge::open_publisher(addon);
    ASSERT_TRUE(publisher);
    // A full publication first gives the payload real content, so the comparison at the end would
    // notice a partly rewritten line.
    ASSERT_TRUE(step_bridge::publish_payload(*publisher, live_values(1, 100), 100));
    const std::string before = read_file(payload(1));
    // In a child with room for only two more descriptors: enough to walk to
    // the slot folder and hold it, none left for the temporary file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int free_found = 0;
        int limit = 0;
        // Searches upward for the two lowest free descriptor numbers and sets the limit just past
        // the second. If 0 to 6 are open, 7 and 8 are found and the limit becomes 9. New
        // descriptors take the lowest free number below the limit, so two more can be opened and a
        // third fails. Gaps among the open numbers are counted too.
        for (int fd = 0; free_found < 2; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
                ++free_found;
            limit = fd + 1;
        }
        const rlimit few{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::setrlimit(RLIMIT_NOFILE, &few);
        // Publishing must report the create step here: running out of descriptors earlier, on the
        // way to the slot folder, would give another message and a nonzero exit status.
        const auto published = step_bridge::publish_payload(*publisher, live_values(1, 101), 101);
        ::_exit(!published && published.error() == "Cannot create a step payload." ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(payload(1)), before);
    EXPECT_EQ(names_in(payload(1).parent_path()), std::set<std::string>{"Payload.lua"});
}

TEST(StepBridgeParent, PublisherWithoutAParent) {
    step_bridge::StepPublisher publisher;
    // The publisher is filled in by hand, since open_publisher refuses a relative path. A bare
    // name has an empty parent path, leaving no folder in which to look for slots.
    publisher.directory = "Walkora";
    publisher.manifest.slots = 1;
    publisher.manifest.stale_seconds = 15;
    // The default values hold no reading, yet the missing parent is what gets reported.
    const auto published = step_bridge::publish_payload(publisher, {}, 100);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "Missing addon parent.");
}

}  // namespace step_bridge_test
}  // namespace
