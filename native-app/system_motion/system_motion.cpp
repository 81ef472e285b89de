#include "native-app/system_motion/system_motion.hpp"

#include <QThread>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "native-app/system_motion/platform/desktop_settings.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/thread_name.hpp"
#include "native-ui/kit/window/appearance.hpp"

namespace system_motion {

// Shared by the UI thread and the listener thread.
struct ListenerState {
    std::mutex mutex;
    bool running = false;
};

// The value slot from the listener thread to the UI thread: one value; a
// newer value replaces one the UI thread has not taken yet, so the flag
// always ends at the desktop's latest setting.
struct MotionSlot {
    std::mutex mutex;
    std::optional<bool> pending;
    bool wake_posted = false;
};

namespace {

// The start result: the initial value, an error sentence, or nothing yet.
struct Handshake {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<base::Result<bool>> result;
    bool closed = false;

    void send(base::Result<bool> value) {
        std::lock_guard lock(mutex);
        if (!result && !closed)
            result = std::move(value);
        changed.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
    // Waits without a time limit; nothing when closed without a result.
    std::optional<base::Result<bool>> receive() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return result.has_value() || closed; });
        return result;
    }
};

// UI thread: takes the newest value and sets the flag.
void forward_motion_preference(const std::shared_ptr<MotionSlot>& slot, const AppContext& app) {
    std::optional<bool> value;
    {
        std::lock_guard lock(slot->mutex);
        value = std::exchange(slot->pending, std::nullopt);
        slot->wake_posted = false;
    }
    if (value)
        app.set_reduced_motion(*value);
}

// Listener thread: offers a value without waiting.
void offer(const std::shared_ptr<MotionSlot>& slot, const AppContext& app, bool reduced) {
    {
        std::lock_guard lock(slot->mutex);
        slot->pending = reduced;
        if (slot->wake_posted)
            return;
        slot->wake_posted = true;
    }
    app.post([slot, app] { forward_motion_preference(slot, app); });
}

void run_listener(std::shared_ptr<desktop_settings::DesktopSettings> settings,
                  std::shared_ptr<ListenerState> state, std::shared_ptr<MotionSlot> slot,
                  AppContext app, std::shared_ptr<Handshake> handshake) {
    base::name_current_thread(kThreadName);

    bool reduced = reduced_from(settings->client_area_animation());
    if (!settings->open_watch()) {
        handshake->send(base::fail("failed to register system motion listener window"));
        handshake->close();
        return;
    }
    // Read again now that changes are followed, so none falls in between.
    if (auto again = settings->client_area_animation())
        reduced = !*again;
    bool last = reduced;
    {
        std::lock_guard lock(state->mutex);
        state->running = true;
    }
    handshake->send(reduced);
    handshake->close();

    settings->run_watch([&] {
        // A failed read while running changes nothing.
        const auto animations = settings->client_area_animation();
        if (!animations)
            return;
        const bool now_reduced = !*animations;
        if (now_reduced == last)
            return;
        last = now_reduced;
        offer(slot, app, last);
    });

    {
        std::lock_guard lock(state->mutex);
        state->running = false;
    }
    settings->close_watch();
}

}  // namespace

bool reduced_from(std::optional<bool> animations) {
    return !animations.value_or(false);
}

AppContext program_context(std::function<void(std::function<void()>)> post) {
    return AppContext{std::move(post), [](bool reduced) { ui::set_reduced_motion(reduced); },
                      [](std::string_view line) {
                          std::string text(line);
                          text.push_back('\n');
                          std::fputs(text.c_str(), stderr);
                      }};
}

SystemMotionListener::SystemMotionListener(
    std::shared_ptr<ListenerState> state,
    std::shared_ptr<desktop_settings::DesktopSettings> settings, std::unique_ptr<QThread> thread)
    : state_(std::move(state)), settings_(std::move(settings)), thread_(std::move(thread)) {}

SystemMotionListener::~SystemMotionListener() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running)
            settings_->stop();
    }
    thread_->wait();
}

std::unique_ptr<SystemMotionListener> start_listener(
    std::shared_ptr<desktop_settings::DesktopSettings> settings, AppContext app) {
    auto state = std::make_shared<ListenerState>();
    auto slot = std::make_shared<MotionSlot>();
    auto handshake = std::make_shared<Handshake>();

    // A thread of the toolkit's own, not one it adopts: the portal's
    // announcements need the toolkit's event loop on it, and only its own
    // threads end that loop on the thread itself, before the thread's other
    // storage goes (an adopted thread's loop would be ended after GLib's
    // and complain).
    std::string error;
    std::unique_ptr<QThread> thread(
        QThread::create(run_listener, settings, state, slot, app, handshake));
    thread->start();
    if (thread->isRunning() || thread->isFinished()) {
        auto result = handshake->receive();
        if (result && *result) {
            app.set_reduced_motion(**result);
            return std::make_unique<SystemMotionListener>(std::move(state), std::move(settings),
                                                          std::move(thread));
        }
        thread->wait();
        error = result ? result->error() : "system motion listener exited during startup";
    } else {
        error = "failed to start system motion listener: no thread could be created";
    }
    app.report(std::string(kUnavailablePrefix) + error);
    app.set_reduced_motion(true);
    return nullptr;
}

}  // namespace system_motion
