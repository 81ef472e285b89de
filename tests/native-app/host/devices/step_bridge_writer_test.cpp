/*
 * Runs host::run_step_bridge against a real temp folder on a virtual clock and checks what it
 * leaves in the two slots' Payload.lua files. The Bridge fixture lays out the add-on, start()
 * spawns the writer, and reading() edits the pad record and signals a change. Tests move time with
 * runtime.advance, then read the slots back through payload(), which answers only when both agree.
 * The owner cell and the list of account generations are shared with the writer, so a test can
 * change them before start().
 */
#include "native-app/host/devices/step_bridge_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/step_bridge.hpp"
#include "support/device_requests.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace step_bridge_writer_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using walking_pad::DeviceState;

// Two slots match the folders Bridge creates, and the 10-second interval is what the tests advance
// by to make a payload due. staleSeconds is not what ends availability in the first test: there a
// reading 6 seconds old already counts as unavailable.
constexpr std::string_view kManifest =
    R"({"schemaVersion":1,"slots":2,"intervalSeconds":10,"staleSeconds":30,"interface":110002})";

// A file that cannot be opened gives an empty string, which parse turns into no payload.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What one payload line says.
struct Payload {
    std::string run;
    std::uint64_t sequence = 0;
    std::uint64_t steps = 0;
    bool available = false;
};

// Searches the whole text, so a full file can be passed. The `-- waiting` placeholder does not
// match and gives nullopt.
std::optional<Payload> parse(const std::string& line) {
    static const std::regex pattern(
        R"re(run = "([0-9a-f]*)", sequence = (\d+), observedAt = \d+, steps = (\d+), available = (true|false) )re");
    std::smatch match;
    if (!std::regex_search(line, match, pattern))
        return std::nullopt;
    return Payload{match[1], std::stoull(match[2]), std::stoull(match[3]), match[4] == "true"};
}

// A generated add-on with two slots in a temp folder, a pad state on the
// runtime's virtual clock, its owner cell and the account generation.
struct Bridge {
    // Leaves the writer unstarted so a test can first change the owner, the generations or the
    // folders. By default the pad belongs to the account: owner and account generation are both 7.
    Bridge() {
        fs::create_directories(addon);
        std::ofstream(addon / "step-bridge-manifest.json") << kManifest;
        for (std::uint32_t slot = 1; slot <= 2; ++slot) {
            fs::create_directories(addons / step_bridge::slot_folder_name(slot));
            std::ofstream(payload_path(slot)) << "-- waiting\n";
        }
        *owner->lock() = test_support::owner_at(7);
        // Hands out the listed generations one per read, then repeats the last: {7, 8} gives 7 and
        // then 8 from there on. The list is captured by shared pointer, so replacing its contents
        // later still reaches this function.
        accounts.generation = [generations = generations] {
            auto next = generations->front();
            if (generations->size() > 1)
                generations->erase(generations->begin());
            return next;
        };
        reading(3, 1200);
    }
    // Cancels the task and drains the runtime while the members the writer uses still exist; they
    // are destroyed only after this body.
    ~Bridge() {
        task.abort();
        runtime.run_until_idle();
    }

    // Returns once the writer is waiting, so a first payload, if one could be written, is already
    // on disk.
    void start(const base::Clock* wall = nullptr) {
        task = runtime.handle().spawn(host::run_step_bridge(
            addon, pad, owner, accounts, wall ? wall : &runtime.handle().clock()));
        runtime.run_until_idle();
    }
    // A fresh Live reading of `steps` in pad generation `generation`.
    void reading(std::uint64_t generation, std::uint64_t steps) {
        {
            // The lock ends with this block, before the change is sent, so the woken writer can
            // take it.
            auto fields = pad->record.lock();
            fields->state = DeviceState::Live;
            fields->generation = generation;
            fields->steps = steps;
            fields->reading_at = runtime.handle().clock().mono();
            fields->reading_wall_ms = runtime.handle().clock().wall_ms();
        }
        pad->changes.send({});
    }
    fs::path payload_path(std::uint32_t slot) const {
        return addons / step_bridge::slot_folder_name(slot) / "Payload.lua";
    }
    // The payload every slot holds; none while they differ or say nothing.
    std::optional<Payload> payload() const {
        const auto first = parse(read_file(payload_path(1)));
        const auto second = parse(read_file(payload_path(2)));
        // Comparing all four values catches a payload that reached only one slot.
        if (!first || !second || first->run != second->run || first->sequence != second->sequence ||
            first->steps != second->steps || first->available != second->available)
            return std::nullopt;
        return first;
    }

    rt::TestRuntime runtime;
    test_support::TempDir temp;
    fs::path addons = temp / "AddOns";
    fs::path addon = addons / "Walkora";
    std::shared_ptr<walking_pad::WalkingPadState> pad =
        walking_pad::WalkingPadState::create(runtime.handle().clock());
    std::shared_ptr<host::OwnerCell> owner = std::make_shared<host::OwnerCell>();
    std::shared_ptr<std::vector<base::Result<std::uint64_t>>> generations =
        std::make_shared<std::vector<base::Result<std::uint64_t>>>(1, std::uint64_t{7});
    host::AccountSource accounts;
    rt::JoinHandle<void> task;
};

TEST(StepBridgeWriter, WritesEachIntervalAndAtOnceWhenLiveEndsOrTheGenerationChanges) {
    // Virtual times: payload 1 at 0 s, readings at 3 s and 9 s, payload 2 at 10 s with the later
    // reading's 1300 steps, Stale at 15 s, reconnections at 15 s and 16 s.
    Bridge b;
    b.start();
    auto first = b.payload();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_EQ(first->steps, 1200u);
    EXPECT_TRUE(first->available);

    // Readings between the moments wake the writer but write nothing.
    b.runtime.advance(3s);
    b.reading(3, 1250);
    b.runtime.advance(6s);
    b.reading(3, 1300);
    b.runtime.run_until_idle();
    EXPECT_EQ(b.payload()->sequence, 1u);
    b.runtime.advance(1s);  // the interval is due
    auto second = b.payload();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->run, first->run);
    EXPECT_EQ(second->sequence, 2u);
    EXPECT_EQ(second->steps, 1300u);

    // No reading for 5 seconds: Stale, written at the next wake.
    b.runtime.advance(5s);
    // The last reading is from 9 s, so it is now 6 seconds old. The interval is not due before 20
    // s; the empty change signal is what wakes the writer here.
    b.pad->changes.send({});
    b.runtime.run_until_idle();
    auto stale = b.payload();
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->sequence, 3u);
    EXPECT_FALSE(stale->available);

    // A new connection: at once, in a new run.
    b.reading(4, 10);
    b.runtime.run_until_idle();
    auto reconnected = b.payload();
    ASSERT_TRUE(reconnected);
    EXPECT_NE(reconnected->run, first->run);
    EXPECT_EQ(reconnected->sequence, 1u);
    EXPECT_EQ(reconnected->steps, 10u);
    EXPECT_TRUE(reconnected->available);

    // A reconnection straight from Live, well before the interval: at once,
    // in a new run as well.
    b.runtime.advance(1s);
    b.reading(5, 20);
    b.runtime.run_until_idle();
    auto live_again = b.payload();
    ASSERT_TRUE(live_again);
    EXPECT_NE(live_again->run, reconnected->run);
    EXPECT_EQ(live_again->sequence, 1u);
    EXPECT_EQ(live_again->steps, 20u);
    EXPECT_TRUE(live_again->available);
}

TEST(StepBridgeWriter, APadThatIsNotTheSignedInAccountsShowsNoSteps) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> owner;
        std::vector<base::Result<std::uint64_t>> generations;  // in reading order
    };
    const auto unreadable = base::fail(std::string("Account state is unavailable."));
    const std::vector<Case> cases = {
        {"no owner", std::nullopt, {std::uint64_t{7}}},
        {"another account's pad", 6, {std::uint64_t{7}}},
        {"account unreadable", 7, {unreadable}},
        {"account changed while deciding", 7, {std::uint64_t{7}, std::uint64_t{8}}},
    };
    // Owner and generations are replaced before start(), because the first payload is decided
    // there. In the last case the first read, 7, matches the owner, but the second gives 8, so the
    // match no longer holds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        *b.owner->lock() = test_support::owner_at(c.owner);
        *b.generations = c.generations;
        b.start();
        const auto written = b.payload();
        // A payload is still written in each case, with 0 steps instead of the pad's 1200, and the
        // writer keeps running.
        ASSERT_TRUE(written);
        EXPECT_FALSE(written->available);
        EXPECT_EQ(written->steps, 0u);
        EXPECT_FALSE(b.task.is_finished());
    }
}

TEST(StepBridgeWriter, AnUnusableFolderOrAFailedWritePrintsItsLineAndEndsTheWriter) {
    const std::string open_line = "WoW step bridge could not open the generated addon directory.\n";
    const std::string write_line = "WoW step bridge stopped after a payload write failure.\n";
    {
        SCOPED_TRACE("not a generated add-on");
        Bridge b;
        const fs::path elsewhere = b.temp / "Elsewhere";
        // The folder exists but holds no manifest, so opening fails for that reason and not for a
        // missing path.
        fs::create_directories(elsewhere);
        testing::internal::CaptureStderr();
        b.task = b.runtime.handle().spawn(host::run_step_bridge(
            elsewhere, b.pad, b.owner, b.accounts, &b.runtime.handle().clock()));
        b.runtime.run_until_idle();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), open_line);
        EXPECT_TRUE(b.task.is_finished());
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    {
        SCOPED_TRACE("another publisher holds the add-on");
        Bridge b;
        // Must stay alive across start(): while this publisher is open, a second one on the same
        // add-on is refused.
        auto holder = step_bridge::open_publisher(b.addon);
        ASSERT_TRUE(holder);
        testing::internal::CaptureStderr();
        b.start();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), open_line);
        EXPECT_TRUE(b.task.is_finished());
        EXPECT_EQ(read_file(b.payload_path(1)), "-- waiting\n");
    }
    {
        SCOPED_TRACE("a slot removed after the first payload");
        Bridge b;
        testing::internal::CaptureStderr();
        b.start();
        ASSERT_TRUE(b.payload());
        fs::remove_all(b.addons / step_bridge::slot_folder_name(2));
        // Same pad generation and still Live, so this reading alone causes no payload; the write
        // that fails comes after the advance.
        b.reading(3, 1300);
        b.runtime.advance(10s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), write_line);
        EXPECT_TRUE(b.task.is_finished());
    }
}

TEST(StepBridgeWriter, AClockBefore1970SkipsThePayloadAndTheWriterGoesOn) {
    Bridge b;
    base::FakeClock wall(0);
    testing::internal::CaptureStderr();
    b.start(&wall);
    b.runtime.advance(10s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(b.task.is_finished());
    // The payload is skipped in silence, unlike a failed write, which prints a line and ends the
    // writer.
    EXPECT_EQ(read_file(b.payload_path(1)), "-- waiting\n");

    // The pad went Stale meanwhile; its next reading is written at once.
    wall.set_wall_ms(b.runtime.handle().clock().wall_ms());
    b.reading(3, 1300);
    b.runtime.run_until_idle();
    const auto written = b.payload();
    ASSERT_TRUE(written);
    // The skipped payloads used up no sequence number.
    EXPECT_EQ(written->sequence, 1u);
    EXPECT_TRUE(written->available);
}

}  // namespace step_bridge_writer_test
}  // namespace
