// Keeps the kit's application-wide reduced-motion flag equal to the
// desktop's animation setting: reduced motion is on while client-area
// animations are off, and also when the setting cannot be read. The value is
// read once at start-up, then followed on the "system-motion" thread, which
// hands each new value to the UI thread.
//
// Threads: `start_listener` and the listener's destruction run on the UI
// thread; the listener thread reads the settings and follows their changes;
// values reach the UI thread only through a one-value slot (the newest value
// replaces one not yet taken) and the UI poster.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QThread;

namespace desktop_settings {
class DesktopSettings;
}

namespace system_motion {

inline constexpr std::string_view kUnavailablePrefix =
    "system motion listener unavailable; reducing motion: ";
inline constexpr std::string_view kThreadName = "system-motion";

// What the listener needs of the application.
struct AppContext {
    // Runs work on the UI thread, from any thread; work posted after the UI
    // side went away is dropped.
    std::function<void(std::function<void()>)> post;
    // The kit's flag (ui::set_reduced_motion).
    std::function<void(bool reduced)> set_reduced_motion;
    // One line on standard error.
    std::function<void(std::string_view line)> report;
};

// The context of the running program: the kit's flag and standard error.
AppContext program_context(std::function<void(std::function<void()>)> post);

// Reduced motion for one reading: on when animations are off or the read
// failed.
bool reduced_from(std::optional<bool> animations);

struct ListenerState;
struct MotionSlot;

// The running listener; dropping it stops the thread and waits for it.
class SystemMotionListener {
  public:
    SystemMotionListener(std::shared_ptr<ListenerState> state,
                         std::shared_ptr<desktop_settings::DesktopSettings> settings,
                         std::unique_ptr<QThread> thread);
    ~SystemMotionListener();
    SystemMotionListener(const SystemMotionListener&) = delete;
    SystemMotionListener& operator=(const SystemMotionListener&) = delete;

  private:
    std::shared_ptr<ListenerState> state_;
    std::shared_ptr<desktop_settings::DesktopSettings> settings_;
    std::unique_ptr<QThread> thread_;
};

// Starts following the setting; UI thread, once. Never fails: a listener
// that cannot start is reported as one line and reduced motion is switched
// on for the rest of the run (the answer is then null). On success the flag
// already holds the initial value when this returns.
std::unique_ptr<SystemMotionListener> start_listener(
    std::shared_ptr<desktop_settings::DesktopSettings> settings, AppContext app);

}  // namespace system_motion
