#include "native-core/auth/oauth/browser.hpp"

namespace auth {

SystemBrowserLauncher::SystemBrowserLauncher(rt::Handle runtime,
                                             std::shared_ptr<platform::UrlOpener> opener)
    : runtime_(std::move(runtime)), opener_(std::move(opener)) {}

rt::Task<base::Status> SystemBrowserLauncher::open(BrowserLaunch launch) {
    // The application id names the program to launchers that report back;
    // the desktop's handler does not need it.
    return browser::open_url(runtime_, std::move(launch.url), std::move(launch.still_pending),
                             std::move(launch.on_return), opener_);
}

void SystemBrowserLauncher::end_attempt(std::uint64_t) {}

}  // namespace auth

namespace browser {

using auth::BrowserOutcome;
namespace platform = auth::platform;
namespace {

// The body's own outcome, kept apart from the pool's failure to run it.
struct Opened {
    base::Status status;
};

}  // namespace

rt::Task<base::Status> open_url(rt::Handle runtime, std::string url,
                                std::function<bool()> still_pending,
                                std::function<void(BrowserOutcome)> on_return,
                                std::shared_ptr<platform::UrlOpener> opener) {
    // The wait is named before it is awaited: GCC 12 mishandles non-trivial
    // temporaries inside an awaited expression.
    auto job = runtime.spawn_blocking(
        [url = std::move(url), still_pending = std::move(still_pending),
         on_return = std::move(on_return), opener = std::move(opener)]() mutable {
            return Opened{open_blocking(std::move(url), std::move(still_pending),
                                        std::move(on_return), *opener)};
        });
    auto done = co_await std::move(job);
    if (!done)
        co_return base::fail("Could not open the system browser.");
    co_return std::move(done->status);
}

base::Status open_blocking(std::string url, std::function<bool()> still_pending,
                           std::function<void(BrowserOutcome)> on_return,
                           platform::UrlOpener& opener) {
    // Asked here, on the pool thread, because a sign-out or cancel may have
    // come while the job waited for a thread.
    if (!still_pending())
        return base::fail("Sign-in request canceled.");
    const bool opened = opener.open(url);
    on_return = nullptr;
    if (!opened)
        return base::fail("Could not open the system browser. Cancel and retry.");
    return base::ok();
}

}  // namespace browser
