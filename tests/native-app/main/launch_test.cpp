// The launch routine with a fake tray and real (offscreen) windows: what a
// launch shows, how the window opens, closes and reopens, the tray-less
// desktop, the title-bar fallback, the lifecycle operations, and the UI
// tasks' handling of launches, app commands and update states.
#include "native-app/main/launch.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <cmath>

#include "native-app/host/worker.hpp"
#include "native-app/main/main_window.hpp"
#include "native-app/main/window_events.hpp"
#include "native-app/updates/updater_fixture.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-ui/resources/resources.hpp"
#include "support/temp_dir.hpp"
#include "support/ui/fake_desktop_settings.hpp"
#include "support/ui/fake_tray.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace launch_test {

using app_channels::AppCommand;
using main::UpdateDecision;
using main::UpdateFacts;
using operations::Operation;
using updates::UpdatePolicy;
using updates::UpdateStatus;
using Kind = UpdateDecision::Kind;

// Has to be a text that validate_sign_in_callback accepts; the test that submits it asserts this
// first.
const std::string kCallback = std::string(lib::kCallbackPrefix) + "token-1";

// A worker that only counts the window's shown reports.
rt::Task<> count_window_shown(host::WorkerContext context, std::shared_ptr<int> shown) {
    // Runs until a Shutdown message arrives or the channel that woke it is closed. Messages other
    // than the shown report are taken and dropped.
    for (;;) {
        auto priority = context.priority.recv();
        auto commands = context.commands.recv();
        // The outer optional tells which channel woke the task; the inner one is empty when that
        // channel has closed.
        struct Woke {
            std::optional<std::optional<host::HostMessage>> priority;
            std::optional<std::optional<host::HostMessage>> command;
        };
        // With both channels ready, the biased choice takes the priority message first.
        auto woke = co_await rt::select_biased<Woke>(std::move(priority), std::move(commands));
        auto message = woke.priority ? std::move(*woke.priority) : std::move(*woke.command);
        if (!message || std::holds_alternative<host::HostMessage::Shutdown>(message->value))
            co_return;
        if (std::holds_alternative<host::HostMessage::WindowShown>(message->value))
            ++*shown;
    }
}

// A host over a core of its own.
struct TestHost {
    TestHost(const rt::Handle& runtime, bool online) {
        auto started = services::start(dir.path(), runtime, {});
        // A constructor cannot hold a fatal assertion, so a failed start is only noted here.
        EXPECT_TRUE(started.has_value());
        host::HostParts parts;
        // The lambda holds its own share of the counter, so the count stays valid for as long as
        // the worker runs.
        parts.worker = [counter = shown](host::WorkerContext context) {
            return count_window_shown(std::move(context), counter);
        };
        created =
            host::NativeHost::create(*started, runtime, online, std::nullopt, std::move(parts));
    }

    // Declared first and so destroyed last: the folder outlives the host whose core works in it.
    test_support::TempDir dir;
    std::shared_ptr<int> shown = std::make_shared<int>(0);
    // The wake receiver can be used once; launch() moves it into the routine's inputs.
    std::pair<std::shared_ptr<host::NativeHost>, host::WakeReceiver> created;
};

struct Launched {
    std::vector<Operation> operations;
    std::vector<std::string> update_tasks;  // "action k", "policy p", "handoff"
    std::vector<ui::TitleBarMode> requested_modes;
    std::vector<std::string> submitted;
    int quits = 0;
    int unavailable = 0;
    // Unlike the other fields this one is an input: the test sets it and the UI tasks ask for it
    // before an install.
    bool core_idle = true;
};

// launch() builds a new host, new channels and a new routine from the members below. A test that
// launches again must first supply a new cell_ and start the updater again, because the status
// receiver is moved into the routine.
class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Qt needs its application object before any widget is created.
        test_support::ensure_qt_app();
        auto [updater, status] = updater_fixture_.start();
        updater_ = updater;
        status_ = std::move(status);
    }

    void TearDown() override {
        // The windows go while the routine that serves them is still alive.
        native_ui::destroy_all_windows();
        routine_.reset();
    }

    // Sends the routine's effects to seen_ instead of the real system. The callbacks hold a bare
    // pointer to the fixture, so the routine must not outlive it.
    main::LaunchPlatform platform() {
        main::LaunchPlatform p;
        p.tray = tray_;
        p.settings = settings_;
        p.quit = [this] { ++seen_.quits; };
        p.record = [this](Operation operation) { seen_.operations.push_back(operation); };
        p.start_motion_listener = false;
        p.tray_host_wait = tray_wait_;
        p.run_update_acknowledgement = false;
        // Each starter only leaves a line of text, so a test can compare which task was chosen,
        // and in what order, without any download or install taking place.
        main::UpdateStarters starters;
        starters.run_update_action = [this](std::uint8_t action, bool, bool) {
            seen_.update_tasks.push_back("action " + std::to_string(action));
        };
        starters.apply_update_policy = [this](UpdatePolicy policy) {
            seen_.update_tasks.push_back("policy " + std::string(updates::policy_text(policy)));
        };
        starters.run_update_handoff = [this](updates::InstallTicket) {
            seen_.update_tasks.push_back("handoff");
        };
        p.update_tasks = starters;
        p.open_window = [this](native_ui::MainWindowOptions options) {
            // Noted before the window opens, so an attempt that is given up for another title bar
            // still shows in the list.
            seen_.requested_modes.push_back(options.title_bar);
            // Returning false is how a window reports that it cannot take the custom title bar.
            // The flag is read at each opening, so a test can change it between two windows.
            if (refuse_caption_)
                options.install_caption = [](ui::Window&, native_ui::NativeUi&) { return false; };
            return native_ui::open_main_window(std::move(options));
        };
        return p;
    }

    // Runs the routine; `installed` runs it as the installed flavour,
    // online, else as the offline preview.
    bool launch(bool autostart, bool installed = true) {
        // Replaces the host of an earlier launch together with its core and folder.
        test_host_.emplace(runtime_.handle(), installed);
        auto host = test_host_->created.first;
        auto wake = std::move(test_host_->created.second);
        host_ = host;
        auto [sender, receiver] = app_channels::make_app_commands();
        auto [request_sender, requests] = app_channels::make_launch_requests();
        // The fixture keeps the sending ends, so tests can play the tray and a second instance.
        sender_ = sender;
        request_sender_ = request_sender;
        main::LaunchInputs inputs{runtime_.handle()};
        inputs.options.installed = installed;
        inputs.options.online = installed;
        inputs.options.autostart = autostart;
        inputs.host = host;
        inputs.host_wake = std::move(wake);
        inputs.launch_cell = cell_;
        inputs.updater = updater_;
        // Leaves status_ used up, which is why a second launch in one test needs the updater
        // started again.
        inputs.update_status = std::move(status_);
        inputs.app_commands = std::move(receiver);
        inputs.app_command_sender = sender;
        inputs.launch_requests = std::move(requests);
        // The tray, the settings and the tray wait are copied into the platform here, so changes
        // to those members have to come before launch().
        routine_ = std::make_unique<main::LaunchRoutine>(platform());
        // False means the launch was refused. True does not promise a context yet: a launch that
        // waits for a tray host also returns true.
        const bool went_on = routine_->initialize_launch(std::move(inputs), false);
        // The task object exists after a refused launch too. Its callbacks are replaced before
        // settle() lets queued work run, so no code is handled with the real ones.
        auto& tasks = *routine_->tasks();
        tasks.submit_callback = [this](std::string text) { seen_.submitted.push_back(text); };
        tasks.core_idle = [this] { return seen_.core_idle; };
        tasks.record_install_unavailable = [this] { ++seen_.unavailable; };
        settle();
        return went_on;
    }

    // Runs the UI tasks and the UI thread's queued work until both rest.
    void settle() {
        // A task can queue work for the UI thread, and that work can wake a task again, so one
        // pass is not enough. The number of rounds is fixed; what depends on real time passing has
        // to be awaited with wait_until.
        for (int i = 0; i < 6; ++i) {
            runtime_.run_until_idle();
            QCoreApplication::processEvents();
        }
    }

    main::LaunchContext& context() {
        // Borrowed only between the calls that borrow it themselves.
        auto borrowed = cell_->borrow_mut();
        // The borrow ends on return, yet the reference points into the cell. It holds only as long
        // as the cell keeps this context.
        EXPECT_TRUE(borrowed->has_value());
        return **borrowed;
    }
    // For launches that were refused or still wait, where context() would have nothing to return.
    bool has_context() { return cell_->borrow_mut()->has_value(); }

    // Sends the code through the same kind of channel the program uses and then lets it take
    // effect. A test that needs two codes queued together must call try_send itself.
    void send(AppCommand code) {
        ASSERT_EQ(sender_.try_send(code), rt::SendStatus::Sent);
        settle();
    }

    // The user closes the open main window.
    void close_by_user() {
        // The handle is copied, because handling the close clears the one in the context.
        auto window = context().window;
        ASSERT_TRUE(window && window->get());
        window->get()->window->close();
        settle();
    }

    // Declared first and so destroyed last, after the host, the channels and the routine that run
    // on it.
    rt::TestRuntime runtime_;
    update_fixture::UpdaterFixture updater_fixture_;
    std::shared_ptr<updates::Updater> updater_;
    updates::UpdateStatusReceiver status_;
    std::shared_ptr<test_support::FakeTrayLibrary> tray_ =
        std::make_shared<test_support::FakeTrayLibrary>();
    std::shared_ptr<test_support::FakeDesktopSettings> settings_ =
        std::make_shared<test_support::FakeDesktopSettings>();
    // Holds the launch context once a launch has gone through, and stays empty after a refusal.
    // The fixture shares it with the routine, so tests can look inside.
    std::shared_ptr<main::LaunchCell> cell_ = std::make_shared<main::LaunchCell>();
    std::optional<TestHost> test_host_;
    std::shared_ptr<host::NativeHost> host_;
    app_channels::AppCommandSender sender_;
    app_channels::LaunchRequestSender request_sender_;
    std::unique_ptr<main::LaunchRoutine> routine_;
    bool refuse_caption_ = false;
    // Matters only when no tray host is present but one could still announce itself.
    std::chrono::milliseconds tray_wait_{30'000};
    Launched seen_;
};

TEST_F(LaunchTest, AutostartShowsOnlyTheTrayAndCodeFourOpensOneWindow) {
    ASSERT_TRUE(launch(true));
    EXPECT_TRUE(tray_->has_icon());
    EXPECT_EQ(native_ui::open_window_count(), 0u);
    // No WindowOpen entry may appear, since an autostart launch leaves the window closed.
    EXPECT_EQ(seen_.operations, std::vector<Operation>{Operation::AppStart});

    send(AppCommand::ShowMainWindow);
    // The second code finds the window already open and must only bring it forward: one window,
    // one opening, one shown report.
    send(AppCommand::ShowMainWindow);
    EXPECT_EQ(native_ui::open_window_count(), 1u);
    EXPECT_EQ(context().windows.openings, 1u);
    EXPECT_TRUE(host_->window_signal());
    EXPECT_EQ(*test_host_->shown, 1);
    // A later plain launch goes the same way.
    ASSERT_EQ(request_sender_.try_send(nullptr), rt::SendStatus::Sent);
    settle();
    // An empty pointer in a launch request means a launch without a sign-in callback; it shows the
    // window already there.
    EXPECT_EQ(native_ui::open_window_count(), 1u);
}

TEST_F(LaunchTest, CloseAndReopenCountsAndRecordsEachWindowOnce) {
    // Not an autostart, so the window opens as part of the launch.
    ASSERT_TRUE(launch(false));
    EXPECT_EQ(native_ui::open_window_count(), 1u);
    close_by_user();
    EXPECT_EQ(native_ui::open_window_count(), 0u);
    EXPECT_FALSE(context().window.has_value());
    // The signal tells the host whether a window is visible, so it has to fall with the close.
    EXPECT_FALSE(host_->window_signal());
    EXPECT_EQ(seen_.quits, 0);  // the tray remains

    send(AppCommand::ShowMainWindow);
    // Openings and closings are running totals: two windows so far, one of them closed.
    EXPECT_EQ(context().windows.openings, 2u);
    EXPECT_EQ(context().windows.closings, 1u);
    EXPECT_EQ(*test_host_->shown, 2);

    // The quit handler and shutdown both finish the telemetry.
    main::finish_lifecycle_telemetry(context().telemetry);
    // The second call must add nothing to the list.
    main::finish_lifecycle_telemetry(context().telemetry);
    // The second window is still open here, so finishing records its close before the quit. That
    // gives six entries, each there once although finishing ran twice.
    EXPECT_EQ(seen_.operations,
              (std::vector<Operation>{Operation::AppStart, Operation::WindowOpen,
                                      Operation::WindowClose, Operation::WindowOpen,
                                      Operation::WindowClose, Operation::AppQuit}));
    // A window opened after the end records nothing.
    close_by_user();
    send(AppCommand::ShowMainWindow);
    // The count stays at six: the close and the opening after the end leave no entry.
    EXPECT_EQ(seen_.operations.size(), 6u);
}

// A show that the UI thread takes in the same turn as a close (the smoke
// driver's codes queue up while a slow launch still runs; a tray click can
// follow a close at once) opens a new window: the closed one is gone and
// is counted as closed first, never shown again.
TEST_F(LaunchTest, AShowRightAfterACloseOpensANewWindow) {
    ASSERT_TRUE(launch(false));
    // Both codes are queued without settle() between them, so the UI tasks find them together.
    // Using send() would let the close finish first and miss the case.
    ASSERT_EQ(sender_.try_send(AppCommand::CloseAllWindows), rt::SendStatus::Sent);
    ASSERT_EQ(sender_.try_send(AppCommand::ShowMainWindow), rt::SendStatus::Sent);
    settle();
    EXPECT_EQ(native_ui::open_window_count(), 1u);
    // Two openings against one closing show that the show code did not revive the window being
    // closed.
    EXPECT_EQ(context().windows.openings, 2u);
    EXPECT_EQ(context().windows.closings, 1u);
    ASSERT_TRUE(context().window && context().window->get());
    EXPECT_TRUE(context().window->get()->window->is_visible());
    EXPECT_TRUE(host_->window_signal());
    EXPECT_EQ(seen_.quits, 0);
    EXPECT_EQ(seen_.operations,
              (std::vector<Operation>{Operation::AppStart, Operation::WindowOpen,
                                      Operation::WindowClose, Operation::WindowOpen}));
}

// The tray's open item, a left click on its icon and a later launch all send
// code 4: a minimised window comes back in the state it had, and counts as
// visible again.
TEST_F(LaunchTest, ShowingBringsAMinimisedWindowBackInItsFormerState) {
    for (const bool maximized : {false, true}) {
        SCOPED_TRACE(maximized ? "maximized" : "windowed");
        // The first round has used up the cell and the status receiver, so each round gets its
        // own.
        cell_ = std::make_shared<main::LaunchCell>();
        auto [updater, status] = updater_fixture_.start();
        updater_ = updater;
        status_ = std::move(status);
        ASSERT_TRUE(launch(false));
        // The reference stays good through the round because the window is brought back, not
        // replaced; the single opening checked below confirms it.
        ui::Window& window = *context().window->get()->window;
        if (maximized)
            window.zoom();
        window.minimize();
        settle();
        ASSERT_TRUE(window.is_minimized());
        // A minimised window counts as not visible for the host, though it is still open.
        EXPECT_FALSE(host_->window_signal());

        send(AppCommand::ShowMainWindow);
        EXPECT_FALSE(window.is_minimized());
        // Both states are tried, since a restore that always went to the plain windowed state
        // would pass the first round and lose the maximised one.
        EXPECT_EQ(window.state(),
                  maximized ? ui::WindowState::Maximized : ui::WindowState::Windowed);
        EXPECT_TRUE(host_->window_signal());
        EXPECT_EQ(context().windows.openings, 1u);
        // TearDown runs only once, after the loop. Without this the second round would start with
        // the first window still open.
        native_ui::destroy_all_windows();
        routine_.reset();
    }
}

// Title bars and task switchers show the program's own picture.
TEST_F(LaunchTest, TheWindowCarriesTheApplicationIcon) {
    ASSERT_TRUE(launch(false));
    const QWidget* widget = context().window->get()->window->widget();
    ASSERT_NE(widget, nullptr);
    const QIcon icon = widget->windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QImage embedded = QImage::fromData(resources::app_icon_png().data(),
                                             static_cast<int>(resources::app_icon_png().size()));
    // Compares sizes, not pixels: the icon must offer exactly one size, that of the embedded
    // picture.
    EXPECT_EQ(icon.availableSizes(), QList<QSize>{embedded.size()});
}

TEST_F(LaunchTest, OfflineRunRecordsNoLifecycleOperations) {
    // The second argument picks the offline preview, which has a tray identifier of its own.
    ASSERT_TRUE(launch(false, false));
    EXPECT_EQ(tray_->shown().spec.identifier, "walkora-native-preview");
    EXPECT_EQ(context().windows.openings, 1u);
    main::finish_lifecycle_telemetry(context().telemetry);
    EXPECT_TRUE(seen_.operations.empty());
    // Finishing still marks the telemetry as ended, even though nothing was recorded.
    EXPECT_TRUE(context().telemetry.finished);
}

TEST_F(LaunchTest, WithoutATrayAutostartIsRefusedAndAUsersLaunchKeepsTheWindow) {
    struct Case {
        const char* name;
        bool autostart;
        bool host_available;
        bool creation_fails;
        bool went_on;
        bool watchable = true;  // a tray host could still announce itself
    };
    // Only an autostart launch is refused without a tray, because the user would see nothing at
    // all. The second case also rules out a later tray host; with one still possible the launch
    // would wait instead, as the next test shows.
    const Case cases[] = {
        {"autostart, creation fails", true, true, true, false},
        {"autostart, no tray host, nothing to follow", true, false, false, false, false},
        {"interactive, no tray host", false, false, false, true},
        {"interactive, creation fails", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tray_ = std::make_shared<test_support::FakeTrayLibrary>();
        tray_->set_host_available(c.host_available);
        tray_->set_watchable(c.watchable);
        if (c.creation_fails)
            tray_->fail_creation("no icon");
        cell_ = std::make_shared<main::LaunchCell>();
        seen_ = {};
        auto [updater, status] = updater_fixture_.start();
        updater_ = updater;
        status_ = std::move(status);
        // The capture covers the launch alone, so the text compared below holds nothing from other
        // steps.
        testing::internal::CaptureStderr();
        EXPECT_EQ(launch(c.autostart), c.went_on);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.went_on) {
            EXPECT_EQ(err, "Walkora could not create its tray icon; refusing to run invisibly.\n");
            // Refusing means asking the program to quit and leaving neither a context nor a window
            // nor a recorded operation.
            EXPECT_EQ(seen_.quits, 1);
            EXPECT_FALSE(has_context());
            EXPECT_EQ(native_ui::open_window_count(), 0u);
            EXPECT_TRUE(seen_.operations.empty());
            continue;
        }
        EXPECT_EQ(native_ui::open_window_count(), 1u);
        EXPECT_EQ(seen_.quits, 0);
        // The close-all code reopens as the smoke run does; the user's
        // close quits.
        send(AppCommand::CloseAllWindows);
        EXPECT_EQ(native_ui::open_window_count(), 0u);
        // Closing by code does not quit even without a tray, so the show code that follows can
        // still open a window.
        EXPECT_EQ(seen_.quits, 0);
        send(AppCommand::ShowMainWindow);
        close_by_user();
        // Without a tray icon there would be no way back to the window, so the user's close ends
        // the program. With a tray the same close leaves it running.
        EXPECT_EQ(seen_.quits, 1);
        routine_.reset();
    }
}

// The desktop starts its autostart programs and its panel together: a launch
// at login waits a bounded time for a tray host, and goes on as soon as one
// comes.
TEST_F(LaunchTest, ALaunchAtLoginWaitsForALateTrayHost) {
    for (const bool host_comes : {true, false}) {
        SCOPED_TRACE(host_comes ? "the host comes" : "no host comes");
        tray_ = std::make_shared<test_support::FakeTrayLibrary>();
        // The host is missing, but the fake still lets the routine watch for one, so the launch
        // waits instead of being refused at once.
        tray_->set_host_available(false);
        cell_ = std::make_shared<main::LaunchCell>();
        seen_ = {};
        // Long enough that a loaded machine still looks before the wait ends.
        tray_wait_ =
            host_comes ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(1'500);
        auto [updater, status] = updater_fixture_.start();
        updater_ = updater;
        status_ = std::move(status);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(launch(true));
        EXPECT_TRUE(tray_->watching());
        // The launch has reported that it goes on although nothing has been built yet; the context
        // is made when the tray host appears.
        EXPECT_FALSE(has_context());
        EXPECT_EQ(seen_.quits, 0);

        if (host_comes) {
            tray_->host_appears();
            settle();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_TRUE(tray_->has_icon());
            EXPECT_TRUE(has_context());
            // Coming up late does not change the kind of launch: it is still an autostart, so only
            // the tray shows.
            EXPECT_EQ(native_ui::open_window_count(), 0u);
            EXPECT_EQ(seen_.operations, std::vector<Operation>{Operation::AppStart});
            // The UI tasks run: a later launch opens the window.
            ASSERT_EQ(request_sender_.try_send(nullptr), rt::SendStatus::Sent);
            settle();
            EXPECT_EQ(native_ui::open_window_count(), 1u);
        } else {
            // The wait ends by real time, which settle() cannot bring forward, so the test polls
            // for the quit.
            EXPECT_TRUE(test_support::wait_until([&] { return seen_.quits == 1; }));
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "Walkora could not create its tray icon; refusing to run invisibly.\n");
            EXPECT_FALSE(has_context());
            // Without a host no icon is even tried, so the refusal comes from the wait running
            // out.
            EXPECT_EQ(tray_->creations(), 0);
        }
        // The watch ends in both outcomes, so a host appearing later cannot start the launch a
        // second time.
        EXPECT_FALSE(tray_->watching());
        native_ui::destroy_all_windows();
        routine_.reset();
    }
}

TEST_F(LaunchTest, TitleBarFallsBackToTheSystemOne) {
    // High contrast asks for the system title bar at once.
    settings_->set_high_contrast(true);
    ASSERT_TRUE(launch(false));
    // One entry only: under high contrast no custom title bar is tried first.
    EXPECT_EQ(seen_.requested_modes, std::vector<ui::TitleBarMode>{ui::TitleBarMode::System});
    close_by_user();

    // A window that cannot take the custom title bar is replaced by one
    // with the system's: one window remains.
    settings_->set_high_contrast(false);
    refuse_caption_ = true;
    // Drops the first window's entry, so the list below shows the attempts of this one show.
    seen_.requested_modes.clear();
    send(AppCommand::ShowMainWindow);
    EXPECT_EQ(seen_.requested_modes,
              (std::vector<ui::TitleBarMode>{ui::TitleBarMode::Custom, ui::TitleBarMode::System}));
    EXPECT_EQ(native_ui::open_window_count(), 1u);
    ASSERT_TRUE(context().window && context().window->get());
    EXPECT_EQ(context().window->get()->root->title_bar_mode(), ui::TitleBarMode::System);
    // The window that failed to take the custom title bar is not counted. The totals are the first
    // window and the replacement as two openings, and the user's close as one closing.
    EXPECT_EQ(context().windows.openings, 2u);
    EXPECT_EQ(context().windows.closings, 1u);
}

TEST_F(LaunchTest, LaterLaunchesAndOpenedUrlsHandOverCallbacks) {
    // Starts with no window, so the one counted below was opened by the launch that carried the
    // callback.
    ASSERT_TRUE(launch(true));
    auto callback = lib::validate_sign_in_callback(kCallback);
    ASSERT_TRUE(callback.has_value());
    ASSERT_EQ(request_sender_.try_send(std::make_unique<lib::SignInCallback>(*callback)),
              rt::SendStatus::Sent);
    settle();
    EXPECT_EQ(seen_.submitted, std::vector<std::string>{kCallback});
    EXPECT_EQ(native_ui::open_window_count(), 1u);

    // Two URLs at once, one invalid: one submission, one code 4.
    seen_.submitted.clear();
    // The test keeps the receiving end of this new channel, so the codes can be counted instead of
    // being handled by the running tasks.
    auto [sender, receiver] = app_channels::make_app_commands();
    routine_->tasks()->sender = sender;
    // The first address fails validation and is skipped without stopping the second.
    window_events::on_open_urls(*routine_->tasks(), {"com.walkora.desktop://nope", kCallback});
    EXPECT_EQ(seen_.submitted, std::vector<std::string>{kCallback});
    EXPECT_EQ(receiver.try_recv(), AppCommand::ShowMainWindow);
    // One batch of addresses asks for the window once, however many it holds.
    EXPECT_FALSE(receiver.try_recv().has_value());

    // An instance that takes no callbacks drops them without effect.
    seen_.submitted.clear();
    // With callbacks off, even the request to show the window is left out.
    routine_->tasks()->callbacks_allowed = false;
    window_events::on_open_urls(*routine_->tasks(), {kCallback});
    EXPECT_TRUE(seen_.submitted.empty());
    EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST_F(LaunchTest, QuitDisplacesAQueuedCodeAndIsHandled) {
    ASSERT_TRUE(launch(true));
    routine_.reset();  // nothing drains the channel meanwhile
    auto [sender, receiver] = app_channels::make_app_commands();
    // Eight codes fill the channel, so the ninth, an ordinary send, is turned away as full.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(sender.try_send(AppCommand::SetPolicyManual), rt::SendStatus::Sent);
    EXPECT_EQ(sender.try_send(AppCommand::ShowMainWindow), rt::SendStatus::Full);
    // Makes room by pushing out one queued code, so seven policy codes and the quit remain. An
    // ordinary send would have lost the quit.
    sender.force_push(AppCommand::Quit);

    auto tasks = std::make_shared<main::UiTaskContext>();
    // No starters are supplied here. The policy codes still reach seen_ through the context that
    // the launch left in the cell.
    tasks->cell = cell_;
    tasks->quit = [this] { ++seen_.quits; };
    std::vector<std::function<void()>> queued;
    // Collects the work instead of running it, so the test decides when the UI thread's part takes
    // place.
    tasks->post = [&queued](std::function<void()> work) { queued.push_back(std::move(work)); };
    auto handle = runtime_.handle().spawn(main::handle_app_commands(std::move(receiver), tasks));
    // Lets the handler empty the channel; the effects follow only when the collected work is run
    // below.
    runtime_.run_until_idle();
    for (auto& work : queued) work();
    EXPECT_EQ(seen_.quits, 1);
    // The show code that found the channel full was never queued, so no window appears.
    EXPECT_EQ(native_ui::open_window_count(), 0u);
    EXPECT_EQ(seen_.update_tasks.size(), 7u);  // one policy code was displaced
    // Stops the handler before the local list that its post function refers to goes away.
    handle.abort();
}

TEST_F(LaunchTest, UpdateStateReachesTrayHostAndWindow) {
    ASSERT_TRUE(launch(false));
    // The change travels through the status receiver to the UI tasks, which update the tray entry
    // and the host's view. The true given here comes back as the announcement flag checked at the
    // end.
    updater_->set_status(UpdateStatus::downloading("0.2.0", 7), true);
    settle();
    EXPECT_EQ(tray_->entry("native-update-check")->label, "Downloading update… 7%");
    // The entry shows progress and cannot be clicked until the download is over.
    EXPECT_FALSE(tray_->entry("native-update-check")->enabled);
    const host::HostViewState shown = host_->ui_snapshot();
    EXPECT_EQ(shown.update_status, (host::UpdateStatusView{host::UpdateDownloading{"0.2.0", 7}}));
    EXPECT_TRUE(shown.update_announcement);
}

TEST_F(LaunchTest, RefreshWithoutAWindowRelabelsTheTrayAndAFailedOpenChangesNothing) {
    TestHost test_host(runtime_.handle(), false);
    auto host = test_host.created.first;
    auto [sender, receiver] = app_channels::make_app_commands();
    // Built in Portuguese on purpose: the host's view is in English, so a refresh that really
    // relabels the entries can be told from one that does nothing.
    auto built = tray::build_tray(*tray_, {sender,
                                           "com.walkora.desktop",
                                           "Walkora",
                                           resources::Language::Portuguese,
                                           false,
                                           UpdatePolicy::Manual,
                                           {}});
    ASSERT_TRUE(built.has_value());
    // Filled by hand without a launch routine, so there is a tray and a host but no window.
    main::LaunchContext context;
    context.tray = std::move(*built);
    context.host = host;
    context.application_id = "com.walkora.desktop";
    context.display_name = "Walkora";

    // The host's snapshot is in English: only the tray's labels change.
    main::refresh_main_window(context);
    EXPECT_EQ(tray_->entry("native-open")->label, "Open Walkora");
    // A refresh only updates what exists; it must not open a window.
    EXPECT_EQ(native_ui::open_window_count(), 0u);
    EXPECT_FALSE(context.window.has_value());

    // Replaces the opener with one that fails, to show what remains of a failed attempt.
    context.open_window =
        [](native_ui::MainWindowOptions) -> base::Result<native_ui::WindowHandle> {
        return base::fail(std::string("Could not open Walkora: no display"));
    };
    testing::internal::CaptureStderr();
    main::open_or_activate_main_window(context);
    // The user gets this fixed sentence; the detailed reason from the opener is not part of the
    // output.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open Walkora. Try Open from its tray icon.\n");
    // Counts, handle, telemetry and visibility signal change only after a window has really
    // opened, so a failure leaves all four as they were.
    EXPECT_EQ(context.windows.openings, 0u);
    EXPECT_FALSE(context.window.has_value());
    EXPECT_FALSE(context.telemetry.window_open);
    EXPECT_FALSE(host->window_signal());
}

// The shell's main window, opened over a placement memory of its own.
struct Remembering {
    explicit Remembering(rt::Handle runtime)
        : placements(window_memory::load(
              local_store::open_local_store(dir.path(), 1'700'000'000'000), runtime)),
          test_host(runtime, false) {
        // No launch routine runs here, so the UI is initialised directly before the window opens.
        native_ui::init();
        context.host = test_host.created.first;
        context.application_id = "com.walkora.desktop";
        context.display_name = "Walkora";
        // Has to be set before the window opens, because the opening itself already records a
        // placement.
        context.placements = placements;
        main::open_or_activate_main_window(context);
    }

    // Must stay ahead of placements: the store opens in this folder while the members are being
    // initialised.
    test_support::TempDir dir;
    std::shared_ptr<window_memory::WindowMemory> placements;
    TestHost test_host;
    main::LaunchContext context;
};

// The offscreen platform's one display never changes: its work-area signal
// is raised as the platform would raise it.
TEST_F(LaunchTest, ADisplayChangeShrinksTheWindowToFitAndRemembersIt) {
    Remembering shell(runtime_.handle());
    ASSERT_TRUE(shell.context.window && shell.context.window->get());
    const auto& placements = shell.placements;
    main::LaunchContext& context = shell.context;
    ui::Window& window = *context.window->get()->window;

    const ui::DisplayInfo display = ui::displays().front();
    // Makes the window 300 wider and 200 higher than the work area, so both sides have to shrink.
    window.resize({display.available.width + 300, display.available.height + 200});
    QCoreApplication::processEvents();
    // Confirms that the window really is too large; otherwise the check after the signal could
    // pass without any shrinking.
    ASSERT_EQ(window.placement().bounds.width, display.available.width + 300);

    QScreen* screen = window.widget()->screen();
    // The geometry passed is the current one, so the shrinking must come from comparing the window
    // with the display and not from a difference between old and new area.
    emit screen->availableGeometryChanged(screen->availableGeometry());
    // The fit does not have to happen during the signal, so the test polls for it.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return window.placement().bounds.width == display.available.width; }));
    EXPECT_EQ(window.placement().bounds.height, display.available.height);
    const auto remembered = placements->placements();
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0].display, display.identity);
    // Placements are stored in thousandths of a unit: a width of 800 is kept as 800000.
    EXPECT_EQ(remembered[0].width, static_cast<std::int64_t>(display.available.width) * 1000);
    EXPECT_EQ(remembered[0].height, static_cast<std::int64_t>(display.available.height) * 1000);
}

TEST_F(LaunchTest, TheOpenedWindowIsRememberedBeforeItMoves) {
    Remembering shell(runtime_.handle());
    ASSERT_TRUE(shell.context.window && shell.context.window->get());
    const auto& placements = shell.placements;
    main::LaunchContext& context = shell.context;
    const ui::Window& window = *context.window->get()->window;

    // Nothing has moved or resized the window, so this one entry can only come from opening it.
    const auto remembered = placements->placements();
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0].display, ui::displays().front().identity);
    // Bounds can have a fraction, so the expected value is rounded to the nearest thousandth:
    // 640.5 becomes 640500.
    EXPECT_EQ(remembered[0].width, std::llround(window.placement().bounds.width * 1000));
    EXPECT_EQ(remembered[0].height, std::llround(window.placement().bounds.height * 1000));
}

// ---- the update decision ----

TEST(UpdateDecision, CodesSixToNineAgainstTheUpdaterState) {
    struct Case {
        const char* name;
        AppCommand code;
        // Flags left out of a case are false, so {false, false, true} means staged and free to
        // install.
        UpdateFacts facts;  // busy, host busy, staged, never, available
        UpdateDecision decision;
    };
    const UpdateDecision nothing{};
    const auto action = [](std::uint8_t k) { return UpdateDecision{Kind::Action, k}; };
    // Codes 6 and 8 set the third field on an install. Code 9 leaves it false and sets the fourth
    // instead, so its case is written out in full.
    const auto install = [](std::uint8_t k) { return UpdateDecision{Kind::InstallNow, k, true}; };
    // Code 6 installs a staged update only if neither side is busy and the policy allows it;
    // otherwise it falls back to action 1. Code 8 falls back to action 2 when busy, but to nothing
    // under the never policy, which outranks busy. Code 9 defers whenever something is busy, even
    // with nothing staged; the fifth field is set only for a staged update whose policy is not
    // never.
    const Case cases[] = {
        {"6 not staged", AppCommand::CheckForUpdates, {}, action(1)},
        {"6 staged", AppCommand::CheckForUpdates, {false, false, true}, install(1)},
        {"6 staged busy", AppCommand::CheckForUpdates, {true, false, true}, action(1)},
        {"6 staged host busy", AppCommand::CheckForUpdates, {false, true, true}, action(1)},
        {"6 staged never", AppCommand::CheckForUpdates, {false, false, true, true}, action(1)},
        {"7 idle", AppCommand::UpdateButtonAvailable, {}, nothing},
        {"7 available",
         AppCommand::UpdateButtonAvailable,
         {false, false, false, false, true},
         action(0)},
        {"7 staged", AppCommand::UpdateButtonAvailable, {false, false, true}, nothing},
        {"8 not staged", AppCommand::UpdateButtonReady, {}, nothing},
        {"8 staged", AppCommand::UpdateButtonReady, {false, false, true}, install(2)},
        {"8 staged blocked", AppCommand::UpdateButtonReady, {true, false, true}, action(2)},
        {"8 staged never", AppCommand::UpdateButtonReady, {true, false, true, true}, nothing},
        {"9 staged",
         AppCommand::InstallWhenIdle,
         {false, false, true},
         UpdateDecision{Kind::InstallNow, 0, false, true}},
        {"9 staged blocked",
         AppCommand::InstallWhenIdle,
         {false, true, true},
         UpdateDecision{Kind::Defer, 0, false, false, true}},
        {"9 staged blocked never",
         AppCommand::InstallWhenIdle,
         {true, false, true, true},
         UpdateDecision{Kind::Defer}},
        {"9 staged never", AppCommand::InstallWhenIdle, {false, false, true, true}, nothing},
        {"9 not staged blocked", AppCommand::InstallWhenIdle, {true}, UpdateDecision{Kind::Defer}},
        {"9 not staged", AppCommand::InstallWhenIdle, {}, nothing},
        {"4 is no update code", AppCommand::ShowMainWindow, {false, false, true}, nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decision depends on the code and the facts alone, so the table needs no updater,
        // host or window.
        EXPECT_EQ(main::decide_update(c.code, c.facts), c.decision);
    }
}

TEST_F(LaunchTest, UpdateCodesStartTheChosenTasks) {
    ASSERT_TRUE(launch(true));
    // Code 7 while idle does nothing; while available it downloads.
    send(AppCommand::UpdateButtonAvailable);
    EXPECT_TRUE(seen_.update_tasks.empty());
    // Puts the updater into the available state directly, with no check or download having run.
    update_fixture::stage(*updater_, UpdatePolicy::Manual, UpdateStatus::available("0.2.0"), false);
    send(AppCommand::UpdateButtonAvailable);
    EXPECT_EQ(seen_.update_tasks, std::vector<std::string>{"action 0"});

    // The policy codes start the policy task.
    seen_.update_tasks.clear();
    send(AppCommand::SetPolicyAskFirst);
    send(AppCommand::SetPolicyNever);
    // Each policy code starts one task, in the order sent, and the task gets the policy's stored
    // text.
    EXPECT_EQ(seen_.update_tasks, (std::vector<std::string>{"policy ask_first", "policy never"}));

    // Code 9 while a session is tracked and an automatic update is staged
    // records "unavailable" and marks the update waiting; with the policy
    // never nothing is recorded.
    seen_.update_tasks.clear();
    // Stands for a tracked session: the UI tasks ask this flag through core_idle, so code 9 has to
    // defer.
    seen_.core_idle = false;
    update_fixture::stage(*updater_, UpdatePolicy::Automatic, UpdateStatus::downloaded("0.2.0"));
    send(AppCommand::InstallWhenIdle);
    EXPECT_EQ(seen_.unavailable, 1);
    EXPECT_EQ(updater_->status().kind, UpdateStatus::Kind::Waiting);
    update_fixture::stage(*updater_, UpdatePolicy::Never, UpdateStatus::downloaded("0.2.0"));
    send(AppCommand::InstallWhenIdle);
    // The count is not reset in between, so staying at 1 means that the never policy added
    // nothing.
    EXPECT_EQ(seen_.unavailable, 1);
    EXPECT_TRUE(seen_.update_tasks.empty());

    // Once idle, the staged automatic update is handed to the installer.
    seen_.core_idle = true;
    // An update marked as waiting still counts as staged, so the next idle moment can pick it up.
    update_fixture::stage(*updater_, UpdatePolicy::Automatic, UpdateStatus::waiting("0.2.0"));
    send(AppCommand::InstallWhenIdle);
    // One hand-off and no other task: the ticket was taken and passed on to the installer's
    // starter.
    EXPECT_EQ(seen_.update_tasks, std::vector<std::string>{"handoff"});
}

}  // namespace launch_test
}  // namespace
