/*
 * Tests the preview program's development quit command, its saved page setting, its two keyboard
 * actions and the steps run when the application quits. The command tests feed bytes through a
 * pipe and read the resulting codes from an app command channel. The QuitHandler tests put a
 * launch context into a cell around a real core, then pass that cell to run_quit_steps,
 * run_shutdown_steps or both. The last tests shut down on small file systems, let two shutdown
 * paths race on separate threads, and let a failed smoke run end a child process.
 */
#include "native-app/main/preview.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "native-app/main/crash_markers.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/window.hpp"
#include "support/core_fixture.hpp"
#include "support/database_probe.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace preview_test {

using app_channels::AppCommand;
using namespace std::chrono_literals;

// A pipe whose write end has been given `bytes` and then closed (or left
// open, for a reader that must stop at the line feed by itself).
class Input {
  public:
    // The whole input is written before anyone reads, so it must fit the pipe's buffer; a longer
    // one would block here.
    explicit Input(std::string_view bytes, bool close_writer = true) {
        EXPECT_EQ(::pipe(fds_), 0);
        EXPECT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (close_writer)
            close_writer_end();
    }
    ~Input() {
        ::close(fds_[0]);
        close_writer_end();
    }
    int fd() const { return fds_[0]; }
    // Returns what the code under test left in the pipe. The writer is closed first, because
    // otherwise read would wait for more bytes once the pipe is empty. The loop ends at 0 (end of
    // input) or at a negative result.
    std::string rest() {
        close_writer_end();
        std::string out;
        char buffer[64];
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        return out;
    }

  private:
    // The constructor, rest() and the destructor can all reach this on one object. The -1 turns a
    // later call into a no-op, so it can't close a descriptor number that has since been given to
    // something else.
    void close_writer_end() {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST(DevControl, OnlyQuitAndALineFeedIsTheCommand) {
    const std::pair<std::string_view, bool> cases[] = {
        {"quit\n", true},
        {"quit\r\n", false},
        {"quit", false},  // end of input before the line feed
        {"", false},
        {"\n", false},
        {"QUIT\n", false},
        {"quit now\n", false},
        {"quitquitquitquitquit\n", false},  // 20 bytes: the reader stops at 16
    };
    // The temporary Input lives until the end of the whole comparison, so its descriptor is still
    // open while the command reads.
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(main::read_dev_control_command(Input(bytes).fd()), valid) << bytes;
}

TEST(DevControl, ReadsNothingPastTheLineFeed) {
    Input input("quit\nmore", false);  // the writer stays: no end of input comes
    EXPECT_TRUE(main::read_dev_control_command(input.fd()));
    // The reader may take exactly the five bytes of "quit" and its line feed out of nine. One that
    // read a larger block would have swallowed part of "more".
    EXPECT_EQ(input.rest(), "more");
}

TEST(DevControl, AnyLineQuitsAndOnlyABadOnePrintsTheInvalidCommandLine) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"quit\n", ""},
        {"quit\r\n", "Native Preview: invalid development control command.\n"},
        {"", "Native Preview: invalid development control command.\n"},
    };
    for (const auto& [bytes, printed] : cases) {
        auto [sender, receiver] = app_channels::make_app_commands();
        // A full channel still takes the quit: the oldest code gives way.
        for (std::size_t i = 0; i < app_channels::kAppChannelCapacity; ++i)
            ASSERT_EQ(sender.try_send(AppCommand::CheckForUpdates), rt::SendStatus::Sent);
        Input input(bytes);
        testing::internal::CaptureStderr();
        // This runs on the test's own thread, so both the message and the quit code are in place
        // when it returns.
        main::run_dev_control(std::move(sender), input.fd());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), printed) << bytes;
        // Draining until the channel is empty keeps just the newest code. The CheckForUpdates
        // entries sent earlier drop out, and Quit has to be the last one queued.
        std::optional<AppCommand> last;
        while (auto code = receiver.try_recv()) last = *code;
        EXPECT_EQ(last, AppCommand::Quit) << bytes;
    }
}

TEST(DevControl, StartsItsThreadAndSaysItIsReady) {
    auto [sender, receiver] = app_channels::make_app_commands();
    Input input("quit\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(main::start_dev_control(sender, input.fd()));
    // The capture ends straight after the call, so the ready line must be printed before
    // start_dev_control returns, not later by its thread.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Native Preview: development control ready.\n");
    std::optional<AppCommand> code;
    // The quit comes from another thread, so the channel is polled up to 500 times with 10 ms
    // pauses, about 5 s. The loop stops at the first code.
    for (int i = 0; i < 500 && !code; ++i) {
        if (auto got = receiver.try_recv()) {
            code = *got;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(code, AppCommand::Quit);
}

// ------------------------------------------------------------ page record

TEST(DevPage, ANewPageIsWrittenOnceAndAFailureIsNotRetried) {
    test_support::TempDir dir;
    auto store = local_store::open_local_store(dir.path(), 1'700'000'000'000);
    // The record starts at page 0, so saving page 1 counts as a change and is written.
    main::DevPageRecord record{store, 0};
    // One capture covers both saves of page 1. The connection is poisoned between them, so a
    // second write would fail and print, and silence shows that none was tried.
    testing::internal::CaptureStderr();
    main::save_dev_account_page(record, 1);
    EXPECT_EQ(*store->read_setting(local_store::setting_keys::kDevAccountPage),
              std::optional(true));
    (*store->connection())->poison_for_test();
    main::save_dev_account_page(record, 1);  // unchanged: nothing is written
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // Page 0 differs from the recorded 1, so this call tries to write and fails. The next one
    // finds 0 already recorded and stays quiet, which leaves one message for two calls.
    main::save_dev_account_page(record, 0);
    main::save_dev_account_page(record, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Native Preview: development page could not be saved.\n");
    // The record moves to the new page even though the write failed; that is what stops the
    // repeated attempt.
    EXPECT_EQ(record.last_page, 0);
}

// ------------------------------------------------------------ actions

class Blank final : public ui::View {
  public:
    ui::Element render(ui::RenderContext&) override { return ui::div(); }
};

TEST(PreviewActions, CtrlQAndCtrlWAreBoundEverywhereAndCloseTheActiveWindow) {
    test_support::ensure_qt_app();
    // Bindings and actions are reached through free functions, not through an object this test
    // owns. Clearing them first makes the size checks below count just what
    // register_preview_actions adds.
    ui::clear_key_bindings();
    ui::clear_app_actions();
    main::register_preview_actions();
    const auto quit = ui::actions_for_keystroke(ui::Keystroke::parse("ctrl-q"), {});
    ASSERT_EQ(quit.size(), 1u);
    EXPECT_EQ(quit[0]->name(), "native_preview::QuitPreview");
    // ctrl-q was looked up with an empty context, while ctrl-w is looked up from inside a text
    // input. A binding tied to some other context would give no match here.
    const std::string_view in_a_text_field[] = {"", "WalkoraTextInput"};
    const auto close = ui::actions_for_keystroke(ui::Keystroke::parse("ctrl-w"), in_a_text_field);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0]->name(), "native_preview::ClosePreview");

    auto opened = ui::Window::open({}, [](ui::Window&) { return std::make_shared<Blank>(); });
    ASSERT_TRUE(opened) << opened.error();
    ui::Window& window = **opened;
    window.activate();
    // ctrl-w is meant for the active window, so where activation doesn't happen the remaining
    // checks would prove nothing.
    if (!test_support::wait_until([&] { return window.is_active(); }, 2000))
        GTEST_SKIP() << "this platform does not activate windows";
    EXPECT_TRUE(window.input().key_down({ui::Keystroke::parse("ctrl-w")}));
    EXPECT_TRUE(window.is_visible());  // closed after the current update
    EXPECT_TRUE(test_support::wait_until([&] { return !window.is_visible(); }));
    ui::clear_key_bindings();
    ui::clear_app_actions();
}

// ------------------------------------------------------------ quit handler

class QuitHandler : public ::testing::Test {
  protected:
    // Takes the cell as it is at the time of the call, so a test that swaps in a new cell must do
    // that first. The instance guard, progress record and crash recorder keep their defaults
    // unless the test sets them.
    main::QuitInputs inputs(bool smoke, bool autostart) {
        main::QuitInputs in;
        in.launch_cell = cell;
        in.placements = placements;
        in.services = *core;
        in.smoke = smoke;
        in.autostart = autostart;
        in.finish_lifecycle_telemetry = [this](main::LaunchContext&) { ++telemetry_finished; };
        in.main_window = [](main::LaunchContext&) { return nullptr; };
        return in;
    }
    // Fills the launch cell; without this call the cell is empty, which is the case of a quit with
    // no launch context. The borrow ends on return, before a test hands the cell to the quit
    // steps.
    void set_context(main::WindowCounters windows) {
        auto [host, wake] = host::NativeHost::create(*core, runtime, false, std::nullopt);
        auto borrowed = cell->borrow_mut();
        main::LaunchContext context;
        context.host = host;
        context.application_id = "app";
        context.display_name = "App";
        context.placements = placements;
        context.windows = windows;
        *borrowed = std::move(context);
    }

    // The order of these members matters. They are initialised from top to bottom, so the runtime
    // and the directory exist before services::start uses them, and the core before the placements
    // are loaded from it. Destruction runs the other way round.
    rt::Runtime runtime;
    test_support::TempDir dir;
    base::Result<services::Handle> core = services::start(dir.path(), runtime, {});
    std::shared_ptr<main::LaunchCell> cell = std::make_shared<main::LaunchCell>();
    std::shared_ptr<window_memory::WindowMemory> placements =
        window_memory::load(*services::shared_handle(*core), runtime);
    int telemetry_finished = 0;
};

TEST_F(QuitHandler, GivesTheSmokeVerdictFromTheWindowCounters) {
    struct Case {
        bool smoke;
        bool autostart;
        std::optional<main::WindowCounters> windows;  // none: no launch context
        std::optional<bool> verdict;
    };
    // Without autostart, counters of 2 and 1 pass, and lowering either by one fails. With
    // autostart 1 and 0 is enough, but 0 and 0 or an empty cell fails. Outside a smoke run there
    // is no verdict at all, hence nullopt.
    const Case cases[] = {
        {false, false, main::WindowCounters{1, 0}, std::nullopt},
        {true, false, main::WindowCounters{2, 1}, true},
        {true, false, main::WindowCounters{1, 1}, false},  // never reopened
        {true, false, main::WindowCounters{2, 0}, false},
        {true, true, main::WindowCounters{1, 0}, true},
        {true, true, main::WindowCounters{0, 0}, false},
        {true, true, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // A new cell keeps the previous case's context out, which the last case relies on. The
        // core is not renewed, so later cases run after an earlier quit has already shut it down.
        cell = std::make_shared<main::LaunchCell>();
        if (c.windows)
            set_context(*c.windows);
        EXPECT_EQ(main::run_quit_steps(inputs(c.smoke, c.autostart)), c.verdict)
            << c.smoke << c.autostart;
    }
}

TEST_F(QuitHandler, ShutsEverythingDownAndReleasesTheInstance) {
    set_context({1, 0});
    auto acquired = instance::acquire_single_instance(dir.path(), lib::LaunchRequest::open(),
                                                      app_channels::make_launch_requests().first,
                                                      instance::InstanceKind::OfflinePreview, 0);
    ASSERT_TRUE(acquired);
    // The guard goes into a shared optional so that the quit steps can empty it and the test can
    // see that they did.
    auto guard = std::make_shared<std::optional<instance::InstanceGuard>>(
        std::move(std::get<instance::Primary>(*acquired).guard));
    auto in = inputs(false, false);
    in.instance_guard = guard;

    main::run_quit_steps(in);
    EXPECT_EQ(telemetry_finished, 1);
    EXPECT_FALSE(guard->has_value());
    // run_quit_steps leaves the context in the cell, so the host can still be reached through it.
    // After run_shutdown_steps, as the next test shows, the cell is empty.
    EXPECT_TRUE((*cell->borrow_mut())->host->is_shut_down());
    EXPECT_FALSE(services::ensure_running(*core));
    // The lock is free again: a new launch is the running instance.
    auto again = instance::acquire_single_instance(dir.path(), lib::LaunchRequest::open(),
                                                   app_channels::make_launch_requests().first,
                                                   instance::InstanceKind::OfflinePreview, 0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<instance::Primary>(*again));
}

// The quit handler and start-up's shutdown share one record of the steps
// that ran: each runs once, on whichever path reaches it first.
TEST_F(QuitHandler, AFailedPlacementSaveIsReportedOnceWhicheverPathRunsIt) {
    test_support::ensure_qt_app();
    placements->poison_state_for_test();  // every save fails
    for (const bool quit_first : {true, false}) {
        SCOPED_TRACE(quit_first ? "quit handler, then shutdown" : "shutdown alone");
        cell = std::make_shared<main::LaunchCell>();
        telemetry_finished = 0;
        set_context({2, 1});
        // Kept separately because the shutdown steps empty the cell, and the host must still be
        // there to be asked about its state.
        const std::shared_ptr<host::NativeHost> host = (*cell->borrow_mut())->host;
        auto in = inputs(true, false);
        // Both calls below receive this record through the same inputs, so in the first round the
        // shutdown can see what the quit handler already did. The second round needs a new one, or
        // its steps would count as done.
        in.progress = std::make_shared<main::QuitProgress>();

        testing::internal::CaptureStderr();
        if (quit_first) {
            EXPECT_EQ(main::run_quit_steps(in), true);
        }
        // The result is true in both rounds, so a failed placement save is reported but does not
        // count against the shutdown.
        EXPECT_TRUE(main::run_shutdown_steps(in));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string(main::kPlacementNotSaved) + "\n");
        EXPECT_EQ(telemetry_finished, 1);
        EXPECT_TRUE(host->is_shut_down());
        EXPECT_FALSE(cell->borrow_mut()->has_value());  // the tray and windows went with it
        EXPECT_FALSE(services::ensure_running(*core));
    }
}

// The final save at exit fails on a full disk: what was played since the
// last save is lost, and the exit says so; with room, the exit says nothing.
TEST(QuitHandlerFullDisk, AFinalSaveThatFailsIsReportedAtExit) {
    // The kinds first: a tmpfs is seen only by threads started after.
    const auto kinds = test_support::small_file_system_kinds();
    test_support::ensure_qt_app();
    for (const auto kind : kinds) {
        for (const bool full : {false, true}) {
            // Each combination gets its own disk, since a filled one would spoil the next round.
            // It is declared before the core and so outlives it.
            test_support::SmallFileSystem disk(kind);
            SCOPED_TRACE(std::string(disk.name()) + (full ? ", full at exit" : ", room at exit"));
            rt::TestRuntime runtime;
            core_fixture::TestCore core;
            core.start(disk / "data", runtime);
            core.track_game(10);
            // The disk is filled only once the core has started and is tracking a game. Start-up
            // can still write its files, and the lack of room is met at exit with a session left
            // to save.
            if (full)
                disk.fill();
            main::QuitInputs in;
            in.services = core.core;

            testing::internal::CaptureStderr();
            main::run_shutdown_steps(in);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      full ? "Local data could not be saved.\n" : "");
        }
    }
}

// The host's worker starts the core's shutdown on the blocking pool and the
// quit path calls it too: whichever comes second must not remove the crash
// marker before the first has saved the session. Killed right after the
// marker went, the next start must find the session ended, not interrupted.
TEST(QuitHandlerRace, TheCrashMarkerGoesOnlyAfterTheWorkersFinalSave) {
    rt::TestRuntime runtime;
    test_support::TempDir dir;
    core_fixture::TestCore core;
    core.start(dir.path(), runtime);
    core.track_game(10);
    auto recorder = main::open_crash_recorder(dir.path(), core.clock);
    ASSERT_TRUE(recorder) << recorder.error();
    const std::filesystem::path marker = (*recorder)->marker_path();
    ASSERT_TRUE(std::filesystem::exists(marker));

    // What a start after a kill at this moment would find in the history.
    const auto next_start_finds = [&dir, &core] {
        // Opens the same directory a second time and reads the saved rows, not the running core's
        // memory.
        auto store = local_store::open_local_store(dir.path(), core.clock.wall_ms());
        auto cell = store->connection();
        auto guard = (*cell)->lock();
        return std::pair(test_support::query_integer(*guard, "SELECT count(*) FROM active_session"),
                         test_support::query_text(*guard, "SELECT end_reason FROM sessions"));
    };

    // Written on quit_path's thread and read after its join, so no lock is needed. It stays empty
    // if the marker still exists after the quit steps, and the assertion below then fails.
    std::optional<std::pair<std::int64_t, std::string>> at_marker_removal;
    // Both threads are declared outside the block so that they are joined after the tracker lock
    // is released. Joining inside would wait for a shutdown that is itself waiting for the
    // tracker.
    std::thread worker_shutdown;
    std::thread quit_path;
    {
        // The tracker is busy (a tick's save, say) when both arrive.
        auto busy = core.core->tracker.lock();
        worker_shutdown = std::thread([&core] { services::shutdown(core.core); });
        // Waiting for shutting_down before starting the quit path settles the order: the worker is
        // first and the quit path second. The 60 s limit ends the wait if the flag is never set.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!core.core->shutting_down.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_TRUE(core.core->shutting_down.load());
        quit_path = std::thread([&] {
            main::QuitInputs in;
            in.services = core.core;
            in.crash_recorder = *recorder;
            main::run_quit_steps(in);
            // Checked on this thread as soon as the quit steps return, without waiting for the
            // worker to be joined, so a save that came too late would show.
            if (!std::filesystem::exists(marker))
                at_marker_removal = next_start_finds();
        });
        // Time for a quit path that does not wait to run ahead; a waiting
        // one passes whatever this grace is.
        std::this_thread::sleep_for(200ms);
    }
    quit_path.join();
    worker_shutdown.join();

    ASSERT_TRUE(at_marker_removal);
    EXPECT_EQ(at_marker_removal->first, 0);  // no running session left behind
    EXPECT_EQ(at_marker_removal->second, "companion_closed");
}

TEST(QuitHandlerSmoke, AFailedSmokeRunEndsTheProcessWithCode1) {
    // The threadsafe style runs the test program anew for the child instead of going on from a
    // bare fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only if the child exits with code 1 and its stderr matches the last argument, which
    // is a pattern.
    EXPECT_EXIT(
        {
            main::QuitInputs in;
            in.smoke = true;  // and no launch context
            main::on_app_quit(in);
        },
        testing::ExitedWithCode(1), "Native Preview: offline window smoke failed.");
}

}  // namespace preview_test
}  // namespace
