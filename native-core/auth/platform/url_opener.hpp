// Hands a URL to the desktop's default handler, which opens it in the
// user's browser. On Linux that is xdg-open, started with an argument
// vector (never a shell). Called from the blocking pool only: opening may
// wait a few seconds for the handler to answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace auth::platform {

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    // False when the handler could not be started or refused the URL.
    virtual bool open(std::string_view url) = 0;
};

struct XdgOpenSettings {
    std::string program = "xdg-open";
    // Without a desktop environment xdg-open runs the browser in the
    // foreground: a handler still running after this long has taken the URL.
    std::chrono::milliseconds answer_wait{3000};
};

std::shared_ptr<UrlOpener> xdg_open(XdgOpenSettings settings = {});

}  // namespace auth::platform
