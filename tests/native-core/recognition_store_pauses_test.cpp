#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "native-core/local_store/local_store.hpp"
#include "native-core/recognition_store.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace recognition_store_pauses_test {

namespace fs = std::filesystem;
using recognition_store::RecognitionPauses;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kAlice = "alice@example.com";
constexpr const char* kBob = "bob@example.com";
constexpr const char* kNotSaved =
    "Recognition pause could not be saved; it applies until restart.\n";

std::string alice_key(const char* scope) {
    return "account:" + std::string(scope) + ":" + local_store::account_key(kAlice);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class PauseFileTest : public ::testing::Test {
  protected:
    fs::path file() const { return dir / "recognition-pauses.json"; }
    RecognitionPauses load() { return recognition_store::load_pauses(file()); }

    // Files left beside the pause file by a write, other than itself.
    int stray_files() {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            count += entry.path() != file();
        return count;
    }

    test_support::TempDir dir;
};

// ------------------------------------------------------------------- keys

TEST(PauseKeys, ScopesAndAccounts) {
    using recognition_store::pause_key;
    EXPECT_EQ(pause_key(true, std::nullopt, false), "global:all");
    EXPECT_EQ(pause_key(true, kAlice, true), "global:background");
    EXPECT_EQ(pause_key(false, kAlice, false), alice_key("all"));
    EXPECT_EQ(pause_key(false, kAlice, true), alice_key("background"));
    EXPECT_EQ(alice_key("all").size(), std::string("account:all:").size() + 64);
    EXPECT_EQ(pause_key(false, std::nullopt, true), std::nullopt);
}

TEST(PauseKeys, WhichPausesApply) {
    RecognitionPauses pauses;
    pauses.pauses = {{"global:background", kNow + 10}, {alice_key("all"), kNow + 10}};
    struct Case {
        std::optional<std::string_view> identity;
        bool background;
        std::uint64_t now;
        std::optional<std::uint64_t> end;
    };
    const Case cases[] = {
        {kAlice, false, kNow, kNow + 10},           // the account's own pause
        {kBob, false, kNow, std::nullopt},          // another account's does not apply
        {std::nullopt, false, kNow, std::nullopt},  // no account: only global pauses
        {std::nullopt, true, kNow, kNow + 10},      // the global background pause
        {kBob, true, kNow, kNow + 10},              //
        {kAlice, false, kNow + 9, kNow + 10},       //
        {kAlice, false, kNow + 10, std::nullopt},   // at its end time it has ended
        {std::nullopt, true, kNow + 10, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.identity.value_or("-")) + (c.background ? " bg " : " ") +
                     std::to_string(c.now - kNow));
        EXPECT_EQ(recognition_store::active_pauses(pauses, c.identity, c.background, c.now), c.end);
    }

    RecognitionPauses global;
    global.pauses = {{"global:all", kNow + 1}};
    EXPECT_EQ(recognition_store::active_pauses(global, std::nullopt, false, kNow), kNow + 1);
    EXPECT_EQ(recognition_store::active_pauses(global, kBob, true, kNow), kNow + 1);
}

TEST(PauseKeys, TheFirstApplyingPauseGivesTheEnd) {
    // Global before account, scope "all" before "background"; an ended
    // pause is passed over for the next one.
    RecognitionPauses pauses;
    pauses.pauses = {{"global:all", kNow + 5},
                     {alice_key("all"), kNow + 50},
                     {"global:background", kNow + 500},
                     {alice_key("background"), kNow + 5000}};
    EXPECT_EQ(recognition_store::active_pauses(pauses, kAlice, true, kNow), kNow + 5);
    EXPECT_EQ(recognition_store::active_pauses(pauses, kAlice, true, kNow + 5), kNow + 50);
    EXPECT_EQ(recognition_store::active_pauses(pauses, kAlice, false, kNow + 50), std::nullopt);
    EXPECT_EQ(recognition_store::active_pauses(pauses, kAlice, true, kNow + 50), kNow + 500);
    EXPECT_EQ(recognition_store::active_pauses(pauses, kAlice, true, kNow + 500), kNow + 5000);
}

// ----------------------------------------------------------------- saving

TEST(PauseSaving, EndTimeMustFallInsideItsWindow) {
    struct Case {
        std::uint64_t now;
        std::uint64_t until;
        bool saved;
    };
    const Case cases[] = {
        {kNow, kNow, false},
        {kNow, kNow - 1, false},
        {kNow, kNow + 1, true},
        {kNow, kNow + 86'520, true},
        {kNow, kNow + 86'521, false},
        {kMax - 10, kMax, true},  // the window saturates at the largest time
        {kMax, kMax, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.now) + " until " + std::to_string(c.until));
        RecognitionPauses pauses;
        recognition_store::save_pauses(pauses, true, std::nullopt, false, c.until, c.now);
        EXPECT_EQ(pauses.pauses.size(), c.saved ? 1u : 0u);
    }
}

TEST(PauseSaving, SixtyFourUnexpiredPausesLeaveNoRoomForANewKey) {
    RecognitionPauses pauses;
    for (int i = 0; i < 64; ++i)
        pauses.pauses["account:all:" + std::to_string(100 + i)] = kNow + 100;
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 50, kNow);
    EXPECT_EQ(pauses.pauses.size(), 64u);
    EXPECT_FALSE(pauses.pauses.contains("global:all"));

    // A known key still takes its new end time.
    pauses.pauses[alice_key("all")] = kNow + 100;
    pauses.pauses.erase("account:all:100");
    recognition_store::save_pauses(pauses, false, kAlice, false, kNow + 200, kNow);
    EXPECT_EQ(pauses.pauses.at(alice_key("all")), kNow + 200);

    // Expired pauses make room first.
    pauses.pauses["account:all:101"] = kNow;
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 50, kNow);
    EXPECT_EQ(pauses.pauses.at("global:all"), kNow + 50);
    EXPECT_FALSE(pauses.pauses.contains("account:all:101"));
    EXPECT_EQ(pauses.pauses.size(), 64u);
}

TEST_F(PauseFileTest, SavedPausesAreWrittenCompactlyInKeyOrderAndLoadBack) {
    RecognitionPauses pauses = load();
    EXPECT_TRUE(pauses.may_write);
    EXPECT_TRUE(pauses.pauses.empty());
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 60, kNow);
    recognition_store::save_pauses(pauses, false, kAlice, true, kNow + 30, kNow);
    EXPECT_EQ(read_file(file()), R"({"version":1,"pauses":{")" + alice_key("background") + R"(":)" +
                                     std::to_string(kNow + 30) + R"(,"global:all":)" +
                                     std::to_string(kNow + 60) + "}}");
    EXPECT_EQ(stray_files(), 0);

    const RecognitionPauses loaded = load();
    EXPECT_TRUE(loaded.may_write);
    EXPECT_EQ(loaded.pauses, pauses.pauses);
    EXPECT_TRUE(recognition_store::active_pauses(loaded, kAlice, true, kNow + 29));

    // Expired entries are kept until the next save drops them.
    RecognitionPauses later = load();
    EXPECT_EQ(later.pauses.size(), 2u);
    recognition_store::save_pauses(later, false, kBob, false, kNow + 100, kNow + 40);
    EXPECT_EQ(recognition_store::read_pause_file(read_file(file())).value().pauses.size(), 2u);
}

// The new file is written under a name of its own and moved into place, so a
// crash mid-write never leaves half a file under the real name.
TEST_F(PauseFileTest, TheFileIsWrittenBesideItAndMovedIntoPlace) {
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(
        ::inotify_add_watch(watcher, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO),
        0);
    RecognitionPauses pauses = load();
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 60, kNow);

    std::vector<std::pair<std::uint32_t, std::string>> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watcher, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            events.emplace_back(event->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO),
                                event->len > 0 ? std::string(event->name) : std::string());
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watcher);

    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, static_cast<std::uint32_t>(IN_CREATE));
    const std::string& name = events[0].second;
    EXPECT_TRUE(name.size() == 10 && name.starts_with(".tmp") &&
                std::all_of(name.begin() + 4, name.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        << name;
    EXPECT_EQ(events[1],
              std::make_pair(static_cast<std::uint32_t>(IN_MOVED_FROM), events[0].second));
    EXPECT_EQ(events[2], std::make_pair(static_cast<std::uint32_t>(IN_MOVED_TO),
                                        std::string("recognition-pauses.json")));
}

TEST_F(PauseFileTest, TheSameEndTimeTwiceWritesTheFileOnce) {
    RecognitionPauses pauses = load();
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 60, kNow);
    const std::string marker = R"({"version":1,"pauses":{}})";
    write_file(file(), marker);
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 60, kNow + 1);
    EXPECT_EQ(read_file(file()), marker);
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 61, kNow + 1);
    EXPECT_NE(read_file(file()), marker);
}

TEST_F(PauseFileTest, AFailedWriteSaysSoAndThePauseStillApplies) {
    RecognitionPauses pauses = recognition_store::load_pauses(dir / "missing" / "pauses.json");
    EXPECT_TRUE(pauses.may_write);
    ::testing::internal::CaptureStderr();
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 60, kNow);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kNotSaved);
    EXPECT_TRUE(recognition_store::active_pauses(pauses, std::nullopt, false, kNow));
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // Without a path the pause lives in memory only, silently.
    RecognitionPauses memory;
    ::testing::internal::CaptureStderr();
    recognition_store::save_pauses(memory, true, std::nullopt, false, kNow + 60, kNow);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(memory.pauses.size(), 1u);
}

// ---------------------------------------------------------------- reading

TEST_F(PauseFileTest, FilesThatAreNotAcceptedAreIgnoredAndNeverOverwritten) {
    std::string sixty_five = R"({"version":1,"pauses":{)";
    for (int i = 0; i < 65; ++i)
        sixty_five += (i ? "," : "") + ("\"k" + std::to_string(100 + i) + "\":1");
    sixty_five += "}}";

    const std::string refused[] = {
        R"({"version":2,"pauses":{}})",
        R"({"version":1,"pauses":{},"comment":"mine"})",
        R"({"version":1,"version":1,"pauses":{}})",
        R"({"version":1})",
        R"({"pauses":{}})",
        R"({"version":1,"pauses":{"global:all":5,"global:all":6}})",
        R"({"version":1,"pauses":{"global:all":5.0}})",
        R"({"version":1,"pauses":{"global:all":-5}})",
        R"({"version":1,"pauses":{"global:all":"5"}})",
        R"({"version":1,"pauses":{"global:all":18446744073709551616}})",
        R"({"version":257,"pauses":{}})",
        R"({"version":1,"pauses":[]})",
        R"({"version":1,"pauses":{}} x)",
        R"({"version":1,"pauses":{}}{})",
        R"([1])",
        R"([1,{},2])",
        R"([{},1])",
        "\xEF\xBB\xBF"
        R"({"version":1,"pauses":{}})",
        "",
        "null",
        sixty_five,
        // A NUL would end the text for a lenient reader, hiding what follows.
        std::string(R"({"version":1,"pauses":{"a":5}})") + '\0' + "garbage",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 80));
        write_file(file(), text);
        RecognitionPauses pauses = load();
        EXPECT_FALSE(pauses.may_write);
        EXPECT_TRUE(pauses.pauses.empty());
        recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 60, kNow);
        EXPECT_TRUE(recognition_store::active_pauses(pauses, std::nullopt, false, kNow));
        EXPECT_EQ(read_file(file()), text);
    }
}

TEST_F(PauseFileTest, AcceptedShapes) {
    const std::string accepted[] = {
        R"({"version":1,"pauses":{"global:all":1700000060}})",
        R"({"pauses":{"global:all":1700000060},"version":1})",
        R"([1,{"global:all":1700000060}])",
        " \n{ \"version\" : 1 , \"pauses\" : { \"global:all\" : 1700000060 } }\n\t",
    };
    for (const std::string& text : accepted) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        const RecognitionPauses pauses = load();
        EXPECT_TRUE(pauses.may_write);
        EXPECT_TRUE(recognition_store::active_pauses(pauses, std::nullopt, false, kNow));
    }
    EXPECT_NE(recognition_store::read_pause_file("[]").error().find("struct File"),
              std::string::npos);
    EXPECT_NE(recognition_store::read_pause_file(R"({"comment":1})").error().find("struct File"),
              std::string::npos);
}

TEST_F(PauseFileTest, AFileOverTheCapIsNotReadAndNeverOverwritten) {
    const std::string body = R"({"version":1,"pauses":{"global:all":1700000060}})";
    const std::size_t cap = recognition_store::kPauseFileMaxBytes;
    write_file(file(), body + std::string(cap - body.size(), ' '));
    EXPECT_TRUE(load().may_write);

    const std::string too_long = body + std::string(cap + 1 - body.size(), ' ');
    write_file(file(), too_long);
    RecognitionPauses pauses = load();
    EXPECT_FALSE(pauses.may_write);
    EXPECT_TRUE(pauses.pauses.empty());
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 60, kNow);
    EXPECT_EQ(read_file(file()), too_long);
}

TEST_F(PauseFileTest, ALinkOrAFolderInItsPlaceIsLeftAlone) {
    write_file(dir / "elsewhere.json", R"({"version":1,"pauses":{}})");
    fs::create_symlink(dir / "elsewhere.json", file());
    RecognitionPauses pauses = load();
    EXPECT_FALSE(pauses.may_write);
    recognition_store::save_pauses(pauses, true, std::nullopt, false, kNow + 60, kNow);
    EXPECT_TRUE(fs::is_symlink(file()));

    fs::remove(file());
    fs::create_directory(file());
    EXPECT_FALSE(load().may_write);
}

}  // namespace recognition_store_pauses_test
}  // namespace
