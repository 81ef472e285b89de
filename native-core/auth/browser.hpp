// The system-browser launcher: opens the authorize URL of a browser sign-in
// in the user's browser, after checking on the blocking thread that the
// attempt is still wanted. The account task calls it through the
// `BrowserLauncher` port that the account service holds; the blocking body
// runs on the blocking pool and takes no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "auth/platform/url_opener.hpp"
#include "base/result.hpp"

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

}  // namespace auth

namespace auth::browser {

// Opens the URL unless the attempt has ended meanwhile. The return callback
// is released without being called: this launcher never sees the browser's
// answer, which comes back through the sign-in callback URL instead.
base::Status open_blocking(std::string url, std::function<bool()> still_pending,
                           std::function<void(BrowserOutcome)> on_return,
                           platform::UrlOpener& opener);

}  // namespace auth::browser
