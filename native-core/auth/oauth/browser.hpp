// The browser launcher port and the system-browser launcher: opens the
// authorize URL of a browser sign-in in the user's browser, after checking
// on the blocking thread that the attempt is still wanted. The account task
// calls `open` through the port that the account service holds, and the
// account service calls `end_attempt` when an attempt is superseded; both
// from any thread. The blocking body runs on the blocking pool and takes no
// locks; the system launcher keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "native-core/auth/platform/url_opener.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

// What a launcher that waits for the browser reports back: the callback URL
// it received, or that the user canceled, or another failure.
struct BrowserCanceled {
    friend bool operator==(BrowserCanceled, BrowserCanceled) = default;
};
struct BrowserFailed {
    friend bool operator==(BrowserFailed, BrowserFailed) = default;
};
using BrowserOutcome = std::variant<std::string, BrowserCanceled, BrowserFailed>;

// One request to open a sign-in page.
struct BrowserLaunch {
    std::string url;
    std::string application_id;
    // Whether the attempt is still open; callable from any thread, any
    // number of times.
    std::function<bool()> still_pending;
    // Takes the launcher's outcome; called at most once.
    std::function<void(BrowserOutcome)> on_return;
};

// The launcher port, shared by reference between the account service's
// clones; usable from any thread.
class BrowserLauncher {
  public:
    virtual ~BrowserLauncher() = default;
    // Opens the page; nothing or the sentence of why not.
    virtual rt::Task<base::Status> open(BrowserLaunch launch) = 0;
    // The attempt of that generation has ended (expired, superseded or being
    // redeemed); a launcher still waiting for it may stop.
    virtual void end_attempt(std::uint64_t generation) = 0;
};

// Hands the URL to the desktop's default handler; never waits for the
// browser to come back, so `end_attempt` has nothing to stop.
class SystemBrowserLauncher final : public BrowserLauncher {
  public:
    SystemBrowserLauncher(rt::Handle runtime, std::shared_ptr<platform::UrlOpener> opener);
    rt::Task<base::Status> open(BrowserLaunch launch) override;
    void end_attempt(std::uint64_t generation) override;

  private:
    rt::Handle runtime_;
    std::shared_ptr<platform::UrlOpener> opener_;
};

}  // namespace auth

namespace browser {

// Runs `open_blocking` on the blocking pool; a job that never completes
// gives "Could not open the system browser.".
rt::Task<base::Status> open_url(rt::Handle runtime, std::string url,
                                std::function<bool()> still_pending,
                                std::function<void(auth::BrowserOutcome)> on_return,
                                std::shared_ptr<auth::platform::UrlOpener> opener);

// Opens the URL unless the attempt has ended meanwhile. The return callback
// is released without being called: this launcher never sees the browser's
// answer, which comes back through the sign-in callback URL instead.
base::Status open_blocking(std::string url, std::function<bool()> still_pending,
                           std::function<void(auth::BrowserOutcome)> on_return,
                           auth::platform::UrlOpener& opener);

}  // namespace browser
