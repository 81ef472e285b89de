// One game session from the foreground to the window, with the real program
// (the installed flavour pointed at the local service stand-in, with the
// simulated walking pad) on a virtual desktop of its own: sign-in through
// the browser and the launch hand-over, a stand-in game whose window comes
// to the front, the session's clock, steps and upload, and what the window
// shows afterwards. Then the same program killed at random moments of its
// sessions and started again, over and over.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/accessible_tree.hpp"
#include "e2e/desktop.hpp"
#include "e2e/screen.hpp"
#include "native-core/sqlite/sqlite.hpp"
#include "support/database_probe.hpp"
#include "support/paths.hpp"
#include "support/private_display.hpp"
#include "support/process.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace game_session_process_test {
namespace {

using namespace std::chrono_literals;
using e2e::AccessibleNode;
using e2e::ProgramProcess;
using e2e::wait_until;

// The stand-in game: its file name is what the catalog lists.
constexpr const char* kGameFile = "walkora-fake-game";
constexpr const char* kGameTitle = "Trail Runner";
constexpr const char* kProgram = "walkora-stand-in-client";
// The program's data folder in XDG_DATA_HOME, as installed.
constexpr const char* kDataFolder = "com.walkora.desktop";
// Generous: the program runs with sanitizers, beside other tests.
constexpr auto kLong = 90s;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The redirect a browser would follow from the sign-in page: the stand-in
// answers the authorize URL with the program's callback.
std::string follow_sign_in_page(const std::string& url, const std::filesystem::path& ca_file) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    std::string location;
    if (curl_easy_perform(curl) == CURLE_OK) {
        char* redirect = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
            redirect != nullptr)
            location = redirect;
    }
    curl_easy_cleanup(curl);
    return location;
}

// A session row as the program keeps it.
struct LocalSession {
    std::string upload_id;
    std::string title;
    std::int64_t started_at_ms = 0;
    std::int64_t ended_at_ms = 0;
    std::int64_t elapsed_secs = 0;
    std::string end_reason;
};

// The program's session in progress, if any.
struct ActiveSession {
    std::optional<std::string> upload_id;
    std::int64_t started_at_ms = 0;
    std::int64_t observed_at_ms = 0;
    std::int64_t elapsed_secs = 0;
};

// Read-only looks at a database the program may be writing: a reader never
// checkpoints, so what a crash left stays for the program to find.
std::optional<sqlite::Connection> open_read_only(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file))
        return std::nullopt;
    sqlite::OpenOptions options;
    options.read_only = true;
    options.busy_timeout_ms = 5000;
    auto connection = sqlite::Connection::open(file.string(), options);
    if (!connection)
        return std::nullopt;
    return std::move(*connection);
}

std::optional<ActiveSession> read_active_session(const std::filesystem::path& local) {
    auto connection = open_read_only(local);
    if (!connection)
        return std::nullopt;
    auto query = connection->prepare(
        "SELECT upload_id, started_at_ms, observed_at_ms, elapsed_secs FROM active_session");
    if (!query)
        return std::nullopt;
    const auto row = query->step();
    if (!row || !*row)
        return std::nullopt;
    ActiveSession active;
    active.upload_id = query->column_optional_text(0).value_or(std::nullopt);
    active.started_at_ms = query->column_int64(1).value_or(0);
    active.observed_at_ms = query->column_int64(2).value_or(0);
    active.elapsed_secs = query->column_int64(3).value_or(0);
    return active;
}

std::vector<LocalSession> read_sessions(const std::filesystem::path& local) {
    std::vector<LocalSession> sessions;
    auto connection = open_read_only(local);
    if (!connection)
        return sessions;
    auto query = connection->prepare(
        "SELECT upload_id, title, started_at_ms, ended_at_ms, elapsed_secs, end_reason "
        "FROM sessions ORDER BY started_at_ms");
    if (!query)
        return sessions;
    for (;;) {
        const auto row = query->step();
        if (!row || !*row)
            break;
        LocalSession session;
        session.upload_id = query->column_optional_text(0).value_or(std::nullopt).value_or("");
        session.title = query->column_optional_text(1).value_or(std::nullopt).value_or("");
        session.started_at_ms = query->column_int64(2).value_or(0);
        session.ended_at_ms = query->column_int64(3).value_or(0);
        session.elapsed_secs = query->column_int64(4).value_or(0);
        session.end_reason = query->column_text(5).value_or("");
        sessions.push_back(std::move(session));
    }
    return sessions;
}

// A copy of the data folder's database files (with their journals) as the
// program left them: checks and reads run on the copy, so that their own
// recovery never does the program's work for it.
class DatabaseCopy {
  public:
    explicit DatabaseCopy(const std::filesystem::path& data) {
        for (const auto& entry : std::filesystem::directory_iterator(data)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file())
                continue;
            if (name.ends_with(".sqlite") || name.ends_with(".sqlite-wal") ||
                name.ends_with(".sqlite-journal"))
                std::filesystem::copy_file(entry.path(), folder_ / name);
            if (name.ends_with(".sqlite"))
                databases_.push_back(folder_ / name);
        }
    }

    std::filesystem::path local() const { return folder_ / "local.sqlite"; }

    // Every database file passes SQLite's quick check.
    void expect_sound(const std::string& moment) const {
        // The walking pad's file comes with its first use.
        EXPECT_GE(databases_.size(), 2u) << moment;
        for (const auto& file : databases_) {
            auto connection = test_support::raw_connection(file);
            if (connection.is_open()) {
                EXPECT_EQ(test_support::query_text(connection, "PRAGMA quick_check"), "ok")
                    << moment << ": " << file.filename();
            }
        }
    }

  private:
    test_support::TempDir folder_;
    std::vector<std::filesystem::path> databases_;
};

class GameSession : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* program :
             {"Xvfb", "openbox", "trayer", "dbus-daemon", "gnome-keyring-daemon"})
            if (!test_support::on_path(program))
                GTEST_SKIP() << program << " is not installed; scripts/install-deps provides it";

        for (const char* folder : {"data", "config", "runtime", "bin"})
            std::filesystem::create_directories(home_ / folder);
        std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
        // The program and everything it starts see this desktop only.
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", ((home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
                 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        // Qt's X11 platform reads keymap names past their end
        // (libxkbcommon): no strict string checks for the program.
        ::setenv("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0", 1);
        ::unsetenv("TZ");

        // The system browser: writes down each URL it is asked to open.
        const std::filesystem::path opener = home_ / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                              << (home_ / "browser.txt").string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

        // Large enough for the window's wide layout, the one with the
        // recent sessions, the week and the standings.
        display_.emplace("1600x1000x24");
        ASSERT_TRUE(display_->ready()) << "Xvfb did not start";
        ASSERT_TRUE(display_->start_window_manager()) << "openbox did not start";
        ASSERT_TRUE(display_->start_tray_host()) << "trayer did not start";
        bus_.emplace(home_.path());
        ASSERT_EQ(bus_->failure(), "");
        tree_.emplace();
        ASSERT_TRUE(tree_->connected());

        // A port the system chooses, named to the program: another
        // checkout's tests may hold any fixed one.
        service_.emplace();
        ::setenv("WALKORA_STAND_IN_PORT", std::to_string(service_->port()).c_str(), 1);
        service_->set_catalog_games({{kGameFile, kGameTitle}});
        // The one authority the program trusts, where it looks for it.
        const std::filesystem::path authority = test_support::stand_in_ca_file();
        std::filesystem::create_directories(authority.parent_path());
        std::filesystem::copy_file(service_->ca_file(), authority.string() + ".partial",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(authority.string() + ".partial", authority);
        artifacts_ =
            e2e::artifact_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    void TearDown() override {
        game_.reset();
        program_.reset();
        if (service_)
            service_->stop();
    }

    std::filesystem::path data() const { return home_ / "data" / kDataFolder; }
    std::filesystem::path local_db() const { return data() / "local.sqlite"; }
    std::string program_path() const {
        return test_support::binary_dir() + "/native-app/" + kProgram;
    }

    // Starts the program (its output in the artifacts) and waits for its
    // window's tree.
    void start_program(const std::string& log_name) {
        program_ = std::make_unique<ProgramProcess>(std::vector<std::string>{program_path()},
                                                    artifacts_ / (log_name + ".log"));
        ASSERT_TRUE(program_->running());
        ASSERT_TRUE(wait_for_window([](const AccessibleNode& window) {
            return window.find("frame", "Walkora") != nullptr;
        })) << program_->output();
    }

    // The window's tree once `shows` holds for it; false after `limit`.
    bool wait_for_window(const std::function<bool(const AccessibleNode&)>& shows,
                         std::chrono::milliseconds limit = kLong) {
        return wait_until(
            [&] {
                window_ = tree_->read(kProgram);
                return window_ && shows(*window_);
            },
            limit);
    }

    // Presses the button named `name` (inside the panel named `panel`
    // when given) once the window shows it.
    void press(std::string_view name, std::string_view panel = {},
               std::string_view role = "push button") {
        const AccessibleNode* target = nullptr;
        const bool shown = wait_for_window([&](const AccessibleNode& window) {
            const AccessibleNode* scope = panel.empty() ? &window : window.find("panel", panel);
            target = scope != nullptr ? scope->find(role, name) : nullptr;
            return target != nullptr && target->enabled;
        });
        ASSERT_TRUE(shown) << "no enabled " << role << " \"" << name << "\" in\n"
                           << (window_ ? window_->outline() : "") << program_->output();
        ASSERT_TRUE(tree_->press(*target)) << name;
    }

    void screenshot(const std::string& name) {
        EXPECT_TRUE(e2e::save_screenshot(artifacts_ / (name + ".png"))) << name;
    }

    // The first run's onboarding, then sign-in through the browser: the
    // authorize URL reaches the system browser, the sign-in page's redirect
    // is the callback, and a second process of the program hands it over.
    void sign_in_by_browser() {
        ASSERT_NO_FATAL_FAILURE(press("Continue"));
        ASSERT_NO_FATAL_FAILURE(press("Google"));
        std::string url;
        ASSERT_TRUE(wait_until(
            [&] {
                url = read_file(home_ / "browser.txt");
                return !url.empty();
            },
            kLong))
            << program_->output();
        url = url.substr(0, url.find('\n'));
        ASSERT_TRUE(url.starts_with(service_->origin() + "/desktop/auth?")) << url;
        const std::string callback = follow_sign_in_page(url, service_->ca_file());
        ASSERT_TRUE(callback.starts_with("com.walkora.desktop://auth/callback#token=")) << callback;

        ProgramProcess second({program_path(), callback}, artifacts_ / "callback-launch.log");
        const auto status = second.wait(kLong);
        ASSERT_TRUE(status) << "the second launch did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();

        ASSERT_TRUE(wait_for_window([](const AccessibleNode& window) {
            return window.find("", "Sign in") == nullptr;
        })) << window_->outline();
    }

    // Settings: the simulated walking pad found and connected (its button
    // stays dimmed until the scan has run its course), and step sharing
    // turned on.
    void connect_walking_pad_and_share_steps() {
        ASSERT_NO_FATAL_FAILURE(press("Account settings"));
        ASSERT_NO_FATAL_FAILURE(press("Scan", "WalkingPad"));
        ASSERT_NO_FATAL_FAILURE(press("Connect to", "WalkingPad"));
        ASSERT_TRUE(wait_for_window([](const AccessibleNode& window) {
            const AccessibleNode* pad = window.find("panel", "WalkingPad");
            return pad != nullptr && pad->find("push button", "Disconnect") != nullptr;
        })) << window_->outline();
        ASSERT_NO_FATAL_FAILURE(press("Share WalkingPad steps", "WalkingPad", "check box"));
        ASSERT_TRUE(wait_for_window([](const AccessibleNode& window) {
            const AccessibleNode* share = window.find("check box", "Share WalkingPad steps");
            return share != nullptr && share->checked;
        })) << window_->outline();
        ASSERT_NO_FATAL_FAILURE(press("Back to overview"));
    }

    // Starts the stand-in game; its window comes to the front.
    void start_game(const std::string& log_name) {
        game_ = std::make_unique<ProgramProcess>(
            std::vector<std::string>{test_support::binary_dir() + "/" + kGameFile, kGameTitle},
            artifacts_ / (log_name + ".log"));
        ASSERT_TRUE(game_->running());
    }

    // Waits for the program's session in progress (another than the one
    // that started at `not_started_at_ms`); none after `limit`.
    std::optional<ActiveSession> wait_for_active_session(std::int64_t not_started_at_ms = -1,
                                                         std::chrono::milliseconds limit = kLong) {
        std::optional<ActiveSession> active;
        (void)wait_until(
            [&] {
                active = read_active_session(local_db());
                return active && active->started_at_ms != not_started_at_ms;
            },
            limit);
        return active;
    }

    test_support::TempDir home_;
    std::optional<test_support::PrivateDisplay> display_;
    std::optional<e2e::SessionBus> bus_;
    std::optional<e2e::AccessibleTree> tree_;
    std::optional<test_support::ServiceStandIn> service_;
    std::filesystem::path artifacts_;
    std::unique_ptr<ProgramProcess> program_;
    std::unique_ptr<ProgramProcess> game_;
    std::optional<AccessibleNode> window_;
};

TEST_F(GameSession, TravelsFromTheForegroundToTheServiceAndTheWindow) {
    ASSERT_NO_FATAL_FAILURE(start_program("program"));
    // The first installed run registers the launch at login.
    bool registered = false;
    std::error_code no_folder;
    for (const auto& entry :
         std::filesystem::directory_iterator(home_ / "config" / "autostart", no_folder))
        registered = registered || read_file(entry.path()).find("--autostart") != std::string::npos;
    EXPECT_TRUE(registered) << "no autostart entry in " << (home_ / "config" / "autostart");

    ASSERT_NO_FATAL_FAILURE(sign_in_by_browser());
    ASSERT_NO_FATAL_FAILURE(connect_walking_pad_and_share_steps());
    // The whole screen, for the wide layout.
    ASSERT_TRUE(wait_until([&] { return e2e::maximize_window_of(program_->pid()); }, kLong));
    ASSERT_TRUE(wait_for_window([](const AccessibleNode& window) {
        return window.find("label", "0 min") != nullptr;  // the week's days
    })) << window_->outline();
    screenshot("before-session");

    ASSERT_NO_FATAL_FAILURE(start_game("game"));
    const auto active = wait_for_active_session();
    ASSERT_TRUE(active) << program_->output();
    // The window offers to stop the session, and the session's time runs.
    ASSERT_TRUE(wait_for_window([](const AccessibleNode& window) {
        return window.find("push button", "Stop tracking") != nullptr;
    })) << window_->outline();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = read_active_session(local_db());
            return now && now->elapsed_secs >= active->elapsed_secs + 2;
        },
        kLong));
    // Steps of the walking pad arrive while the game runs.
    ASSERT_TRUE(wait_until(
        [&] {
            auto pad = open_read_only(data() / "walkingpad.sqlite");
            return pad && test_support::query_integer(
                              *pad, "SELECT count(*) FROM movement_step_samples") > 0;
        },
        kLong));
    screenshot("during-session");

    // The game ends: the session ends with it and is uploaded with its steps.
    ASSERT_TRUE(game_->stop(SIGTERM, 10s));
    ASSERT_TRUE(service_->wait_for_sessions(
        [](const std::vector<test_support::StandInSession>& sessions) {
            return sessions.size() == 1 && sessions[0].steps > 0;
        },
        kLong))
        << program_->output();
    const test_support::StandInSession uploaded = service_->sessions().at(0);
    EXPECT_EQ(uploaded.end_reason, "process_exited");
    EXPECT_EQ(uploaded.title, kGameTitle);
    EXPECT_EQ(uploaded.title_source, "catalog");
    EXPECT_GT(uploaded.step_intervals, 0u);
    const std::vector<LocalSession> local = read_sessions(local_db());
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].upload_id, uploaded.id);
    EXPECT_EQ(static_cast<std::int64_t>(uploaded.started_at_ms), local[0].started_at_ms);

    // The window shows it in the recent sessions and the week, and the
    // standings have loaded.
    ASSERT_TRUE(wait_for_window([](const AccessibleNode& window) {
        return window.find("push button", "Stop tracking") == nullptr &&
               window.find("label", std::string(kGameTitle) + " \xC2\xB7 ") != nullptr;
    })) << window_->outline();
    EXPECT_TRUE(service_->wait_for_requests_to("/fitness/leaderboard/global", 1, kLong));
    // The player's own row among the standings.
    EXPECT_NE(window_->find("graphic", "google-player"), nullptr) << window_->outline();
    screenshot("after-session");
    std::ofstream(artifacts_ / "window.txt") << window_->outline();

    const auto status = program_->stop(SIGTERM, kLong);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program_->output();
    // Nothing was installed, so there was nothing to acknowledge either; and
    // no library complained on the way, not even while the program ended.
    EXPECT_EQ(program_->output().find("retained for update recovery"), std::string::npos)
        << program_->output();
    EXPECT_EQ(program_->output().find("-CRITICAL **"), std::string::npos) << program_->output();
}

// Killed with SIGKILL at random moments of its sessions and started again
// each time: every session that was running comes back as "interrupted"
// and reaches the service once, short of at most one tick; the databases
// stay sound; and the sessions that had finished stay as they were.
TEST_F(GameSession, KilledAtRandomMomentsLosesNoSessionAndAtMostOneTick) {
    constexpr int kKills = 10;
    // The tick that writes the session's elapsed time, and a second for
    // the whole seconds it counts in.
    constexpr std::int64_t kOneTickMs = 2000;
    constexpr std::int64_t kRoundingMs = 1000;

    ASSERT_NO_FATAL_FAILURE(start_program("run-00"));
    ASSERT_NO_FATAL_FAILURE(sign_in_by_browser());
    ASSERT_NO_FATAL_FAILURE(start_game("game"));

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_ms(0, 5000);
    RecordProperty("seed", std::to_string(seed));

    struct Kill {
        std::int64_t at_ms = 0;
        ActiveSession running;
    };
    std::vector<Kill> kills;
    for (int round = 1; round <= kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        // The program's window opens in front: the player goes back to the
        // game.
        ASSERT_TRUE(wait_until([&] { return e2e::activate_window_of(game_->pid()); }, kLong));
        const std::int64_t previous = kills.empty() ? -1 : kills.back().running.started_at_ms;
        ASSERT_TRUE(wait_for_active_session(previous)) << program_->output();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        Kill kill;
        ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
        kill.at_ms = now_ms();
        ASSERT_TRUE(program_->wait(kLong));

        const DatabaseCopy left(data());
        left.expect_sound("after kill " + std::to_string(round));
        const auto running = read_active_session(left.local());
        ASSERT_TRUE(running) << "no session in progress at the kill";
        kill.running = *running;
        kills.push_back(kill);

        char name[16];
        std::snprintf(name, sizeof name, "run-%02d", round);
        ASSERT_NO_FATAL_FAILURE(start_program(name));
        // Recovered as interrupted at its last tick, and uploaded.
        ASSERT_TRUE(service_->wait_for_sessions(
            [&](const std::vector<test_support::StandInSession>& sessions) {
                return std::any_of(sessions.begin(), sessions.end(), [&](const auto& session) {
                    return static_cast<std::int64_t>(session.started_at_ms) ==
                           kill.running.started_at_ms;
                });
            },
            kLong))
            << program_->output();
    }

    // The game ends while the program runs: that session ends as the
    // process's exit, and the program quits as asked.
    ASSERT_TRUE(wait_until([&] { return e2e::activate_window_of(game_->pid()); }, kLong));
    ASSERT_TRUE(wait_for_active_session(kills.back().running.started_at_ms)) << program_->output();
    ASSERT_TRUE(game_->stop(SIGTERM, 10s));
    ASSERT_TRUE(service_->wait_for_sessions(
        [&](const std::vector<test_support::StandInSession>& sessions) {
            return sessions.size() == kills.size() + 1;
        },
        kLong))
        << program_->output();
    const auto status = program_->stop(SIGTERM, kLong);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program_->output();
    DatabaseCopy(data()).expect_sound("after the last run");

    // What the program kept and what the service received agree, one
    // session each, none twice, none overlapping another.
    const std::vector<LocalSession> local = read_sessions(local_db());
    const std::vector<test_support::StandInSession> uploaded = service_->sessions();
    ASSERT_EQ(local.size(), kills.size() + 1);
    ASSERT_EQ(uploaded.size(), local.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < local.size(); ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        EXPECT_TRUE(ids.insert(local[i].upload_id).second) << "a session kept twice";
        const auto sent = service_->session(local[i].upload_id);
        ASSERT_TRUE(sent) << "never uploaded";
        EXPECT_EQ(static_cast<std::int64_t>(sent->started_at_ms), local[i].started_at_ms);
        EXPECT_EQ(static_cast<std::int64_t>(sent->ended_at_ms), local[i].ended_at_ms);
        EXPECT_EQ(sent->end_reason, local[i].end_reason);
        if (i + 1 < local.size()) {
            EXPECT_LE(local[i].ended_at_ms, local[i + 1].started_at_ms) << "sessions overlap";
        }
    }
    EXPECT_EQ(local.back().end_reason, "process_exited");
    std::int64_t largest_loss_ms = 0;
    for (std::size_t i = 0; i < kills.size(); ++i) {
        SCOPED_TRACE("kill " + std::to_string(i + 1));
        largest_loss_ms = std::max(largest_loss_ms, kills[i].at_ms - local[i].ended_at_ms);
        const LocalSession& recovered = local[i];
        EXPECT_EQ(recovered.started_at_ms, kills[i].running.started_at_ms);
        EXPECT_EQ(recovered.end_reason, "interrupted");
        // At most the tick that was due when the program died is lost.
        EXPECT_LE(kills[i].at_ms - recovered.ended_at_ms, kOneTickMs + kRoundingMs);
        EXPECT_GE(recovered.ended_at_ms, recovered.started_at_ms);
    }
    RecordProperty("largest_loss_ms", std::to_string(largest_loss_ms));
}

// The games that scripts/run lists, each started on the desktop behind the
// program's window, brought to the front by a plain click of the pointer
// (not by asking the window manager) and closed again: each gets its
// session under the catalog's title.
TEST_F(GameSession, TheRunScriptsGamesStartSessionsWhenClicked) {
    for (const char* program : {"xdotool", "xcalc"})
        if (!test_support::on_path(program))
            GTEST_SKIP() << program << " is not installed; scripts/install-deps provides it";
    std::vector<test_support::StandInGame> games;
    std::istringstream list(read_file(test_support::test_data_dir() + "/stand_in/games"));
    for (std::string line; std::getline(list, line);) {
        const auto equals = line.find('=');
        if (!line.empty() && line[0] != '#' && equals != std::string::npos)
            games.push_back({line.substr(0, equals), line.substr(equals + 1)});
    }
    ASSERT_GE(games.size(), 2u) << "no games in tests/data/stand_in/games";
    service_->set_catalog_games(games);

    ASSERT_NO_FATAL_FAILURE(start_program("program"));
    ASSERT_NO_FATAL_FAILURE(sign_in_by_browser());
    test_support::TestWindows windows;
    ASSERT_TRUE(windows.ok());
    const auto xdotool = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        const auto result = test_support::run_process(arguments);
        return result.exit_code == 0;
    };
    std::optional<test_support::TestWindows::Window> program_window;
    ASSERT_TRUE(wait_until(
        [&] { return (program_window = windows.client_of(program_->pid())).has_value(); }, kLong));
    // The program's window at the left, each game's at the right: a click on
    // the game never lands on the program.
    ASSERT_TRUE(xdotool({"windowmove", std::to_string(*program_window), "0", "0"}));

    for (std::size_t i = 0; i < games.size(); ++i) {
        const test_support::StandInGame& game = games[i];
        SCOPED_TRACE(game.file_name);
        const std::string path = game.file_name == kGameFile
                                     ? test_support::binary_dir() + "/" + kGameFile
                                     : game.file_name;
        const auto before = windows.clients();
        game_ = std::make_unique<ProgramProcess>(std::vector<std::string>{path},
                                                 artifacts_ / (game.file_name + ".log"));
        ASSERT_TRUE(game_->running());
        test_support::TestWindows::Window game_window = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto client : windows.clients())
                    if (std::find(before.begin(), before.end(), client) == before.end())
                        game_window = client;
                return game_window != 0;
            },
            kLong))
            << "no window of " << game.file_name;
        ASSERT_TRUE(xdotool({"windowmove", std::to_string(game_window), "1150", "400"}));
        // The player looks at the program first.
        ASSERT_TRUE(wait_until(
            [&] {
                windows.request_active(*program_window);
                return windows.active() == *program_window;
            },
            kLong));
        // A click activates the game's window under a window manager.
        ASSERT_TRUE(wait_until(
            [&] {
                (void)xdotool({"mousemove", "--window", std::to_string(game_window), "20", "20",
                               "click", "1"});
                return windows.active() == game_window;
            },
            kLong))
            << game.file_name << "'s window did not become the active one";
        ASSERT_TRUE(wait_for_active_session()) << program_->output();
        screenshot("session-of-" + game.file_name);

        ASSERT_TRUE(game_->stop(SIGTERM, 10s));
        std::vector<LocalSession> local;
        ASSERT_TRUE(wait_until(
            [&] {
                local = read_sessions(local_db());
                return local.size() == i + 1;
            },
            kLong))
            << program_->output();
        EXPECT_EQ(local.back().title, game.title);
        EXPECT_EQ(local.back().end_reason, "process_exited");
    }
}

}  // namespace
}  // namespace game_session_process_test
