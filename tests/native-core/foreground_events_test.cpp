#include "native-core/foreground_events.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/paths.hpp"
#include "support/private_display.hpp"

namespace {
namespace foreground_events_test {

using foreground_events::ForegroundEvent;
using namespace std::chrono_literals;

// A scripted event source: each step is the foreground pid after one change.
class ScriptedSource final : public platform::ForegroundEventSource {
  public:
    struct Script {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::uint32_t> steps;
        std::uint32_t current = 0;
        bool broken = false;
    };
    explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    std::uint32_t foreground_pid() override {
        const std::lock_guard lock(script_->mutex);
        return script_->current;
    }
    Wake wait(int quit_fd) override {
        std::unique_lock lock(script_->mutex);
        for (;;) {
            if (script_->broken)
                return Wake::Failed;
            if (!script_->steps.empty()) {
                script_->current = script_->steps.front();
                script_->steps.pop_front();
                script_->changed.notify_all();
                return Wake::Changed;
            }
            // The quit message is an eventfd: look at it between short waits.
            lock.unlock();
            pollfd p{quit_fd, POLLIN, 0};
            if (::poll(&p, 1, 5) == 1)
                return Wake::Quit;
            lock.lock();
        }
    }

  private:
    std::shared_ptr<Script> script_;
};

platform::ForegroundSourceFactory scripted(std::shared_ptr<ScriptedSource::Script> script) {
    return
        [script]() -> tl::expected<std::unique_ptr<platform::ForegroundEventSource>, std::string> {
            return std::make_unique<ScriptedSource>(script);
        };
}

TEST(ForegroundEvents, OnlyARealChangeIsPublished) {
    // Each row: the pids after each change, and how many publications follow
    // the initial value.
    struct Case {
        const char* name;
        std::uint32_t initial;
        std::vector<std::uint32_t> steps;
        int publications;
        ForegroundEvent last;
    };
    const Case cases[] = {
        {"A, B, A", 0, {100, 200, 100}, 3, {true, 100}},
        {"two windows of one process", 100, {100, 100}, 0, {true, 100}},
        {"no process after none", 0, {0, 0}, 0, {}},
        {"no process after a process", 100, {0}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<ScriptedSource::Script>();
        script->current = c.initial;
        auto listener = foreground_events::start_listener(scripted(script));
        ASSERT_TRUE(listener) << listener.error();
        EXPECT_EQ(listener->receiver.read(),
                  (c.initial != 0 ? ForegroundEvent{true, c.initial} : ForegroundEvent{}));
        // Count versions the receiver has not seen, one step at a time.
        int publications = 0;
        for (const std::uint32_t step : c.steps) {
            {
                const std::lock_guard lock(script->mutex);
                script->steps.push_back(step);
            }
            {
                std::unique_lock lock(script->mutex);
                script->changed.wait_for(lock, 10s, [&] { return script->steps.empty(); });
            }
            // The thread publishes right after it takes the step; wait for the
            // value the step implies.
            const ForegroundEvent expected =
                step != 0 ? ForegroundEvent{true, step} : ForegroundEvent{};
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (listener->receiver.peek() != expected &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(20ms);
            if (listener->receiver.has_changed()) {
                ++publications;
                listener->receiver.mark_seen();
            }
        }
        EXPECT_EQ(publications, c.publications);
        EXPECT_EQ(listener->receiver.peek(), c.last);
    }
}

TEST(ForegroundEvents, StopRightAfterStartJoinsAndClosesTheChannel) {
    auto script = std::make_shared<ScriptedSource::Script>();
    auto listener = foreground_events::start_listener(scripted(script));
    ASSERT_TRUE(listener);
    auto receiver = listener->receiver;
    foreground_events::stop_listener(*listener);
    EXPECT_TRUE(receiver.is_closed());
    foreground_events::stop_listener(*listener);  // twice is harmless
}

TEST(ForegroundEvents, ABrokenConnectionEndsTheThreadAndClosesTheChannel) {
    auto script = std::make_shared<ScriptedSource::Script>();
    auto listener = foreground_events::start_listener(scripted(script));
    ASSERT_TRUE(listener);
    {
        const std::lock_guard lock(script->mutex);
        script->broken = true;
    }
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!listener->receiver.is_closed() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(listener->receiver.is_closed());
}

TEST(ForegroundEvents, ASourceThatCannotOpenIsTheHookSentence) {
    const auto listener = foreground_events::start_listener(
        []() -> tl::expected<std::unique_ptr<platform::ForegroundEventSource>, std::string> {
            return tl::unexpected(std::string("cannot open display \":99\""));
        });
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(),
              "failed to install foreground event hook: cannot open display \":99\"");

    // The thread's sender goes with it: a receiver learns the channel closed.
    auto [sender, receiver] = rt::watch(ForegroundEvent{});
    std::string report;
    foreground_events::run_hook_thread(
        std::move(sender), std::make_shared<std::atomic<bool>>(false), -1,
        []() -> tl::expected<std::unique_ptr<platform::ForegroundEventSource>, std::string> {
            return tl::unexpected(std::string("no display"));
        },
        [&](std::string text) { report = std::move(text); });
    EXPECT_EQ(report, "failed to install foreground event hook: no display");
    EXPECT_TRUE(receiver.is_closed());
}

TEST(ForegroundEvents, WithoutADisplayTheRealSourceGivesTheSentence) {
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("DISPLAY", ":4095", 1);  // nothing listens there
    const auto listener = foreground_events::start_listener();
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(),
              "failed to install foreground event hook: cannot open display \":4095\"");
    const auto probe = platform::probe_foreground_pid();
    EXPECT_FALSE(probe);
    if (old != nullptr)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

// ---- the X11 form -----------------------------------------------------------

using test_support::TestWindows;
using Window = TestWindows::Window;

// Waits until the receiver shows `expected`.
bool shows(foreground_events::ForegroundListener& listener, ForegroundEvent expected) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (listener.receiver.peek() == expected)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Each window's process as the server recorded it; the client's own
// _NET_WM_PID only for a client over the network, and only while that
// process exists; nothing for a menu.
TEST(ForegroundWindowX11, TheServersRecordNamesTheProcess) {
    test_support::PrivateDisplay display("800x600x24", /*network=*/true);
    ASSERT_TRUE(display.ready());
    TestWindows own;                             // this process, on the local socket
    TestWindows remote(display.network_name());  // a client the server knows no pid of
    ASSERT_TRUE(own.ok());
    ASSERT_TRUE(remote.ok());
    test_support::ChildProcess other({"/bin/sleep", "600"});
    std::uint32_t gone = 0;
    {
        test_support::ChildProcess ended({"/bin/sleep", "600"});
        gone = static_cast<std::uint32_t>(ended.pid());
    }  // killed and reaped
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto live = static_cast<std::uint32_t>(other.pid());

    const Window unnamed = own.make(std::nullopt);
    const Window claims_other = own.make(live);
    const Window remote_live = remote.make(live);
    const Window remote_gone = remote.make(gone);
    const Window remote_unnamed = remote.make(std::nullopt);
    const Window menu = own.make_override_redirect();
    own.set_active(unnamed);

    auto listener = foreground_events::start_listener();
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->receiver.read(), (ForegroundEvent{true, self}));

    // Each row differs from the one before it: only a change is published.
    struct Step {
        const char* name;
        Window window;
        ForegroundEvent expected;
    };
    const Step steps[] = {
        {"a network client naming a live process", remote_live, {true, live}},
        {"a local client naming another process", claims_other, {true, self}},
        {"a network client naming a process that has ended", remote_gone, {}},
        {"a network client naming a live process again", remote_live, {true, live}},
        {"a network client naming none", remote_unnamed, {}},
        {"a local client naming none", unnamed, {true, self}},
        {"an override-redirect window", menu, {}},
        {"no active window, then a local client's", 0, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        own.set_active(step.window);
        EXPECT_TRUE(shows(*listener, step.expected));
        EXPECT_EQ(platform::probe_foreground_pid().value_or(99), step.expected.pid);
    }

    // Without a window manager, the viewable children of the root, in
    // stacking order.
    const auto visible = platform::visible_window_pids();
    ASSERT_TRUE(visible);
    EXPECT_EQ(*visible, (std::vector<std::uint32_t>{self, live}));
}

// Other processes' windows under openbox: the stand-in game without
// _NET_WM_PID, one claiming this test's pid, and one whose opening process
// has ended (a child holds its connection).
TEST(ForegroundWindowX11, AWindowManagerActivatingOtherProcessesWindowsIsFollowed) {
    const std::string game = test_support::binary_dir() + "/walkora-fake-game";
    if (!std::filesystem::exists(game))
        GTEST_SKIP() << "a build without the service stand-in has no stand-in game";
    test_support::PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    ASSERT_TRUE(display.start_window_manager());
    const auto self = std::to_string(::getpid());
    test_support::ChildProcess unnamed({game, "--no-pid", "Unnamed"});
    test_support::ChildProcess claims({game, "--pid", self, "Claims"});
    test_support::ChildProcess orphan({game, "--orphan", "Orphan"});
    TestWindows windows;
    ASSERT_TRUE(windows.ok());
    std::optional<Window> unnamed_window;
    std::optional<Window> claims_window;
    std::optional<Window> orphan_window;
    const auto shown_by = std::chrono::steady_clock::now() + 30s;
    while ((!unnamed_window || !claims_window || !orphan_window ||
            test_support::process_state(orphan.pid()) != 'Z') &&
           std::chrono::steady_clock::now() < shown_by) {
        unnamed_window = windows.client_named("Unnamed");
        claims_window = windows.client_named("Claims");
        orphan_window = windows.client_named("Orphan");
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(unnamed_window && claims_window && orphan_window) << "a window never showed";
    ASSERT_EQ(test_support::process_state(orphan.pid()), 'Z')
        << "the orphan's first process did not end";

    auto listener = foreground_events::start_listener();
    ASSERT_TRUE(listener) << listener.error();
    // A manager drops an activation request for a window it has not framed
    // yet, which on a loaded machine can take a while: the request is
    // repeated until the manager has made the window the active one.
    const auto activates = [&](Window window, ForegroundEvent expected) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            windows.request_active(window);
            const auto retry = std::chrono::steady_clock::now() + 500ms;
            while (std::chrono::steady_clock::now() < retry) {
                if (windows.active() == window && listener->receiver.peek() == expected)
                    return true;
                std::this_thread::sleep_for(2ms);
            }
        }
        return false;
    };
    const ForegroundEvent unnamed_game{true, static_cast<std::uint32_t>(unnamed.pid())};
    const ForegroundEvent claiming_game{true, static_cast<std::uint32_t>(claims.pid())};
    EXPECT_TRUE(activates(*unnamed_window, unnamed_game));
    EXPECT_TRUE(activates(*claims_window, claiming_game));
    // The process that opened the orphan's window has ended: it names no
    // process while it waits to be reaped, nor once its pid is gone.
    EXPECT_TRUE(activates(*orphan_window, {}));
    EXPECT_EQ(platform::probe_foreground_pid().value_or(99), 0u);
    orphan.stop();
    EXPECT_TRUE(activates(*unnamed_window, unnamed_game));
    EXPECT_TRUE(activates(*orphan_window, {}));
    EXPECT_TRUE(activates(*unnamed_window, unnamed_game));

    // The manager's client list gives the visible processes; without it,
    // the frames on the root window stand for the clients inside them, and
    // never for the manager itself.
    const std::vector<std::uint32_t> games{unnamed_game.pid, claiming_game.pid};
    const auto sorted = [](std::vector<std::uint32_t> pids) {
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    const auto listed = platform::visible_window_pids();
    ASSERT_TRUE(listed);
    EXPECT_EQ(sorted(*listed), sorted(games));
    windows.remove_root_property("_NET_CLIENT_LIST");
    const auto framed = platform::visible_window_pids();
    ASSERT_TRUE(framed);
    EXPECT_EQ(sorted(*framed), sorted(games));
}

}  // namespace foreground_events_test
}  // namespace
