// The system's sleep and wake-up notices. The Linux form listens to
// logind's "PrepareForSleep" signal on the system bus and holds a sleep
// delay inhibitor while the system is awake, so that logind waits (up to its
// own delay limit) until the program is ready to sleep; where there is no
// system bus or no logind, nothing is ever reported and nothing is held.
// Tests call the handlers directly, or run the Linux form against a logind
// stand-in on a private bus.
//
// UI thread: the watch is made there and reports there. The ready callback
// may be called from any thread.
#pragma once

#include <functional>
#include <memory>

namespace sleep_watch {

class SleepWatch {
  public:
    virtual ~SleepWatch() = default;
};

// Lets the system go to sleep; any thread, any number of times (the first
// call counts). A call after the next notice (the system woke up meanwhile)
// does nothing: the next sleep is still waited for.
using Ready = std::function<void()>;

// Calls `on_sleep(true, ready)` before the system sleeps: the system waits
// until `ready` is called (or logind's delay runs out). Calls
// `on_sleep(false, ready)` after it woke up (`ready` does nothing then), once
// the wait for the next sleep has been asked for again. For as long as the
// answer lives.
std::unique_ptr<SleepWatch> watch_sleep(std::function<void(bool sleeping, Ready ready)> on_sleep);

}  // namespace sleep_watch
