#include "auth/browser.hpp"

namespace auth::browser {

base::Status open_blocking(std::string url, std::function<bool()> still_pending,
                           std::function<void(BrowserOutcome)> on_return,
                           platform::UrlOpener& opener) {
    // Asked here, on the pool thread, because a sign-out or cancel may have
    // come while the job waited for a thread.
    if (!still_pending()) return base::fail("Sign-in request canceled.");
    const bool opened = opener.open(url);
    on_return = nullptr;
    if (!opened) return base::fail("Could not open the system browser. Cancel and retry.");
    return base::ok();
}

}  // namespace auth::browser
