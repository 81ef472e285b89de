#include "native-core/foreground_events.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

TEST(ForegroundWindowX11, TheActiveWindowsProcessIsPublished) {
    test_support::PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    TestWindows windows;
    ASSERT_TRUE(windows.ok());
    const Window a = windows.make(1111);
    const Window a_too = windows.make(1111);
    const Window b = windows.make(2222);
    const Window nameless = windows.make(std::nullopt);
    windows.set_active(a);

    auto listener = foreground_events::start_listener();
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->receiver.read(), (ForegroundEvent{true, 1111}));

    windows.set_active(b);
    EXPECT_TRUE(shows(*listener, {true, 2222}));
    windows.set_active(a);
    EXPECT_TRUE(shows(*listener, {true, 1111}));
    windows.set_active(a_too);
    windows.set_active(nameless);
    EXPECT_TRUE(shows(*listener, {}));
    windows.set_active(0);  // no active window at all
    windows.set_active(b);
    EXPECT_TRUE(shows(*listener, {true, 2222}));

    EXPECT_EQ(platform::probe_foreground_pid().value_or(0), 2222u);
    // Without a window manager, the viewable children of the root.
    const auto visible = platform::visible_window_pids();
    ASSERT_TRUE(visible);
    EXPECT_EQ(*visible, (std::vector<std::uint32_t>{1111, 2222}));
}

TEST(ForegroundWindowX11, AWindowManagerActivatingWindowsIsFollowed) {
    test_support::PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    ASSERT_TRUE(display.start_window_manager());
    TestWindows windows;
    ASSERT_TRUE(windows.ok());
    const Window a = windows.make(3333);
    const Window b = windows.make(4444);
    std::this_thread::sleep_for(200ms);  // the manager maps and frames both

    auto listener = foreground_events::start_listener();
    ASSERT_TRUE(listener) << listener.error();
    // A manager drops an activation request for a window it has not framed
    // yet, which on a loaded machine can take longer than the pause above:
    // the request is repeated until the manager acts on it.
    const auto activates = [&](Window window, std::uint32_t pid) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            windows.request_active(window);
            const auto retry = std::chrono::steady_clock::now() + 500ms;
            while (std::chrono::steady_clock::now() < retry) {
                if (listener->receiver.peek() == ForegroundEvent{true, pid})
                    return true;
                std::this_thread::sleep_for(2ms);
            }
        }
        return false;
    };
    EXPECT_TRUE(activates(a, 3333));
    EXPECT_TRUE(activates(b, 4444));
    EXPECT_TRUE(activates(a, 3333));

    // The manager's client list gives the visible processes.
    const auto visible = platform::visible_window_pids();
    ASSERT_TRUE(visible);
    EXPECT_EQ(visible->size(), 2u);
}

}  // namespace foreground_events_test
}  // namespace
