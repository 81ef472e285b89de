// SIGTERM, SIGINT and SIGHUP as a request to quit.
//
// A terminal's Ctrl+C, a session logout or a service manager's stop ends the
// program the same way the tray's quit item does: the handler only wakes a
// watcher thread, which runs the caller's action (start-up forces the quit
// code into `app_commands`). Start-up owns the one watch; its action runs on
// the watcher thread, never inside the signal handler. A signal that arrives
// after the watch stopped is swallowed, so a second Ctrl+C cannot cut the
// orderly shutdown short.
#pragma once

#include <functional>
#include <memory>

#include "native-core/base/result.hpp"

namespace quit_signals {

class Watch {
  public:
    virtual ~Watch() = default;
};

// Installs the handlers for SIGTERM, SIGINT and SIGHUP and starts the watcher
// thread. At most one watch exists at a time.
base::Result<std::unique_ptr<Watch>> start(std::function<void()> on_quit);

}  // namespace quit_signals
