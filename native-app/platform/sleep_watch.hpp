// The system's sleep and wake-up notices. The Linux form listens to
// logind's "PrepareForSleep" signal on the system bus; where there is no
// system bus or no logind, nothing is ever reported. Tests call the
// handlers directly.
//
// UI thread: the watch is made there and reports there.
#pragma once

#include <functional>
#include <memory>

namespace sleep_watch {

class SleepWatch {
  public:
    virtual ~SleepWatch() = default;
};

// Calls `on_sleep(true)` before the system sleeps and `on_sleep(false)`
// after it woke up, for as long as the answer lives.
std::unique_ptr<SleepWatch> watch_sleep(std::function<void(bool sleeping)> on_sleep);

}  // namespace sleep_watch
