// The foreground watch: a thread of its own ("foreground-events") waits on
// the window system's foreground-window changes and publishes the process of
// the new foreground window on a latest-value channel.
//
// The recognition loop starts the listener as blocking work (start-up waits
// for the thread's report), waits on the receiver and runs a pass whenever
// the value changes; dropping the listener stops the thread and joins it.
// A value is published only when it differs from the current one, so focus
// moving between two windows of one process wakes nobody. When the thread
// ends, its sender goes and a waiting receiver learns that the channel
// closed. No locks besides the channel's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tl/expected.hpp>

#include "native-core/platform/foreground_window.hpp"
#include "native-core/runtime/channels.hpp"

namespace foreground_events {

// The process of the foreground window; `pid` means something only while
// `has_pid` is set.
struct ForegroundEvent {
    bool has_pid = false;
    std::uint32_t pid = 0;

    friend bool operator==(const ForegroundEvent& a, const ForegroundEvent& b) {
        return a.has_pid == b.has_pid && (!a.has_pid || a.pid == b.pid);
    }
};

// A running listener. Stops its thread when dropped.
class ForegroundListener {
  public:
    ForegroundListener(ForegroundListener&& other) noexcept;
    ForegroundListener& operator=(ForegroundListener&&) noexcept;
    ForegroundListener(const ForegroundListener&) = delete;
    ForegroundListener& operator=(const ForegroundListener&) = delete;
    ~ForegroundListener();

    rt::WatchReceiver<ForegroundEvent> receiver;

  private:
    friend tl::expected<ForegroundListener, std::string> start_listener(
        platform::ForegroundSourceFactory open_source);
    friend void stop_listener(ForegroundListener& listener);
    ForegroundListener() = default;

    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
    int quit_fd_ = -1;  // an eventfd: the thread's quit message
};

// Starts the thread with the window system's event source and waits for its
// report. Errors: "failed to start foreground event listener: " + the
// system's description, "failed to install foreground event hook: " + the
// source's description, "foreground event listener exited during startup".
tl::expected<ForegroundListener, std::string> start_listener();
// The same with another event source (tests).
tl::expected<ForegroundListener, std::string> start_listener(
    platform::ForegroundSourceFactory open_source);

// Asks the thread to end, wakes it and joins it. Safe to call twice.
void stop_listener(ForegroundListener& listener);

// How the thread reports its start-up: empty on success, else the text.
using StartReport = std::function<void(std::string)>;

// The thread's body: opens the source, publishes the current value once,
// reports, then forwards every change until `stop` is set or `quit_fd`
// turns readable.
void run_hook_thread(rt::WatchSender<ForegroundEvent> sender,
                     std::shared_ptr<std::atomic<bool>> stop, int quit_fd,
                     const platform::ForegroundSourceFactory& open_source,
                     const StartReport& report);

// Publishes the process `pid` (0: none) when it differs from the channel's
// value. True when it was published.
bool forward_foreground_event(const rt::WatchSender<ForegroundEvent>& sender, std::uint32_t pid);

}  // namespace foreground_events
